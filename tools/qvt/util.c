/* Small parsing and printing helpers of the tool. */
#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qvt.h"
#include "host.h"
#include "qvt_tool.h"

/* Turns argument text into checked numbers, MAC addresses and targets, and writes results and
   errors as plain text or JSON. The parsers store a number only after the whole text and its range
   have passed. JSON text goes through json_bytes, so quoting and UTF-8 repair happen in one place.
   Errors go to stderr and, when tool_json is set, also to stdout as one object per line. Write
   failures on stdout are remembered in output_error, which tool_exit turns into the final status.
   A target must go through target_parse before target_resolve, and the library must be started
   between the two. */
int tool_json = 0;

int parse_long(const char *text, long min, long max, long *out) {
    char *end = NULL;
    long v;
    /* Empty text needs its own test: strtol would return 0 with end at the NUL, which the checks
       below would take for a valid zero. */
    if (text == NULL || *text == '\0') return -1;
    /* strtol sets errno on overflow but does not clear it on success, so an old value would look
       like a failure. */
    errno = 0;
    v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return -1;
    *out = v;
    return 0;
}

int parse_seconds(const char *text, long min_ms, long max_ms, long *out_ms) {
    char *end = NULL;
    double v, ms;
    /* strtod skips leading white space, so it is refused here; "nan" and "inf" also parse, and
       isfinite turns those away below. */
    if (text == NULL || *text == '\0' || isspace((unsigned char)*text)) return -1;
    errno = 0;
    v = strtod(text, &end);
    if (errno != 0 || *end != '\0' || !isfinite(v)) return -1;
    ms = v * 1000.0;
    /* The range is tested on the double, before the cast, because converting a value that long
       cannot hold is undefined. The cast drops what is left below a millisecond: "0.0015" gives
       1.5 and is stored as 1. */
    if (ms < (double)min_ms || ms > (double)max_ms) return -1;
    *out_ms = (long)ms;
    return 0;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* The length alone picks the layout: 12 characters put a pair at every second position, 17 at
   every third (0, 3, ... 15). */
int parse_mac(const char *text, unsigned char mac[6]) {
    size_t len = strlen(text);
    size_t step;
    int i;
    if (len == 12)
        step = 2;
    else if (len == 17)
        step = 3;
    else
        return -1;
    for (i = 0; i < 6; i++) {
        const char *p = text + (size_t)i * step;
        int hi = hex_value(p[0]), lo = hex_value(p[1]);
        if (hi < 0 || lo < 0) return -1;
        /* The last pair has no separator after it, and the two kinds may be mixed within one
           address. */
        if (step == 3 && i < 5 && p[2] != '-' && p[2] != ':') return -1;
        mac[i] = (unsigned char)(hi * 16 + lo);
    }
    return 0;
}

/* Length of the well-formed UTF-8 sequence at p (at most n bytes), or 0. */
static size_t utf8_length(const unsigned char *p, size_t n) {
    size_t len, i;
    unsigned long cp;
    /* Reads p[0] before looking at n, so the caller must have at least one byte left. */
    if (p[0] < 0x80) return 1;
    /* 0xC0 and 0xC1 could only begin overlong forms and are left out. For C3 A9, cp starts as 3
       and becomes (3 << 6) | 0x29 = 0xE9, length 2. */
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        len = 2;
        cp = p[0] & 0x1F;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        len = 3;
        cp = p[0] & 0x0F;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        len = 4;
        cp = p[0] & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    /* Overlong forms, UTF-16 surrogates and code points past U+10FFFF. */
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

/* A byte that is no part of well-formed UTF-8 is written as the character of
   its Latin-1 reading (\u00XX), so the output stays valid whatever came in. */
void json_bytes(FILE *out, const unsigned char *p, size_t n) {
    size_t i = 0;
    fputc('"', out);
    while (i < n) {
        size_t len = utf8_length(p + i, n - i);
        if (len == 0) {
            fprintf(out, "\\u%04x", p[i]);
            i++;
        } else if (len > 1) {
            fwrite(p + i, 1, len, out);
            i += len;
        } else if (p[i] == '"' || p[i] == '\\') {
            fprintf(out, "\\%c", p[i++]);
        } else if (p[i] < 0x20 || p[i] == 0x7F) {
            fprintf(out, "\\u%04x", p[i++]);
        } else {
            fputc(p[i++], out);
        }
    }
    fputc('"', out);
}

void json_string(FILE *out, const char *text) {
    json_bytes(out, (const unsigned char *)text, strlen(text));
}

/* One final newline is tolerated and dropped, so "ok\n" prints as "ok" in quotes; any other
   unprintable byte turns the whole payload into hex. Quotes inside are not escaped, and an empty
   payload prints as "". */
void print_payload(FILE *out, const unsigned char *bytes, int len) {
    int i, printable = 1;
    for (i = 0; i < len; i++)
        if (!isprint(bytes[i]) && !(i == len - 1 && bytes[i] == '\n')) printable = 0;
    if (printable) {
        int n = (len > 0 && bytes[len - 1] == '\n') ? len - 1 : len;
        fputc('"', out);
        fwrite(bytes, 1, (size_t)n, out);
        fputc('"', out);
    } else {
        fputs("hex:", out);
        for (i = 0; i < len; i++) fprintf(out, "%02x", bytes[i]);
    }
}

const char *token_type_name(int type) {
    switch (type) {
        case QVT_TOKEN_IPX:
            return "ipx";
        case QVT_TOKEN_IPV4:
            return "ipv4";
        case QVT_TOKEN_MAC:
            return "mac";
        case QVT_TOKEN_HOSTNAME:
            return "hostname";
        default:
            return "none";
    }
}

/* ---- Probe results ---------------------------------------------------- */

const char *probe_state_name(int state) {
    switch (state) {
        case QVT_PROBE_ALIVE:
            return "alive";
        case QVT_PROBE_REJECTED:
            return "rejected";
        case QVT_PROBE_SILENT:
            return "silent";
        default:
            return "error";
    }
}

const char *probe_echo_name(int echo) {
    switch (echo) {
        case QVT_ECHO_ICMP:
            return "icmp";
        case QVT_ECHO_SNMP:
            return "snmp";
        case QVT_ECHO_IPX:
            return "ipx";
        default:
            return NULL;
    }
}

/* ---- Errors and output ---------------------------------------------------- */

void json_error_member(int code, const char *name, const char *what, const char *meaning) {
    printf("\"error\":{\"code\":%d,\"name\":", code);
    json_string(stdout, name);
    printf(",\"message\":");
    if (meaning && *meaning) {
        /* The 3 covers the colon, the space and the NUL. If malloc fails, the message is cut down
           to what alone. */
        size_t n = strlen(what) + strlen(meaning) + 3;
        char *text = malloc(n);
        if (text) snprintf(text, n, "%s: %s", what, meaning);
        json_string(stdout, text ? text : what);
        free(text);
    } else {
        json_string(stdout, what);
    }
    printf("}");
}

static void json_error(int code, const char *name, const char *what, const char *meaning) {
    printf("{");
    json_error_member(code, name, what, meaning);
    printf("}\n");
    out_flush();
}

void fail(const char *cmd, int code, const char *what, ...) {
    char text[1024];
    va_list args;
    va_start(args, what);
    vsnprintf(text, sizeof text, what, args);
    va_end(args);
    /* The finished text is passed as an argument to "%s", so a percent sign from a host name or
       path is not read as a format again. */
    report_error(cmd, code, "%s", text);
    if (tool_json) json_error(code, wsa_name(code), text, wsa_message(code));
}

/* With err 0 the JSON carries code 0, the name "none" and the text without a reason; a nonzero
   value that host_errno_name does not know is named "unknown". */
void fail_errno(const char *cmd, int err, const char *what, ...) {
    char text[1024];
    const char *name = err ? host_errno_name(err) : "none";
    const char *reason = err ? strerror(err) : NULL;
    va_list args;
    va_start(args, what);
    vsnprintf(text, sizeof text, what, args);
    va_end(args);
    if (reason)
        fprintf(stderr, "qvt %s: %s: %s\n", cmd, text, reason);
    else
        fprintf(stderr, "qvt %s: %s\n", cmd, text);
    if (tool_json) json_error(err, name ? name : "unknown", text, reason);
}

int bad_option(const char *cmd, int ch, char **argv) {
    char text[200];
    const char *given = optind > 1 ? argv[optind - 1] : "";
    int is_long = strncmp(given, "--", 2) == 0;
    /* Ends the name at '=', so "--bogus=3" is reported as '--bogus'. getopt_long leaves optopt at
       0 for a long option it does not know, which keeps that case out of the "takes no value"
       branch. */
    size_t name_len = is_long ? strcspn(given, "=") : 0;
    /* "--flag=value" for a flag: some getopt_long say ':' for it, others '?'. */
    if (is_long && given[name_len] == '=' && (ch == ':' || optopt != 0))
        snprintf(text, sizeof text, "option '%.*s' takes no value", (int)name_len, given);
    else if (ch == ':' && is_long)
        snprintf(text, sizeof text, "option '%.*s' needs a value", (int)name_len, given);
    else if (ch == ':')
        snprintf(text, sizeof text, "option '-%c' needs a value", optopt);
    else if (optopt == 0 || (is_long && given[name_len] == '\0'))
        snprintf(text, sizeof text, "unknown option '%.*s'", (int)(is_long ? name_len : 100),
                 given);
    else
        snprintf(text, sizeof text, "unknown option '-%c'", optopt);
    report_usage_error(cmd, text);
    return EXIT_USAGE;
}

static int output_error = 0; /* first errno of a failed write to stdout */

void out_flush(void) {
    /* The first error is kept because later ones tend to be its consequences. EIO stands in for an
       errno of 0, since 0 here means that nothing failed. */
    if (fflush(stdout) != 0 && output_error == 0) output_error = errno ? errno : EIO;
}

int out_failed(void) { return output_error != 0; }

int tool_exit(const char *cmd, int status) {
    out_flush();
    /* A write that failed inside an earlier printf may leave nothing for fflush to report, but the
       stream's error flag stays set. Its errno is no longer known by then, hence EIO. */
    if (output_error == 0 && ferror(stdout)) output_error = EIO;
    if (output_error != 0) {
        fprintf(stderr, "qvt %s: cannot write the output: %s\n", cmd, strerror(output_error));
        return EXIT_NO_ANSWER;
    }
    return status;
}

int tool_startup(const char *cmd) {
    int rc = QVT_startup();
    if (rc != 0) {
        fail(cmd, rc, "the socket service did not start");
        return -1;
    }
    return 0;
}

/* ---- Targets ---------------------------------------------------------- */

int target_parse(const char *cmd, const char *text, const unsigned char *mac, struct target *t) {
    memset(t, 0, sizeof *t);
    /* Keeps the pointer, not a copy, so text must outlive t. */
    t->given = text;
    if (mac) {
        memcpy(t->mac, mac, sizeof t->mac);
        t->have_mac = 1;
    }
    /* Tried before the library's classification, so twelve hex digits count as a MAC address here,
       not as a host name. It then takes the place of the --mac one. */
    if (parse_mac(text, t->mac) == 0) {
        /* A device known by its MAC address alone has no IPv4 address yet: it
           is reached at 0.0.0.0 through its MAC address. */
        t->have_mac = 1;
        strcpy(t->address, "0.0.0.0");
        snprintf(t->shown, sizeof t->shown, "0.0.0.0 (MAC %02X:%02X:%02X:%02X:%02X:%02X)",
                 t->mac[0], t->mac[1], t->mac[2], t->mac[3], t->mac[4], t->mac[5]);
        t->type = QVT_TOKEN_IPV4;
        return 0;
    }
    t->type = QVT_GetTokenType(text);
    /* The length test is also what lets the strcpy below fit: at most 255 characters and the NUL. */
    if (t->type == QVT_TOKEN_NONE || strlen(text) >= sizeof t->address) {
        report_usage_error(cmd, "ADDRESS is no IPv4, IPX, MAC or host name text");
        return EXIT_USAGE;
    }
    strcpy(t->address, text);
    snprintf(t->shown, sizeof t->shown, "%s", text);
    return 0;
}

int target_resolve(const char *cmd, struct target *t) {
    char canonical[256];
    uint32_t addr = 0;
    char dotted[16];
    /* Numeric targets and bare MAC addresses pass through untouched. The type becomes IPv4 at the
       end, so a second call does nothing. */
    if (t->type != QVT_TOKEN_HOSTNAME) return 0;
    if (QVT_HostCacheRetrieval(NULL, t->given, canonical, sizeof canonical, &addr) != 0) {
        fail(cmd, QVT_getlasterror(), "unknown host %s", t->given);
        return EXIT_USAGE;
    }
    QVT_inet_ntoa(addr, dotted, sizeof dotted);
    snprintf(t->address, sizeof t->address, "%s", dotted);
    /* Fits even at the limits: 255 for the name, 15 for the address, 3 for the space and
       parentheses, and the NUL make 274 of 300. */
    snprintf(t->shown, sizeof t->shown, "%s (%s)", t->given, dotted);
    t->type = QVT_TOKEN_IPV4;
    return 0;
}

void json_target(FILE *out, const struct target *t) {
    fputs("\"address\":", out);
    json_string(out, t->address);
    if (strcmp(t->address, t->given) != 0 && !t->have_mac) {
        fputs(",\"host\":", out);
        json_string(out, t->given);
    }
    if (t->have_mac)
        fprintf(out, ",\"mac\":\"%02X:%02X:%02X:%02X:%02X:%02X\"", t->mac[0], t->mac[1], t->mac[2],
                t->mac[3], t->mac[4], t->mac[5]);
}
