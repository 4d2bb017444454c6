# Each program's --version is one line "NAME VERSION", and help2man (which writes the manual
# pages from it) puts that into the page's header.
#   cmake -DVERSION=1.2.3 -DPROGRAMS=path;path -DHELP2MAN=path-or-empty -DWORK=dir -P version_test.cmake
set(failures 0)
foreach(program ${PROGRAMS})
  get_filename_component(name ${program} NAME_WE)
  execute_process(COMMAND ${program} --version
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "${name} ${VERSION}\n" OR NOT err STREQUAL "")
    message(SEND_ERROR "${name} --version: status ${status}, stdout [${out}], stderr [${err}]; "
                       "expected [${name} ${VERSION}]")
  endif()
  if(HELP2MAN)
    set(page ${WORK}/${name}.1)
    execute_process(COMMAND ${HELP2MAN} --no-info --section=1 --name=test --output=${page} ${program}
                    RESULT_VARIABLE status)
    file(STRINGS ${page} header REGEX "^\\.TH ")
    if(NOT status EQUAL 0 OR NOT header MATCHES "\"${name} ${VERSION}\"")
      message(SEND_ERROR "${name}: help2man's header is [${header}] (status ${status})")
    endif()
  endif()
endforeach()
