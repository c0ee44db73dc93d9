/* qvt discover: find the SNMP agents that answer a broadcast. */
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qvt.h"
#include "qvt_tool.h"

/* Capacity of the results array in entries, and so the most agents one run can print. */
#define MAX_LISTED 16384

static const char discover_help[] =
    "usage: qvt discover [CIDR...] [--community TEXT] [--timeout MS] [--json]\n"
    "Sends one SNMP request to the broadcast address, and to the broadcast\n"
    "address of each CIDR range given, and lists every agent that answers, once:\n"
    "ADDRESS<TAB>OID<TAB>VALUE, the first object the agent returned.\n"
    "  --community TEXT  SNMP community (default: the SnmpCommunity setting)\n"
    "  --timeout MS      how long to listen for answers (default 1000)\n"
    "  --json            one JSON object per agent\n"
    "Exit status: 0 when any agent answered, 1 when none did, 2 for bad usage.\n";

/* Arguments are checked before anything is allocated or started, so a usage error can return at
   once with nothing to release. After tool_startup succeeds, success and failure both run down to
   the shared cleanup at the end. */
int cmd_discover(int argc, char **argv) {
    static const struct option longopts[] = {{"community", required_argument, NULL, 'C'},
                                             {"timeout", required_argument, NULL, 'w'},
                                             {"json", no_argument, NULL, 'j'},
                                             {"help", no_argument, NULL, 'h'},
                                             {NULL, 0, NULL, 0}};
    const char *community = NULL;
    long timeout = 1000;
    int json = 0, ch, status = EXIT_NO_ANSWER;
    uint32_t count = 0, i, listed;
    QVT_ProbeResult *results;
    /* Turns off getopt's own messages. The leading colon in ":h" makes a missing argument come
       back as ':' instead of '?', and both reach bad_option through the default case. */
    opterr = 0;
    while ((ch = getopt_long(argc, argv, ":h", longopts, NULL)) != -1) {
        switch (ch) {
            case 'C':
                community = optarg;
                break;
            case 'w':
                /* The upper bound also keeps the later cast to uint32_t lossless. */
                if (parse_long(optarg, 1, 3600000, &timeout) != 0) {
                    report_usage_error("discover",
                                       "--timeout takes milliseconds from 1 to 3600000");
                    return EXIT_USAGE;
                }
                break;
            case 'j':
                json = 1;
                break;
            case 'h':
                fputs(discover_help, stdout);
                return EXIT_OK;
            default:
                return bad_option("discover", ch, argv);
        }
    }
    for (i = (uint32_t)optind; i < (uint32_t)argc; i++) {
        if (strchr(argv[i], '/') == NULL) {
            report_usage_error("discover", "targets are CIDR ranges (a.b.c.d/n)");
            return EXIT_USAGE;
        }
    }
    results = malloc(sizeof *results * MAX_LISTED);
    if (results == NULL) {
        fprintf(stderr, "qvt discover: out of memory\n");
        return EXIT_NO_ANSWER;
    }
    if (tool_startup("discover") != 0) {
        free(results);
        return EXIT_NO_ANSWER;
    }
    /* community is still NULL if the option was absent, and the range count is 0 when no CIDR was
       given. */
    if (QVT_DiscoverAgents(community, (const char *const *)(argv + optind),
                           (uint32_t)(argc - optind), (uint32_t)timeout, results, MAX_LISTED,
                           &count) != 0) {
        /* The code is read once, ahead of any further calls, so the exit status and the message
           agree. WSAEINVAL counts as bad usage, other errors as no answer. */
        const int code = QVT_getlasterror();
        status = code == WSAEINVAL ? EXIT_USAGE : EXIT_NO_ANSWER;
        report_error("discover", code, "no request could be sent");
    } else {
        /* count can exceed the array, so the loop must stop at its capacity: with 16400 agents,
           16384 are printed and 16 are reported as not listed. */
        listed = count < MAX_LISTED ? count : MAX_LISTED;
        for (i = 0; i < listed; i++) {
            const QVT_ProbeResult *r = &results[i];
            if (json) {
                printf("{\"address\":");
                json_string(stdout, r->answeredBy);
                printf(",\"oid\":");
                json_string(stdout, r->oid);
                printf(",\"value\":");
                json_string(stdout, r->value);
                printf(",\"rtt_us\":%u}\n", r->rttUs);
            } else {
                printf("%s\t%s\t%s\n", r->answeredBy, r->oid, r->value);
            }
        }
        /* Goes to stderr so that stdout holds only agent records. */
        if (count > listed)
            fprintf(stderr, "qvt discover: %u more agents not listed\n", count - listed);
        /* With no agents, status keeps its initial EXIT_NO_ANSWER although the call succeeded. */
        if (count > 0) status = EXIT_OK;
    }
    QVT_cleanup();
    free(results);
    return status;
}
