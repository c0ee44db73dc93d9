// Setting this process's environment, which the children it starts inherit.
#pragma once

#include <stdlib.h>

#include <string>

namespace qvt::testing {

#if defined(_WIN32)
// _putenv_s changes the runtime's copy and the process's own block, which
// CreateProcess hands on; an empty value removes the name.
inline void SetEnv(const char* name, const std::string& value) {
    ::_putenv_s(name, value.c_str());
}
inline void UnsetEnv(const char* name) { ::_putenv_s(name, ""); }
#else
inline void SetEnv(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}
inline void UnsetEnv(const char* name) { ::unsetenv(name); }
#endif

}  // namespace qvt::testing
