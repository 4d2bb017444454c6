# End-to-end upgrade timing: brenvik-flash into brenvik-sim --line-rate, separate processes.
if(TARGET brenvik-flash AND TARGET brenvik-sim)
  add_executable(upgrade_bench upgrade_bench.cpp)
  target_include_directories(upgrade_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  target_compile_definitions(upgrade_bench PRIVATE
    BRENVIK_FLASH="$<TARGET_FILE:brenvik-flash>"
    BRENVIK_SIM="$<TARGET_FILE:brenvik-sim>")
  add_dependencies(upgrade_bench brenvik-flash brenvik-sim)
endif()

# Several boards in one run against one alone.
if(TARGET brenvik-flash AND TARGET brenvik-sim)
  add_executable(boards_bench boards_bench.cpp)
  target_include_directories(boards_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  target_compile_definitions(boards_bench PRIVATE
    BRENVIK_FLASH="$<TARGET_FILE:brenvik-flash>"
    BRENVIK_SIM="$<TARGET_FILE:brenvik-sim>")
  add_dependencies(boards_bench brenvik-flash brenvik-sim)
endif()

# A board through ser2net on loopback against the same board on its pty.
if(TARGET brenvik-flash AND TARGET brenvik-sim)
  add_executable(network_bench network_bench.cpp)
  target_include_directories(network_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(network_bench PRIVATE
    BRENVIK_FLASH="$<TARGET_FILE:brenvik-flash>"
    BRENVIK_SIM="$<TARGET_FILE:brenvik-sim>")
  add_dependencies(network_bench brenvik-flash brenvik-sim)
endif()
