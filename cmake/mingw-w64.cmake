# Cross build for 64-bit Windows with mingw-w64 (Debian:
# g++-mingw-w64-x86-64-posix). Programs are linked statically, so qvt.dll,
# the tool and the tests need no compiler runtime beside them; with wine
# installed they run on this machine too (ctest starts them through it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QVT_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QVT_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QVT_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QVT_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QVT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
find_program(QVT_WINE NAMES wine wine64 wine-stable)
if(QVT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QVT_WINE})
endif()
