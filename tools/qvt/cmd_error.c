/* qvt error: the name and meaning of an error code, or the code of a name. */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "qvt_tool.h"

/* Looks up error codes and names through wsa_table_entry and prints the rows that match. Each
   argument goes to find_row, which turns it into a table index, and print_row reads that row again
   to print it; --list walks the table from index 0 until the entry is NULL. No state passes from
   one argument to the next except the exit status. */
static const char error_help[] =
    "usage: qvt error CODE|NAME...\n"
    "       qvt error --list\n"
    "Prints each error code that QVT_getlasterror can report with its name and\n"
    "meaning, as \"NAME CODE meaning\": given by number (10060) or by name\n"
    "(WSAETIMEDOUT, any case). --list prints every code.\n"
    "Exit status: 0 when every argument is known, 2 otherwise.\n";

/* Index of the table row for a number or a name, or -1. */
static int find_row(const char *text) {
    size_t i;
    int code;
    const char *name, *message;
    long number = 0;
    int by_number = parse_long(text, -2147483647L - 1, 2147483647L, &number) == 0;
    /* Text that parses as a number is compared with the codes only, so 10060 matches by value;
       other text is compared with the names. */
    for (i = 0; (name = wsa_table_entry(i, &code, &message)) != NULL; i++) {
        if (by_number ? code == number : strcasecmp(name, text) == 0) return (int)i;
    }
    return -1;
}

static void print_row(size_t i) {
    int code;
    const char *message;
    const char *name = wsa_table_entry(i, &code, &message);
    printf("%s %d %s\n", name, code, message);
}

int cmd_error(int argc, char **argv) {
    int i, status = EXIT_OK;
    size_t row;
    int code;
    const char *message;
    if (argc < 2) {
        report_usage_error("error", "a CODE or NAME is needed");
        return EXIT_USAGE;
    }
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fputs(error_help, stdout);
        return EXIT_OK;
    }
    /* Options count only as the first argument: a later --list is looked up as a name. */
    if (strcmp(argv[1], "--list") == 0 || strcmp(argv[1], "-l") == 0) {
        for (row = 0; wsa_table_entry(row, &code, &message) != NULL; row++) print_row(row);
        return EXIT_OK;
    }
    for (i = 1; i < argc; i++) {
        int found = find_row(argv[i]);
        if (found < 0) {
            fprintf(stderr, "qvt error: unknown error code or name '%s'\n", argv[i]);
            /* The loop goes on, so known arguments still get their rows while the status remembers
               the miss. */
            status = EXIT_USAGE;
            continue;
        }
        print_row((size_t)found);
    }
    return status;
}
