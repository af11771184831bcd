# What `cmake --install` puts in place: the plugin module, the protocol and JSON headers and
# static libraries, the reference host's library and tool, a CMake package (`find_package(corvane
# CONFIG REQUIRED)`, targets corvane::json, corvane::protocol, corvane::host) and two pkg-config
# files: corvane (the protocol layer) and corvane-host (the reference loader, which requires
# corvane).
# file. The folders are set in install_dirs.cmake.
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

# The pkg-config files find their prefix from where they lie: one ".." per folder of their path.
# Neither sets a language standard: C++20 is the least the headers need, and a host building
# with a later one keeps it (the files name the least as the variable cxx_standard).
set(CORVANE_PC_DL_LIBS "")
foreach(library IN LISTS CMAKE_DL_LIBS)
  string(APPEND CORVANE_PC_DL_LIBS " -l${library}")
endforeach()
string(STRIP "${CORVANE_PC_DL_LIBS}" CORVANE_PC_DL_LIBS)
file(RELATIVE_PATH CORVANE_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(package corvane corvane-host)
  configure_file(cmake/${package}.pc.in ${PROJECT_BINARY_DIR}/generated/${package}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/generated/${package}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
