// Common fixtures: private settings, a started library, helper programs.
#pragma once

#include <string>

namespace qvt::testing {

// Private settings for as long as the object lives, written and read back as
// settings text: "[Key\Path]" sections of name=value lines.
//
// POSIX: a settings file in a fresh temporary directory, named by
// $QVT_SETTINGS_FILE; the text is the file as it stands.
// Windows: a registry key of its own under HKEY_CURRENT_USER, named by
// $QVT_SETTINGS_ROOT; write() makes each section a key below it and each
// line a text value, read() gives every key that holds values (or none and
// no keys below it) as a section, in the order of the text written last.
// Comments and other lines have no place in the registry and are dropped.
//
// Without content nothing exists (the settings key is then absent).
class SettingsFile {
public:
    SettingsFile();
    explicit SettingsFile(const std::string& content);
    ~SettingsFile();
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    // The file (POSIX) or the root key ("HKEY_CURRENT_USER\...", Windows).
    const std::string& path() const { return path_; }
    void write(const std::string& content) const;
    std::string read() const;
    // Whether the file or the root key exists.
    bool exists() const;
    // As an administrator does: the settings may be read, not written (a
    // file without write permission, keys that grant reading only). False
    // when that could not be arranged.
    bool lockAgainstWrites() const;

private:
    std::string dir_;
    std::string path_;
    std::string oldEnv_;
    bool hadEnv_ = false;
    mutable std::string written_;  // Windows: the text written last, for its order
};

// The settings text that enables both settings.
std::string DefaultSettingsText();

// QVT_startup over private settings (both settings enabled) for the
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

// Path of a helper program built beside the tests (tests/<room>/prog_*.c*),
// with the system's suffix for programs.
std::string TestProgram(const std::string& name);

// A helper program as the first words of a command line that sys::runCommand
// runs, which takes programs from the system's folders only. POSIX: through
// the system's env ("env /path/prog"). Windows: a copy in the system folder
// under a name of its own (its bare name), removed at the end; ok() is false
// where it could not be put there (a folder only administrators may write).
class SystemFolderProgram {
public:
    explicit SystemFolderProgram(const std::string& name);
    ~SystemFolderProgram();
    SystemFolderProgram(const SystemFolderProgram&) = delete;
    SystemFolderProgram& operator=(const SystemFolderProgram&) = delete;

    bool ok() const { return !command_.empty(); }
    const std::string& command() const { return command_; }

private:
    std::string command_;
    std::string copy_;  // Windows: the copy to remove
};

}  // namespace qvt::testing
