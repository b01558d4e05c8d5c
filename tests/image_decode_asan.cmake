# The worker's image decoder built again under AddressSanitizer and UBSan, as a
# test program of its own: it runs the hostile-image table and any report ends
# it with a failure.
set(_tw_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
# The test's own image writer is not under test: it is built without them.
add_library(tw_image_writer_plain STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/image_writer.cpp)
target_include_directories(tw_image_writer_plain PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_executable(tarnwick_image_decode_asan
  ${CMAKE_SOURCE_DIR}/src/render/image_decode.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/render/image_decode_hostile_test.cpp)
target_include_directories(tarnwick_image_decode_asan PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(tarnwick_image_decode_asan PRIVATE ${TW_WARNINGS} ${_tw_sanitize})
target_link_options(tarnwick_image_decode_asan PRIVATE ${_tw_sanitize})
target_link_libraries(tarnwick_image_decode_asan PRIVATE tw_image_writer_plain JPEG::JPEG PNG::PNG GTest::gtest GTest::gtest_main)
set_target_properties(tarnwick_image_decode_asan PROPERTIES CROSSCOMPILING_EMULATOR ${TW_TEST_ISOLATE})
add_dependencies(tarnwick_image_decode_asan tarnwick_test_isolate)
gtest_discover_tests(tarnwick_image_decode_asan
  TEST_PREFIX "Sanitized."
  DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
  TIMEOUT 300)

