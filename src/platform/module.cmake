# The print-spooler layer speaks to CUPS through libcups (Debian ships no cups.pc).
find_package(Cups REQUIRED)
target_link_libraries(tarnwick_core PUBLIC Cups::Cups)
