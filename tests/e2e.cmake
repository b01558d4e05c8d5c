# The end-to-end tests (tests/e2e/): a program of their own, linked with the
# test root key (e2e/test_root_key.cpp) in place of the build's, so that the
# stand-in's tickets are trusted by this program only. Same isolation as the
# unit tests.
file(GLOB TW_E2E_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/*.cpp)
add_executable(tarnwick_e2e_tests ${TW_E2E_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
               ${CMAKE_BINARY_DIR}/resources.qrc)
target_include_directories(tarnwick_e2e_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(tarnwick_e2e_tests PRIVATE ${TW_WARNINGS} ${TW_TEST_CODE_FLAGS})
target_link_libraries(tarnwick_e2e_tests PRIVATE tarnwick_test_support tarnwick_core GTest::gtest GTest::gmock ${TW_X11_LIB})
target_precompile_headers(tarnwick_e2e_tests REUSE_FROM tarnwick_test_support)
add_dependencies(tarnwick_e2e_tests tarnwick_node tarnwick_render tarnwick_test_isolate)
set_target_properties(tarnwick_e2e_tests PROPERTIES CROSSCOMPILING_EMULATOR ${TW_TEST_ISOLATE})
gtest_discover_tests(tarnwick_e2e_tests
  DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)

# The staged-release benchmark drives the window through the test harness.
if(TARGET tarnwick_bench)
  target_link_libraries(tarnwick_bench PRIVATE GTest::gtest)
endif()
