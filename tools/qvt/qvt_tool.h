/* Shared pieces of the qvt command-line tool. */
#ifndef QVT_TOOL_H
#define QVT_TOOL_H

#include <signal.h>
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

/* Set by --json: results, and errors, go to standard output as JSON Lines. */
extern int tool_json;

/* A library error: the line on stderr, and under --json also
   {"error":{"code":N,"name":"WSA...","message":"WHAT: meaning"}} on stdout. */
void fail(const char *cmd, int code, const char *what, ...) __attribute__((format(printf, 3, 4)));
/* The same for a system error (errno): "name" is the errno name; err 0 for
   a refusal without a system reason. */
void fail_errno(const char *cmd, int err, const char *what, ...)
    __attribute__((format(printf, 3, 4)));

/* The "error":{...} member alone, for a result that failed. */
void json_error_member(int code, const char *name, const char *what, const char *meaning);

/* Reports what getopt_long refused (an unknown option, named, or one
   without its value) and returns EXIT_USAGE. Option strings start with ':'. */
int bad_option(const char *cmd, int ch, char **argv);

/* Flushes standard output, keeping the first write error; out_failed tells
   whether there was one, so that endless loops can end. */
void out_flush(void);
int out_failed(void);
/* The status to exit with: 1 with the reason on stderr when any output could
   not be written, else status. */
int tool_exit(const char *cmd, int status);

/* Set by SIGINT and SIGTERM once catch_interrupts ran. */
extern volatile sig_atomic_t stop_requested;
void catch_interrupts(void);
/* Sleeps ms, or less when an interrupt comes. */
void sleep_ms(long ms);

/* Parses a whole decimal number within [min, max]; 0 on success. */
int parse_long(const char *text, long min, long max, long *out);
/* Seconds with an optional fraction ("0.2") as milliseconds within
   [min_ms, max_ms]; 0 on success. */
int parse_seconds(const char *text, long min_ms, long max_ms, long *out_ms);
/* Twelve hex digits, optionally in pairs joined by '-' or ':'. 0 on success. */
int parse_mac(const char *text, unsigned char mac[6]);
/* Writes text as a JSON string (with quotes), valid UTF-8 whatever it holds. */
void json_string(FILE *out, const char *text);
void json_bytes(FILE *out, const unsigned char *bytes, size_t len);
/* Writes len bytes as text when printable, else as hex. */
void print_payload(FILE *out, const unsigned char *bytes, int len);

const char *token_type_name(int type);
/* Names of a probe result's state (alive, rejected, silent, error) and of the
   echo that answered (icmp, snmp, ipx; null for none). */
const char *probe_state_name(int state);
const char *probe_echo_name(int echo);

/* The installed tool has cap_net_raw for the ICMP sockets of ping and sweep; any other
   command of a user other than root gives up every capability first. */
void drop_capabilities(void);

/* Starts the library for a subcommand; reports and returns non-zero on failure. */
int tool_startup(const char *cmd);

/* A device as the user named it and as the library is asked about it. */
struct target {
    const char *given; /* the argument */
    char address[256]; /* the text handed to the library */
    char shown[300];   /* "name (192.0.2.7)", or the address alone */
    unsigned char mac[6];
    int have_mac;
    int type; /* QVT_TOKEN_... of address */
};
/* Classifies ADDRESS: a bare MAC address (with or without separators) names
   a device at 0.0.0.0. mac is the --mac option, or NULL. Returns 0, or
   EXIT_USAGE after reporting. */
int target_parse(const char *cmd, const char *text, const unsigned char *mac, struct target *t);
/* After start-up: a host name is resolved once, so the numeric address can
   be shown and used. Returns 0, or EXIT_USAGE for an unknown host. */
int target_resolve(const char *cmd, struct target *t);
/* "address":"...","host":"..." members of a JSON object (host only for names). */
void json_target(FILE *out, const struct target *t);

/* The SNMP read community that the library's ping falls back to. */
void snmp_community_setting(char *buf, size_t size);

#endif
