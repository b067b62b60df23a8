# The part of the test support that needs neither cpp-httplib nor any other
# library of one system (temporary folders and files, waiting, the ZIP builder,
# the loopback service's coordinates): the Linux tests and the Windows lane build
# it alike, each on its own platform layer. `stem` begins the temporary folders' names.
function(kestro_test_core name platform_target stem)
  set(dir ${CMAKE_SOURCE_DIR}/tests/support)
  add_library(${name} STATIC ${dir}/files.cpp ${dir}/waiting.cpp ${dir}/zip_builder.cpp ${dir}/loopback_service.cpp)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PUBLIC ${platform_target} PRIVATE ZLIB::ZLIB)
  target_compile_definitions(${name} PRIVATE "KESTRO_TEST_DIR_STEM=\"${stem}\"")
endfunction()
