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

# The bindings' folders under the prefix: Debian's for Lua 5.1 modules (LuaJIT's), and for the
# Python 3 modules of packages (with another prefix, put the folder on PYTHONPATH).
set(CORVANE_INSTALL_LUADIR ${CMAKE_INSTALL_DATADIR}/lua/5.1 CACHE STRING
    "Where resty/corvane.lua and resty/corvane/ are installed, under the prefix")
set(CORVANE_INSTALL_PYTHONDIR lib/python3/dist-packages CACHE STRING
    "Where corvane.py is installed, under the prefix")
