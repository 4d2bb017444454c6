# Each fuzz target of fuzz_targets.cmake replayed over its fixed corpus, in every test build
# (the sanitizer builds included), without libFuzzer: the test <stem>_corpus_replay for the
# target <stem>_fuzz.
set(BRENVIK_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

function(brenvik_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;INCLUDES;LIBS" ${ARGN})
  string(REGEX REPLACE "_fuzz$" "" stem ${name})
  set(sources)
  foreach(source ${F_SOURCES} corpus_replay.cpp)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${BRENVIK_FUZZ_DIR})
    list(APPEND sources ${source})
  endforeach()
  set(includes)
  foreach(dir ${F_INCLUDES})
    get_filename_component(dir ${dir} ABSOLUTE BASE_DIR ${BRENVIK_FUZZ_DIR})
    list(APPEND includes ${dir})
  endforeach()
  add_executable(${stem}_corpus_replay ${sources})
  target_include_directories(${stem}_corpus_replay PRIVATE ${includes})
  target_link_libraries(${stem}_corpus_replay PRIVATE ${F_LIBS})
  add_test(NAME ${stem}_corpus_replay COMMAND ${stem}_corpus_replay ${BRENVIK_FUZZ_DIR}/${F_CORPUS})
endfunction()

include(${BRENVIK_FUZZ_DIR}/fuzz_targets.cmake)
