# Installation on Windows: qvt.dll and the tool in bin/, the import library
# (libqvt.dll.a) and the static library in lib/, the header in include/.
install(TARGETS qvt
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(TARGETS qvt_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(TARGETS qvt_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/qvt.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
