# Windows: the install prefix checked the way a user meets it, from the build
# host (cmake, the cross compiler) with the programs run through wine. The
# POSIX install test (test_install.cpp) needs host tools that wine cannot run.
if(WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR)
  string(REPLACE ";" "," qvt_install_libs "${QVT_PLATFORM_LIBS}")  # one argument
  add_test(NAME install.windows_prefix
           COMMAND ${CMAKE_COMMAND}
                   -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install-check
                   -DCC=${CMAKE_C_COMPILER}
                   -DWINE=${CMAKE_CROSSCOMPILING_EMULATOR}
                   -DPLATFORM_LIBS=${qvt_install_libs}
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_windows_install.cmake)
  set_tests_properties(install.windows_prefix PROPERTIES LABELS install TIMEOUT 300)
endif()
