# Writes the example configuration with the paths of the install that runs it, whatever prefix
# `cmake --install --prefix` gives: CORVANE_EXAMPLE_MODULESDIR and CORVANE_EXAMPLE_PLUGINDIR
# are the folders under the prefix (or absolute), CMAKE_INSTALL_PREFIX is the install's.
foreach(folder MODULESDIR PLUGINDIR)
  if(IS_ABSOLUTE "${CORVANE_EXAMPLE_${folder}}")
    set(${folder} "${CORVANE_EXAMPLE_${folder}}")
  else()
    set(${folder} "${CMAKE_INSTALL_PREFIX}/${CORVANE_EXAMPLE_${folder}}")
  endif()
endforeach()
set(CORVANE_EXAMPLE_MODULE "${MODULESDIR}/ngx_http_corvane_module.so")
set(CORVANE_EXAMPLE_PLUGIN "${PLUGINDIR}/libcorvane.so")
configure_file("${CORVANE_EXAMPLE_TEMPLATE}" "${CORVANE_EXAMPLE_OUTPUT}" @ONLY)
