# Libraries that only the tasks use are opened when first called, not linked (see
# src/platform/on_demand_library.hpp): the target compiles against the library's
# headers, and `define` names the library's file (its SONAME) to the code.
function(kestro_on_demand_library target define library_file imported_target)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library_file} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  string(REGEX MATCH "SONAME +([^\n ]+)" found "${dump}")
  if(failed OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "cannot read the SONAME of ${library_file}")
  endif()
  target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${imported_target},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target} PRIVATE ${define}="${CMAKE_MATCH_1}")
endfunction()
