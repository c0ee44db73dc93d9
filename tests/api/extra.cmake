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
