/* qvt resolve, qvt classify, qvt methods, qvt version. */
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include "qvt.h"
#include "qvt_tool.h"

/* Parses [--json] [--help]; returns -1 bad usage, 1 help shown, 0 go on. */
static int parse_json_only(const char *cmd, const char *help, int argc, char **argv, int *json) {
    static const struct option longopts[] = {
        {"json", no_argument, NULL, 'j'}, {"help", no_argument, NULL, 'h'}, {NULL, 0, NULL, 0}};
    int ch;
    /* Silences getopt's own messages, so that bad_option is the one that reports. */
    opterr = 0;
    while ((ch = getopt_long(argc, argv, ":h", longopts, NULL)) != -1) {
        if (ch == 'j') {
            tool_json = 1;
        } else if (ch == 'h') {
            fputs(help, stdout);
            return 1;
        } else {
            bad_option(cmd, ch, argv);
            return -1;
        }
    }
    *json = tool_json;
    /* optind now stands at the first operand, and the callers count their arguments from there.
       *json is set only on this path, so a caller must not read it after a nonzero return. */
    return 0;
}

static const char resolve_help[] =
    "usage: qvt resolve NAME|ADDRESS [--json]\n"
    "Resolves a host name to its address, or a dotted IPv4 address to its name,\n"
    "through the library's host cache and name-resolution policy (the DNSLookup\n"
    "setting, the pause after name-service failures), and prints\n"
    "NAME<TAB>ADDRESS<TAB>CANONICAL. Needs no privileges.\n"
    "      --json  the result as one JSON object\n"
    "Exit status: 0 when resolved, 1 when not, 2 for bad usage.\n";

int cmd_resolve(int argc, char **argv) {
    int json, r;
    char canonical[256] = "";
    uint32_t addr = 0, asked;
    const char *text;
    char dotted[16] = "";
    int rc = parse_json_only("resolve", resolve_help, argc, argv, &json);
    /* The library has not been started yet, so this early return owes no QVT_cleanup. Help ends
       with success, a bad option with the usage status. */
    if (rc != 0) return rc > 0 ? EXIT_OK : EXIT_USAGE;
    if (argc - optind != 1 || argv[optind][0] == '\0') {
        report_usage_error("resolve", "one NAME or ADDRESS is needed");
        return EXIT_USAGE;
    }
    text = argv[optind];
    if (tool_startup("resolve") != 0) return EXIT_NO_ANSWER;
    if (QVT_GetTokenType(text) == QVT_TOKEN_IPV4) {
        asked = QVT_inet_addr(text);
        if (asked == WS_INADDR_NONE && strcmp(text, "255.255.255.255") != 0) {
            QVT_cleanup();
            report_usage_error("resolve", "not a valid dotted IPv4 address");
            return EXIT_USAGE;
        }
        /* The address is the key here and the name is NULL; the other branch passes them the other
           way round. Both fill canonical and addr, so the output below need not know which lookup
           ran. */
        r = QVT_HostCacheRetrieval(&asked, NULL, canonical, sizeof canonical, &addr);
    } else {
        r = QVT_HostCacheRetrieval(NULL, text, canonical, sizeof canonical, &addr);
    }
    if (r == 0) QVT_inet_ntoa(addr, dotted, sizeof dotted);
    if (json) {
        printf("{\"query\":");
        json_string(stdout, text);
        if (r == 0) {
            printf(",\"resolved\":true,\"address\":\"%s\",\"canonical\":", dotted);
            json_string(stdout, canonical);
            printf("}\n");
        } else {
            /* report_error below reads the last error a second time, so a library call added
               between the two could make the JSON and the message disagree. */
            int code = QVT_getlasterror();
            printf(",\"resolved\":false,");
            json_error_member(code, wsa_name(code), "cannot resolve", wsa_message(code));
            printf("}\n");
        }
    } else if (r == 0) {
        printf("%s\t%s\t%s\n", text, dotted, canonical);
    }
    /* A failure is reported here in JSON mode as well, after its object. It has to come before
       QVT_cleanup, while the last error is still that of the lookup. */
    if (r != 0) {
        report_error("resolve", QVT_getlasterror(), "cannot resolve %s", text);
    }
    QVT_cleanup();
    return r == 0 ? EXIT_OK : EXIT_NO_ANSWER;
}

static const char classify_help[] =
    "usage: qvt classify TEXT... [--json]\n"
    "Prints the notation of each address text: ipx (8 hex digits, '.' or ':',\n"
    "12 hex digits), ipv4 (digits and three dots), mac (12 hex digits), hostname\n"
    "(starts with a letter) or none. Needs no privileges.\n"
    "      --json  one JSON object per TEXT\n";

int cmd_classify(int argc, char **argv) {
    int json, i;
    int rc = parse_json_only("classify", classify_help, argc, argv, &json);
    if (rc != 0) return rc > 0 ? EXIT_OK : EXIT_USAGE;
    if (optind >= argc) {
        report_usage_error("classify", "at least one TEXT is needed");
        return EXIT_USAGE;
    }
    /* Looking at the notation needs no started library, so there is no startup or cleanup here. A
       text of no known notation is a result like the others and leaves the exit status at success. */
    for (i = optind; i < argc; i++) {
        int type = QVT_GetTokenType(argv[i]);
        if (json) {
            printf("{\"text\":");
            json_string(stdout, argv[i]);
            printf(",\"type\":%d,\"name\":\"%s\"}\n", type, token_type_name(type));
        } else {
            printf("%s\t%s\n", argv[i], token_type_name(type));
        }
    }
    return EXIT_OK;
}

static const char methods_help[] =
    "usage: qvt methods [--json]\n"
    "Lists the service methods with their address family, socket type, protocol\n"
    "and port (three ports for the multi-port methods). Needs no privileges.\n"
    "      --json  one JSON object per method\n";

/* The method names, in the library's table order; the values come from it. */
static const char *const method_names[] = {
    "http",     "arp",     "comcheck", "diag",      "dns",       "ftp",        "ipx",
    "ipx0",     "ipx1",    "ipx4",     "raw",       "icmp",      "ping",       "printspx",
    "printtcp", "proxy",   "pserver",  "rcfg",      "diagconn",  "rip",        "smtp",
    "snmpipx",  "snmpudp", "slp",      "spxstream", "spxpacket", "spx2stream", "spx2packet",
    "sqry",     "tcp",     "telnet",   "tftp",      "udp",       "bootps",     "ppsudp",
    "ppstcp",   "scanspx", "scantcp"};

static const char *family_name(int f) {
    return f == WS_AF_INET ? "inet" : f == WS_AF_IPX ? "ipx" : "other";
}

static const char *type_name(int t) {
    switch (t) {
        case WS_SOCK_STREAM:
            return "stream";
        case WS_SOCK_DGRAM:
            return "dgram";
        case WS_SOCK_RAW:
            return "raw";
        case WS_SOCK_SEQPACKET:
            return "seqpacket";
        default:
            return "other";
    }
}

int cmd_methods(int argc, char **argv) {
    int json;
    size_t i;
    int rc = parse_json_only("methods", methods_help, argc, argv, &json);
    if (rc != 0) return rc > 0 ? EXIT_OK : EXIT_USAGE;
    if (optind != argc) {
        report_usage_error("methods", "no arguments are taken");
        return EXIT_USAGE;
    }
    if (tool_startup("methods") != 0) return EXIT_NO_ANSWER;
    /* The column widths are the same as in the row formats below and must change with them. JSON
       output has no heading, so each line stays an object of its own. */
    if (!json) printf("%-11s %-6s %-9s %-8s %s\n", "method", "family", "type", "protocol", "port");
    for (i = 0; i < sizeof method_names / sizeof method_names[0]; i++) {
        int32_t fam = 0, type = 0, proto = 0, port = 0, p2 = 0, p3 = 0;
        int multi;
        /* A name the library does not answer for is left out of the list instead of ending the
           command. The port from index 0 is shown alone, or as the first of three. */
        if (QVT_GetSocketInfoByMethod(method_names[i], 0, &fam, &type, &proto, &port) != 0)
            continue;
        /* A multi-port method answers index 4 with -1; the others ignore it. */
        {
            /* Separate variables take the answers of the test call, so that the family, type,
               protocol and port found above stay as they are. */
            int32_t f, t, pr, q = 0;
            multi = QVT_GetSocketInfoByMethod(method_names[i], 4, &f, &t, &pr, &q) != 0;
        }
        if (multi) {
            int32_t f, t, pr;
            /* Indexes 2 and 3 give the second and third port. For printtcp, whose ports the help
               of qvt print gives as 9100, 9101 and 9102 for 1 to 3, p2 becomes 9101 and p3 becomes
               9102. */
            QVT_GetSocketInfoByMethod(method_names[i], 2, &f, &t, &pr, &p2);
            QVT_GetSocketInfoByMethod(method_names[i], 3, &f, &t, &pr, &p3);
        }
        if (json) {
            printf(
                "{\"method\":\"%s\",\"family\":\"%s\",\"family_value\":%d,\"type\":\"%s\","
                "\"type_value\":%d,\"protocol\":%d,\"port\":%d",
                method_names[i], family_name(fam), fam, type_name(type), type, proto, port);
            /* The member "port" is printed for single-port and multi-port methods alike; the array
               is added to it and repeats that port in first place. */
            if (multi) printf(",\"ports\":[%d,%d,%d]", port, p2, p3);
            printf("}\n");
        } else if (multi) {
            printf("%-11s %-6s %-9s %-8d %d,%d,%d\n", method_names[i], family_name(fam),
                   type_name(type), proto, port, p2, p3);
        } else {
            printf("%-11s %-6s %-9s %-8d %d\n", method_names[i], family_name(fam), type_name(type),
                   proto, port);
        }
    }
    QVT_cleanup();
    return EXIT_OK;
}

static const char version_help[] =
    "usage: qvt version [--json]\n"
    "Prints the library version and the protocols this host supports. Needs no\n"
    "privileges.\n"
    "      --json  the same as one JSON object\n";

int cmd_version(int argc, char **argv) {
    VersionInfo v;
    int json, tcp = 0, ipx = 0, started;
    int rc = parse_json_only("version", version_help, argc, argv, &json);
    if (rc != 0) return rc > 0 ? EXIT_OK : EXIT_USAGE;
    if (optind != argc) {
        report_usage_error("version", "no arguments are taken");
        return EXIT_USAGE;
    }
    memset(&v, 0, sizeof v);
    /* The struct carries its own size, which is set after the memset and before QVT_Version gets
       it. */
    v.size = sizeof v;
    QVT_Version(&v);
    /* QVT_startup is called directly, not through tool_startup, because a failed start is no error
       here: the version is still printed and the command still succeeds. */
    started = QVT_startup() == 0;
    if (started) {
        tcp = QVT_GetHostSupportedProtocol("tcp") != 0;
        ipx = QVT_GetHostSupportedProtocol("ipx") != 0;
        /* Runs only after a successful start, so the two calls stay paired. */
        QVT_cleanup();
    }
    if (json) {
        printf("{\"version\":\"%u.%u.%u.%u\"", v.major, v.minor, v.revision, v.build);
        /* Without a started library the protocol members are left out, since "false" would claim
           that the host had been asked. */
        if (started)
            printf(",\"tcpip\":%s,\"ipx\":%s", tcp ? "true" : "false", ipx ? "true" : "false");
        printf("}\n");
    } else {
        printf("libqvt %u.%u.%u.%u\n", v.major, v.minor, v.revision, v.build);
        if (started)
            printf("tcp/ip: %s\nipx: %s\n", tcp ? "supported" : "not supported",
                   ipx ? "supported" : "not supported");
    }
    return EXIT_OK;
}
