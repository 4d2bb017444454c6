# The fuzz target replayed over the fixed corpus, in every test build.
add_executable(parser_corpus_replay
  ${CMAKE_CURRENT_LIST_DIR}/parser_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/corpus_replay.cpp)
target_link_libraries(parser_corpus_replay PRIVATE brenvik_iap)
file(GLOB BRENVIK_PARSER_CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/*)
add_test(NAME parser_corpus_replay COMMAND parser_corpus_replay ${BRENVIK_PARSER_CORPUS})
