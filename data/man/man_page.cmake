# Writes one compressed manual page from a program's --help and --version:
#   cmake -DHELP2MAN=... -DPROGRAM=... -DNAME=... -DINCLUDE=... -DOUTPUT=dir/prog.1.gz -P man_page.cmake
# help2man makes the page (the sections --help lacks come from INCLUDE); a list under an
# "Exit status:" heading of --help is moved into the EXIT STATUS section, where man pages keep
# it; gzip -9n compresses it without a name or time stamp, so that the same page gives the same
# bytes.
foreach(var HELP2MAN PROGRAM NAME INCLUDE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "man_page.cmake: ${var} not given")
  endif()
endforeach()
string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")

# Without a home the help names the log file's place in general, not the builder's.
set(ENV{QT_QPA_PLATFORM} offscreen)
unset(ENV{HOME})
unset(ENV{XDG_STATE_HOME})
# The English page, whatever the builder's locale (its Chinese help would land in man1/).
set(ENV{LC_ALL} C.UTF-8)
unset(ENV{LANGUAGE})
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --name=${NAME} --include=${INCLUDE} --output=${page} ${PROGRAM}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man ${PROGRAM}: ${result}")
endif()

file(READ ${page} text)
string(FIND "${text}" ".SS \"Exit status:\"\n" start)
string(FIND "${text}" ".SH \"EXIT STATUS\"\n" section)
if(start GREATER -1 AND section GREATER -1)
  string(LENGTH ".SS \"Exit status:\"\n" heading_length)
  math(EXPR body_start "${start} + ${heading_length}")
  string(SUBSTRING "${text}" ${body_start} -1 rest)
  # The subsection ends at the next heading.
  string(FIND "${rest}" "\n.SH " next_sh)
  string(FIND "${rest}" "\n.SS " next_ss)
  set(body_length ${next_sh})
  if(next_ss GREATER -1 AND (body_length EQUAL -1 OR next_ss LESS body_length))
    set(body_length ${next_ss})
  endif()
  if(body_length EQUAL -1)
    string(LENGTH "${rest}" body_length)
  else()
    math(EXPR body_length "${body_length} + 1")
  endif()
  string(SUBSTRING "${rest}" 0 ${body_length} body)
  string(SUBSTRING "${text}" 0 ${start} before)
  math(EXPR after_start "${body_start} + ${body_length}")
  string(SUBSTRING "${text}" ${after_start} -1 after)
  set(text "${before}${after}")
  string(REPLACE ".SH \"EXIT STATUS\"\n" ".SH \"EXIT STATUS\"\n${body}.PP\n" text "${text}")
  file(WRITE ${page} "${text}")
endif()

execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip ${page}: ${result}")
endif()
