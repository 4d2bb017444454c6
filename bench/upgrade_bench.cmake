# End-to-end benchmarks: brenvik-flash into brenvik-sim --line-rate, separate processes.
#   upgrade_bench  256 KiB in both reply modes at several programming times
#   boards_bench   several boards in one run against one alone
#   network_bench  a board through ser2net and through python3-serial's RFC 2217 server on
#                  loopback against the same board on its pty
#   flood_bench    the CPU a run costs against a server that floods after the rate's answer,
#                  against a pty that is full at 115200 bit/s
if(TARGET brenvik-flash AND TARGET brenvik-sim)
  foreach(bench upgrade_bench boards_bench network_bench)
    add_executable(${bench} ${bench}.cpp)
    target_include_directories(${bench} PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e ${PROJECT_SOURCE_DIR}/tests/support)
    target_compile_definitions(${bench} PRIVATE
      BRENVIK_FLASH="$<TARGET_FILE:brenvik-flash>"
      BRENVIK_SIM="$<TARGET_FILE:brenvik-sim>"
      BRENVIK_RFC2217_SERVER="${PROJECT_SOURCE_DIR}/tests/support/rfc2217_server.py")
    add_dependencies(${bench} brenvik-flash brenvik-sim)
  endforeach()
  # The hostile server decodes what the flasher sends with the serial library's codec.
  add_executable(flood_bench flood_bench.cpp)
  target_include_directories(flood_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(flood_bench PRIVATE brenvik_serial Threads::Threads)
  target_compile_definitions(flood_bench PRIVATE BRENVIK_FLASH="$<TARGET_FILE:brenvik-flash>")
  add_dependencies(flood_bench brenvik-flash)
endif()
