# The stand-in worker the sandbox tests start through the node's spawn
# (tests/programs/ holds programs of their own, not test sources).
add_executable(tarnwick_sandbox_probe ${CMAKE_CURRENT_SOURCE_DIR}/programs/sandbox_probe.cpp)
target_compile_options(tarnwick_sandbox_probe PRIVATE ${TW_WARNINGS})
target_link_libraries(tarnwick_sandbox_probe PRIVATE tarnwick_core)
add_dependencies(tarnwick_tests tarnwick_sandbox_probe)
# The hostile PNG of the sandbox tests is compressed with zlib.
find_package(ZLIB REQUIRED)
target_link_libraries(tarnwick_tests PRIVATE ZLIB::ZLIB)
