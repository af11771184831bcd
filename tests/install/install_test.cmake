# Run by CTest: install, then configure, build and run the consumer host against the install.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file lib/cmake/corvane/corvaneConfig.cmake lib/pkgconfig/corvane.pc lib/corvane/libcorvane.so
             bin/corvane-host include/corvane/protocol/abi.h include/corvane/version.h)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the install lacks ${file}")
  endif()
endforeach()

# The installed tool finds the installed plugin on its own.
run(${prefix}/bin/corvane-host info)
if(NOT last_output MATCHES "version: 0\\.1\\.0")
  message(FATAL_ERROR "the installed tool reports no version 0.1.0:\n${last_output}")
endif()

# A host built apart, with the other compiler, through find_package.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${OTHER_CXX} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer_host)
message(STATUS "${last_output}")

# The same host through pkg-config.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs corvane)
  string(STRIP "${last_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${OTHER_CXX} ${CONSUMER_DIR}/main.cc -o ${WORK_DIR}/consumer_pc
      "-DCORVANE_PLUGIN_PATH=\"${prefix}/lib/corvane/libcorvane.so\"" ${flags} -ldl)
  run(${WORK_DIR}/consumer_pc)
endif()
