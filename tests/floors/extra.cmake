# Floors only go down: every #include under src/ keeps to the floor plan of
# docs/design.md. The second test shows that the check catches an upward one.
set(QVT_FLOORS_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_floors.sh)
add_test(NAME floors.src COMMAND bash ${QVT_FLOORS_CHECK} ${PROJECT_SOURCE_DIR}/src)
set(QVT_FLOORS_FIXTURE ${CMAKE_CURRENT_BINARY_DIR}/floors_fixture)
file(WRITE ${QVT_FLOORS_FIXTURE}/addressing/addressing.h "#pragma once\n")
file(WRITE ${QVT_FLOORS_FIXTURE}/sockets/calls.cpp
     "#include <cstring>\n#include \"addressing/addressing.h\"\n#include \"qvt.h\"\n")
file(WRITE ${QVT_FLOORS_FIXTURE}/streams/format.cpp
     "#include <sys/stat.h>\n#include \"probes/probes.h\"\n")
add_test(NAME floors.upward_include_fails COMMAND bash ${QVT_FLOORS_CHECK} ${QVT_FLOORS_FIXTURE})
set_tests_properties(floors.upward_include_fails PROPERTIES PASS_REGULAR_EXPRESSION
  "sockets/calls.cpp:2: sockets includes addressing, a floor above it.*streams/format.cpp:1: host header <sys/stat.h> outside src/platform.*streams/format.cpp:2: streams includes probes, a room on its own floor.*3 include\\(s\\) break")
set_tests_properties(floors.src floors.upward_include_fails PROPERTIES LABELS floors TIMEOUT 60)
