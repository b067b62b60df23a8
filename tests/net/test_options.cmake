# The client's tests talk to the loopback service (tests/support/loopback_service.py,
# its plain server alone), which starts around every run of the program.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set_property(TARGET ${test_target} PROPERTY CROSSCOMPILING_EMULATOR ${Python3_EXECUTABLE}
  ${CMAKE_SOURCE_DIR}/tests/support/loopback_service.py --plain-only --native-paths --)
