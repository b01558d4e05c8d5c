# The node's own diagnostic run modes, run as the built program: the full
# self-test must end with status 0 and no failure verdict, and the sandbox
# self-test must find every escape refused.
add_test(NAME NodeRunModes.PrintSelfTest
         COMMAND ${TW_TEST_ISOLATE} $<TARGET_FILE:tarnwick_node> --print-selftest)
set_tests_properties(NodeRunModes.PrintSelfTest PROPERTIES
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300
  # A verdict line reads "[SomeSelfTest] FAIL …" or "… FAILED: …"; a PASS
  # sentence may itself contain the word, so only the word after a tag counts.
  FAIL_REGULAR_EXPRESSION "\\] FAIL(ED)?[: ];not part of this build")
add_test(NAME NodeRunModes.SandboxSelfTest
         COMMAND ${TW_TEST_ISOLATE} $<TARGET_FILE:tarnwick_node> --sandbox-selftest)
set_tests_properties(NodeRunModes.SandboxSelfTest PROPERTIES
  TIMEOUT 120 FAIL_REGULAR_EXPRESSION "LEAKY;COULD NOT BUILD")
