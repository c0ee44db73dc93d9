// The rest of the platform: the settings store that stands in for the
// registry, processes, threads, locks, sleeping, ticks and wall-clock time,
// and shared-mode file opening. Only src/os/ and src/frame/ call this.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/system_codes.h"

namespace qvt::sys {

// ---- Settings store -------------------------------------------------------
//
// On Windows the registry: key paths under HKEY_LOCAL_MACHINE, or under the
// key that $QVT_SETTINGS_ROOT names (a hive and a path below it, such as
// "HKEY_CURRENT_USER\Software\qvt-tests\1"), so that tests and users can
// keep settings of their own.
//
// Elsewhere a text file stands in for it: sections named by key path, each
// holding name=value lines:
//
//   [Software\Tessarine\Vantorel]
//   DNSLookup=Enable
//
// Its path is $QVT_SETTINGS_FILE, else kDefaultSettingsPath.
//
// Either way a key that does not exist cannot be opened and is never created.
// Opening needs read access only; the key holds its values as read then. Only
// a missing or empty value is ever written back, and only where the caller
// may write (settings_store.cpp tells how).
#if defined(_WIN32)
inline constexpr const char* kSettingsRootEnv = "QVT_SETTINGS_ROOT";
#else
inline constexpr const char* kDefaultSettingsPath = "/etc/qvt/settings.conf";
inline constexpr const char* kSettingsPathEnv = "QVT_SETTINGS_FILE";
#endif

struct SettingsKey;  // an open key

// 0 and the key, or an error code (2 not found, 5 access denied, 1009 not a
// regular file).
int settingsOpenKey(const char* keyPath, SettingsKey** key);
// Size of the value in bytes with its NUL; 0 on success, 2 when absent.
int settingsQueryValueSize(SettingsKey* key, const char* name, uint32_t* size);
// Copies at most bufSize - 1 bytes of the value and a NUL (a longer value is
// cut, never overruns). 0 on success, 2 when absent.
int settingsQueryValue(SettingsKey* key, const char* name, char* buf, uint32_t bufSize);
// Stores `text` (not empty) as the value when the store, read again (the
// file under an exclusive lock), holds no value or an empty one; a value
// found there is kept. Either way the key then holds the values as read
// again, so a query afterwards gives what the store holds. 0 when the store
// now holds a value; 5 where the caller may not write, 32 when the file's
// lock stays taken.
int settingsSetDefaultValue(SettingsKey* key, const char* name, const char* text);
void settingsCloseKey(SettingsKey* key);

// ---- Processes -----------------------------------------------------------
//
// Runs one command line: split into words at blanks (nothing else in it is
// interpreted, never through a shell), the program only from the system's
// folders (never through PATH), apart from the caller's terminal, standard
// streams on the null device and nothing else of the caller's open (no
// descriptor or handle inherited), waited for without a time limit.
// POSIX: /usr/sbin, /usr/bin, /sbin and /bin, a session of its own, the
// "arp" and "route" lines carried out by iproute2 (netcmd.h).
// Windows: an .exe in the system folder, each word quoted for the program's
// parser, no window and a console of its own, no handle inherited but NUL;
// "arp" and "route" lines run as they are.
// 0 when the program ran to its end (whatever its exit status), -1 when it
// could not be started or waited for.
int runCommand(const char* line);

// ---- Threads and locks -----------------------------------------------------

using ThreadRoutine = uint32_t (*)(void* arg);
struct Thread;  // opaque handle

// Null when the thread could not be started.
Thread* threadStart(ThreadRoutine routine, void* arg);
// Waits without limit, stores the routine's result, releases the handle.
// 0, or -1 on failure (the handle then stays valid).
int threadJoin(Thread* thread, uint32_t* exitCode);

struct Lock;
Lock* lockCreate();  // null when memory is exhausted
void lockEnter(Lock* m);
void lockLeave(Lock* m);
void lockDelete(Lock* m);

// ---- Time ------------------------------------------------------------------

void sleepMilliseconds(uint32_t ms);  // 0 yields
uint32_t tickCount();                 // wrapping milliseconds since an arbitrary start
int32_t wallClockSeconds();           // seconds since the epoch

// ---- Files -----------------------------------------------------------------

// Share modes of the runtime's shared-mode open (_SH_DENYNO ... _SH_DENYRW).
inline constexpr int kShareDenyNone = 0x40;
inline constexpr int kShareDenyWrite = 0x20;
inline constexpr int kShareDenyRead = 0x30;
inline constexpr int kShareDenyReadWrite = 0x10;
inline constexpr int kErrorSharingViolation = kErrSharingViolation;

// Opens like fopen; a file held by another opener in a way the mode
// excludes fails with lastError kErrorSharingViolation. Windows: the share
// mode goes to the runtime's own shared open. POSIX: a mode that denies
// others takes an advisory lock (flock), which is coarser (files.cpp).
// Failures carry the system's codes: 2 file, 3 folder not found, 5 access
// denied (a folder too), 80 exists ("x"), 87 a bad mode or share mode.
std::FILE* fileOpenShared(const char* path, const char* mode, int shareMode);
// The file's last modification in seconds since the epoch, 0 when unknown.
int32_t fileModifiedSeconds(const char* path);
int fileLastError();  // error code of the calling thread's last file call

}  // namespace qvt::sys
