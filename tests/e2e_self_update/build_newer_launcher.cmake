# Builds only the launcher executable, reporting version 2.2.1, into BINARY_DIR.
foreach(var SOURCE_DIR BINARY_DIR GENERATOR CXX_COMPILER C_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
if(NOT BUILD_TYPE)
  set(BUILD_TYPE RelWithDebInfo)
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR}
          -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
          -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_C_COMPILER=${C_COMPILER}
          -DKESTRO_LAUNCHER_VERSION=2.2.1 -DKESTRO_BUILD_TESTS=OFF
  RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the 2.2.1 launcher failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target kestro-launcher RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the 2.2.1 launcher failed")
endif()
