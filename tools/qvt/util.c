/* Small parsing and printing helpers of the tool. */
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "qvt.h"
#include "qvt_tool.h"

int parse_long(const char *text, long min, long max, long *out) {
    char *end = NULL;
    long v;
    if (text == NULL || *text == '\0') return -1;
    errno = 0;
    v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return -1;
    *out = v;
    return 0;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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
        if (step == 3 && i < 5 && p[2] != '-' && p[2] != ':') return -1;
        mac[i] = (unsigned char)(hi * 16 + lo);
    }
    return 0;
}

void json_string(FILE *out, const char *text) {
    const unsigned char *p = (const unsigned char *)text;
    fputc('"', out);
    for (; *p; p++) {
        if (*p == '"' || *p == '\\')
            fprintf(out, "\\%c", *p);
        else if (*p < 0x20)
            fprintf(out, "\\u%04x", *p);
        else
            fputc(*p, out);
    }
    fputc('"', out);
}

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

int tool_startup(const char *cmd) {
    int rc = QVT_startup();
    if (rc != 0) {
        report_error(cmd, rc, "the socket service did not start");
        return -1;
    }
    return 0;
}
