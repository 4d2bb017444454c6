# Shell completions for a program built here: written at build time by running the program
# with its hidden option --completion SHELL, installed where bash-completion, zsh and fish look
# for completions of the system's programs (component flash). Not for Windows builds.
#
# As a script (cmake -P): runs PROGRAM --completion SHELL and writes its output to OUTPUT.
if(CMAKE_SCRIPT_MODE_FILE)
  # The options' English descriptions, whatever the builder's locale.
  set(ENV{LC_ALL} C.UTF-8)
  unset(ENV{LANGUAGE})
  execute_process(COMMAND ${PROGRAM} --completion ${SHELL}
                  OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE ${OUTPUT})
    message(FATAL_ERROR "${PROGRAM} --completion ${SHELL}: ${status}")
  endif()
  return()
endif()

include_guard(GLOBAL)

# brenvik_shell_completions(<program target>): the target <program>_completions (built by
# default) writes completions/<program>.bash, _<program> and <program>.fish in the current
# binary directory.
function(brenvik_shell_completions program)
  if(WIN32)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/completions)
  set(bash ${dir}/${program}.bash)
  set(zsh ${dir}/_${program})
  set(fish ${dir}/${program}.fish)
  set(commands)
  foreach(shell bash zsh fish)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DSHELL=${shell}
                                 -DOUTPUT=${${shell}} -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
  endforeach()
  add_custom_command(
    OUTPUT ${bash} ${zsh} ${fish}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    ${commands}
    DEPENDS ${program} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Writing the shell completions of ${program}"
    VERBATIM)
  add_custom_target(${program}_completions ALL DEPENDS ${bash} ${zsh} ${fish})

  install(FILES ${bash} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${program} COMPONENT flash)
  install(FILES ${zsh} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT flash)
  install(FILES ${fish} DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT flash)
endfunction()
