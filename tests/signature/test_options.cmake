# The verifier's cases once more against libsodium's Ed25519, the Windows build's,
# so that both verifiers are held to one set of cases on Linux too.
pkg_check_modules(KESTRO_SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_executable(${test_target}_sodium ${CMAKE_CURRENT_LIST_DIR}/ed25519_test.cpp
  ${CMAKE_SOURCE_DIR}/src/signature/ed25519_sodium.cpp)
target_include_directories(${test_target}_sodium PRIVATE ${KESTRO_SIGNATURE_INCLUDE})
target_link_libraries(${test_target}_sodium PRIVATE GTest::gtest_main PkgConfig::KESTRO_SODIUM)
list(APPEND KESTRO_UNIT_TEST_PROGRAMS ${test_target}_sodium)
gtest_discover_tests(${test_target}_sodium TEST_PREFIX "signature_sodium." DISCOVERY_MODE PRE_TEST)
set(sodium_labels ${CMAKE_CURRENT_BINARY_DIR}/${test_target}_sodium_labels.cmake)
file(WRITE ${sodium_labels}
     "if(${test_target}_sodium_TESTS)\n  set_tests_properties(\${${test_target}_sodium_TESTS} PROPERTIES LABELS \"unit;signature\")\nendif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${sodium_labels})
