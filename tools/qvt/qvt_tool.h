/* Shared pieces of the qvt command-line tool. */
#ifndef QVT_TOOL_H
#define QVT_TOOL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* Exit statuses. */
#define EXIT_OK 0
#define EXIT_NO_ANSWER 1
#define EXIT_USAGE 2

/* Each subcommand: argc/argv start at the subcommand's own name. */
int cmd_ping(int argc, char **argv);
int cmd_snmpping(int argc, char **argv);
int cmd_send(int argc, char **argv);
int cmd_resolve(int argc, char **argv);
int cmd_classify(int argc, char **argv);
int cmd_methods(int argc, char **argv);
int cmd_listen(int argc, char **argv);
int cmd_print(int argc, char **argv);
int cmd_version(int argc, char **argv);
int cmd_error(int argc, char **argv);
int cmd_sweep(int argc, char **argv);
int cmd_discover(int argc, char **argv);

/* "WSAETIMEDOUT: connection timed out" style text for a code. */
const char *wsa_name(int code);
const char *wsa_message(int code);
/* Row i of the library's error table: its name (code and message stored), or
   null past the last row. */
const char *wsa_table_entry(size_t i, int *code, const char **message);
/* One line on stderr: "qvt CMD: WHAT (error N NAME: meaning)"; WHAT is a
   printf format. */
void report_error(const char *cmd, int code, const char *what, ...)
    __attribute__((format(printf, 3, 4)));
void report_usage_error(const char *cmd, const char *what);

/* Parses a whole decimal number within [min, max]; 0 on success. */
int parse_long(const char *text, long min, long max, long *out);
/* Twelve hex digits, optionally in pairs joined by '-' or ':'. 0 on success. */
int parse_mac(const char *text, unsigned char mac[6]);
/* Writes text as a JSON string (with quotes). */
void json_string(FILE *out, const char *text);
/* Writes len bytes as text when printable, else as hex. */
void print_payload(FILE *out, const unsigned char *bytes, int len);

const char *token_type_name(int type);

/* Starts the library for a subcommand; reports and returns non-zero on failure. */
int tool_startup(const char *cmd);

#endif
