// The settings store over the registry. Keys are opened, never created, with
// read access only; the key keeps the values as read then, so what a caller
// sees does not move under it between two queries. A value's type is not
// looked at: its bytes are a text that ends at its first NUL.
//
// Writing back fills a missing or empty value and nothing else: the key is
// opened again for setting values (which an administrator may refuse: 5),
// the value is read again, and only when it is still missing or empty is the
// text stored (REG_SZ, with its NUL). The key then holds the values as read
// again. The registry has no compare-and-set, so an edit that lands between
// that second read and the write is overwritten; the window is one call wide.
//
// Root: HKEY_LOCAL_MACHINE, or the key that $QVT_SETTINGS_ROOT names
// ("HKEY_CURRENT_USER\Software\x"), under which the key paths are opened.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/alloc.h"
#include "platform/settings_backend.h"
#include "platform/system.h"
#include "platform/system_codes.h"
#include "platform/text.h"

namespace qvt::sys {

namespace {
// Far above any real setting; bounds what a damaged value can cost.
constexpr DWORD kMaxValueSize = 1024 * 1024;

struct Value {
    String name;
    String text;  // up to its first NUL
};

struct RootKey {
    HKEY hive = HKEY_LOCAL_MACHINE;
    String prefix;  // below the hive, without a trailing backslash
};

// False when $QVT_SETTINGS_ROOT names no hive we know.
bool SettingsRoot(RootKey* root) {
    const char* env = std::getenv(kSettingsRootEnv);
    if (!env || !*env) return true;
    // The hives are pointer values the compiler cannot fold: not constexpr.
    static const struct {
        const char* name;
        HKEY hive;
    } kHives[] = {
        {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKLM", HKEY_LOCAL_MACHINE},
        {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKCU", HKEY_CURRENT_USER},
        {"HKEY_USERS", HKEY_USERS},
        {"HKU", HKEY_USERS},
    };
    std::string_view text(env);
    const std::size_t slash = text.find('\\');
    const std::string_view hive = text.substr(0, slash);
    for (const auto& h : kHives) {
        if (!equalNoCase(hive, h.name)) continue;
        root->hive = h.hive;
        if (slash != std::string_view::npos) {
            std::string_view rest = text.substr(slash + 1);
            while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
            root->prefix.assign(rest);
        }
        return true;
    }
    return false;
}

// Closes a registry key on every way out, exceptions included.
struct OpenedKey {
    HKEY key = nullptr;
    OpenedKey() = default;
    OpenedKey(const OpenedKey&) = delete;
    OpenedKey& operator=(const OpenedKey&) = delete;
    ~OpenedKey() {
        if (key) RegCloseKey(key);
    }
};

// A value that grows between sizing and reading is read again, this often.
constexpr int kGrowRetries = 8;

// Every value of the key, each up to its first NUL.
int ReadValues(HKEY key, Vector<Value>* values) {
    for (int tries = 0; tries < kGrowRetries; ++tries) {
        values->clear();
        DWORD count = 0, maxName = 0, maxData = 0;
        LONG rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   &count, &maxName, &maxData, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
        if (maxData > kMaxValueSize) return kErrBadDatabase;
        String name(maxName + 1, '\0');
        String data(maxData + 1, '\0');
        for (DWORD i = 0; i < count && rc == ERROR_SUCCESS; ++i) {
            DWORD nameLen = static_cast<DWORD>(name.size());
            DWORD dataLen = static_cast<DWORD>(data.size());
            rc = RegEnumValueA(key, i, name.data(), &nameLen, nullptr, nullptr,
                               reinterpret_cast<BYTE*>(data.data()), &dataLen);
            if (rc != ERROR_SUCCESS) break;
            Value v;
            v.name.assign(name.data(), nameLen);
            v.text.assign(data.data(), strnlen(data.data(), dataLen));
            values->push_back(std::move(v));
        }
        if (rc == ERROR_MORE_DATA) continue;  // grew meanwhile: size it again
        if (rc != ERROR_SUCCESS && rc != ERROR_NO_MORE_ITEMS) return static_cast<int>(rc);
        return 0;
    }
    return kErrBadDatabase;
}

// One value by its name, up to its first NUL: 0, or 2 when absent.
int ReadValue(HKEY key, const char* name, String* text) {
    for (int tries = 0; tries < kGrowRetries; ++tries) {
        DWORD size = 0;
        LONG rc = RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size);
        if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
        if (size > kMaxValueSize) return kErrBadDatabase;
        String data(size + 1, '\0');
        DWORD got = size;
        rc = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()),
                              &got);
        if (rc == ERROR_MORE_DATA) continue;
        if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
        text->assign(data.data(), strnlen(data.data(), got));
        return 0;
    }
    return kErrBadDatabase;
}

const Value* Find(const Vector<Value>& values, std::string_view name) {
    for (const Value& v : values)
        if (equalNoCase(v.name, name)) return &v;
    return nullptr;
}

int OpenPath(const RootKey& root, const String& path, REGSAM access, OpenedKey* out) {
    String full = root.prefix;
    if (!full.empty()) full.push_back('\\');
    full.append(path);
    return static_cast<int>(RegOpenKeyExA(root.hive, full.c_str(), 0, access, &out->key));
}

}  // namespace

struct SettingsKey {
    RootKey root;
    String path;           // below the root, trimmed
    Vector<Value> values;  // as last read
};

int settingsOpenKey(const char* keyPath, SettingsKey** key) {
    if (!key) return kErrInvalidParameter;
    *key = nullptr;
    if (!keyPath) return kErrInvalidParameter;
    try {
        RootKey root;
        if (!SettingsRoot(&root)) return kErrFileNotFound;
        const std::string_view trimmed = trimBlanks(keyPath);
        String path(trimmed.data(), trimmed.size());
        OpenedKey opened;
        int rc = OpenPath(root, path, KEY_READ, &opened);
        if (rc != 0) return rc;
        Vector<Value> values;
        rc = ReadValues(opened.key, &values);
        if (rc != 0) return rc;
        void* mem = memAlloc(sizeof(SettingsKey));
        if (!mem) return kErrNotEnoughMemory;
        *key = new (mem) SettingsKey{std::move(root), std::move(path), std::move(values)};
        return 0;
    } catch (const std::bad_alloc&) {
        return kErrNotEnoughMemory;
    } catch (...) {
        return kErrBadDatabase;
    }
}

bool settingsFindValue(const SettingsKey* key, const char* name, std::string_view* value) {
    const Value* v = Find(key->values, name);
    if (!v) return false;
    *value = v->text;
    return true;
}

int settingsFillValue(SettingsKey* key, const char* name, const char* text) {
    OpenedKey opened;
    int rc = OpenPath(key->root, key->path, KEY_QUERY_VALUE | KEY_SET_VALUE, &opened);
    if (rc != 0) return rc;
    // The value itself decides, read by its name: an enumeration can miss
    // a value that others add or remove meanwhile.
    String current;
    rc = ReadValue(opened.key, name, &current);
    if (rc != 0 && rc != kErrFileNotFound) return rc;
    Vector<Value> values;
    const int listed = ReadValues(opened.key, &values);
    if (listed != 0) return listed;
    // The entry the key will hold, made before anything is written, so
    // that memory running out leaves the registry as it was.
    Value entry;
    const Value* listedEntry = Find(values, name);
    entry.name.assign(listedEntry ? listedEntry->name.c_str() : name);
    values.reserve(values.size() + 1);
    const bool keep = rc == 0 && !current.empty();  // written meanwhile: that value stands
    if (keep) {
        entry.text = std::move(current);
    } else {
        entry.text.assign(text);
        const DWORD bytes = static_cast<DWORD>(std::strlen(text) + 1);
        rc = static_cast<int>(RegSetValueExA(opened.key, entry.name.c_str(), 0, REG_SZ,
                                             reinterpret_cast<const BYTE*>(text), bytes));
        if (rc != 0) return rc;
    }
    if (Value* same = const_cast<Value*>(Find(values, name)))
        *same = std::move(entry);
    else
        values.push_back(std::move(entry));
    key->values = std::move(values);
    return 0;
}

void settingsCloseKey(SettingsKey* key) {
    if (!key) return;
    key->~SettingsKey();
    memFree(key);
}

}  // namespace qvt::sys
