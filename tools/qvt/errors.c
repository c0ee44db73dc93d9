/* Names and meanings of the error codes that QVT_getlasterror reports. */
#include <stdarg.h>
#include <stdio.h>

#include "../../src/platform/error_table.h" /* the library's one table */
#include "qvt.h"
#include "qvt_tool.h"

struct code_text {
    int code;
    const char *name;
    const char *message;
};

#define QVT_TOOL_ROW(name, code, err, message) {code, #name, message},
static const struct code_text codes[] = {
    {-1, "not started", "the library is not started"},
    {0, "no error", "no error was reported"},
    {9999, "no code", "the stream ended without a code of the socket service"},
    QVT_ERROR_TABLE(QVT_TOOL_ROW)};
#undef QVT_TOOL_ROW

/* The rows of the library's table follow the tool's own three (the values of
   QVT_getlasterror before start-up and without a failure, and QVTS_GetError's
   stand-in for a code of 0). */
#define OWN_ROWS 3

static const struct code_text *find(int code) {
    size_t i;
    for (i = 0; i < sizeof codes / sizeof codes[0]; i++)
        if (codes[i].code == code) return &codes[i];
    return NULL;
}

const char *wsa_table_entry(size_t i, int *code, const char **message) {
    if (i >= sizeof codes / sizeof codes[0] - OWN_ROWS) return NULL;
    *code = codes[OWN_ROWS + i].code;
    *message = codes[OWN_ROWS + i].message;
    return codes[OWN_ROWS + i].name;
}

const char *wsa_name(int code) {
    const struct code_text *c = find(code);
    return c ? c->name : "unknown";
}

const char *wsa_message(int code) {
    const struct code_text *c = find(code);
    return c ? c->message : "unknown error code";
}

void report_error(const char *cmd, int code, const char *what, ...) {
    va_list args;
    fprintf(stderr, "qvt %s: ", cmd);
    va_start(args, what);
    vfprintf(stderr, what, args);
    va_end(args);
    fprintf(stderr, " (error %d %s: %s)\n", code, wsa_name(code), wsa_message(code));
}

void report_usage_error(const char *cmd, const char *what) {
    fprintf(stderr, "qvt %s: %s; see 'qvt %s --help'\n", cmd, what, cmd);
}
