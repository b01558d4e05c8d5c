# The test and benchmark programs live in tests/: they load libpdfium.so from
# their own folder like the node does, so a copy of it is kept there.
set(_tw_pdfium_copy ${CMAKE_CURRENT_BINARY_DIR}/libpdfium.so)
add_custom_command(OUTPUT ${_tw_pdfium_copy}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:pdfium> ${_tw_pdfium_copy}
  DEPENDS pdfium $<TARGET_FILE:pdfium>
  COMMENT "Copying libpdfium.so beside the test programs")
add_custom_target(pdfium_test_copy ALL DEPENDS ${_tw_pdfium_copy})
add_dependencies(tarnwick_tests pdfium_test_copy)

# Builds of the library that lack functions, each in its own folder: without
# the five form functions, without only FPDFPage_Flatten, and without a
# required function.
foreach(_variant NO_FORMS NO_FLATTEN NO_RENDER)
  string(TOLOWER ${_variant} _v)
  string(REPLACE "_" "-" _dir ${_v})
  tw_add_pdfium(pdfium_${_v} ${CMAKE_CURRENT_BINARY_DIR}/pdfium-${_dir})
  target_compile_definitions(pdfium_${_v} PRIVATE TW_PDFIUM_${_variant})
  add_dependencies(tarnwick_tests pdfium_${_v})
endforeach()

if(TARGET tarnwick_bench)
  add_dependencies(tarnwick_bench pdfium_test_copy)
  find_package(benchmark REQUIRED)
endif()
