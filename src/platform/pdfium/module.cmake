# NO_CORE: this folder builds the PDFium-compatible shared library, loaded at run time from the programs' folder.
# poppler's own classes (libpoppler-private-dev) count a page's operations.
pkg_check_modules(TW_POPPLER REQUIRED IMPORTED_TARGET poppler-glib poppler cairo)

set(TW_PDFIUM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/pdfium_poppler.cpp ${CMAKE_CURRENT_LIST_DIR}/../luma.cpp)

function(tw_add_pdfium target outdir)
  add_library(${target} SHARED ${TW_PDFIUM_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  # -O3: the per-pixel fills and copies want the vectoriser.
  target_compile_options(${target} PRIVATE ${TW_WARNINGS} -O3)
  target_link_libraries(${target} PRIVATE PkgConfig::TW_POPPLER)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME pdfium
    LIBRARY_OUTPUT_DIRECTORY ${outdir}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()

# The library the programs load, beside them.
tw_add_pdfium(pdfium ${CMAKE_BINARY_DIR})
add_dependencies(tarnwick_core pdfium)
