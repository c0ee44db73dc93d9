# The reference page (HTML) from qvt.h, built with the rest when doxygen is
# present; installed under share/doc/qvt beside the man page's package.
find_program(QVT_DOXYGEN doxygen)
if(QVT_DOXYGEN)
  set(QVT_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${QVT_DOCS_DIR}/Doxyfile @ONLY)
  add_custom_command(OUTPUT ${QVT_DOCS_DIR}/html/index.html
    COMMAND ${QVT_DOXYGEN} ${QVT_DOCS_DIR}/Doxyfile
    DEPENDS ${PROJECT_SOURCE_DIR}/include/qvt.h ${QVT_DOCS_DIR}/Doxyfile
    COMMENT "Reference page from qvt.h" VERBATIM)
  add_custom_target(docs ALL DEPENDS ${QVT_DOCS_DIR}/html/index.html)
else()
  message(STATUS "doxygen not found: no reference page")
endif()
