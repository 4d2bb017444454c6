# The fuzz targets, one call each:
#   brenvik_fuzz_target(NAME SOURCES src... [INCLUDES dir...] CORPUS dir [LIBS lib...])
# SOURCES and CORPUS are relative to this folder. LIBS are the project's libraries the target
# tests, dependencies included. NAME ends in _fuzz and CORPUS is corpus_<NAME without _fuzz>
# (scripts/fuzz.sh finds the seed corpus that way).
#
# Two files define brenvik_fuzz_target, then include this one:
#   - CMakeLists.txt here (the fuzz preset): the libFuzzer program NAME, with the sources of
#     LIBS compiled into it with coverage; the libraries themselves stay as they are.
#   - corpus_test.cmake (every test build): the test <NAME without _fuzz>_corpus_replay runs
#     the target over CORPUS without libFuzzer, linked with LIBS.
brenvik_fuzz_target(parser_fuzz SOURCES parser_fuzz.cpp CORPUS corpus_parser LIBS brenvik_iap)
# Only the decoder of the serial library: the rest of it is ports and sockets.
brenvik_fuzz_target(rfc2217_fuzz SOURCES rfc2217_fuzz.cpp ../../serial/rfc2217.cpp INCLUDES ../../serial
                    CORPUS corpus_rfc2217)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/controller_fuzz.cpp)
  brenvik_fuzz_target(controller_fuzz SOURCES controller_fuzz.cpp CORPUS corpus_controller
                      LIBS brenvik_upgrade brenvik_iap brenvik_i18n)
endif()
# The catalogs' reader (Windows reads the programs' translations with it).
brenvik_fuzz_target(mo_fuzz SOURCES mo_fuzz.cpp ../../i18n/mo_catalog.cpp INCLUDES ../../i18n CORPUS corpus_mo)
