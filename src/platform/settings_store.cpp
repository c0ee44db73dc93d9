// The settings file that stands in for the registry:
//
//   [key path]          a key (section); its name is compared ignoring case
//   name=value          a text value of the key above; the name ignores case,
//                       blanks around the name and the value are not part of them
//   # or ; at line start, and any other line, are kept as they are
//
// The file is read whole on every call (it is small and changes rarely) and
// written back whole through a temporary file and a rename, so a crash leaves
// either the old or the new file, never a part of one. Anything may be in the
// file: CRLF endings, NULs (a value ends at its first one), overlong lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/alloc.h"
#include "platform/system.h"

namespace qvt::sys {

namespace {
constexpr int kErrNotFound = 2;
constexpr int kErrAccessDenied = 5;
constexpr int kErrNoMemory = 8;
constexpr int kErrInvalidParameter = 87;
constexpr int kErrBadFile = 1009;  // the store is unreadable as a settings file
// Far above any real settings file; bounds what a damaged file can cost.
constexpr off_t kMaxFileSize = 4 * 1024 * 1024;

// One read-modify-write at a time within the process.
std::mutex g_writeMutex;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A line without its '\n' and its '\r'.
std::string_view LineText(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The key path of a section header line, or false.
bool SectionName(std::string_view line, std::string_view* name) {
    std::string_view t = Trim(LineText(line));
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
    *name = Trim(t.substr(1, t.size() - 2));
    return true;
}

bool IsComment(std::string_view line) {
    return !line.empty() && (line.front() == '#' || line.front() == ';');
}

// Name and value of an entry line, or false.
bool Entry(std::string_view line, std::string_view* name, std::string_view* value) {
    if (IsComment(line)) return false;
    std::string_view t = LineText(line);
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) return false;
    *name = Trim(t.substr(0, eq));
    std::string_view v = Trim(t.substr(eq + 1));
    std::size_t nul = v.find('\0');
    if (nul != std::string_view::npos) v = v.substr(0, nul);
    *value = v;
    return true;
}

struct Lines {
    std::vector<std::string> lines;
    bool trailingNewline = false;
};

Lines Split(const std::string& content) {
    Lines out;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t nl = content.find('\n', pos);
        if (nl == std::string::npos) {
            out.lines.emplace_back(content, pos);
            return out;
        }
        out.lines.emplace_back(content, pos, nl - pos);
        pos = nl + 1;
    }
    out.trailingNewline = !content.empty();
    return out;
}

std::string Join(const Lines& l) {
    std::string s;
    for (std::size_t i = 0; i < l.lines.size(); ++i) {
        if (i) s += '\n';
        s += l.lines[i];
    }
    if (l.trailingNewline && !l.lines.empty()) s += '\n';
    return s;
}

int ErrorFromErrno(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR:
            return kErrNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return kErrAccessDenied;
        case ENOMEM:
            return kErrNoMemory;
        default:
            return kErrBadFile;
    }
}

int ReadFile(const std::string& path, std::string* content, struct stat* st) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return ErrorFromErrno(errno);
    int rc = 0;
    if (::fstat(fd, st) != 0) {
        rc = ErrorFromErrno(errno);
    } else if (!S_ISREG(st->st_mode) || st->st_size > kMaxFileSize) {
        rc = kErrBadFile;
    } else {
        content->clear();
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                rc = ErrorFromErrno(errno);
                break;
            }
            if (n == 0) break;
            content->append(buf, static_cast<std::size_t>(n));
            if (content->size() > static_cast<std::size_t>(kMaxFileSize)) {
                rc = kErrBadFile;
                break;
            }
        }
    }
    ::close(fd);
    return rc;
}

std::string DirectoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Writable in the sense of this store: the system lets us write, and the
// permission bits do not mark it read-only (which also holds for root, who
// the system would let through).
bool Writable(const std::string& path, const struct stat& st, int how) {
    return ::access(path.c_str(), how) == 0 && (st.st_mode & 0222) != 0;
}

bool CanWriteBack(const std::string& path, const struct stat& st) {
    std::string dir = DirectoryOf(path);
    struct stat dst {};
    if (::stat(dir.c_str(), &dst) != 0) return false;
    return Writable(path, st, W_OK) && Writable(dir, dst, W_OK | X_OK);
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int WriteAtomically(const std::string& path, const struct stat& st, const std::string& data) {
    std::string dir = DirectoryOf(path);
    std::size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = dir + "/." + base + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return ErrorFromErrno(errno);
    bool ok = WriteAll(fd, data);
    int saved = errno;
    if (ok) {
        // Keep the file's owner and permissions; fchown fails harmlessly when
        // we are not allowed to give the file away.
        (void)::fchmod(fd, st.st_mode & 07777);
        (void)!::fchown(fd, st.st_uid, st.st_gid);
        ok = ::fsync(fd) == 0;
        saved = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return ErrorFromErrno(saved);
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

// The index of the key's header line, or -1.
long FindSection(const Lines& l, std::string_view key) {
    for (std::size_t i = 0; i < l.lines.size(); ++i) {
        std::string_view name;
        if (SectionName(l.lines[i], &name) && EqualNoCase(name, key)) return static_cast<long>(i);
    }
    return -1;
}

bool ValidName(std::string_view name) {
    if (name.empty() || name != Trim(name)) return false;
    if (name.front() == '[' || name.front() == '#' || name.front() == ';') return false;
    return name.find_first_of("=\r\n") == std::string_view::npos;
}

}  // namespace

struct SettingsKey {
    std::string path;
    std::string section;
    bool fullAccess = false;
};

namespace {
// The value of `name` in the key as the file holds it now.
int LookUp(SettingsKey* key, const char* name, std::string* value) {
    std::string content;
    struct stat st {};
    int rc = ReadFile(key->path, &content, &st);
    if (rc != 0) return rc;
    Lines l = Split(content);
    long s = FindSection(l, key->section);
    if (s < 0) return kErrNotFound;
    for (std::size_t i = static_cast<std::size_t>(s) + 1; i < l.lines.size(); ++i) {
        std::string_view sec, n, v;
        if (SectionName(l.lines[i], &sec)) break;
        if (Entry(l.lines[i], &n, &v) && EqualNoCase(n, name)) {
            value->assign(v);
            return 0;
        }
    }
    return kErrNotFound;
}
}  // namespace

int settingsOpenKey(const char* keyPath, bool fullAccess, SettingsKey** key) {
    if (!key) return kErrInvalidParameter;
    *key = nullptr;
    if (!keyPath) return kErrInvalidParameter;
    try {
        const char* env = std::getenv(kSettingsPathEnv);
        std::string path = env && *env ? env : kDefaultSettingsPath;
        std::string content;
        struct stat st {};
        int rc = ReadFile(path, &content, &st);
        if (rc != 0) return rc;
        if (FindSection(Split(content), Trim(keyPath)) < 0) return kErrNotFound;
        if (fullAccess && !CanWriteBack(path, st)) return kErrAccessDenied;
        void* mem = memAlloc(sizeof(SettingsKey));
        if (!mem) return kErrNoMemory;
        auto* k = new (mem) SettingsKey;
        try {
            k->path = std::move(path);
            k->section = Trim(keyPath);
        } catch (...) {
            k->~SettingsKey();
            memFree(k);
            throw;
        }
        k->fullAccess = fullAccess;
        *key = k;
        return 0;
    } catch (const std::bad_alloc&) {
        return kErrNoMemory;
    } catch (...) {
        return kErrBadFile;
    }
}

int settingsQueryValueSize(SettingsKey* key, const char* name, uint32_t* size) {
    if (!key || !name || !size) return kErrInvalidParameter;
    try {
        std::string v;
        int rc = LookUp(key, name, &v);
        if (rc != 0) return rc;
        *size = static_cast<uint32_t>(v.size() + 1);
        return 0;
    } catch (...) {
        return kErrNoMemory;
    }
}

int settingsQueryValue(SettingsKey* key, const char* name, char* buf, uint32_t bufSize) {
    if (!key || !name || !buf || bufSize == 0) return kErrInvalidParameter;
    try {
        std::string v;
        int rc = LookUp(key, name, &v);
        if (rc != 0) return rc;
        std::size_t n = v.size() < bufSize - 1u ? v.size() : bufSize - 1u;
        std::memcpy(buf, v.data(), n);
        buf[n] = '\0';
        return 0;
    } catch (...) {
        return kErrNoMemory;
    }
}

int settingsSetValue(SettingsKey* key, const char* name, const char* text) {
    if (!key || !name || !text) return kErrInvalidParameter;
    if (!key->fullAccess) return kErrAccessDenied;
    // A line break in either would write lines of its own into the file.
    if (!ValidName(name) || std::strpbrk(text, "\r\n")) return kErrInvalidParameter;
    try {
        std::lock_guard<std::mutex> guard(g_writeMutex);
        std::string content;
        struct stat st {};
        int rc = ReadFile(key->path, &content, &st);
        if (rc != 0) return rc;
        Lines l = Split(content);
        long s = FindSection(l, key->section);
        if (s < 0) return kErrNotFound;  // removed since the key was opened
        std::size_t header = static_cast<std::size_t>(s);
        std::string eol = LineText(l.lines[header]).size() != l.lines[header].size() ? "\r" : "";
        std::size_t insertAt = header + 1;
        bool replaced = false;
        for (std::size_t i = header + 1; i < l.lines.size(); ++i) {
            std::string_view sec, n, v;
            if (SectionName(l.lines[i], &sec)) break;
            if (!Entry(l.lines[i], &n, &v)) continue;
            if (EqualNoCase(n, name)) {
                bool cr = LineText(l.lines[i]).size() != l.lines[i].size();
                l.lines[i] = std::string(name) + "=" + text + (cr ? "\r" : "");
                replaced = true;
                break;
            }
            insertAt = i + 1;
        }
        if (!replaced) {
            if (insertAt == l.lines.size()) l.trailingNewline = true;
            l.lines.insert(l.lines.begin() + static_cast<long>(insertAt),
                           std::string(name) + "=" + text + eol);
        }
        return WriteAtomically(key->path, st, Join(l));
    } catch (const std::bad_alloc&) {
        return kErrNoMemory;
    } catch (...) {
        return kErrBadFile;
    }
}

void settingsCloseKey(SettingsKey* key) {
    if (!key) return;
    key->~SettingsKey();
    memFree(key);
}

}  // namespace qvt::sys
