// The settings file that stands in for the registry:
//
//   [key path]          a key (section); its name is compared ignoring case
//   name=value          a text value of the key above; the name ignores case,
//                       blanks around the name and the value are not part of them
//   # or ; at line start, and any other line, are kept as they are
//
// Lines end in LF, CRLF or CR (each line keeps its own ending when the file is
// written back); a UTF-8 byte-order mark at the start is skipped and kept.
// Anything else may be in the file: NULs (a value ends at its first one),
// overlong lines, binary junk.
//
// Reading needs read access only. The file is opened without blocking and
// used only when it is a regular file, so a FIFO or a device never hangs the
// caller; it is read whole under a shared flock and kept in the open key.
//
// Writing back fills a missing or empty value and nothing else, and only where
// the caller may write: under an exclusive flock the file is read again, so a
// value written since the key was opened is seen and kept. Symbolic links are
// followed; the target is replaced through a temporary file in its own folder
// and a rename, so a crash leaves the old or the new file. A file with more
// than one name (hard links), in a folder we may not write, or of another
// owner than an unprivileged caller, is rewritten in place under the lock
// instead: replacing it would cut the other names off (later edits made
// through them would no longer count), or take the file from its owner.
// Such a rewrite only adds bytes, and readers that take the shared lock never
// see it half done.
// An editor that rewrites the file in place should hold flock(LOCK_EX) on it
// meanwhile (flock(1) does); one that saves through a rename needs nothing.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
// Far above any real settings file; bounds what a damaged file can cost.
constexpr off_t kMaxFileSize = 4 * 1024 * 1024;
// A lock that somebody holds longer than this is not waited for: a reader
// then reads without it, a writer does not write.
constexpr uint32_t kLockWaitMs = 2000;
// How often a reader follows a file that was replaced while it waited.
constexpr int kReplacedRetries = 8;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

enum class LineEnd : unsigned char { kNone, kLf, kCrLf, kCr };

std::string_view EndText(LineEnd e) {
    switch (e) {
        case LineEnd::kLf:
            return "\n";
        case LineEnd::kCrLf:
            return "\r\n";
        case LineEnd::kCr:
            return "\r";
        case LineEnd::kNone:
            break;
    }
    return "";
}

struct Line {
    String text;  // without its ending
    LineEnd end = LineEnd::kNone;
};

struct Document {
    bool byteOrderMark = false;
    Vector<Line> lines;
};

// The key path of a section header line, or false.
bool SectionName(std::string_view line, std::string_view* name) {
    std::string_view t = trimBlanks(line);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
    *name = trimBlanks(t.substr(1, t.size() - 2));
    return true;
}

bool IsComment(std::string_view line) {
    return !line.empty() && (line.front() == '#' || line.front() == ';');
}

// Name and value of an entry line, or false.
bool Entry(std::string_view line, std::string_view* name, std::string_view* value) {
    if (IsComment(line)) return false;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    *name = trimBlanks(line.substr(0, eq));
    std::string_view v = trimBlanks(line.substr(eq + 1));
    std::size_t nul = v.find('\0');
    if (nul != std::string_view::npos) v = v.substr(0, nul);
    *value = v;
    return true;
}

Document Parse(std::string_view content) {
    Document doc;
    if (content.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        doc.byteOrderMark = true;
        content.remove_prefix(kByteOrderMark.size());
    }
    while (!content.empty()) {
        std::size_t brk = content.find_first_of("\r\n");
        Line line;
        line.text.assign(content.substr(0, brk));
        if (brk == std::string_view::npos) {
            content = {};
        } else if (content[brk] == '\n') {
            line.end = LineEnd::kLf;
            content.remove_prefix(brk + 1);
        } else if (brk + 1 < content.size() && content[brk + 1] == '\n') {
            line.end = LineEnd::kCrLf;
            content.remove_prefix(brk + 2);
        } else {
            line.end = LineEnd::kCr;
            content.remove_prefix(brk + 1);
        }
        doc.lines.push_back(std::move(line));
    }
    return doc;
}

String Serialize(const Document& doc) {
    String out;
    if (doc.byteOrderMark) out.append(kByteOrderMark);
    for (const Line& l : doc.lines) {
        out.append(l.text);
        out.append(EndText(l.end));
    }
    return out;
}

// The index of the key's header line, or -1.
long FindSection(const Document& doc, std::string_view key) {
    for (std::size_t i = 0; i < doc.lines.size(); ++i) {
        std::string_view name;
        if (SectionName(doc.lines[i].text, &name) && equalNoCase(name, key))
            return static_cast<long>(i);
    }
    return -1;
}

// Where a value sits in a key: its line (or -1) and the line after the key's
// last entry, where a new value goes.
struct ValuePlace {
    long line = -1;
    std::size_t insertAt = 0;
    std::string_view value;
};

ValuePlace FindValue(const Document& doc, std::size_t header, std::string_view name) {
    ValuePlace place;
    place.insertAt = header + 1;
    for (std::size_t i = header + 1; i < doc.lines.size(); ++i) {
        std::string_view sec, n, v;
        if (SectionName(doc.lines[i].text, &sec)) break;
        if (!Entry(doc.lines[i].text, &n, &v)) continue;
        if (equalNoCase(n, name)) {
            place.line = static_cast<long>(i);
            place.value = v;
            return place;
        }
        place.insertAt = i + 1;
    }
    return place;
}

// ---- Files ------------------------------------------------------------------

// Closes a descriptor on every way out, exceptions included.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens without blocking (a FIFO without a writer must not hang us) and only
// a regular file of sane size.
int OpenRegular(const char* path, int access, Descriptor* file, struct stat* st) {
    int fd;
    do {
        fd = ::open(path, access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return SystemCodeFromErrno(errno);
    file->fd = fd;
    if (::fstat(fd, st) != 0) return SystemCodeFromErrno(errno);
    if (!S_ISREG(st->st_mode) || st->st_size > kMaxFileSize) return kErrBadDatabase;
    return 0;
}

// flock has no time-out of its own: poll. The pause stays short, since an
// editor that takes the lock again and again leaves only short gaps. The
// host's own clock bounds the wait (a test clock may stand still).
bool LockBounded(int fd, int operation) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
        sleepMilliseconds(1);
    }
}

bool SameFile(const char* path, const struct stat& st) {
    struct stat now {};
    return ::stat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

int ReadWhole(int fd, String* content) {
    content->clear();
    char buf[8192];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SystemCodeFromErrno(errno);
        if (n == 0) return 0;
        content->append(buf, static_cast<std::size_t>(n));
        offset += n;
        if (offset > kMaxFileSize) return kErrBadDatabase;
    }
}

// Opens, locks and reads the file. A file that was replaced (renamed over)
// while we waited for the lock is followed to the new one. With mustLock the
// lock is required and kept (in `file`); otherwise a lock that cannot be had
// in time is read without.
int LoadLocked(const char* path, int access, int operation, bool mustLock, Descriptor* file,
               struct stat* st, Document* doc) {
    for (int tries = 0;; ++tries) {
        Descriptor f;
        int rc = OpenRegular(path, access, &f, st);
        if (rc != 0) return rc;
        bool locked = LockBounded(f.fd, operation);
        if (!locked && mustLock) return kErrSharingViolation;
        if (locked && !SameFile(path, *st) && tries < kReplacedRetries) continue;
        // What we read must be what we locked: take the status again.
        if (::fstat(f.fd, st) != 0) return SystemCodeFromErrno(errno);
        String content;
        rc = ReadWhole(f.fd, &content);
        if (rc != 0) return rc;
        *doc = Parse(content);
        file->fd = f.fd;
        f.fd = -1;
        return 0;
    }
}

String FolderOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (!slash) return String(".");
    if (slash == path) return String("/");
    return String(path, static_cast<std::size_t>(slash - path));
}

// The system lets us write, and the permission bits do not mark it
// read-only (which also holds for root, whom the system would let through).
bool FolderWritable(const String& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && (st.st_mode & 0222) != 0 &&
           ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool WriteAllAt(int fd, std::string_view data, off_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n =
            ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// In place, under the lock the caller holds. The new text is never shorter
// than the old one, so nothing is cut before the last byte is written; should
// the write fail, the old text is put back.
int RewriteInPlace(int fd, std::string_view oldText, std::string_view newText) {
    if (WriteAllAt(fd, newText, 0) && ::ftruncate(fd, static_cast<off_t>(newText.size())) == 0 &&
        ::fsync(fd) == 0)
        return 0;
    int saved = errno;
    if (WriteAllAt(fd, oldText, 0)) (void)::ftruncate(fd, static_cast<off_t>(oldText.size()));
    return SystemCodeFromErrno(saved);
}

// A new file beside the target, renamed over it while the caller holds the
// lock on the target. A target replaced by someone else meanwhile is left to
// them.
int ReplaceFile(const char* target, const String& folder, const struct stat& st,
                std::string_view data) {
    const char* slash = std::strrchr(target, '/');
    String tmp = folder;
    tmp.append("/.");
    tmp.append(slash ? slash + 1 : target);
    tmp.append(".XXXXXX");
    Descriptor f;
    f.fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (f.fd < 0) return SystemCodeFromErrno(errno);
    // Keep the file's owner and permissions; fchown fails harmlessly when we
    // are not allowed to give the file away.
    bool ok = WriteAllAt(f.fd, data, 0) && ::fchmod(f.fd, st.st_mode & 07777) == 0;
    if (ok) {
        (void)!::fchown(f.fd, st.st_uid, st.st_gid);
        ok = ::fsync(f.fd) == 0;
    }
    int saved = errno;
    int rc = 0;
    if (!ok)
        rc = SystemCodeFromErrno(saved);
    else if (!SameFile(target, st))
        rc = kErrSharingViolation;
    else if (::rename(tmp.c_str(), target) != 0)
        rc = SystemCodeFromErrno(errno);
    if (rc != 0) {
        ::unlink(tmp.c_str());
        return rc;
    }
    Descriptor dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) (void)::fsync(dir.fd);
    return 0;
}

}  // namespace

struct SettingsKey {
    String path;     // as configured; may be a symbolic link
    String section;  // the key path, trimmed
    Document doc;    // the file as last read or written
};

namespace {

// The key's value, or false when the key or the value is absent.
bool LookUp(const SettingsKey* key, const char* name, std::string_view* value) {
    long s = FindSection(key->doc, key->section);
    if (s < 0) return false;
    ValuePlace place = FindValue(key->doc, static_cast<std::size_t>(s), name);
    if (place.line < 0) return false;
    *value = place.value;
    return true;
}

// Puts name=text in the key's place for it; the line ending follows the
// key's header (or the file's first line), LF when the file has none.
void PlaceValue(Document* doc, std::size_t header, const ValuePlace& place, const char* name,
                const char* text) {
    Line line;
    line.text.append(name);
    line.text.push_back('=');
    line.text.append(text);
    if (place.line >= 0) {
        Line& old = doc->lines[static_cast<std::size_t>(place.line)];
        line.end = old.end;
        old = std::move(line);
        return;
    }
    LineEnd end = doc->lines[header].end;
    if (end == LineEnd::kNone) end = doc->lines.front().end;
    if (end == LineEnd::kNone) end = LineEnd::kLf;
    line.end = end;
    if (place.insertAt == doc->lines.size() && doc->lines.back().end == LineEnd::kNone)
        doc->lines.back().end = end;
    doc->lines.insert(doc->lines.begin() + static_cast<long>(place.insertAt), std::move(line));
}

int SetDefaultLocked(SettingsKey* key, const char* name, const char* text) {
    char target[PATH_MAX];
    if (!::realpath(key->path.c_str(), target)) return SystemCodeFromErrno(errno);
    struct stat st {};
    // Locked by an administrator: not even root writes it, and nobody waits.
    if (::stat(target, &st) == 0 && (st.st_mode & 0222) == 0) return kErrAccessDenied;
    Descriptor file;
    Document doc;
    int rc = LoadLocked(target, O_RDWR, LOCK_EX, true, &file, &st, &doc);
    if (rc != 0) return rc;
    if ((st.st_mode & 0222) == 0) return kErrAccessDenied;

    long s = FindSection(doc, key->section);
    if (s < 0) {
        key->doc = std::move(doc);
        return kErrFileNotFound;  // the key was removed meanwhile
    }
    const auto header = static_cast<std::size_t>(s);
    ValuePlace place = FindValue(doc, header, name);
    if (place.line >= 0 && !place.value.empty()) {
        key->doc = std::move(doc);  // written meanwhile: that value stands
        return 0;
    }
    String oldText = Serialize(doc);
    PlaceValue(&doc, header, place, name, text);
    String newText = Serialize(doc);
    String folder = FolderOf(target);
    // A new file would also belong to us, where we cannot give it back to
    // its owner: then in place too.
    const uid_t self = ::geteuid();
    const bool inPlace =
        st.st_nlink > 1 || !FolderWritable(folder) || (self != 0 && self != st.st_uid);
    rc = inPlace ? RewriteInPlace(file.fd, oldText, newText)
                 : ReplaceFile(target, folder, st, newText);
    if (rc == 0) key->doc = std::move(doc);
    return rc;
}

}  // namespace

int settingsOpenKey(const char* keyPath, SettingsKey** key) {
    if (!key) return kErrInvalidParameter;
    *key = nullptr;
    if (!keyPath) return kErrInvalidParameter;
    try {
        const char* env = std::getenv(kSettingsPathEnv);
        String path(env && *env ? env : kDefaultSettingsPath);
        std::string_view trimmed = trimBlanks(keyPath);
        String section(trimmed.data(), trimmed.size());
        Descriptor file;
        struct stat st {};
        Document doc;
        int rc = LoadLocked(path.c_str(), O_RDONLY, LOCK_SH, false, &file, &st, &doc);
        if (rc != 0) return rc;
        if (FindSection(doc, section) < 0) return kErrFileNotFound;
        void* mem = memAlloc(sizeof(SettingsKey));
        if (!mem) return kErrNotEnoughMemory;
        *key = new (mem) SettingsKey{std::move(path), std::move(section), std::move(doc)};
        return 0;
    } catch (const std::bad_alloc&) {
        return kErrNotEnoughMemory;
    } catch (...) {
        return kErrBadDatabase;
    }
}

bool settingsFindValue(const SettingsKey* key, const char* name, std::string_view* value) {
    return LookUp(key, name, value);
}

int settingsFillValue(SettingsKey* key, const char* name, const char* text) {
    return SetDefaultLocked(key, name, text);
}

void settingsCloseKey(SettingsKey* key) {
    if (!key) return;
    key->~SettingsKey();
    memFree(key);
}

}  // namespace qvt::sys
