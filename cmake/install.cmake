# What `cmake --install` puts in place: the plugin module, the protocol and JSON headers and
# static libraries, the reference host's library and tool, a CMake package (`find_package(corvane
# CONFIG REQUIRED)`, targets corvane::json, corvane::protocol, corvane::host) and a pkg-config
# file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CORVANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/corvane)
# The module is loaded by path, not linked: it lives in a folder of its own, where the tool looks.
set(CORVANE_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/corvane)

set_target_properties(corvane_json PROPERTIES EXPORT_NAME json)
set_target_properties(corvane_protocol PROPERTIES EXPORT_NAME protocol)
set_target_properties(corvane_host PROPERTIES EXPORT_NAME host)
set_target_properties(corvane_warnings PROPERTIES EXPORT_NAME warnings)

install(TARGETS corvane_json corvane_protocol corvane_host corvane_warnings
        EXPORT corvaneTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS corvane LIBRARY DESTINATION ${CORVANE_INSTALL_PLUGINDIR})
install(TARGETS corvane-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY json/include/ protocol/include/ host/include/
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

# The pkg-config file finds its prefix from where it lies: one ".." per folder of its path.
file(RELATIVE_PATH CORVANE_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/corvane.pc.in ${PROJECT_BINARY_DIR}/generated/corvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/generated/corvane.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
