# Renders the Windows icon file again and compares it with the committed one.
# cmake -DRENDER=brenvik-icon-render -DCOMMITTED=data/windows/brenvik.ico -DRENDERED=out.ico -P
execute_process(COMMAND ${RENDER} --ico ${RENDERED} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "brenvik-icon-render --ico failed (${rc})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${RENDERED} ${COMMITTED} RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "${COMMITTED} is not what the icon's drawing (app/app_icon.cpp) gives now. "
                      "If the drawing changed on purpose, regenerate and commit it:\n"
                      "  build/default/app/brenvik-icon-render --ico data/windows/brenvik.ico")
endif()
