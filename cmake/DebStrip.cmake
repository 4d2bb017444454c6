# Run by CPack before it packs the staged files (CPACK_PRE_BUILD_SCRIPTS): removes the sections
# .comment and .note from the programs, which Debian's packages do not carry.
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
list(FILTER programs INCLUDE REGEX "/bin/[^/]+$")
foreach(program ${programs})
  execute_process(COMMAND ${CPACK_BRENVIK_STRIP} --remove-section=.comment --remove-section=.note ${program}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "strip ${program}: ${result}")
  endif()
endforeach()
