# Installs the Windows build into a fresh prefix and checks what a user gets:
# the files, the installed tool, and a C program built against the prefix,
# once with qvt.dll and once with the static library.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${rc}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect_output want)
  if(NOT out STREQUAL want)
    message(FATAL_ERROR "expected '${want}', got '${out}'")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f include/qvt.h bin/qvt.dll bin/qvt.exe lib/libqvt.dll.a lib/libqvt.a)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "${f} is not installed")
  endif()
endforeach()

# The installed tool finds its library beside it.
run(${WINE} ${prefix}/bin/qvt.exe version)
string(FIND "${out}" "libqvt 3.0.50.166" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "qvt version: ${out}")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/installed_app.c ${WORK_DIR}/app.c COPYONLY)
set(flags -std=c99 -Wall -Wextra -Werror -I${prefix}/include)

# Through the import library: the program runs beside qvt.dll.
run(${CC} ${flags} ${WORK_DIR}/app.c -o ${prefix}/bin/app.exe -L${prefix}/lib -lqvt.dll)
run(${WINE} ${prefix}/bin/app.exe)
expect_output("3.0.50\n")

# Statically: no qvt.dll beside it.
file(MAKE_DIRECTORY ${WORK_DIR}/static)
set(libs)
string(REPLACE "," ";" PLATFORM_LIBS "${PLATFORM_LIBS}")
foreach(l ${PLATFORM_LIBS})
  list(APPEND libs -l${l})
endforeach()
run(${CC} ${flags} -DQVT_STATIC -static ${WORK_DIR}/app.c -o ${WORK_DIR}/static/app.exe
    ${prefix}/lib/libqvt.a ${libs} -lstdc++ -lpthread)
run(${WINE} ${WORK_DIR}/static/app.exe)
expect_output("3.0.50\n")

file(REMOVE_RECURSE ${WORK_DIR})
