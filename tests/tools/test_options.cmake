# The tool tests start the real programs: the packer/server and the sample build.
target_compile_definitions(${test_target} PRIVATE
  KESTRO_RELEASE_BINARY="$<TARGET_FILE:kestro-release>"
  KESTRO_SAMPLE_BUILD_DIR="${KESTRO_SAMPLE_BUILD_DIR}")
target_link_libraries(${test_target} PRIVATE PkgConfig::LIBARCHIVE PkgConfig::ZSTD OpenSSL::Crypto)
add_dependencies(${test_target} kestro-release sample-build)
# The packer's header-only rules, tested directly.
target_include_directories(${test_target} PRIVATE ${CMAKE_SOURCE_DIR}/tools)
