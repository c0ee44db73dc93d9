# The exported header compiles on its own as C99 and as C++, with the host's
# socket headers beside it and every warning an error.
set(QVT_HEADER_CHECK_SRC ${CMAKE_CURRENT_LIST_DIR}/header_check.c)
set(QVT_HEADER_CHECK_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wundef -Werror
    -fsyntax-only -I${PROJECT_SOURCE_DIR}/include)
add_test(NAME api.header_c99
         COMMAND ${CMAKE_C_COMPILER} -std=c99 ${QVT_HEADER_CHECK_FLAGS} -x c
                 ${QVT_HEADER_CHECK_SRC})
add_test(NAME api.header_cxx
         COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 ${QVT_HEADER_CHECK_FLAGS} -x c++
                 ${QVT_HEADER_CHECK_SRC})
set_tests_properties(api.header_c99 api.header_cxx PROPERTIES LABELS api TIMEOUT 60)

if(WIN32)
  # qvt.dll exports exactly the interface's names: read on the build host
  # from the DLL's export table, not under wine.
  find_program(QVT_OBJDUMP NAMES ${QVT_MINGW_PREFIX}-objdump objdump REQUIRED)
  add_test(NAME api.dll_exports
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/dll_exports.sh ${QVT_OBJDUMP}
                   $<TARGET_FILE:qvt> ${PROJECT_SOURCE_DIR}/include/qvt.h)
  set_tests_properties(api.dll_exports PROPERTIES LABELS api TIMEOUT 60)
  # The plain C program finds qvt.dll beside it, as a user's program would.
  add_custom_command(TARGET prog_c_api POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:qvt>
                             $<TARGET_FILE_DIR:prog_c_api>)
endif()
