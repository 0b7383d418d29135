# Installs the build in PAVO_BUILD_DIR to a fresh prefix under WORK_DIR, then
# configures, builds and runs the consumer project in CONSUMER_SOURCE against
# it, as a user of the installed package would. Fails at the first step that
# fails, with its output.

function(run_step name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name} failed (${status}):\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
run_step(install "${CMAKE_COMMAND}" --install "${PAVO_BUILD_DIR}" --prefix "${WORK_DIR}/prefix")
# The scenario harness belongs to the runner: no header or library of it ships.
file(GLOB_RECURSE shipped_harness "${WORK_DIR}/prefix/include/*harness*" "${WORK_DIR}/prefix/include/*scenario*"
  "${WORK_DIR}/prefix/lib/*harness*")
if(shipped_harness)
  message(FATAL_ERROR "the installed package contains the scenario harness: ${shipped_harness}")
endif()
# Nor does the pipeline driver, which only the benchmark and the tests use.
file(GLOB_RECURSE shipped_driver "${WORK_DIR}/prefix/include/pavo_pipeline/*" "${WORK_DIR}/prefix/lib/*pavo_pipeline*")
if(shipped_driver)
  message(FATAL_ERROR "the installed package contains the pipeline driver: ${shipped_driver}")
endif()
run_step(configure "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE}" -B "${WORK_DIR}/build"
  "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}")
run_step(build "${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
run_step(run "${WORK_DIR}/build/consumer")
