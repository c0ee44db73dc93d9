#include "tempdir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qvt::testing {

TempDir::TempDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace qvt::testing

namespace qvt::testing {

ArgvCapture::ArgvCapture() : out_(dir_.file("argv.txt")) {
    ::setenv("QVT_ARGV_OUT", out_.c_str(), 1);
}

ArgvCapture::~ArgvCapture() { ::unsetenv("QVT_ARGV_OUT"); }

}  // namespace qvt::testing
