/* qvt ping, qvt snmpping, qvt send. */
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qvt.h"
#include "host.h"
#include "qvt_tool.h"

/* Sends echoes or a single datagram to a device and prints what came of it. ping and snmpping
   share echo_command: parse_echo fills one echo_options, the library is started, the target
   resolved and the kind of echo chosen; run_echoes then makes one probe per echo, passes each
   result to print_echo and closes with summary. send takes a shorter path of its own through the
   same target functions. Options are parsed before the library starts, and every return after a
   successful start is preceded by QVT_cleanup. The shared flags tool_json and stop_requested
   select the output form and end the loop. */
#define DEFAULT_COMMUNITY "mivtor"

/* The options of one ping or snmpping run. timeout and interval are in milliseconds whichever
   option set them, tries is the number of requests per echo, and a count of 0 means no limit.
   community is NUL-terminated, which leaves it 127 bytes. */
struct echo_options {
    struct target target;
    long tries, timeout, count, interval;
    char community[128];
};

/* The entries common to both option tables, without the closing entry that each table adds for
   itself. --timeout and --interval return 'w' and 'I' because they take milliseconds, while the
   short -W and -i take seconds; the codes must stay distinct. */
#define ECHO_OPTIONS                                                                        \
    {"mac", required_argument, NULL, 'm'}, {"tries", required_argument, NULL, 't'},         \
        {"timeout", required_argument, NULL, 'w'}, {"count", required_argument, NULL, 'c'}, \
        {"interval", required_argument, NULL, 'I'}, {"json", no_argument, NULL, 'j'}, {     \
        "help", no_argument, NULL, 'h'                                                      \
    }

static const char ping_help[] =
    "usage: qvt ping ADDRESS [-c N] [-i S] [-W S] [-t N] [--mac MAC] [--json]\n"
    "Tests whether the device at ADDRESS answers and prints one line per echo:\n"
    "  reply from ADDRESS via ICMP: time=0.183 ms ttl=64\n"
    "  rejected by ADDRESS: port unreachable\n"
    "  answer from ADDRESS via SNMP (community C): sysDescr.0 = ...\n"
    "  no reply from ADDRESS\n"
    "then a summary. ADDRESS is a dotted IPv4 address, a host name, an IPX\n"
    "address (8 hex digits, '.' or ':', 12 hex digits), or a MAC address (12 hex\n"
    "digits, bare or in pairs joined by ':' or '-') for a device without an IPv4\n"
    "address (pinged at 0.0.0.0 by its MAC). IPv4 devices get an ICMP echo;\n"
    "without the right to ICMP sockets (CAP_NET_RAW, or a group in the\n"
    "net.ipv4.ping_group_range sysctl) an SNMP request with the SnmpCommunity\n"
    "setting instead, said once on standard error. IPX devices get an IPX\n"
    "diagnostic echo. A rejection (an ICMP error) is no answer.\n"
    "  -c, --count N      echoes to make; 0 until interrupted (default 1)\n"
    "  -i S               pause between echoes in seconds (default 1)\n"
    "      --interval MS  the same in milliseconds (default 1000)\n"
    "  -W S               wait for each answer in seconds (default 1)\n"
    "      --timeout MS   the same in milliseconds (default 1000)\n"
    "  -t, --tries N      requests per echo before giving up (default 1)\n"
    "      --mac MAC      the device's MAC address, for a device that still has the\n"
    "                     factory-default address or 0.0.0.0\n"
    "      --json         one JSON object per echo, then a summary object\n"
    "An interrupt (Ctrl-C) ends the echoes with the summary, once the echo under\n"
    "way has its answer or its time-out.\n"
    "Exit status: 0 when the device answered, 1 when it did not, 2 for bad usage\n"
    "or an unknown host.\n";

static const char snmpping_help[] =
    "usage: qvt snmpping ADDRESS [--community TEXT] [-c N] [-i S] [-W S] [-t N]\n"
    "                    [--mac MAC] [--json]\n"
    "Tests an IPv4 device with an SNMP GetNext request on UDP port 161; the\n"
    "agent's response to it counts, and its first object is shown:\n"
    "  answer from ADDRESS via SNMP (community C): sysDescr.0 = ...\n"
    "Needs no privileges.\n"
    "      --community TEXT  read community (default \"" DEFAULT_COMMUNITY
    "\")\n"
    "Other options as for qvt ping.\n"
    "Exit status: 0 when the device answered, 1 when it did not, 2 for bad usage\n"
    "or an unknown host.\n";

/* Parses the options shared by the echoes; returns -1 on bad usage, 1 for help. */
static int parse_echo(const char *cmd, const char *help, int argc, char **argv,
                      struct echo_options *o) {
    /* Two tables, so that --community is an unknown option for ping, which uses the configured
       community instead. */
    static const struct option ping_options[] = {ECHO_OPTIONS, {NULL, 0, NULL, 0}};
    static const struct option snmp_options[] = {
        ECHO_OPTIONS, {"community", required_argument, NULL, 'C'}, {NULL, 0, NULL, 0}};
    int ch, have_mac = 0;
    unsigned char mac[6];
    int is_ping = strcmp(cmd, "ping") == 0;
    /* Clears the whole struct first; the defaults that are not zero follow, and the options then
       overwrite them. */
    memset(o, 0, sizeof *o);
    o->tries = 1;
    o->timeout = 1000;
    o->count = 1;
    o->interval = 1000;
    strcpy(o->community, DEFAULT_COMMUNITY);
    opterr = 0;
    while ((ch = getopt_long(argc, argv, ":c:i:W:t:h", is_ping ? ping_options : snmp_options,
                             NULL)) != -1) {
        const char *bad = NULL;
        switch (ch) {
            case 'm':
                if (parse_mac(optarg, mac) != 0)
                    bad = "--mac takes 12 hexadecimal digits, bare or in pairs";
                have_mac = 1;
                break;
            case 't':
                if (parse_long(optarg, 1, 1000, &o->tries) != 0)
                    bad = "--tries takes a number from 1 to 1000";
                break;
            case 'w':
                if (parse_long(optarg, 1, 3600000, &o->timeout) != 0)
                    bad = "--timeout takes milliseconds from 1 to 3600000";
                break;
            case 'W':
                /* The bounds are in milliseconds although the text is in seconds: 1 to 3600000
                   stands for 0.001 to 3600, and "1.5" is stored as 1500. */
                if (parse_seconds(optarg, 1, 3600000, &o->timeout) != 0)
                    bad = "-W takes seconds from 0.001 to 3600";
                break;
            case 'c':
                /* Unlike --tries, 0 is accepted here and makes run_echoes go on until it is
                   interrupted. */
                if (parse_long(optarg, 0, 1000000, &o->count) != 0)
                    bad = "--count takes a number from 0 to 1000000";
                break;
            case 'I':
                if (parse_long(optarg, 0, 3600000, &o->interval) != 0)
                    bad = "--interval takes milliseconds from 0 to 3600000";
                break;
            case 'i':
                if (parse_seconds(optarg, 0, 3600000, &o->interval) != 0)
                    bad = "-i takes seconds from 0 to 3600";
                break;
            case 'j':
                tool_json = 1;
                break;
            case 'C':
                /* Testing with >= keeps a byte for the final NUL, so 127 bytes fit and 128 are
                   refused before the strcpy. */
                if (strlen(optarg) >= sizeof o->community)
                    bad = "--community takes at most 127 bytes";
                else
                    strcpy(o->community, optarg);
                break;
            case 'h':
                fputs(help, stdout);
                return 1;
            default:
                bad_option(cmd, ch, argv);
                return -1;
        }
        if (bad) {
            report_usage_error(cmd, bad);
            return -1;
        }
    }
    if (optind != argc - 1) {
        report_usage_error(cmd, "one ADDRESS is needed");
        return -1;
    }
    /* mac is filled only by --mac, so NULL is passed without it and the unset bytes are never
       read. */
    return target_parse(cmd, argv[optind], have_mac ? mac : NULL, &o->target) != 0 ? -1 : 0;
}

#if defined(_WIN32)
/* Reads SnmpCommunity as the library does: from the registry, under
   QVT_SETTINGS_ROOT or HKEY_LOCAL_MACHINE, a value cut to 127 bytes. */
void snmp_community_setting(char *buf, size_t size) {
    char value[128];
    /* The default goes in first and is replaced only by a value that was found and is not empty,
       so buf holds a usable community in every case. */
    snprintf(buf, size, "%s", DEFAULT_COMMUNITY);
    if (host_registry_text("Software\\Tessarine\\Vantorel", "SnmpCommunity", value,
                           sizeof value) == 0 &&
        value[0] != '\0')
        snprintf(buf, size, "%s", value);
}
#else
/* Compares a piece of a line, which has no NUL at its end, with a whole string; the lengths must
   agree before the bytes are looked at. Only A to Z are folded, so the locale has no influence. */
static int equal_nocase(const char *a, size_t alen, const char *b) {
    size_t i;
    if (alen != strlen(b)) return 0;
    for (i = 0; i < alen; i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
        if (x != y) return 0;
    }
    return 1;
}

/* Narrows the piece by moving its start and reducing its length, and leaves the text itself
   untouched. "  ab " with length 5 becomes "ab" with length 2; a piece of blanks ends with length
   0, where both loops stop. */
static void trim(const char **p, size_t *n) {
    while (*n > 0 && (**p == ' ' || **p == '\t')) (*p)++, (*n)--;
    while (*n > 0 && ((*p)[*n - 1] == ' ' || (*p)[*n - 1] == '\t')) (*n)--;
}

/* Reads SnmpCommunity as the library does: the settings file named by
   QVT_SETTINGS_FILE or the default, section and names ignoring case, blanks
   around names and values dropped, a value cut to 127 bytes. */
void snmp_community_setting(char *buf, size_t size) {
    const char *path = getenv("QVT_SETTINGS_FILE");
    char line[4096];
    int in_section = 0, seen_section = 0;
    FILE *f;
    /* Set before the file is opened, so the default stands when the file, the section or the name
       is absent, or the value is empty. */
    snprintf(buf, size, "%s", DEFAULT_COMMUNITY);
    if (path == NULL || *path == '\0') path = "/etc/qvt/settings.conf";
    f = fopen(path, "r");
    if (!f) return;
    while (fgets(line, sizeof line, f)) {
        /* Cuts the line at its ending, whether that is a newline or a carriage return and newline. */
        size_t n = strcspn(line, "\r\n");
        const char *p = line;
        trim(&p, &n);
        /* Requiring two characters keeps a lone bracket from serving as both ends, and keeps n - 2
           from wrapping around. */
        if (n >= 2 && p[0] == '[' && p[n - 1] == ']') {
            const char *name = p + 1;
            size_t len = n - 2;
            if (seen_section) break; /* the first section of that name counts */
            trim(&name, &len);
            /* Headers before the wanted section leave both flags at 0. Once it has matched, the
               next header of whatever name ends the reading at the break above. */
            in_section = equal_nocase(name, len, "Software\\Tessarine\\Vantorel");
            seen_section = in_section;
        } else if (in_section && line[0] != '#' && line[0] != ';' && memchr(p, '=', n)) {
            const char *eq = memchr(p, '=', n);
            const char *value = eq + 1;
            /* For "SnmpCommunity = abc", n is 19 and the '=' is at 14, so the name has 14
               characters and the value 4; trimming leaves 13 and 3. */
            size_t name_len = (size_t)(eq - p), value_len = n - name_len - 1;
            trim(&p, &name_len);
            trim(&value, &value_len);
            /* An empty value is passed over and leaves buf as it was. When the name occurs twice
               in the section, the later value that is not empty wins. */
            if (equal_nocase(p, name_len, "SnmpCommunity") && value_len > 0) {
                if (value_len > 127) value_len = 127;
                /* The precision bounds the copy, because the value is a piece of the line and no
                   NUL follows it directly. */
                snprintf(buf, size, "%.*s", (int)value_len, value);
            }
        }
    }
    fclose(f);
}
#endif

/* Whether the library can make the socket of its ICMP echo here. */
static int icmp_available(void) {
    int32_t family = 0, type = 0, protocol = 0, port = 0;
    SOCKET s;
    if (QVT_GetSocketInfoByMethod("ping", 0, &family, &type, &protocol, &port) != 0) return 0;
    /* Making the socket and closing it again answers the question directly, whether the right
       comes from a capability or from a group setting. */
    s = QVT_socket(family, type, protocol);
    if (s == INVALID_SOCKET) return 0;
    QVT_closesocket(s);
    return 1;
}

/* "sysDescr.0" for the objects of the system group, else the dotted OID. */
static void oid_shown(const char *oid, char *buf, size_t size) {
    static const char *const system_group[] = {"sysDescr",   "sysObjectID", "sysUpTime",
                                               "sysContact", "sysName",     "sysLocation",
                                               "sysServices"};
    static const char prefix[] = "1.3.6.1.2.1.1.";
    char *end = NULL;
    long n;
    if (strncmp(oid, prefix, sizeof prefix - 1) == 0) {
        /* "1.3.6.1.2.1.1.1.0" leaves "1.0" after the prefix: n is 1, end points at ".0", and the
           result is "sysDescr.0". */
        n = strtol(oid + sizeof prefix - 1, &end, 10);
        /* The range guards the seven-entry table, and at least one character must follow the dot.
           "1.3.6.1.2.1.1.9.1.0" gives n = 9 and is therefore shown in full. */
        if (n >= 1 && n <= 7 && end && *end == '.' && end[1] != '\0') {
            snprintf(buf, size, "%s%s", system_group[n - 1], end);
            return;
        }
    }
    snprintf(buf, size, "%s", oid);
}

/* What an ICMP error says, as ping names it. */
static const char *rejection_text(int type, int code, char *buf, size_t size) {
    /* Indexed by the code of an ICMP type 3 message, so the order of the entries carries their
       meaning. */
    static const char *const unreachable[] = {"net unreachable",
                                              "host unreachable",
                                              "protocol unreachable",
                                              "port unreachable",
                                              "fragmentation needed",
                                              "source route failed",
                                              "destination net unknown",
                                              "destination host unknown",
                                              "source host isolated",
                                              "net administratively prohibited",
                                              "host administratively prohibited",
                                              "net unreachable for type of service",
                                              "host unreachable for type of service",
                                              "communication administratively prohibited",
                                              "host precedence violation",
                                              "precedence cut-off"};
    /* A code past the table is not an error; it falls through to the general text with both
       numbers. */
    if (type == 3 && code >= 0 && code < (int)(sizeof unreachable / sizeof unreachable[0]))
        return unreachable[code];
    if (type == 11)
        return code == 1 ? "fragment reassembly time exceeded" : "time to live exceeded";
    if (type == 12) return "parameter problem";
    /* Only this case writes to buf; the others return constant strings. A caller must therefore
       use the returned pointer, not its buffer, and keep the buffer alive as long as the text. */
    snprintf(buf, size, "ICMP type %d code %d", type, code);
    return buf;
}

/* Who answered: the device as the user named it, or another address on the
   way ("192.0.2.1 for printer1 (192.0.2.7)"). */
static void answerer(const struct target *t, const QVT_ProbeResult *r, char *buf, size_t size) {
    if (r->answeredBy[0] == '\0' || strcmp(r->answeredBy, t->address) == 0 || t->have_mac)
        snprintf(buf, size, "%s", t->shown);
    else
        snprintf(buf, size, "%s for %s", r->answeredBy, t->shown);
}

static void print_echo(const struct echo_options *o, long seq, const QVT_ProbeResult *r,
                       const char *method, const char *community) {
    char who[400], oid[QVT_PROBE_OID_TEXT + 16], other[64];
    const char *echo = probe_echo_name(r->echo);
    /* A rejection also came from somewhere after a measurable time, so it shares the time and
       address members with a real answer, although "answered" is false for it. */
    const int heard = r->state == QVT_PROBE_ALIVE || r->state == QVT_PROBE_REJECTED;
    if (tool_json) {
        printf("{");
        json_target(stdout, &o->target);
        printf(",\"seq\":%ld,\"answered\":%s,\"state\":\"%s\",\"method\":\"%s\"", seq,
               r->state == QVT_PROBE_ALIVE ? "true" : "false", probe_state_name(r->state), method);
        if (heard) {
            /* The time is given twice, in milliseconds for reading and in whole microseconds: 183
               appears as 0.183 and 183. A missing echo name becomes an empty string. */
            printf(",\"echo\":\"%s\",\"time_ms\":%.3f,\"rtt_us\":%u,\"answered_by\":",
                   echo ? echo : "", r->rttUs / 1000.0, r->rttUs);
            json_string(stdout, r->answeredBy);
            /* A negative ttl means that there is none to show, and the member is then left out. */
            if (r->ttl >= 0) printf(",\"ttl\":%d", r->ttl);
        } else {
            printf(",\"echo\":null");
        }
        if (r->answer == QVT_ANSWER_ICMP_ERROR) {
            printf(",\"icmp_type\":%d,\"icmp_code\":%d,\"rejection\":", r->icmpType, r->icmpCode);
            json_string(stdout, rejection_text(r->icmpType, r->icmpCode, other, sizeof other));
        }
        if (r->echo == QVT_ECHO_SNMP) {
            printf(",\"community\":");
            json_string(stdout, community);
            /* An SNMP echo can also end in an ICMP error or in silence; the community is still
               shown then, but there is no object to print. */
            if (r->answer == QVT_ANSWER_SNMP) {
                printf(",\"oid\":");
                json_string(stdout, r->oid);
                printf(",\"value\":");
                json_string(stdout, r->value);
            }
        }
        if (r->state == QVT_PROBE_ERROR || r->state == QVT_PROBE_REJECTED) {
            printf(",");
            /* The rejection text may be built in other a second time here, which is harmless
               because the first use has already been printed. */
            json_error_member(r->error, wsa_name(r->error),
                              r->state == QVT_PROBE_REJECTED
                                  ? rejection_text(r->icmpType, r->icmpCode, other, sizeof other)
                                  : "the echo could not be made",
                              wsa_message(r->error));
        }
        printf("}\n");
        return;
    }
    answerer(&o->target, r, who, sizeof who);
    if (r->state == QVT_PROBE_REJECTED) {
        printf("rejected by %s: %s\n", who,
               rejection_text(r->icmpType, r->icmpCode, other, sizeof other));
    } else if (r->state != QVT_PROBE_ALIVE) {
        if (r->state == QVT_PROBE_ERROR)
            printf("no reply from %s: error %d %s\n", o->target.shown, r->error,
                   wsa_name(r->error));
        else
            printf("no reply from %s\n", o->target.shown);
    } else if (r->echo == QVT_ECHO_SNMP) {
        printf("answer from %s via SNMP (community %s): ", who, community);
        /* An answer that brought no object still proves that the device is there, so its time is
           printed in place of the value. */
        if (r->answer == QVT_ANSWER_SNMP && r->oid[0] != '\0') {
            oid_shown(r->oid, oid, sizeof oid);
            printf("%s = %s\n", oid, r->value);
        } else {
            printf("time=%.3f ms\n", r->rttUs / 1000.0);
        }
    } else {
        printf("reply from %s via %s: time=%.3f ms", who, r->echo == QVT_ECHO_IPX ? "IPX" : "ICMP",
               r->rttUs / 1000.0);
        if (r->ttl >= 0) printf(" ttl=%d", r->ttl);
        printf("\n");
    }
}

static void summary(const char *cmd, const struct echo_options *o, long sent, long answered,
                    uint32_t min_us, uint32_t max_us, double total_us) {
    /* Whole percent, rounded down: 3 sent and 2 answered give 100 / 3 = 33. Nothing sent, as after
       an interrupt during the first echo, counts as 0 percent and avoids a division by zero. */
    long lost = sent ? (sent - answered) * 100 / sent : 0;
    if (tool_json) {
        printf("{");
        json_target(stdout, &o->target);
        printf(",\"summary\":true,\"sent\":%ld,\"answered\":%ld,\"loss_percent\":%ld", sent,
               answered, lost);
        /* The average is the total over the answered echoes only, so without an answer there is
           nothing to divide by and the times are null. */
        if (answered)
            printf(",\"min_ms\":%.3f,\"avg_ms\":%.3f,\"max_ms\":%.3f}\n", min_us / 1000.0,
                   total_us / answered / 1000.0, max_us / 1000.0);
        else
            printf(",\"min_ms\":null,\"avg_ms\":null,\"max_ms\":null}\n");
    } else {
        printf("--- %s %s statistics ---\n", o->target.shown, cmd);
        printf("%ld echoes, %ld answered, %ld%% lost\n", sent, answered, lost);
        if (answered)
            printf("time min/avg/max = %.3f/%.3f/%.3f ms\n", min_us / 1000.0,
                   total_us / answered / 1000.0, max_us / 1000.0);
        else
            printf("time min/avg/max = -/-/- ms\n");
    }
    out_flush();
}

/* The echo loop of ping and snmpping, each echo one probe of the library:
   echoes is the QVT_ECHO_... to use, community the one of an SNMP echo. */
static int run_echoes(const char *cmd, const struct echo_options *o, int echoes,
                      const char *community, const char *method) {
    long i, sent = 0, answered = 0;
    uint32_t min = 0, max = 0;
    double total = 0;
    /* What the closing message reports when no failed probe carried an error code of its own. */
    int last_error = WSAETIMEDOUT;
    const unsigned char *mac = o->target.have_mac ? o->target.mac : NULL;
    /* Set up before the first probe, so that an interrupt during it still leads to the summary. */
    catch_interrupts();
    if (!tool_json) printf("PING %s\n", o->target.shown);
    for (i = 1; o->count == 0 || i <= o->count; i++) {
        QVT_ProbeResult r;
        int rc = QVT_ProbeDevice(o->target.address, mac, (int)o->tries, (uint32_t)o->timeout,
                                 echoes, community, &r);
        if (rc != 0 && stop_requested) break; /* cut short: no echo to count */
        sent++;
        if (rc == 0) {
            /* The first answer sets the minimum, because the starting 0 would otherwise never be
               beaten. Times of 300, 200 and 250 microseconds give min 200, max 300 and total 750,
               an average of 0.250 ms. */
            if (answered == 0 || r.rttUs < min) min = r.rttUs;
            if (r.rttUs > max) max = r.rttUs;
            total += r.rttUs;
            answered++;
        } else if (r.error != 0) {
            last_error = r.error;
        }
        print_echo(o, i, &r, method, community);
        /* Flushing first lets the out_failed test on the next line notice a closed pipe now, not
           an echo later. */
        out_flush();
        if (stop_requested || out_failed()) break;
        /* There is no pause after the last echo. The flag is tested again afterwards because an
           interrupt may arrive during the sleep, and no further probe should start then. */
        if ((o->count == 0 || i < o->count) && o->interval > 0) sleep_ms(o->interval);
        if (stop_requested) break;
    }
    summary(cmd, o, sent, answered, min, max, total);
    /* When the very first echo was cut short nothing was sent, so no failure is reported, though
       the exit status still says that there was no answer. */
    if (answered == 0 && sent > 0)
        report_error(cmd, last_error, "no answer from %s after %ld tr%s", o->target.shown, o->tries,
                     o->tries == 1 ? "y" : "ies");
    return answered ? EXIT_OK : EXIT_NO_ANSWER;
}

static int echo_command(const char *cmd, const char *help, int argc, char **argv) {
    struct echo_options o;
    const char *method = "icmp";
    int echoes = QVT_ECHO_ICMP;
    int rc = parse_echo(cmd, help, argc, argv, &o);
    if (rc != 0) return rc > 0 ? EXIT_OK : EXIT_USAGE;
    if (tool_startup(cmd) != 0) return EXIT_NO_ANSWER;
    /* A nonzero result is already the exit status. Each later step runs only while rc is 0, so
       that a single cleanup at the end serves them all. */
    rc = target_resolve(cmd, &o.target);
    if (rc == 0 && strcmp(cmd, "snmpping") == 0) {
        if (o.target.type == QVT_TOKEN_IPX) {
            report_usage_error(cmd, "ADDRESS must be an IPv4 address or a host name");
            rc = EXIT_USAGE;
        }
        method = "snmp";
        /* Forces SNMP and keeps the community from parse_echo, which is --community or the
           default; the configured setting plays no part in snmpping. */
        echoes = QVT_ECHO_SNMP;
    } else if (rc == 0) {
        /* The library's choice: ICMP, the IPX diagnostic echo for IPX
           addresses, SNMP with the SnmpCommunity setting where no ICMP socket
           can be made. Each answer names its echo. */
        snmp_community_setting(o.community, sizeof o.community);
        echoes = QVT_ECHO_DEFAULT;
        if (o.target.type == QVT_TOKEN_IPX) method = "ipx";
    }
    /* method is still "icmp" here only for a ping to a target that is not IPX. Just the label
       changes below: echoes stays at QVT_ECHO_DEFAULT, and the community printed is the one passed
       on to the probes. */
    if (rc == 0 && strcmp(method, "icmp") == 0 && !icmp_available()) {
        /* The library would fall back to SNMP in silence: say so once. */
        fprintf(stderr,
                "qvt %s: ICMP needs CAP_NET_RAW or ping_group_range; using SNMP with "
                "community %s\n",
                cmd, o.community);
        method = "snmp";
    }
    if (rc == 0) rc = run_echoes(cmd, &o, echoes, o.community, method);
    QVT_cleanup();
    return rc;
}
int cmd_ping(int argc, char **argv) { return echo_command("ping", ping_help, argc, argv); }

int cmd_snmpping(int argc, char **argv) {
    return echo_command("snmpping", snmpping_help, argc, argv);
}

static const char send_help[] =
    "usage: qvt send ADDRESS PORT TEXT [--mac MAC] [--json]\n"
    "Sends TEXT as one UDP datagram to ADDRESS and PORT. For the factory-default\n"
    "device address or 0.0.0.0, --mac names the device, which is then reached\n"
    "through a static neighbour entry and host route for its MAC address (this\n"
    "needs root); a bare MAC address as ADDRESS means 0.0.0.0 with it.\n"
    "      --mac MAC  the device's MAC address (12 hex digits, bare or in pairs)\n"
    "      --json     the result as one JSON object\n"
    "Exit status: 0 when sent, 1 when the send failed, 2 for bad usage or an\n"
    "unknown host.\n";

int cmd_send(int argc, char **argv) {
    static const struct option longopts[] = {{"mac", required_argument, NULL, 'm'},
                                             {"json", no_argument, NULL, 'j'},
                                             {"help", no_argument, NULL, 'h'},
                                             {NULL, 0, NULL, 0}};
    unsigned char mac[6];
    int have_mac = 0, ch, r, rc;
    long port;
    struct sockaddr_in to;
    struct target t;
    SOCKET s;
    opterr = 0;
    while ((ch = getopt_long(argc, argv, ":h", longopts, NULL)) != -1) {
        if (ch == 'h') {
            fputs(send_help, stdout);
            return EXIT_OK;
        } else if (ch == 'j') {
            tool_json = 1;
        } else if (ch == 'm') {
            /* mac is used only when have_mac is set, and that happens only after a successful
               parse. */
            if (parse_mac(optarg, mac) != 0) {
                report_usage_error("send", "--mac takes 12 hexadecimal digits, bare or in pairs");
                return EXIT_USAGE;
            }
            have_mac = 1;
        } else {
            return bad_option("send", ch, argv);
        }
    }
    /* The count is checked first, so that argv[optind + 1] is known to be there when the port is
       parsed. */
    if (argc - optind != 3 || parse_long(argv[optind + 1], 1, 65535, &port) != 0) {
        report_usage_error("send", "ADDRESS, a PORT from 1 to 65535 and TEXT are needed");
        return EXIT_USAGE;
    }
    /* The library has not been started at this point, so a bad address returns without a cleanup;
       the returns below have to make one. */
    if (target_parse("send", argv[optind], have_mac ? mac : NULL, &t) != 0) return EXIT_USAGE;
    if (tool_startup("send") != 0) return EXIT_NO_ANSWER;
    rc = target_resolve("send", &t);
    if (rc != 0) {
        QVT_cleanup();
        return rc;
    }
    /* Turns the resolved address and the port into the socket address. A text that does not fit
       WS_AF_INET is refused here as bad usage, before a socket exists. */
    if (QVT_FillAddr(t.address, WS_AF_INET, (int)port, (struct sockaddr *)&to) != 0) {
        fail("send", QVT_getlasterror(), "ADDRESS %s is no IPv4 address", t.shown);
        QVT_cleanup();
        return EXIT_USAGE;
    }
    s = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) {
        fail("send", QVT_getlasterror(), "no UDP socket");
        QVT_cleanup();
        return EXIT_NO_ANSWER;
    }
    /* The length comes from strlen, so the final NUL is not sent, and an empty TEXT is passed with
       length 0. A NULL MAC asks for a plain send by address. */
    r = QVT_sendto_addrORmac(s, argv[optind + 2], (int)strlen(argv[optind + 2]), 0,
                             (struct sockaddr *)&to, (int)sizeof to, t.have_mac ? t.mac : NULL);
    if (r < 0) {
        /* Reported before the socket is closed, while the last error is still that of the send.
           The function then goes on, so the socket and the library are released on failure too. */
        fail("send", QVT_getlasterror(), "the datagram to %s port %ld was not sent", t.shown, port);
    } else if (tool_json) {
        printf("{");
        json_target(stdout, &t);
        printf(",\"port\":%ld,\"sent\":%d}\n", port, r);
    } else {
        printf("sent %d bytes to %s port %ld\n", r, t.shown, port);
    }
    QVT_closesocket(s);
    QVT_cleanup();
    return r < 0 ? EXIT_NO_ANSWER : EXIT_OK;
}
