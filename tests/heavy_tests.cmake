# Tests that drive a headless browser or the whole node with its window keep a
# core busy for most of their run. Each counts as two of ctest's parallel
# slots, so that on a small machine they do not all run at once (ctest starts
# the longest first, and these are the longest) and starve one another. Their
# names are known only once the test programs list them, so the rule is a
# script ctest reads after those lists.
set(_tw_heavy_script ${CMAKE_CURRENT_BINARY_DIR}/heavy_tests_properties.cmake)
file(WRITE ${_tw_heavy_script} [=[
foreach(_t IN LISTS tarnwick_tests_TESTS tarnwick_e2e_tests_TESTS)
  if(_t MATCHES "^(MainRoad|DeliveryBrowser|WebRtcManagerBrowser|StagedToPrint)\\.|^RtcNetns\\.Chromium")
    set_tests_properties(${_t} PROPERTIES PROCESSORS 2)
  endif()
endforeach()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_tw_heavy_script})
