# The replay runs the inputs through the fuzz targets' own property checks.
target_link_libraries(${test_target} PRIVATE kestro_fuzz_checks)
