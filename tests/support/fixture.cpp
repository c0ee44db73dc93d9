#include "fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qvt.h"

namespace qvt::testing {

namespace {
constexpr const char* kEnv = "QVT_SETTINGS_FILE";
}

SettingsFile::SettingsFile() {
    char tmpl[] = "/tmp/qvt-settings-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    dir_ = d ? d : "/tmp";
    path_ = dir_ + "/settings.conf";
    if (const char* old = std::getenv(kEnv)) {
        hadEnv_ = true;
        oldEnv_ = old;
    }
    ::setenv(kEnv, path_.c_str(), 1);
}

SettingsFile::SettingsFile(const std::string& content) : SettingsFile() { write(content); }

SettingsFile::~SettingsFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (hadEnv_)
        ::setenv(kEnv, oldEnv_.c_str(), 1);
    else
        ::unsetenv(kEnv);
}

void SettingsFile::write(const std::string& content) const {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string SettingsFile::read() const {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string DefaultSettingsText() {
    return "[Software\\Tessarine\\Vantorel]\n"
           "DNSLookup=Enable\n"
           "ArpRouteExecution=Enable\n";
}

StartedLibrary::StartedLibrary() : StartedLibrary(DefaultSettingsText()) {}

StartedLibrary::StartedLibrary(const std::string& settingsContent)
    : settings_(settingsContent), result_(QVT_startup()) {}

StartedLibrary::~StartedLibrary() {
    if (result_ == 0) QVT_cleanup();
}

std::string TestProgram(const std::string& name) {
    return std::string(QVT_TEST_BIN_DIR) + "/" + name;
}

}  // namespace qvt::testing
