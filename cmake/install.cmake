# Installation: the shared library with its SONAME link, the static library,
# the header, the tool with its man page and bash completion, a pkg-config
# file and a CMake package config; and a Debian package of all of it through
# CPack.
include(CMakePackageConfigHelpers)

# Installing and packaging take what the build made; they never start a build
# of their own (a package test must not rebuild the tree it runs in).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The tool gets cap_net_raw, and glibc ignores $ORIGIN for a program with file
# capabilities: the installed tool names its library's folder absolutely, or
# not at all where the loader looks anyway. The run path is settled when
# installing, as the prefix may differ from the configured one; the
# configured path below only reserves room for it in the file.
set(QVT_SYSTEM_LIBDIRS ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES})
set(QVT_TOOL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}:${CMAKE_INSTALL_FULL_LIBDIR}")
set_target_properties(qvt_tool PROPERTIES INSTALL_RPATH "${QVT_TOOL_RPATH}")

install(TARGETS qvt EXPORT qvtTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(TARGETS qvt_static EXPORT qvtTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/qvt.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(TARGETS qvt_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(CODE "set(QVT_SYSTEM_LIBDIRS \"${QVT_SYSTEM_LIBDIRS}\")
set(QVT_TOOL_RPATH \"${QVT_TOOL_RPATH}\")
set(QVT_TOOL_FILE \"${CMAKE_INSTALL_BINDIR}/qvt\")
set(QVT_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")" COMPONENT runtime)
install(CODE [[
  set(tool "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QVT_TOOL_FILE}")
  cmake_path(SET libdir NORMALIZE "${CMAKE_INSTALL_PREFIX}/${QVT_LIBDIR}")
  string(REGEX REPLACE "(.)/$" "\\1" libdir "${libdir}")
  string(LENGTH "${libdir}" need)
  string(LENGTH "${QVT_TOOL_RPATH}" room)
  list(FIND QVT_SYSTEM_LIBDIRS "${libdir}" system)
  if(system GREATER -1)
    file(RPATH_REMOVE FILE "${tool}")
  elseif(need LESS_EQUAL room)
    file(RPATH_SET FILE "${tool}" NEW_RPATH "${libdir}")
  else()
    message(WARNING "qvt: ${libdir} is too long for the tool's run path, which keeps $ORIGIN: "
                    "with file capabilities the tool will not find its library")
  endif()
  # Raw ICMP without root, as ping has it; quietly without where the file
  # system or the installing user cannot give capabilities. A staged install
  # (DESTDIR, packages) leaves it to the package's postinst.
  find_program(QVT_SETCAP setcap PATHS /usr/sbin /sbin)
  if(QVT_SETCAP AND "$ENV{DESTDIR}" STREQUAL "")
    execute_process(COMMAND "${QVT_SETCAP}" cap_net_raw+ep "${tool}"
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(STATUS "qvt: no cap_net_raw on ${tool}; without root, ping falls back to SNMP")
    endif()
  endif()
]] COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/tools/qvt/qvt.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
if(TARGET docs)
  install(DIRECTORY ${QVT_DOCS_DIR}/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/reference
    COMPONENT dev)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/tools/qvt/qvt.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME qvt COMPONENT runtime)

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
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcap2-bin, bash-completion")
# The package's tool gets its capability on the target system (setcap above
# skips staged installs).
set(QVT_PACKAGED_TOOL "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/qvt")
configure_file(${PROJECT_SOURCE_DIR}/tools/qvt/postinst.in ${PROJECT_BINARY_DIR}/debian/postinst
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
