# The include-floor check over src/, and the checker's own cases.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME IncludeFloors.Tree COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check_floors)
add_test(NAME IncludeFloors.CheckerCases COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check_floors --self-test)
