/* qvt sweep: probe every address of ranges and files at once. */
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qvt.h"
#include "host.h"
#include "qvt_tool.h"

/* Turns ranges and files of addresses into one flat list, probes the whole list in a single
   library call and prints a result per address as tab-separated text or JSON. Targets are expanded
   into one growing buffer of NUL-terminated strings, and an array of pointers into that buffer is
   what the probe call receives. Results come back in an array parallel to the pointers, so index i
   ties an address to its outcome. Options are checked before the library is started; from then on
   each exit passes through one cleanup block. */
static const char sweep_help[] =
    "usage: qvt sweep CIDR|FILE... [--tries N] [--timeout MS] [--rate N]\n"
    "                 [--snmp COMMUNITY] [--json] [--alive]\n"
    "Probes every address of the ranges (a.b.c.d/n) and files (one address or\n"
    "range per line, '#' comments) at once and prints one line per address:\n"
    "ADDRESS<TAB>STATE<TAB>RTT_US<TAB>ECHO, STATE one of alive, rejected, silent,\n"
    "error; RTT_US and ECHO are '-' when nothing answered.\n"
    "  --tries N           requests per address (default 1)\n"
    "  --timeout MS        wait after each request (default 1000)\n"
    "  --rate N            requests per second, 0 for no limit (default: the\n"
    "                      ProbeRate setting, 1000)\n"
    "  --snmp COMMUNITY    also ask over SNMP with this community\n"
    "  --json              one JSON object per address\n"
    "  --alive             print only the addresses that answered\n"
    "A progress line goes to standard error when it is a terminal.\n"
    "Exit status: 0 when any address answered, 1 when none did, 2 for bad usage.\n";

static void progress(void *context, uint32_t done, uint32_t total) {
    (void)context;
    /* The carriage return sends the cursor back to the line's start, so each call overwrites the
       previous text; only the final call, with done equal to total, ends the line. */
    fprintf(stderr, "\rqvt sweep: %u of %u addresses done", done, total);
    if (done == total) fputc('\n', stderr);
    fflush(stderr);
}

static void print_result(const char *address, const QVT_ProbeResult *r, int json) {
    const char *echo = probe_echo_name(r->echo);
    /* A rejection counts as an answer here, so its round-trip time is printed as for an alive
       address; for other states the time is replaced by '-' or null. */
    const int answered = r->state == QVT_PROBE_ALIVE || r->state == QVT_PROBE_REJECTED;
    if (!json) {
        if (answered)
            printf("%s\t%s\t%u\t%s\n", address, probe_state_name(r->state), r->rttUs,
                   echo ? echo : "-");
        else
            printf("%s\t%s\t-\t-\n", address, probe_state_name(r->state));
        return;
    }
    printf("{\"address\":");
    json_string(stdout, address);
    printf(",\"state\":\"%s\"", probe_state_name(r->state));
    if (answered) {
        printf(",\"rtt_us\":%u,\"echo\":\"%s\",\"answered_by\":", r->rttUs, echo ? echo : "");
        json_string(stdout, r->answeredBy);
        if (r->ttl >= 0) printf(",\"ttl\":%d", r->ttl);
    } else {
        printf(",\"rtt_us\":null,\"echo\":null");
    }
    /* These fields depend on the kind of answer, not on the state, so they are tested separately
       from the block above. */
    if (r->answer == QVT_ANSWER_ICMP_ERROR)
        printf(",\"icmp_type\":%d,\"icmp_code\":%d", r->icmpType, r->icmpCode);
    if (r->answer == QVT_ANSWER_SNMP) {
        printf(",\"oid\":");
        json_string(stdout, r->oid);
        printf(",\"value\":");
        json_string(stdout, r->value);
    }
    if (r->error != 0) printf(",\"error\":%d", r->error);
    printf("}\n");
}

/* Appends the expansion of one target to *texts; 0, or -1 after a report. */
static int expand(const char *target, char **texts, size_t *used, uint32_t *count) {
    uint32_t needed = 0, n = 0;
    char *grown;
    /* This first pass has no buffer and only measures: WSAENOBUFS is the expected outcome and
       leaves the required size in needed. */
    if (QVT_ExpandTargets(target, NULL, 0, &needed, &n) != 0 && QVT_getlasterror() != WSAENOBUFS) {
        fprintf(stderr, "qvt sweep: '%s' is no range, address or readable file of addresses\n",
                target);
        return -1;
    }
    /* The extra byte keeps the requested size above zero even when nothing has been stored, so a
       NULL result can only mean that memory ran out. The old block stays owned by *texts in that
       case and the caller frees it. */
    grown = realloc(*texts, *used + needed + 1);
    if (grown == NULL) {
        fprintf(stderr, "qvt sweep: out of memory\n");
        return -1;
    }
    *texts = grown;
    /* The new strings go right behind the earlier ones: with 18 bytes used and 9 needed, they
       start at offset 18 and used becomes 27. The call sets needed and n again, so the totals
       below follow what was actually written. A file that grew since the measuring pass no longer
       fits and ends up here as an error. */
    if (needed > 0 && QVT_ExpandTargets(target, *texts + *used, needed, &needed, &n) != 0) {
        fprintf(stderr, "qvt sweep: '%s' changed while it was read\n", target);
        return -1;
    }
    *used += needed;
    *count += n;
    return 0;
}

int cmd_sweep(int argc, char **argv) {
    static const struct option longopts[] = {
        {"tries", required_argument, NULL, 't'}, {"timeout", required_argument, NULL, 'w'},
        {"rate", required_argument, NULL, 'r'},  {"snmp", required_argument, NULL, 's'},
        {"json", no_argument, NULL, 'j'},        {"alive", no_argument, NULL, 'a'},
        {"help", no_argument, NULL, 'h'},        {NULL, 0, NULL, 0}};
    QVT_ProbeOptions o;
    /* A rate of -1 means that --rate was not given; 0 cannot serve for that because it asks for no
       limit, and the option's range check keeps users from entering -1. */
    long tries = 1, timeout = 1000, rate = -1;
    int json = 0, alive_only = 0, ch, answered, status = EXIT_USAGE;
    char *texts = NULL;
    size_t used = 0;
    uint32_t count = 0, i;
    const char **list = NULL;
    QVT_ProbeResult *results = NULL;
    const char *at;
    /* Zeroing first leaves the community and the progress callback null unless they are set below. */
    memset(&o, 0, sizeof o);
    o.echoes = QVT_ECHO_DEFAULT;
    opterr = 0;
    /* The leading colon makes getopt_long return ':' for a missing argument and '?' for an unknown
       option; both reach the default case, and opterr = 0 keeps getopt from printing its own
       message. Of the short forms only -h is accepted. */
    while ((ch = getopt_long(argc, argv, ":h", longopts, NULL)) != -1) {
        switch (ch) {
            case 't':
                if (parse_long(optarg, 1, 1000, &tries) != 0) {
                    report_usage_error("sweep", "--tries takes a number from 1 to 1000");
                    return EXIT_USAGE;
                }
                break;
            case 'w':
                if (parse_long(optarg, 1, 3600000, &timeout) != 0) {
                    report_usage_error("sweep", "--timeout takes milliseconds from 1 to 3600000");
                    return EXIT_USAGE;
                }
                break;
            case 'r':
                /* The upper limits on all three numbers keep them within 32 bits, so the casts
                   into the options below lose nothing. */
                if (parse_long(optarg, 0, 100000000, &rate) != 0) {
                    report_usage_error("sweep", "--rate takes requests per second, 0 for no limit");
                    return EXIT_USAGE;
                }
                break;
            case 's':
                /* The string belongs to argv, which outlives the probe, so no copy is taken. */
                o.community = optarg;
                o.echoes = QVT_ECHO_BOTH;
                break;
            case 'j':
                json = 1;
                break;
            case 'a':
                alive_only = 1;
                break;
            case 'h':
                fputs(sweep_help, stdout);
                return EXIT_OK;
            default:
                return bad_option("sweep", ch, argv);
        }
    }
    if (optind >= argc) {
        report_usage_error("sweep", "a CIDR range or FILE is needed");
        return EXIT_USAGE;
    }
    /* The library tells why a target cannot be expanded once it runs. */
    if (tool_startup("sweep") != 0) return EXIT_NO_ANSWER;
    for (; optind < argc; optind++)
        if (expand(argv[optind], &texts, &used, &count) != 0) goto done;
    /* The status is still EXIT_USAGE here, which is what a failed expansion or an empty set of
       targets returns. */
    if (count == 0) {
        report_usage_error("sweep", "the targets hold no address");
        goto done;
    }
    list = malloc(sizeof *list * count);
    results = malloc(sizeof *results * count);
    if (list == NULL || results == NULL) {
        fprintf(stderr, "qvt sweep: out of memory\n");
        status = EXIT_NO_ANSWER;
        goto done;
    }
    for (i = 0, at = texts; i < count; i++, at += strlen(at) + 1) list[i] = at;
    o.tries = (int32_t)tries;
    o.timeoutMs = (uint32_t)timeout;
    o.rate = (int32_t)rate;
    /* Descriptor 2 is standard error; when it is redirected, the callback stays null and no
       progress text lands in a log. */
    if (host_isatty(2)) o.progress = progress;
    status = EXIT_NO_ANSWER;
    answered = QVT_ProbeDevices(list, count, &o, results);
    if (answered < 0) {
        /* The error code is read before QVT_cleanup runs at the end. */
        report_error("sweep", QVT_getlasterror(), "the sweep could not start");
    } else {
        /* The filter affects only what is printed; the exit status comes from the count that the
           probe returned. */
        for (i = 0; i < count; i++)
            if (!alive_only || results[i].state == QVT_PROBE_ALIVE)
                print_result(list[i], &results[i], json);
        if (answered > 0) status = EXIT_OK;
    }
done:
    /* Reached only after a successful start-up, which this call balances. Pointers not yet
       allocated are still NULL, which free accepts, and texts must last until here because list
       points into it. */
    QVT_cleanup();
    free(results);
    free(list);
    free(texts);
    return status;
}
