# What `cmake --install` puts in place: the plugin module, the protocol and JSON headers and
# static libraries, the reference host's library and tool, a CMake package (`find_package(corvane
# CONFIG REQUIRED)`, targets corvane::json, corvane::protocol, corvane::host, corvane::c) and
# three pkg-config files: corvane (the protocol layer), corvane-host (the host library, which
# requires corvane) and corvane-c (the C API). The folders are set in install_dirs.cmake.
include(CMakePackageConfigHelpers)

set_target_properties(corvane_json PROPERTIES EXPORT_NAME json)
set_target_properties(corvane_protocol PROPERTIES EXPORT_NAME protocol)
set_target_properties(corvane_host PROPERTIES EXPORT_NAME host)
set_target_properties(corvane_warnings PROPERTIES EXPORT_NAME warnings)

install(TARGETS corvane_json corvane_protocol corvane_host corvane_warnings
        EXPORT corvaneTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS corvane LIBRARY DESTINATION ${CORVANE_INSTALL_PLUGINDIR})
# The C API: its shared library (with the usual links: libcorvane-c.so.0 for programs,
# libcorvane-c.so for the linker) and its header.
set_target_properties(corvane_c PROPERTIES EXPORT_NAME c)
install(TARGETS corvane_c EXPORT corvaneTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS corvane-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# corvane-host's manual page, written by hand (its options and exit statuses are checked against
# --help by the host's tests); the configure gives it the version.
install(FILES ${CORVANE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The bindings over the C API: the OpenResty module where Debian's lua-resty-* packages put
# theirs, the Python module where Debian's python3 finds modules of its packages.
install(FILES bindings/lua/resty/corvane.lua DESTINATION ${CORVANE_INSTALL_LUADIR}/resty)
install(FILES bindings/lua/resty/corvane/serve.lua bindings/lua/resty/corvane/metrics.lua
        DESTINATION ${CORVANE_INSTALL_LUADIR}/resty/corvane)
install(FILES bindings/python/corvane.py DESTINATION ${CORVANE_INSTALL_PYTHONDIR})

install(DIRECTORY json/include/ protocol/include/ host/include/ capi/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/generated/include/corvane/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane)

install(EXPORT corvaneTargets NAMESPACE corvane:: DESTINATION ${CORVANE_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/corvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/generated/corvaneConfig.cmake
  INSTALL_DESTINATION ${CORVANE_INSTALL_CMAKEDIR}
  PATH_VARS CORVANE_INSTALL_PLUGINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/generated/corvaneConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/generated/corvaneConfig.cmake
              ${PROJECT_BINARY_DIR}/generated/corvaneConfigVersion.cmake
        DESTINATION ${CORVANE_INSTALL_CMAKEDIR})

# The pkg-config files name the prefix the install is made in (`cmake --install --prefix`
# included), so pkg-config prints clean paths: each is configured here with the prefix left
# as a placeholder, then again by the install with its prefix. Neither sets a language standard:
# C++20 is the least the headers need, and a host building with a later one keeps it (the files
# name the least as the variable cxx_standard).
set(CORVANE_PC_DL_LIBS "")
foreach(library IN LISTS CMAKE_DL_LIBS)
  string(APPEND CORVANE_PC_DL_LIBS " -l${library}")
endforeach()
string(STRIP "${CORVANE_PC_DL_LIBS}" CORVANE_PC_DL_LIBS)
set(CORVANE_PC_PREFIX "@CORVANE_PC_PREFIX@")
foreach(package corvane corvane-host corvane-c)
  set(template ${PROJECT_BINARY_DIR}/generated/${package}.pc.in)
  set(installed ${PROJECT_BINARY_DIR}/generated/installed/${package}.pc)
  configure_file(cmake/${package}.pc.in ${template} @ONLY)
  install(CODE "set(CORVANE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${template}\" \"${installed}\" @ONLY)")
  install(FILES ${installed} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
