/* qvt: the command-line front end of libqvt (a user of qvt.h only). */
#include <stdio.h>
#include <string.h>

#include "host.h"
#include "qvt_tool.h"

/* Runs the subcommand that the first argument names, looked up in one table that also feeds the
   usage text. main holds closed standard streams first, answers requests for help or the version
   next, then drops capabilities unless ping or sweep was asked for, and only then searches the
   table. The command's status passes through tool_exit, which can replace it when output could not
   be written. */
struct command {
    const char *name;
    int (*run)(int argc, char **argv);
    const char *summary;
};

/* A row makes a command both runnable and listed, in this order. One that needs cap_net_raw must
   also be named in main's test before drop_capabilities. */
static const struct command commands[] = {
    {"ping", cmd_ping, "test whether a device answers (ICMP, SNMP or IPX echo)"},
    {"snmpping", cmd_snmpping, "test a device with an SNMP request"},
    {"resolve", cmd_resolve, "resolve a host name or address through the host cache"},
    {"classify", cmd_classify, "tell the notation of address texts"},
    {"methods", cmd_methods, "list the service methods"},
    {"listen", cmd_listen, "join a shared UDP port and print what arrives"},
    {"send", cmd_send, "send one datagram, by MAC address where needed"},
    {"print", cmd_print, "send a file to a device's raw print port"},
    {"sweep", cmd_sweep, "probe every address of ranges and files at once"},
    {"discover", cmd_discover, "list the SNMP agents that answer a broadcast"},
    {"version", cmd_version, "print the library version and supported protocols"},
    {"error", cmd_error, "print the name and meaning of an error code"},
};

static void usage(FILE *out) {
    size_t i;
    fprintf(out, "usage: qvt COMMAND [OPTIONS] [ARGS]\n\ncommands:\n");
    for (i = 0; i < sizeof commands / sizeof commands[0]; i++)
        fprintf(out, "  %-10s %s\n", commands[i].name, commands[i].summary);
    fprintf(out, "\n'qvt COMMAND --help' describes each command.\n");
}

int main(int argc, char **argv) {
    size_t i;
    /* Comes before the commands open sockets: one opened earlier could already occupy descriptor
       0, 1 or 2. */
    host_hold_closed_standard_streams();
    if (argc < 2) {
        usage(stderr);
        return EXIT_USAGE;
    }
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 ||
        strcmp(argv[1], "help") == 0) {
        usage(stdout);
        return tool_exit("help", EXIT_OK);
    }
    if (strcmp(argv[1], "--version") == 0) return tool_exit("version", cmd_version(1, argv + 1));
    /* Only the commands that send ICMP echoes keep cap_net_raw. */
    if (strcmp(argv[1], "ping") != 0 && strcmp(argv[1], "sweep") != 0) drop_capabilities();
    for (i = 0; i < sizeof commands / sizeof commands[0]; i++)
        if (strcmp(argv[1], commands[i].name) == 0)
            return tool_exit(commands[i].name, commands[i].run(argc - 1, argv + 1));
    /* Returns without tool_exit, as nothing has gone to standard output on this path. */
    fprintf(stderr, "qvt: unknown command '%s'\n", argv[1]);
    usage(stderr);
    return EXIT_USAGE;
}
