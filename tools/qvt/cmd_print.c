/* qvt print: send a file to a device's raw print port through a stream. */
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host.h"
#include "qvt.h"
#include "qvt_tool.h"

/* What a printer answers is kept up to this size; the rest is counted. */
#define ANSWER_KEPT (1u << 20)

static const char print_help[] =
    "usage: qvt print ADDRESS [FILE] [--port-index N | --port PORT] [--timeout MS]\n"
    "                 [--json]\n"
    "Sends FILE (or standard input) to the raw print port of the device at\n"
    "ADDRESS, then closes its sending side and shows what the device answers\n"
    "until it closes the connection (a status request gets its status). Shows\n"
    "progress on a terminal for long jobs. Needs no privileges.\n"
    "      --port-index N  \"printtcp\" port 9100, 9101 or 9102 for 1, 2 or 3\n"
    "                      (default 1)\n"
    "      --port PORT     another TCP port instead\n"
    "      --timeout MS    bounds the connect, each send and each wait for the\n"
    "                      answer, in milliseconds (default 10000)\n"
    "      --json          the result as one JSON object\n"
    "A directory, a named pipe or a file that cannot be read is refused before\n"
    "connecting.\n"
    "Exit status: 0 when the device took the whole job and closed, 1 when not,\n"
    "2 for bad usage or an unknown host.\n";

/* One print job. cmd_print zeroes it and sets fd to -1; open_job fills the input, send_job counts
   what is sent, read_answer collects the reply and show_result prints it. cmd_print closes fd and
   frees answer. */
struct job {
    const char *path; /* NULL: standard input */
    int fd;
    unsigned long long total; /* size of a regular file, else 0 */
    unsigned long long sent;
    /* NULL until read_answer allocates it. Only the first kept bytes are valid, and no NUL ends
       them. */
    unsigned char *answer;
    size_t kept;
    /* Counts all bytes received, so it exceeds kept once the answer outgrows ANSWER_KEPT. */
    unsigned long long answered;
};

/* Opens the job's input; refuses what could not be a print job. Returns 0,
   or EXIT_NO_ANSWER after reporting. */
static int open_job(struct job *j) {
    switch (host_open_input(j->path, &j->fd, &j->total)) {
        case HOST_INPUT_OK:
            return 0;
        case HOST_INPUT_FOLDER:
            fail_errno("print", EISDIR, "cannot print %s", j->path);
            return EXIT_NO_ANSWER;
        case HOST_INPUT_PIPE:
            /* 0 is passed in place of an errno, as the message itself gives the reason. */
            fail_errno("print", 0,
                       "cannot print %s: a named pipe or socket (send it on standard "
                       "input instead)",
                       j->path);
            return EXIT_NO_ANSWER;
        default:
            fail_errno("print", errno, "cannot open %s", j->path);
            return EXIT_NO_ANSWER;
    }
}

/* Connects within ms. Returns 0 or the error code. */
static int connect_within(SOCKET s, const struct sockaddr_in *to, long ms) {
    uint32_t on = 1, off = 0;
    /* In non-blocking mode the connect returns at once with WSAEWOULDBLOCK, and the select below
       can then bound the wait by ms instead of the system's own connect time-out. */
    if (QVT_ioctlsocket(s, WS_FIONBIO, &on) != 0) return QVT_getlasterror();
    if (QVT_connect(s, (const struct sockaddr *)to, (int)sizeof *to) != 0) {
        WS_fd_set writable, failed;
        WS_timeval tv;
        int32_t err = 0;
        int len = (int)sizeof err, r;
        if (QVT_getlasterror() != WSAEWOULDBLOCK) return QVT_getlasterror();
        QVT_FD_ZERO(&writable);
        QVT_FD_SET(s, &writable);
        /* A failed connect may show up as an exception, as in Winsock, or as writable, so both
           sets are watched. */
        QVT_FD_ZERO(&failed);
        QVT_FD_SET(s, &failed);
        /* Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. */
        tv.tv_sec = (int32_t)(ms / 1000);
        tv.tv_usec = (int32_t)(ms % 1000 * 1000);
        r = QVT_select(0, NULL, &writable, &failed, &tv);
        if (r < 0) return QVT_getlasterror();
        if (r == 0) return WSAETIMEDOUT;
        /* Waking up only tells that the attempt has ended; the pending socket error tells whether
           it succeeded. */
        if (QVT_getsockopt(s, WS_SOL_SOCKET, WS_SO_ERROR, (char *)&err, &len) != 0)
            return QVT_getlasterror();
        if (err != 0) return err;
    }
    /* Back to blocking mode, which the send time-out set by cmd_print relies on. The error returns
       above leave the socket non-blocking, and the caller then closes it. */
    if (QVT_ioctlsocket(s, WS_FIONBIO, &off) != 0) return QVT_getlasterror();
    return 0;
}

/* Sends the job through the output stream. Returns 0 or EXIT_NO_ANSWER. */
static int send_job(struct job *j, SocketStream *output, const struct target *t, long port) {
    /* Static storage keeps 64 KiB off the stack, but it also means that two jobs cannot be sent at
       the same time. */
    static char buf[65536];
    /* Progress needs a terminal on standard error and a regular file above 1 MiB. Input without a
       known size has total 0, so the percentage below never divides by zero. */
    int progress = host_isatty(2) && j->total > (1u << 20);
    int rc = 0;
    for (;;) {
        long n = host_read(j->fd, buf, sizeof buf);
        if (n < 0) {
            fail_errno("print", errno, "cannot read %s", j->path ? j->path : "standard input");
            rc = EXIT_NO_ANSWER;
            break;
        }
        if (n == 0) break;
        /* A short write leaves the loop with rc still 0; the check on QVTS_fclose below turns it
           into an error. */
        if (QVTS_fwrite(buf, 1, (uint32_t)n, output) != (uint32_t)n) break;
        /* Counts bytes handed to the stream, some of which may still wait in its buffer. */
        j->sent += (unsigned long long)n;
        if (progress)
            fprintf(stderr, "\rsent %llu of %llu bytes (%llu%%)", j->sent, j->total,
                    j->sent * 100 / j->total);
    }
    if (progress) fputc('\n', stderr);
    /* Closing flushes the rest; any failed send on the way fails it. */
    if (QVTS_fclose(output) != 0 && rc == 0) {
        fail("print", QVTS_GetError(output), "%s port %ld did not take the job whole", t->shown,
             port);
        rc = EXIT_NO_ANSWER;
    }
    return rc;
}

/* After the job: reads what the device answers until it closes. Returns 0,
   or the error code (WSAETIMEDOUT when it stays silent for ms). */
static int read_answer(SOCKET s, struct job *j, long ms) {
    /* The buffer stays with the job on error returns as well, and cmd_print frees it at its end. */
    j->answer = malloc(ANSWER_KEPT);
    if (!j->answer) return WSA_NOT_ENOUGH_MEMORY;
    for (;;) {
        char buf[4096];
        WS_fd_set readable;
        WS_timeval tv;
        int n, r;
        QVT_FD_ZERO(&readable);
        QVT_FD_SET(s, &readable);
        tv.tv_sec = (int32_t)(ms / 1000);
        tv.tv_usec = (int32_t)(ms % 1000 * 1000);
        r = QVT_select(0, &readable, NULL, NULL, &tv);
        if (r < 0) return QVT_getlasterror();
        /* The limit holds for each wait, not for the whole answer: with 10000 ms, a device that
           sends something every 9 seconds is read on. */
        if (r == 0) return WSAETIMEDOUT;
        n = QVT_recv(s, buf, (int)sizeof buf, 0);
        if (n < 0) return QVT_getlasterror();
        if (n == 0) return 0;
        /* With 1048000 bytes kept and 4096 new ones, 576 are taken and kept reaches 1048576. Later
           data is still received and counted, because the loop has to go on until the device
           closes. */
        if (j->kept < ANSWER_KEPT) {
            size_t take = (size_t)n < ANSWER_KEPT - j->kept ? (size_t)n : ANSWER_KEPT - j->kept;
            memcpy(j->answer + j->kept, buf, take);
            j->kept += take;
        }
        j->answered += (unsigned long long)n;
    }
}

static void show_result(const struct job *j, const struct target *t, long port) {
    if (tool_json) {
        printf("{");
        json_target(stdout, t);
        printf(",\"port\":%ld,\"sent\":%llu,\"answer_bytes\":%llu,\"answer\":", port, j->sent,
               j->answered);
        json_bytes(stdout, j->answer, j->kept);
        printf(",\"answer_complete\":%s}\n", j->kept == j->answered ? "true" : "false");
        return;
    }
    printf("sent %llu bytes to %s port %ld\n", j->sent, t->shown, port);
    /* Besides saving an empty heading, this return protects the last line of the function: with
       kept at 0, kept - 1 would wrap around. */
    if (j->answered == 0) return;
    printf("answer from %s (%llu bytes%s):\n", t->shown, j->answered,
           j->kept == j->answered ? "" : ", the first 1 MiB shown");
    /* fwrite is used because the answer may hold NUL bytes. The newline after it is added only
       when the device sent none, so that the prompt starts on its own line. */
    fwrite(j->answer, 1, j->kept, stdout);
    if (j->answer[j->kept - 1] != '\n') putchar('\n');
}

int cmd_print(int argc, char **argv) {
    static const struct option longopts[] = {{"port-index", required_argument, NULL, 'i'},
                                             {"port", required_argument, NULL, 'p'},
                                             {"timeout", required_argument, NULL, 'w'},
                                             {"json", no_argument, NULL, 'j'},
                                             {"help", no_argument, NULL, 'h'},
                                             {NULL, 0, NULL, 0}};
    /* 0 means "not given" for index and port; the options accept values from 1 up, so it cannot be
       mistaken for a choice. */
    long index = 0, port = 0, timeout = 10000;
    int ch, rc = 0, started = 0, err;
    struct target t;
    struct job j;
    struct sockaddr_in to;
    int32_t family = 0, type = 0, protocol = 0, method_port = 0;
    SOCKET s = INVALID_SOCKET;
    StreamChannel *channel = NULL;
    SocketStream *input = NULL, *output = NULL;
    char **params = NULL;
    memset(&j, 0, sizeof j);
    /* -1 marks an input that was never opened, as 0 would mean standard input to the closing step. */
    j.fd = -1;
    opterr = 0;
    while ((ch = getopt_long(argc, argv, ":h", longopts, NULL)) != -1) {
        /* Each case only notes its complaint, and one place after the switch reports it and
           returns. */
        const char *bad = NULL;
        switch (ch) {
            case 'i':
                if (parse_long(optarg, 1, 3, &index) != 0) bad = "--port-index takes 1, 2 or 3";
                break;
            case 'p':
                if (parse_long(optarg, 1, 65535, &port) != 0)
                    bad = "--port takes a port from 1 to 65535";
                break;
            case 'w':
                if (parse_long(optarg, 1, 3600000, &timeout) != 0)
                    bad = "--timeout takes milliseconds from 1 to 3600000";
                break;
            case 'j':
                tool_json = 1;
                break;
            case 'h':
                fputs(print_help, stdout);
                return EXIT_OK;
            default:
                return bad_option("print", ch, argv);
        }
        if (bad) {
            report_usage_error("print", bad);
            return EXIT_USAGE;
        }
    }
    if (index != 0 && port != 0) {
        report_usage_error("print", "--port and --port-index exclude each other");
        return EXIT_USAGE;
    }
    if (argc - optind < 1 || argc - optind > 2) {
        report_usage_error("print", "ADDRESS and at most one FILE are needed");
        return EXIT_USAGE;
    }
    if (target_parse("print", argv[optind], NULL, &t) != 0) return EXIT_USAGE;
    if (t.type == QVT_TOKEN_IPX || t.have_mac) {
        report_usage_error("print", "ADDRESS must be an IPv4 address or a host name");
        return EXIT_USAGE;
    }
    if (argc - optind == 2) j.path = argv[optind + 1];

    /* One way out from here on: each step runs while rc is 0. */
    rc = open_job(&j);
    /* The library is started only after the input has opened, so a file that cannot be read is
       refused before any connection. */
    if (rc == 0) rc = tool_startup("print") != 0 ? EXIT_NO_ANSWER : 0;
    /* Kept apart from rc, which a later step may set, so that the end knows whether QVT_cleanup is
       due. */
    started = rc == 0;
    if (rc == 0) rc = target_resolve("print", &t);
    /* Without --port-index the first port is asked for. The call is made even with --port, since
       it also supplies the family, type and protocol for the socket; only its port is then passed
       over. */
    if (rc == 0 && QVT_GetSocketInfoByMethod("printtcp", index ? (int)index : 1, &family, &type,
                                             &protocol, &method_port) != 0) {
        fail("print", QVT_getlasterror(), "no \"printtcp\" method");
        rc = EXIT_NO_ANSWER;
    }
    if (rc == 0 && port == 0) port = method_port;
    if (rc == 0 && QVT_FillAddr(t.address, family, (int)port, (struct sockaddr *)&to) != 0) {
        fail("print", QVT_getlasterror(), "ADDRESS %s is no IPv4 address", t.shown);
        rc = EXIT_USAGE;
    }
    if (rc == 0 && (s = QVT_socket(family, type, protocol)) == INVALID_SOCKET) {
        fail("print", QVT_getlasterror(), "no TCP socket");
        rc = EXIT_NO_ANSWER;
    }
    if (rc == 0 && (err = connect_within(s, &to, timeout)) != 0) {
        fail("print", err, "cannot connect to %s port %ld", t.shown, port);
        rc = EXIT_NO_ANSWER;
    }
    if (rc == 0) {
        /* The option takes a 32-bit count of milliseconds, so the long is narrowed first; its
           limit of 3600000 fits. */
        int32_t ms = (int32_t)timeout;
        if (QVT_setsockopt(s, WS_SOL_SOCKET, WS_SO_SNDTIMEO, (const char *)&ms, sizeof ms) != 0) {
            fail("print", QVT_getlasterror(), "cannot bound the sends");
            rc = EXIT_NO_ANSWER;
        }
    }
    if (rc == 0 && QVTS_Open(s, 4096, 65536, &channel, &input, &output, &params) != 0) {
        fail("print", WSA_NOT_ENOUGH_MEMORY, "cannot open a stream");
        rc = EXIT_NO_ANSWER;
    }
    if (rc == 0) rc = send_job(&j, output, &t, port);
    /* Closing only the sending side tells the device that the job is complete while its answer can
       still come in. It has to follow send_job, whose close flushes the last buffered bytes. */
    if (rc == 0 && QVT_shutdown(s, SD_SEND) != 0) {
        fail("print", QVT_getlasterror(), "cannot end the job to %s port %ld", t.shown, port);
        rc = EXIT_NO_ANSWER;
    }
    if (rc == 0 && (err = read_answer(s, &j, timeout)) != 0) {
        fail("print", err, "%s port %ld did not close after the job", t.shown, port);
        rc = EXIT_NO_ANSWER;
    }
    if (rc == 0) show_result(&j, &t, port);

    /* Releases in reverse order: the channel before the socket it was opened on, the library after
       both. Each step tests its own variable, so this works from whichever step failed. */
    if (channel) QVTS_Finish(&channel);
    if (s != INVALID_SOCKET) QVT_closesocket(s);
    if (started) QVT_cleanup();
    /* Leaves out both -1, nothing opened, and 0, standard input. */
    if (j.fd > 0) host_close(j.fd);
    free(j.answer);
    return rc;
}
