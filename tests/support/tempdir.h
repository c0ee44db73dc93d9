// A fresh directory for one test (under /tmp, or the temporary folder on
// Windows), removed with all it holds.
#pragma once

#include <string>

namespace qvt::testing {

class TempDir {
public:
    explicit TempDir(const char* prefix = "qvt-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

}  // namespace qvt::testing

namespace qvt::testing {

// $QVT_ARGV_OUT, where tests/os/prog_argv writes the words it was started
// with: a file in a fresh directory, set for the object's lifetime.
class ArgvCapture {
public:
    ArgvCapture();
    ~ArgvCapture();
    const std::string& dir() const { return dir_.path(); }
    const std::string& out() const { return out_; }

private:
    TempDir dir_{"qvt-argv"};
    std::string out_;
};

}  // namespace qvt::testing
