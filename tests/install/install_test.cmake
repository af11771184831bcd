# Run by CTest: install, then configure, build and run the consumer hosts against the install,
# through the CMake package and through pkg-config; then build and install the source again in
# the other library layouts (lib64, a Debian multiarch folder), and run the installed tool and
# a pkg-config host there.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# The installed tool in `prefix` finds the plugin installed under `libdir` on its own.
function(check_installed_tool prefix libdir)
  foreach(file ${libdir}/cmake/corvane/corvaneConfig.cmake ${libdir}/pkgconfig/corvane.pc
               ${libdir}/pkgconfig/corvane-c.pc ${libdir}/libcorvane-c.so.0 include/corvane/corvane.h
               ${libdir}/pkgconfig/corvane-host.pc ${libdir}/corvane/libcorvane.so
               bin/corvane-host include/corvane/protocol/abi.h include/corvane/version.h)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "the install in ${libdir} lacks ${file}")
    endif()
  endforeach()
  run(${prefix}/bin/corvane-host info)
  if(NOT last_output MATCHES "version: 0\\.1\\.0")
    message(FATAL_ERROR "the tool installed with ${libdir} reports no version 0.1.0:\n${last_output}")
  endif()
endfunction()

# The loader host built from pkg-config alone, with a later standard than the package's least,
# and run against the plugin in `prefix`.
function(check_pkg_config_host prefix libdir name)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${libdir}/pkgconfig)
  run(${PKG_CONFIG} --cflags corvane-host)
  if(last_output MATCHES "-std=")
    message(FATAL_ERROR "pkg-config sets a language standard: ${last_output}")
  endif()
  run(${PKG_CONFIG} --variable=cxx_standard corvane-host)
  string(STRIP "${last_output}" standard)
  if(NOT standard STREQUAL "20")
    message(FATAL_ERROR "pkg-config names the least standard as '${standard}', not 20")
  endif()
  run(${PKG_CONFIG} --cflags --libs corvane-host)
  string(STRIP "${last_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # c++2b: the spelling of C++23 that both g++ 12 and clang++ 14 take.
  run(${OTHER_CXX} -std=c++2b -DCORVANE_EXPECT_LATER_STANDARD ${CONSUMER_DIR}/loader_host.cc
      -o ${WORK_DIR}/${name} "-DCORVANE_PLUGIN_PATH=\"${prefix}/${libdir}/corvane/libcorvane.so\""
      ${flags})
  run(${WORK_DIR}/${name})
endfunction()

# The C host built from pkg-config alone with the C compiler, its library found by an rpath; its
# flags name the prefix plainly, without "..".
function(check_pkg_config_c_host prefix libdir name)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${libdir}/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs corvane-c)
  string(STRIP "${last_output}" flags)
  if(flags MATCHES "\\.\\.")
    message(FATAL_ERROR "pkg-config's paths are not clean: ${flags}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${CC} -std=c99 -Wall -Wextra -Wpedantic -Werror ${CONSUMER_DIR}/c_host.c
      -o ${WORK_DIR}/${name} ${flags} -Wl,-rpath,${prefix}/${libdir})
  run(${WORK_DIR}/${name})
endfunction()

find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "the install test needs pkg-config")
endif()

# The build under test, in the layout it was configured with.
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
check_installed_tool(${prefix} ${LIBDIR})

# With the nginx module, the example configuration names the module and the plugin where this
# install put them: the module in the folder the build was configured with (NGINX_MODULESDIR,
# under the prefix or absolute; a Debian package build gives nginx's own, lib/nginx/modules).
set(example ${prefix}/share/corvane/nginx/corvane.conf)
if(EXISTS ${example})
  if(IS_ABSOLUTE "${NGINX_MODULESDIR}")
    set(module ${NGINX_MODULESDIR}/ngx_http_corvane_module.so)
  else()
    set(module ${prefix}/${NGINX_MODULESDIR}/ngx_http_corvane_module.so)
  endif()
  file(READ ${example} text)
  foreach(file ${prefix}/${LIBDIR}/corvane/libcorvane.so ${module})
    string(FIND "${text}" " ${file};" at)
    if(at EQUAL -1 OR NOT EXISTS ${file})
      message(FATAL_ERROR "the installed example configuration does not name ${file}:\n${text}")
    endif()
  endforeach()
endif()

# Hosts built apart, with the other compiler, through find_package.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${OTHER_CXX} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer_host)
message(STATUS "${last_output}")
run(${WORK_DIR}/consumer/loader_host)
run(${WORK_DIR}/consumer/c_host)
message(STATUS "${last_output}")

# The raw-boundary host and the loader host through pkg-config.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(${PKG_CONFIG} --cflags --libs corvane)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${OTHER_CXX} -std=c++20 ${CONSUMER_DIR}/main.cc -o ${WORK_DIR}/consumer_pc
    "-DCORVANE_PLUGIN_PATH=\"${prefix}/${LIBDIR}/corvane/libcorvane.so\"" ${flags} -ldl)
run(${WORK_DIR}/consumer_pc)
check_pkg_config_host(${prefix} ${LIBDIR} loader_pc)
check_pkg_config_c_host(${prefix} ${LIBDIR} c_host_pc)

# The other layouts: a build of its own for each, without tests and unoptimised, since only
# where things land is under test.
set(layouts lib64)
if(MULTIARCH)
  list(APPEND layouts lib/${MULTIARCH})
else()
  list(APPEND layouts lib/multiarch-tuple)
endif()
foreach(libdir IN LISTS layouts)
  string(MAKE_C_IDENTIFIER "${libdir}" name)
  set(build ${WORK_DIR}/build_${name})
  set(layout_prefix ${WORK_DIR}/prefix_${name})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE= -DCORVANE_BUILD_TESTS=OFF
      -DCMAKE_INSTALL_LIBDIR=${libdir})
  run(${CMAKE_COMMAND} --build ${build} --parallel 4)
  run(${CMAKE_COMMAND} --install ${build} --prefix ${layout_prefix})
  check_installed_tool(${layout_prefix} ${libdir})
  check_pkg_config_host(${layout_prefix} ${libdir} loader_pc_${name})
  check_pkg_config_c_host(${layout_prefix} ${libdir} c_host_pc_${name})
endforeach()
