/* The tool's few calls into the host beyond the C library and qvt.h: one
   place for each of them, for Linux and for Windows. */
#if !defined(_WIN32)
#define _GNU_SOURCE /* strerrorname_np */
#endif
#include "host.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qvt_tool.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#endif

volatile sig_atomic_t stop_requested = 0;

static void on_interrupt(int sig) {
    (void)sig;
    stop_requested = 1;
}

#if defined(_WIN32)

void host_hold_closed_standard_streams(void) {
    /* Sockets are not descriptors here: nothing can land on a closed one. */
}

void drop_capabilities(void) {}

void catch_interrupts(void) {
    signal(SIGINT, on_interrupt);
    signal(SIGTERM, on_interrupt);
}

void sleep_ms(long ms) {
    /* In slices, so that an interrupt ends it soon. */
    while (ms > 0 && !stop_requested) {
        long slice = ms < 50 ? ms : 50;
        Sleep((DWORD)slice);
        ms -= slice;
    }
}

double host_monotonic_seconds(void) {
    LARGE_INTEGER now, freq;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&freq);
    return (double)now.QuadPart / (double)freq.QuadPart;
}

void host_local_time(struct tm *tm, long *ms) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    memset(tm, 0, sizeof *tm);
    tm->tm_hour = st.wHour;
    tm->tm_min = st.wMinute;
    tm->tm_sec = st.wSecond;
    *ms = st.wMilliseconds;
}

int host_open_input(const char *path, int *fd, unsigned long long *size) {
    struct _stat64 st;
    *size = 0;
    if (path == NULL) {
        *fd = 0;
        _setmode(0, _O_BINARY); /* a job is bytes, not text */
        return HOST_INPUT_OK;
    }
    *fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (*fd < 0) return errno == EACCES && _stat64(path, &st) == 0 && (st.st_mode & _S_IFDIR)
                            ? HOST_INPUT_FOLDER
                            : HOST_INPUT_ERROR;
    if (_fstat64(*fd, &st) != 0) return HOST_INPUT_ERROR;
    if (st.st_mode & _S_IFDIR) return HOST_INPUT_FOLDER;
    if (st.st_mode & _S_IFREG) *size = (unsigned long long)st.st_size;
    return HOST_INPUT_OK;
}

long host_read(int fd, void *buf, unsigned long len) {
    return _read(fd, buf, (unsigned)len);
}

void host_close(int fd) { _close(fd); }

int host_isatty(int fd) { return _isatty(fd); }

int host_registry_text(const char *keyPath, const char *name, char *buf, unsigned long size) {
    static const struct {
        const char *name;
        HKEY key;
    } hives[] = {{"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                 {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                 {"HKEY_USERS", HKEY_USERS}};
    const char *root = getenv("QVT_SETTINGS_ROOT");
    HKEY hive = HKEY_LOCAL_MACHINE;
    char path[1024];
    DWORD type = 0, got = size;
    HKEY key;
    LONG rc;
    size_t i;
    if (size == 0) return -1;
    if (root != NULL && *root != '\0') {
        const char *sep = strchr(root, '\\');
        size_t hive_len = sep ? (size_t)(sep - root) : strlen(root);
        hive = NULL;
        for (i = 0; i < sizeof hives / sizeof hives[0]; i++)
            if (strlen(hives[i].name) == hive_len && _strnicmp(root, hives[i].name, hive_len) == 0)
                hive = hives[i].key;
        if (hive == NULL) return -1;
        if (snprintf(path, sizeof path, "%s%s%s", sep ? sep + 1 : "", sep ? "\\" : "",
                     keyPath) >= (int)sizeof path)
            return -1;
    } else if (snprintf(path, sizeof path, "%s", keyPath) >= (int)sizeof path) {
        return -1;
    }
    if (RegOpenKeyExA(hive, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return -1;
    rc = RegQueryValueExA(key, name, NULL, &type, (BYTE *)buf, &got);
    RegCloseKey(key);
    if (rc == ERROR_MORE_DATA) {
        /* Longer than the caller keeps: cut, as the library does. */
        char *whole = malloc(got + 1);
        if (whole == NULL) return -1;
        if (RegOpenKeyExA(hive, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
            free(whole);
            return -1;
        }
        rc = RegQueryValueExA(key, name, NULL, &type, (BYTE *)whole, &got);
        RegCloseKey(key);
        if (rc == ERROR_SUCCESS) snprintf(buf, size, "%.*s", (int)got, whole);
        free(whole);
        return rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) ? 0 : -1;
    }
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return -1;
    buf[got < size ? got : size - 1] = '\0';
    return 0;
}

const char *host_errno_name(int err) {
    /* The runtime has no names of its own: the ones a file or socket call
       of the tool can meet. */
    static const struct {
        int value;
        const char *name;
    } names[] = {{EPERM, "EPERM"},   {ENOENT, "ENOENT"}, {EINTR, "EINTR"},   {EIO, "EIO"},
                 {EBADF, "EBADF"},   {ENOMEM, "ENOMEM"}, {EACCES, "EACCES"}, {EBUSY, "EBUSY"},
                 {EEXIST, "EEXIST"}, {EISDIR, "EISDIR"}, {EINVAL, "EINVAL"}, {EMFILE, "EMFILE"},
                 {ENOSPC, "ENOSPC"}, {EPIPE, "EPIPE"},   {ERANGE, "ERANGE"}};
    size_t i;
    for (i = 0; i < sizeof names / sizeof names[0]; i++)
        if (names[i].value == err) return names[i].name;
    return NULL;
}

#else

/* A closed standard stream would be the lowest free descriptor, so the
 * library's first socket would take it and our output would go to a device.
 * Hold each closed one with /dev/null opened the wrong way round: the stream
 * still fails as a closed one does (EBADF), and no socket can land there. */
void host_hold_closed_standard_streams(void) {
    int fd;
    for (fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int held = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (held != fd && held >= 0) {
            dup2(held, fd);
            close(held);
        }
    }
}

void drop_capabilities(void) {
    struct __user_cap_header_struct header;
    struct __user_cap_data_struct data[2];
    if (getuid() == 0) return; /* root's commands may need what it has */
    memset(&header, 0, sizeof header);
    memset(data, 0, sizeof data);
    header.version = _LINUX_CAPABILITY_VERSION_3;
    (void)syscall(SYS_capset, &header, data);
}

void catch_interrupts(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
}

void sleep_ms(long ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    while (!stop_requested && nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

double host_monotonic_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void host_local_time(struct tm *tm, long *ms) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    localtime_r(&tv.tv_sec, tm);
    *ms = (long)(tv.tv_usec / 1000);
}

int host_open_input(const char *path, int *fd, unsigned long long *size) {
    struct stat st;
    *size = 0;
    if (path == NULL) {
        *fd = 0;
        return HOST_INPUT_OK;
    }
    /* Non-blocking, so that opening a named pipe cannot hang. */
    *fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (*fd < 0 || fstat(*fd, &st) != 0) return HOST_INPUT_ERROR;
    if (S_ISDIR(st.st_mode)) return HOST_INPUT_FOLDER;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return HOST_INPUT_PIPE;
    if (fcntl(*fd, F_SETFL, 0) != 0) return HOST_INPUT_ERROR;
    if (S_ISREG(st.st_mode)) *size = (unsigned long long)st.st_size;
    return HOST_INPUT_OK;
}

long host_read(int fd, void *buf, unsigned long len) {
    ssize_t n;
    do {
        n = read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return (long)n;
}

void host_close(int fd) { close(fd); }

int host_isatty(int fd) { return isatty(fd); }

const char *host_errno_name(int err) { return strerrorname_np(err); }

#endif
