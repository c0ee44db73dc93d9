/*
 * Gives a test its own settings store, helper programs to run and a started library, and takes
 * them away again. The store is a registry key below HKEY_CURRENT_USER on Windows and a file
 * elsewhere; an environment variable tells the library where it is. The constructor of
 * SettingsFile sets that variable and the destructor puts the old value back, so overlapping
 * stores must end in reverse order. On Windows write() turns the text into keys and values, and
 * read() builds a text from them again. StartedLibrary writes the settings first, starts the
 * library on them, and cleans up only after a successful start.
 */
#include "fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "env.h"
#include "platform/system.h"
#include "platform/text.h"
#include "qvt.h"

#if defined(_WIN32)
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>
#include <vector>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qvt::testing {

#if defined(_WIN32)

namespace {

constexpr const char* kEnv = sys::kSettingsRootEnv;
constexpr const char* kTestsKey = "Software\\qvt-tests";
constexpr const char* kRootHive = "HKEY_CURRENT_USER\\";

// The process id keeps test programs that run side by side apart, the counter the stores within
// one: process 4120 gets "4120-1", then "4120-2".
std::string UniqueSuffix() {
    static std::atomic<unsigned> counter{0};
    return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

// The lines of a settings text, without their endings.
std::vector<std::string_view> Lines(std::string_view text) {
    // With the UTF-8 byte order mark left in, a header on the first line would not begin with '['.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t brk = text.find_first_of("\r\n");
        lines.push_back(text.substr(0, brk));
        if (brk == std::string_view::npos) break;
        // "\r\n" counts as one break, a lone '\r' or '\n' as one each: "a\r\n\nb" gives "a", ""
        // and "b". A break at the very end adds no empty line.
        const bool crlf = text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n';
        text.remove_prefix(brk + (crlf ? 2 : 1));
    }
    return lines;
}

// Sets the DACL of the key and every key below it.
void SetTreeSecurity(HKEY parent, const std::string& subkey, const char* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Allocates the descriptor, which LocalFree releases below; if the text cannot be converted,
    // the tree keeps its permissions.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr))
        return;
    HKEY key = nullptr;
    if (RegOpenKeyExA(parent, subkey.c_str(), 0, WRITE_DAC | KEY_ENUMERATE_SUB_KEYS, &key) ==
        ERROR_SUCCESS) {
        // Children first: the key's own new DACL might keep us out of them.
        char name[256];
        for (DWORD i = 0;; ++i) {
            DWORD len = sizeof name;
            if (RegEnumKeyExA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            SetTreeSecurity(key, name, sddl);
        }
        RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd);
        RegCloseKey(key);
    }
    LocalFree(sd);
}

// Everyone may do everything again, so that the tree can go.
constexpr const char* kOpenDacl = "D:(A;CI;KA;;;WD)";
// Everyone may read and change permissions (so that we can undo it), no more.
constexpr const char* kReadOnlyDacl = "D:P(A;CI;KRWD;;;WD)";

void RemoveTree(const std::string& subkey) {
    // Must come first: after lockAgainstWrites() the keys grant no right to delete. The results
    // are ignored because write() also calls this when there is no key yet.
    SetTreeSecurity(HKEY_CURRENT_USER, subkey, kOpenDacl);
    RegDeleteTreeA(HKEY_CURRENT_USER, subkey.c_str());
    RegDeleteKeyA(HKEY_CURRENT_USER, subkey.c_str());
}

// One key as a section of the text; path is relative to the store's root, without a leading
// backslash.
struct Section {
    std::string path;
    std::vector<std::pair<std::string, std::string>> values;
};

// Every key below `key` that holds values (or none and no keys below it).
void CollectKeys(HKEY key, const std::string& path, std::vector<Section>* out) {
    DWORD subkeys = 0, values = 0, maxName = 0, maxData = 0;
    if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                         &maxName, &maxData, nullptr, nullptr) != ERROR_SUCCESS)
        return;
    // Creating "A\B" also creates "A"; having a subkey but no values, "A" gets no section of its
    // own. The root has an empty path and is never listed.
    if (!path.empty() && (values > 0 || subkeys == 0)) {
        Section section{path, {}};
        // The reported maximum leaves out the terminating null, for which the enumeration needs
        // room.
        std::string name(maxName + 1, '\0');
        std::string data(maxData + 1, '\0');
        for (DWORD i = 0; i < values; ++i) {
            // Both lengths go in as the buffer's size and come back as the length used, so they
            // are set anew for each value.
            DWORD nameLen = static_cast<DWORD>(name.size());
            DWORD dataLen = static_cast<DWORD>(data.size());
            if (RegEnumValueA(key, i, name.data(), &nameLen, nullptr, nullptr,
                              reinterpret_cast<BYTE*>(data.data()), &dataLen) != ERROR_SUCCESS)
                break;
            // The stored size includes the null that write() appends: "Enable" comes back as 7
            // bytes and is cut to 6.
            if (dataLen > 0 && data[dataLen - 1] == '\0') --dataLen;
            section.values.emplace_back(name.substr(0, nameLen), data.substr(0, dataLen));
        }
        out->push_back(std::move(section));
    }
    // Enough for a registry key name, which has at most 255 characters, and its null.
    char child[256];
    for (DWORD i = 0; i < subkeys; ++i) {
        DWORD len = sizeof child;
        if (RegEnumKeyExA(key, i, child, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY sub = nullptr;
        if (RegOpenKeyExA(key, child, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
        CollectKeys(sub, path.empty() ? std::string(child) : path + "\\" + child, out);
        RegCloseKey(sub);
    }
}

// Where a name stands in `order` (ignoring case); names it lacks come last.
std::size_t Rank(const std::vector<std::string>& order, const std::string& name) {
    // For the order {"A", "B"}, "b" ranks 1 and "C" ranks 2. Unlisted names share the last rank,
    // so a stable sort keeps them as they were enumerated.
    for (std::size_t i = 0; i < order.size(); ++i)
        if (sys::equalNoCase(order[i], name)) return i;
    return order.size();
}

// Sections and their names in the order a settings text gives them.
struct TextOrder {
    std::vector<std::string> sections;
    std::vector<std::vector<std::string>> names;
};

}  // namespace

SettingsFile::SettingsFile() {
    // The registry calls take the path without the hive, the environment variable the one with it.
    // No key is created before write(), so exists() is false until then.
    dir_ = std::string(kTestsKey) + "\\" + UniqueSuffix();  // below HKEY_CURRENT_USER
    path_ = kRootHive + dir_;
    if (const char* old = std::getenv(kEnv)) {
        hadEnv_ = true;
        // Copied because setting the variable below may invalidate what getenv returned; hadEnv_
        // tells whether to restore or to unset it.
        oldEnv_ = old;
    }
    SetEnv(kEnv, path_);
}

SettingsFile::~SettingsFile() {
    RemoveTree(dir_);
    RegDeleteKeyA(HKEY_CURRENT_USER, kTestsKey);  // when no other test holds one
    if (hadEnv_)
        SetEnv(kEnv, oldEnv_);
    else
        UnsetEnv(kEnv);
}

void SettingsFile::write(const std::string& content) const {
    // Kept for read(), which takes the order of sections and values from it.
    written_ = content;
    // Clears the old store, so that sections missing from the new text do not survive, and lifts a
    // lock that would refuse the new keys.
    RemoveTree(dir_);
    HKEY root = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, dir_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &root, nullptr) != ERROR_SUCCESS)
        return;
    HKEY section = nullptr;
    for (std::string_view line : Lines(content)) {
        const std::string_view t = sys::trimBlanks(line);
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            if (section) RegCloseKey(section);
            // While this is null, value lines are skipped: those before the first header, and
            // those under a header whose key could not be created.
            section = nullptr;
            const std::string path(sys::trimBlanks(t.substr(1, t.size() - 2)));
            // Creates missing keys along the path too, and opens an existing one, so a header that
            // appears twice adds to the same section.
            RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &section,
                            nullptr);
            continue;
        }
        // The first '=' divides the line: "a=b=c" sets a to "b=c". Comment marks count only in the
        // first column.
        const std::size_t eq = line.find('=');
        if (!section || line.empty() || line.front() == '#' || line.front() == ';' ||
            eq == std::string_view::npos)
            continue;
        const std::string name(sys::trimBlanks(line.substr(0, eq)));
        std::string value(sys::trimBlanks(line.substr(eq + 1)));
        // REG_SZ data is stored with its null, and the size passed must count it: 7 bytes for
        // "Enable".
        value.push_back('\0');
        RegSetValueExA(section, name.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(value.data()),
                       static_cast<DWORD>(value.size()));
    }
    if (section) RegCloseKey(section);
    RegCloseKey(root);
}

std::string SettingsFile::read() const {
    std::string out;
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, dir_.c_str(), 0, KEY_READ, &root) != ERROR_SUCCESS)
        return out;
    std::vector<Section> sections;
    CollectKeys(root, "", &sections);
    RegCloseKey(root);
    // The registry keeps no order of its own that a text could show (wine
    // sorts values by name): sections and values come in the order of the
    // text written last, values added since after the others, as the
    // settings file has them.
    TextOrder order;
    // Recognises headers as write() does, so that the names gathered here match the keys it
    // created. Names before the first header are dropped, as no section holds them.
    for (std::string_view line : Lines(written_)) {
        const std::string_view t = sys::trimBlanks(line);
        const std::size_t eq = line.find('=');
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            order.sections.emplace_back(sys::trimBlanks(t.substr(1, t.size() - 2)));
            order.names.emplace_back();
        } else if (!order.names.empty() && eq != std::string_view::npos) {
            order.names.back().emplace_back(sys::trimBlanks(line.substr(0, eq)));
        }
    }
    std::stable_sort(sections.begin(), sections.end(), [&](const Section& a, const Section& b) {
        return Rank(order.sections, a.path) < Rank(order.sections, b.path);
    });
    for (Section& section : sections) {
        const std::size_t at = Rank(order.sections, section.path);
        const std::vector<std::string> none;
        // A section that the text lacks has rank order.sections.size(), one past the last list;
        // with the empty list all its values rank 0 and keep their order.
        const std::vector<std::string>& names = at < order.names.size() ? order.names[at] : none;
        std::stable_sort(section.values.begin(), section.values.end(),
                         [&](const auto& a, const auto& b) {
                             return Rank(names, a.first) < Rank(names, b.first);
                         });
        out += "[" + section.path + "]\n";
        // Comments, empty lines and blanks around '=' were never stored, so the result can differ
        // from the text written.
        for (const auto& [name, value] : section.values) out += name + "=" + value + "\n";
    }
    return out;
}

bool SettingsFile::exists() const {
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, dir_.c_str(), 0, KEY_READ, &root) != ERROR_SUCCESS)
        return false;
    RegCloseKey(root);
    return true;
}

bool SettingsFile::lockAgainstWrites() const {
    // Without a key there is nothing to lock, and SetTreeSecurity() would fail silently.
    if (!exists()) return false;
    SetTreeSecurity(HKEY_CURRENT_USER, dir_, kReadOnlyDacl);
    return true;
}

std::string TestProgram(const std::string& name) {
    return std::string(QVT_TEST_BIN_DIR) + "/" + name + ".exe";
}

SystemFolderProgram::SystemFolderProgram(const std::string& name) {
    char folder[MAX_PATH];
    const UINT n = GetSystemDirectoryA(folder, sizeof folder);
    // 0 is a failure; a value not below the buffer's size is the room that would have been needed.
    // In both cases command_ stays empty.
    if (n == 0 || n >= sizeof folder) return;
    const std::string bare = "qvt-" + name + "-" + UniqueSuffix();
    const std::string copy = std::string(folder) + "\\" + bare + ".exe";
    // TRUE refuses to overwrite an existing file. copy_ is set only afterwards, so the destructor
    // deletes nothing but a file made here.
    if (!CopyFileA(TestProgram(name).c_str(), copy.c_str(), TRUE)) return;
    copy_ = copy;
    // Neither folder nor extension: "echo" in process 4120 might give "qvt-echo-4120-1", which has
    // to be found by a search.
    command_ = bare;
}

SystemFolderProgram::~SystemFolderProgram() {
    if (!copy_.empty()) DeleteFileA(copy_.c_str());
}

#else  // POSIX

namespace {
constexpr const char* kEnv = sys::kSettingsPathEnv;
}

SettingsFile::SettingsFile() {
    // mkdtemp writes the chosen name over the X's, so this must be an array of its own and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qvt-settings-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    dir_ = d ? d : "/tmp";
    path_ = dir_ + "/settings.conf";
    if (const char* old = std::getenv(kEnv)) {
        hadEnv_ = true;
        oldEnv_ = old;
    }
    SetEnv(kEnv, path_);
}

SettingsFile::~SettingsFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (hadEnv_)
        SetEnv(kEnv, oldEnv_);
    else
        UnsetEnv(kEnv);
}

void SettingsFile::write(const std::string& content) const {
    // Binary mode keeps line endings exactly as the test gave them; truncation drops the earlier
    // text.
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string SettingsFile::read() const {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    // A missing file gives an empty string, just like an empty one; exists() tells them apart.
    ss << f.rdbuf();
    return ss.str();
}

bool SettingsFile::exists() const { return ::access(path_.c_str(), F_OK) == 0; }

// Only the file's mode changes, not the directory's, so the destructor can still delete it.
bool SettingsFile::lockAgainstWrites() const { return ::chmod(path_.c_str(), 0444) == 0; }

std::string TestProgram(const std::string& name) {
    return std::string(QVT_TEST_BIN_DIR) + "/" + name;
}

// The command begins with a bare word that a search by name finds; env then runs the program whose
// path follows. Nothing is copied, so the destructor has nothing to delete.
SystemFolderProgram::SystemFolderProgram(const std::string& name)
    : command_("env " + TestProgram(name)) {}

SystemFolderProgram::~SystemFolderProgram() = default;

#endif

// The delegated constructor has finished before write() runs, so the path is known, and the
// destructor restores the environment even if write() throws.
SettingsFile::SettingsFile(const std::string& content) : SettingsFile() { write(content); }

std::string DefaultSettingsText() {
    return "[Software\\Tessarine\\Vantorel]\n"
           "DNSLookup=Enable\n"
           "ArpRouteExecution=Enable\n";
}

StartedLibrary::StartedLibrary() : StartedLibrary(DefaultSettingsText()) {}

// QVT_startup() must find the settings in place. Members are initialised in the order the class
// declares them, not in the order of this list, so settings_ has to stay declared before result_.
StartedLibrary::StartedLibrary(const std::string& settingsContent)
    : settings_(settingsContent), result_(QVT_startup()) {}

StartedLibrary::~StartedLibrary() {
    // Runs before settings_ is destroyed, so the store and its variable still exist during the
    // cleanup.
    if (result_ == 0) QVT_cleanup();
}

}  // namespace qvt::testing
