# Installation: the shared library with its SONAME link, the static library,
# the header, the tool with its man page, a pkg-config file and a CMake
# package config; and a Debian package of all of it through CPack.
include(CMakePackageConfigHelpers)

# Installing and packaging take what the build made; they never start a build
# of their own (a package test must not rebuild the tree it runs in).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set_target_properties(qvt_tool PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

install(TARGETS qvt EXPORT qvtTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(TARGETS qvt_static EXPORT qvtTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/qvt.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(TARGETS qvt_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/tools/qvt/qvt.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
if(TARGET docs)
  install(DIRECTORY ${QVT_DOCS_DIR}/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/reference
    COMPONENT dev)
endif()

# Relative to the .pc file, so the package can be installed under any prefix.
file(RELATIVE_PATH QVT_PC_TO_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qvt.pc.in ${PROJECT_BINARY_DIR}/qvt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qvt.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(EXPORT qvtTargets NAMESPACE qvt:: FILE qvtTargets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qvt COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qvtConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qvtConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qvt)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qvtConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qvtConfig.cmake ${PROJECT_BINARY_DIR}/qvtConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qvt COMPONENT dev)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libqvt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "libqvt developers <libqvt@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, iproute2")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
include(CPack)
