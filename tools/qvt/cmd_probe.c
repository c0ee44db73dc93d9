/* qvt ping, qvt snmpping, qvt send. */
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "qvt.h"
#include "qvt_tool.h"

static void sleep_ms(long ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}

struct echo_options {
    const char *address;
    unsigned char mac[6];
    int have_mac;
    long tries, timeout, count, interval;
    int json;
    const char *community;
};

static const char ping_help[] =
    "usage: qvt ping ADDRESS [--mac MAC] [--tries N] [--timeout MS] [--count N]\n"
    "                [--interval MS] [--json]\n"
    "Tests whether the device at ADDRESS answers and prints the response time of\n"
    "each echo. ADDRESS is a dotted IPv4 address, a host name, or an IPX address\n"
    "(8 hex digits, '.' or ':', 12 hex digits), or a MAC address (12 hex digits)\n"
    "for a device without an IPv4 address (pinged at 0.0.0.0 by its MAC).\n"
    "IPv4 devices get an ICMP echo, or\n"
    "an SNMP request where ICMP sockets cannot be made; IPX devices an IPX\n"
    "diagnostic echo. --mac gives the device's MAC address for a device that\n"
    "still has the factory-default address or none (0.0.0.0).\n"
    "  --tries N      requests per echo before giving up (default 1)\n"
    "  --timeout MS   wait for each answer (default 1000)\n"
    "  --count N      echoes to make (default 1)\n"
    "  --interval MS  pause between echoes (default 1000)\n"
    "  --json         one JSON object per echo, then a summary object\n"
    "Exit status: 0 when the device answered, 1 when it did not, 2 for bad usage.\n";

static const char snmpping_help[] =
    "usage: qvt snmpping ADDRESS [--community TEXT] [--mac MAC] [--tries N]\n"
    "                    [--timeout MS]\n"
    "Tests an IPv4 device with an SNMP GetNext request on UDP port 161; any answer\n"
    "from the device counts. --community defaults to \"mivtor\".\n"
    "Exit status: 0 when the device answered, 1 when it did not, 2 for bad usage.\n";

/* Parses the options shared by the echoes; returns -1 on bad usage, 1 for help. */
static int parse_echo(const char *cmd, const char *help, int argc, char **argv,
                      struct echo_options *o) {
    static const struct option longopts[] = {{"mac", required_argument, NULL, 'm'},
                                             {"tries", required_argument, NULL, 't'},
                                             {"timeout", required_argument, NULL, 'w'},
                                             {"count", required_argument, NULL, 'c'},
                                             {"interval", required_argument, NULL, 'i'},
                                             {"json", no_argument, NULL, 'j'},
                                             {"community", required_argument, NULL, 'C'},
                                             {"help", no_argument, NULL, 'h'},
                                             {NULL, 0, NULL, 0}};
    int ch;
    int is_ping = strcmp(cmd, "ping") == 0;
    memset(o, 0, sizeof *o);
    o->tries = 1;
    o->timeout = 1000;
    o->count = 1;
    o->interval = 1000;
    o->community = "mivtor";
    opterr = 0;
    while ((ch = getopt_long(argc, argv, "", longopts, NULL)) != -1) {
        switch (ch) {
            case 'm':
                if (parse_mac(optarg, o->mac) != 0) {
                    report_usage_error(cmd, "--mac takes 12 hexadecimal digits");
                    return -1;
                }
                o->have_mac = 1;
                break;
            case 't':
                if (parse_long(optarg, 1, 1000, &o->tries) != 0) {
                    report_usage_error(cmd, "--tries takes a number from 1 to 1000");
                    return -1;
                }
                break;
            case 'w':
                if (parse_long(optarg, 1, 3600000, &o->timeout) != 0) {
                    report_usage_error(cmd, "--timeout takes milliseconds from 1 to 3600000");
                    return -1;
                }
                break;
            case 'c':
                if (!is_ping || parse_long(optarg, 1, 1000000, &o->count) != 0) {
                    report_usage_error(cmd, is_ping ? "--count takes a number from 1 to 1000000"
                                                    : "unknown option --count");
                    return -1;
                }
                break;
            case 'i':
                if (!is_ping || parse_long(optarg, 0, 3600000, &o->interval) != 0) {
                    report_usage_error(cmd, is_ping ? "--interval takes milliseconds"
                                                    : "unknown option --interval");
                    return -1;
                }
                break;
            case 'j':
                if (!is_ping) {
                    report_usage_error(cmd, "unknown option --json");
                    return -1;
                }
                o->json = 1;
                break;
            case 'C':
                if (is_ping) {
                    report_usage_error(cmd, "unknown option --community");
                    return -1;
                }
                o->community = optarg;
                break;
            case 'h':
                fputs(help, stdout);
                return 1;
            default:
                report_usage_error(cmd, "unknown option");
                return -1;
        }
    }
    if (optind != argc - 1) {
        report_usage_error(cmd, "one ADDRESS is needed");
        return -1;
    }
    o->address = argv[optind];
    return 0;
}

int cmd_ping(int argc, char **argv) {
    struct echo_options o;
    long i, answered = 0;
    uint32_t min = 0, max = 0;
    double total = 0;
    int rc = parse_echo("ping", ping_help, argc, argv, &o);
    if (rc != 0) return rc > 0 ? EXIT_OK : EXIT_USAGE;
    if (QVT_GetTokenType(o.address) == QVT_TOKEN_NONE) {
        report_usage_error("ping", "ADDRESS is no IPv4, IPX, MAC or host name text");
        return EXIT_USAGE;
    }
    /* A MAC address alone names a device that has no IPv4 address yet: it is
       reached at 0.0.0.0 through its MAC address. */
    if (QVT_GetTokenType(o.address) == QVT_TOKEN_MAC && !o.have_mac) {
        parse_mac(o.address, o.mac);
        o.have_mac = 1;
        o.address = "0.0.0.0";
    }
    if (tool_startup("ping") != 0) return EXIT_NO_ANSWER;
    if (!o.json) printf("PING %s\n", o.address);
    for (i = 1; i <= o.count; i++) {
        uint32_t ms = 0;
        int r =
            QVT_ping(o.address, o.have_mac ? o.mac : NULL, (int)o.tries, (uint32_t)o.timeout, &ms);
        if (r == 0) {
            if (answered == 0 || ms < min) min = ms;
            if (ms > max) max = ms;
            total += ms;
            answered++;
        }
        if (o.json) {
            printf("{\"address\":");
            json_string(stdout, o.address);
            if (r == 0)
                printf(",\"echo\":%ld,\"answered\":true,\"time_ms\":%u}\n", i, ms);
            else
                printf(",\"echo\":%ld,\"answered\":false,\"error\":%d}\n", i, QVT_getlasterror());
        } else if (r == 0) {
            printf("answer from %s: echo=%ld time=%u ms\n", o.address, i, ms);
        } else {
            printf("no answer from %s: echo=%ld\n", o.address, i);
        }
        fflush(stdout);
        if (i < o.count && o.interval > 0) sleep_ms(o.interval);
    }
    if (o.json) {
        printf("{\"address\":");
        json_string(stdout, o.address);
        printf(",\"summary\":true,\"sent\":%ld,\"answered\":%ld", o.count, answered);
        if (answered)
            printf(",\"min_ms\":%u,\"avg_ms\":%.1f,\"max_ms\":%u", min, total / answered, max);
        printf("}\n");
    } else {
        printf("--- %s ping statistics ---\n", o.address);
        printf("%ld echoes, %ld answered, %ld%% lost\n", o.count, answered,
               (o.count - answered) * 100 / o.count);
        if (answered) printf("time min/avg/max = %u/%.1f/%u ms\n", min, total / answered, max);
    }
    if (answered == 0) {
        report_error("ping", QVT_getlasterror(), "no answer from %s after %ld tr%s", o.address,
                     o.tries, o.tries == 1 ? "y" : "ies");
    }
    QVT_cleanup();
    return answered ? EXIT_OK : EXIT_NO_ANSWER;
}

int cmd_snmpping(int argc, char **argv) {
    struct echo_options o;
    SOCKET s;
    uint32_t ms = 0;
    int r;
    int rc = parse_echo("snmpping", snmpping_help, argc, argv, &o);
    if (rc != 0) return rc > 0 ? EXIT_OK : EXIT_USAGE;
    if (tool_startup("snmpping") != 0) return EXIT_NO_ANSWER;
    s = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) {
        report_error("snmpping", QVT_getlasterror(), "no UDP socket");
        QVT_cleanup();
        return EXIT_NO_ANSWER;
    }
    r = _QVT_snmpping(s, o.community, o.address, o.have_mac ? o.mac : NULL, (int)o.tries,
                      (uint32_t)o.timeout, &ms);
    if (r == 0) {
        printf("answer from %s: time=%u ms\n", o.address, ms);
    } else {
        report_error("snmpping", QVT_getlasterror(), "no answer from %s", o.address);
    }
    QVT_closesocket(s);
    QVT_cleanup();
    return r == 0 ? EXIT_OK : EXIT_NO_ANSWER;
}

static const char send_help[] =
    "usage: qvt send ADDRESS PORT TEXT [--mac MAC]\n"
    "Sends TEXT as one UDP datagram to ADDRESS and PORT. For the factory-default\n"
    "device address or 0.0.0.0, --mac names the device, which is then reached\n"
    "through a static neighbour entry and host route for its MAC address.\n"
    "Exit status: 0 when sent, 1 when the send failed, 2 for bad usage.\n";

int cmd_send(int argc, char **argv) {
    static const struct option longopts[] = {{"mac", required_argument, NULL, 'm'},
                                             {"help", no_argument, NULL, 'h'},
                                             {NULL, 0, NULL, 0}};
    unsigned char mac[6];
    int have_mac = 0, ch, r;
    long port;
    struct sockaddr_in to;
    SOCKET s;
    opterr = 0;
    while ((ch = getopt_long(argc, argv, "", longopts, NULL)) != -1) {
        if (ch == 'h') {
            fputs(send_help, stdout);
            return EXIT_OK;
        }
        if (ch == 'm' && parse_mac(optarg, mac) == 0) {
            have_mac = 1;
            continue;
        }
        report_usage_error("send",
                           ch == 'm' ? "--mac takes 12 hexadecimal digits" : "unknown option");
        return EXIT_USAGE;
    }
    if (argc - optind != 3 || parse_long(argv[optind + 1], 1, 65535, &port) != 0) {
        report_usage_error("send", "ADDRESS, a PORT from 1 to 65535 and TEXT are needed");
        return EXIT_USAGE;
    }
    if (tool_startup("send") != 0) return EXIT_NO_ANSWER;
    if (QVT_FillAddr(argv[optind], WS_AF_INET, (int)port, (struct sockaddr *)&to) != 0) {
        report_error("send", QVT_getlasterror(), "cannot resolve the address");
        QVT_cleanup();
        return EXIT_NO_ANSWER;
    }
    s = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) {
        report_error("send", QVT_getlasterror(), "no UDP socket");
        QVT_cleanup();
        return EXIT_NO_ANSWER;
    }
    r = QVT_sendto_addrORmac(s, argv[optind + 2], (int)strlen(argv[optind + 2]), 0,
                             (struct sockaddr *)&to, (int)sizeof to, have_mac ? mac : NULL);
    if (r < 0) report_error("send", QVT_getlasterror(), "the datagram was not sent");
    QVT_closesocket(s);
    QVT_cleanup();
    return r < 0 ? EXIT_NO_ANSWER : EXIT_OK;
}
