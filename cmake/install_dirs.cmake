# Where `cmake --install` puts things, set before the targets so that the tool can be told
# where its plugin will lie.
include(GNUInstallDirs)

set(CORVANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/corvane)
# The module is loaded by path, not linked: it lives in a folder of its own, where the tool looks.
set(CORVANE_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/corvane)

# The installed tool finds the plugin from its own folder: a relative path when both folders
# lie under the prefix (so the install can move), else the plugin folder's absolute path.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CORVANE_INSTALL_PLUGINDIR}")
  set(CORVANE_TOOL_TO_PLUGINDIR ${CMAKE_INSTALL_FULL_LIBDIR}/corvane)
else()
  file(RELATIVE_PATH CORVANE_TOOL_TO_PLUGINDIR
       /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CORVANE_INSTALL_PLUGINDIR})
endif()
