# cmake -DKEYS=... -P: the configure-time check of the release key option on one
# text, with "," standing for the ";" that a test command line would split on.
string(REPLACE "," ";" keys "${KEYS}")
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/release_keys.cmake)
kestro_check_release_keys("${keys}")
message(STATUS "keys accepted")
