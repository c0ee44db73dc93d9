// Common fixtures: a private settings file and a started library.
#pragma once

#include <string>

namespace qvt::testing {

// A settings file in a fresh temporary directory, named by
// $QVT_SETTINGS_FILE for as long as the object lives. Without content the
// file does not exist (the settings key is then absent).
class SettingsFile {
public:
    SettingsFile();
    explicit SettingsFile(const std::string& content);
    ~SettingsFile();
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    const std::string& path() const { return path_; }
    void write(const std::string& content) const;
    std::string read() const;

private:
    std::string dir_;
    std::string path_;
    std::string oldEnv_;
    bool hadEnv_ = false;
};

// The settings text that enables both settings.
std::string DefaultSettingsText();

// QVT_startup over a private settings file (both settings enabled) for the
// object's lifetime; QVT_cleanup at the end.
class StartedLibrary {
public:
    StartedLibrary();
    explicit StartedLibrary(const std::string& settingsContent);
    ~StartedLibrary();
    int startResult() const { return result_; }

private:
    SettingsFile settings_;
    int result_;
};

// Path of a helper program built beside the tests (tests/<room>/prog_*.c*).
std::string TestProgram(const std::string& name);

}  // namespace qvt::testing
