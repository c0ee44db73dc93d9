// Running a command line: split at blanks as on every system, never through
// a shell. The program comes from the system folder (GetSystemDirectory)
// only, never from PATH, the current folder or the caller's folder, and only
// as an .exe (CreateProcess would hand a .bat or .cmd to the command shell).
// Each word is quoted for the program's own argument parser, so quotes and
// backslashes in a word reach it as they stand. The program gets no window
// and a console of its own, starts in the system folder, has its standard
// handles on NUL, inherits no other handle (a socket of the host would
// otherwise stay open in it), and is waited for without a time limit.
// The "arp" and "route" lines run as they are: they are this system's own.
#include <windows.h>

#include <cstring>
#include <new>
#include <string_view>

#include "platform/alloc.h"
#include "platform/process_internal.h"
#include "platform/seams_internal.h"
#include "platform/system.h"
#include "platform/text.h"

namespace qvt::sys {

namespace {

// CreateProcess's limit for the whole command line.
constexpr std::size_t kMaxCommandLine = 32767;

bool EndsWithExe(std::string_view name) {
    return name.size() > 4 && equalNoCase(name.substr(name.size() - 4), ".exe");
}

bool IsPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(":*?\"<>|/\\") == std::string_view::npos;
}

String SystemFolder() {
    char buf[MAX_PATH];
    const UINT n = GetSystemDirectoryA(buf, sizeof buf);
    if (n == 0 || n >= sizeof buf) return {};
    String folder(buf, n);
    while (!folder.empty() && folder.back() == '\\') folder.pop_back();
    return folder;
}

bool IsFile(const String& path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program a command's first word names: a bare name in the system
// folder, or a path that names a program right in it. Empty when none.
String FindProgram(const String& word) {
    const String folder = SystemFolder();
    if (folder.empty()) return {};
    String name(word);
    for (char& c : name)
        if (c == '/') c = '\\';
    const std::size_t sep = name.rfind('\\');
    if (sep != String::npos) {
        // "C:\Windows\system32\..\..\x" does not count: the folder must be
        // the system folder as it stands.
        if (!equalNoCase(std::string_view(name).substr(0, sep), folder)) return {};
        name.erase(0, sep + 1);
    }
    if (!IsPlainFileName(name)) return {};
    if (!EndsWithExe(name)) name.append(".exe");
    String path = folder;
    path.push_back('\\');
    path.append(name);
    return IsFile(path) ? path : String{};
}

// One argument as the runtime's parser reads it back: in quotes, with the
// backslashes before a quote (or before the closing quote) doubled.
void AppendQuoted(String* line, std::string_view word) {
    line->push_back('"');
    std::size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') backslashes = backslashes * 2 + 1;
        line->append(backslashes, '\\');
        backslashes = 0;
        line->push_back(c);
    }
    line->append(backslashes * 2, '\\');
    line->push_back('"');
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// The attribute list that limits inheritance to the given handle.
struct InheritOnly {
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    HANDLE handle;
    explicit InheritOnly(HANDLE h) : handle(h) {
        SIZE_T size = 0;
        (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0) return;
        auto* mem = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memAlloc(size));
        if (!mem) throw std::bad_alloc();
        if (!InitializeProcThreadAttributeList(mem, 1, 0, &size)) {
            memFree(mem);
            return;
        }
        list = mem;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle,
                                       sizeof handle, nullptr, nullptr)) {
            release();
        }
    }
    ~InheritOnly() { release(); }
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;
    void release() {
        if (!list) return;
        DeleteProcThreadAttributeList(list);
        memFree(list);
        list = nullptr;
    }
};

// Starts and waits for one program; false when it could not be started or
// waited for.
bool RunProgram(const Words& words) {
    const String program = FindProgram(words.front());
    if (program.empty()) return false;
    String line;
    AppendQuoted(&line, program);
    for (std::size_t i = 1; i < words.size(); ++i) {
        line.push_back(' ');
        AppendQuoted(&line, words[i]);
    }
    if (line.size() >= kMaxCommandLine) return false;
    const String folder = SystemFolder();

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle nul;
    nul.h = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &inherit, OPEN_EXISTING, 0, nullptr);
    if (nul.h == INVALID_HANDLE_VALUE) return false;
    InheritOnly only(nul.h);
    // Without the list the program would inherit every inheritable handle;
    // nothing here runs without it.
    if (!only.list) return false;

    STARTUPINFOEXA si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.h;
    si.StartupInfo.hStdOutput = nul.h;
    si.StartupInfo.hStdError = nul.h;
    si.lpAttributeList = only.list;
    PROCESS_INFORMATION pi{};
    const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT;
    if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        folder.c_str(), &si.StartupInfo, &pi))
        return false;
    CloseHandle(pi.hThread);
    const bool waited = WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_OBJECT_0;
    CloseHandle(pi.hProcess);
    return waited;
}

}  // namespace

int runCommand(const char* line) {
    if (!line) return -1;
    if (seams::CommandRunner* runner = seams::commandRunner()) return runner->run(line);
    try {
        const Words words = SplitCommandWords(line);
        if (words.empty()) return -1;
        return RunProgram(words) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

}  // namespace qvt::sys
