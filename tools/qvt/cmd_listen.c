/* qvt listen: join a shared UDP port and print each datagram. */
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qvt.h"
#include "host.h"
#include "qvt_tool.h"

/* Binds a UDP socket to a port shared with other listeners and prints the datagrams it receives.
   cmd_listen checks the options and the port before it starts the library, then loops: wait,
   receive, print as text or JSON. An interrupt, failed output, the count, the deadline or a failed
   wait ends the loop, and control then falls to one set of release calls at the end. Those calls
   undo the shared bind, the socket and the library start in reverse order. */
static const char listen_help[] =
    "usage: qvt listen PORT [--group GROUP] [-c N] [--seconds S] [--json]\n"
    "Joins the shared UDP port PORT (several listeners, in any processes, may\n"
    "share one port; each receives every datagram) and prints one line per\n"
    "datagram: local time, sender address:port, length, and the payload as text\n"
    "in quotes or as hex. A port that another program holds, or one that cannot\n"
    "be bound, is an error. Ports below 1024 need CAP_NET_BIND_SERVICE.\n"
    "      --group GROUP  also join the IPv4 multicast group GROUP on the port\n"
    "  -c, --count N      stop after N datagrams (default: no limit)\n"
    "      --seconds S    stop after S seconds (default: no limit)\n"
    "      --json         one JSON object per datagram\n"
    "An interrupt (Ctrl-C) stops it too.\n"
    "Exit status: 0 after listening, 1 when the port could not be joined, 2 for\n"
    "bad usage.\n";

static double now_seconds(void) { return host_monotonic_seconds(); }

int cmd_listen(int argc, char **argv) {
    static const struct option longopts[] = {
        {"group", required_argument, NULL, 'g'},   {"count", required_argument, NULL, 'c'},
        {"seconds", required_argument, NULL, 's'}, {"json", no_argument, NULL, 'j'},
        {"help", no_argument, NULL, 'h'},          {NULL, 0, NULL, 0}};
    const char *group = NULL;
    long port, count = 0, seconds = 0, received = 0;
    int ch, status = EXIT_OK;
    SOCKET s;
    SharedPortContext *ctx = NULL;
    double deadline;
    opterr = 0;
    /* The leading ':' makes getopt_long return ':' for a missing argument and '?' for an unknown
       option; both reach bad_option. Only -c and -h have short forms. */
    while ((ch = getopt_long(argc, argv, ":c:h", longopts, NULL)) != -1) {
        switch (ch) {
            case 'g':
                /* Multicast groups are 224.0.0.0 to 239.255.255.255. */
                if (QVT_GetTokenType(optarg) != QVT_TOKEN_IPV4 || strtol(optarg, NULL, 10) < 224 ||
                    strtol(optarg, NULL, 10) > 239) {
                    report_usage_error("listen", "--group takes a dotted IPv4 multicast group");
                    return EXIT_USAGE;
                }
                group = optarg;
                break;
            case 'c':
                if (parse_long(optarg, 1, 1000000000L, &count) != 0) {
                    report_usage_error("listen", "--count takes a positive number");
                    return EXIT_USAGE;
                }
                break;
            case 's':
                if (parse_long(optarg, 1, 31536000L, &seconds) != 0) {
                    report_usage_error("listen", "--seconds takes a positive number");
                    return EXIT_USAGE;
                }
                break;
            case 'j':
                tool_json = 1;
                break;
            case 'h':
                fputs(listen_help, stdout);
                return EXIT_OK;
            default:
                return bad_option("listen", ch, argv);
        }
    }
    /* The operand count is tested first, so argv[optind] is read only when it exists. */
    if (argc - optind != 1 || parse_long(argv[optind], 1, 65535, &port) != 0) {
        report_usage_error("listen", "one PORT from 1 to 65535 is needed");
        return EXIT_USAGE;
    }
    if (tool_startup("listen") != 0) return EXIT_NO_ANSWER;
    s = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET || QVT_BindToSharedPort(s, (int)port, group, &ctx) != 0) {
        /* The error code is read before the socket is closed and the library released, as those
           calls could replace it. */
        fail("listen", QVT_getlasterror(), "cannot join the shared port %ld", port);
        if (s != INVALID_SOCKET) QVT_closesocket(s);
        QVT_cleanup();
        return EXIT_NO_ANSWER;
    }
    catch_interrupts();
    /* A deadline of 0 stands for no limit, and the loop tests for it before it compares times. */
    deadline = seconds ? now_seconds() + (double)seconds : 0;
    while (!stop_requested && !out_failed() && (count == 0 || received < count)) {
        WS_fd_set set;
        WS_timeval tv = {0, 200000}; /* wake to look at the signal flag and deadline */
        unsigned char buf[4096];
        struct sockaddr_in from;
        int fromlen = sizeof from, n, r;
        if (deadline && now_seconds() >= deadline) break;
        /* The set is filled anew in each round because select overwrites it with the sockets that
           are ready. */
        QVT_FD_ZERO(&set);
        QVT_FD_SET(QVT_GetSocketSharedPort(ctx), &set);
        r = QVT_select(0, &set, NULL, NULL, &tv);
        if (r < 0) {
            fail("listen", QVT_getlasterror(), "waiting failed");
            status = EXIT_NO_ANSWER;
            break;
        }
        /* A quiet round only goes back to the loop's tests, so an interrupt or the deadline is
           noticed within about 0.2 seconds. */
        if (r == 0) continue;
        n = QVT_RecvFromSharedPort(ctx, (char *)buf, sizeof buf, 0, (struct sockaddr *)&from,
                                   &fromlen);
        if (n < 0) continue; /* an oversized datagram is dropped */
        {
            char addr[16];
            struct tm tm;
            long ms;
            /* The time is taken after the receive, so it tells when the datagram was read, not
               when it reached the host. */
            host_local_time(&tm, &ms);
            QVT_inet_ntoa(from.sin_addr.s_addr, addr, sizeof addr);
            if (tool_json) {
                printf(
                    "{\"time\":\"%02d:%02d:%02d.%03ld\",\"from\":\"%s\",\"port\":%u,"
                    "\"length\":%d,\"payload\":",
                    tm.tm_hour, tm.tm_min, tm.tm_sec, ms, addr,
                    QVT_ntohs(from.sin_port), n);
                json_bytes(stdout, buf, (size_t)n);
                printf("}\n");
            } else {
                printf("%02d:%02d:%02d.%03ld %s:%u %d ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                       ms, addr, QVT_ntohs(from.sin_port), n);
                print_payload(stdout, buf, n);
                putchar('\n');
            }
            /* Flushing after each datagram lets a reader at the end of a pipe see it at once, and
               brings a write failure to light before the next out_failed test. */
            out_flush();
        }
        /* Only printed datagrams count towards --count: quiet rounds and failed receives skip this
           line. */
        received++;
    }
    /* The shared-port context is released before the socket it was made from. */
    QVT_UnbindFromSharedPort(ctx);
    QVT_closesocket(s);
    QVT_cleanup();
    return status;
}
