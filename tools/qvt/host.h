/* The tool's calls into the host (host.c), the same on Linux and Windows. */
#ifndef QVT_TOOL_HOST_H
#define QVT_TOOL_HOST_H

#include <time.h>

/* Keeps closed standard streams from being taken by the library's sockets. */
void host_hold_closed_standard_streams(void);
/* Seconds on a clock that only goes forward. */
double host_monotonic_seconds(void);
/* The local time of day and its milliseconds. */
void host_local_time(struct tm *tm, long *ms);

/* What host_open_input found; with HOST_INPUT_ERROR errno says why. */
enum { HOST_INPUT_OK, HOST_INPUT_ERROR, HOST_INPUT_FOLDER, HOST_INPUT_PIPE };
/* Opens a file to read as bytes (standard input when path is null); *size
   is its length when it is a regular file, else 0. *fd is to be closed
   with host_close unless it is 0. */
int host_open_input(const char *path, int *fd, unsigned long long *size);
/* Bytes read, 0 at the end, -1 with errno on failure. */
long host_read(int fd, void *buf, unsigned long len);
void host_close(int fd);
int host_isatty(int fd);
#if defined(_WIN32)
/* A text value of the library's settings: the key path below the key that
   QVT_SETTINGS_ROOT names ("HIVE\\path") or below HKEY_LOCAL_MACHINE. At
   most size - 1 bytes and a NUL; 0 when found, -1 otherwise. */
int host_registry_text(const char *keyPath, const char *name, char *buf, unsigned long size);
#endif
/* The symbolic name of an errno value ("ENOENT"), null when unknown. */
const char *host_errno_name(int err);

#endif
