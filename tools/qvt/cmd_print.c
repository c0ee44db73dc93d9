/* qvt print: send a file to a device's raw print port through a stream. */
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qvt.h"
#include "qvt_tool.h"

static const char print_help[] =
    "usage: qvt print ADDRESS [FILE] [--port-index N] [--port PORT]\n"
    "Sends FILE (or standard input) to the raw print port of the device at\n"
    "ADDRESS: \"printtcp\" port 9100, 9101 or 9102 for --port-index 1, 2 or 3\n"
    "(default 1); --port sends to another TCP port. Shows progress on a\n"
    "terminal for long jobs.\n"
    "Exit status: 0 when every byte was sent, 1 when not, 2 for bad usage.\n";

int cmd_print(int argc, char **argv) {
    static const struct option longopts[] = {{"port-index", required_argument, NULL, 'i'},
                                             {"port", required_argument, NULL, 'p'},
                                             {"help", no_argument, NULL, 'h'},
                                             {NULL, 0, NULL, 0}};
    long index = 1, port = 0;
    int ch, failed = 0, progress;
    const char *address, *path = NULL;
    FILE *in;
    SOCKET s;
    StreamChannel *channel = NULL;
    SocketStream *input = NULL, *output = NULL;
    char **params = NULL;
    static char buf[65536];
    unsigned long long sent = 0, total = 0;
    opterr = 0;
    while ((ch = getopt_long(argc, argv, "", longopts, NULL)) != -1) {
        switch (ch) {
            case 'i':
                if (parse_long(optarg, 1, 3, &index) != 0) {
                    report_usage_error("print", "--port-index takes 1, 2 or 3");
                    return EXIT_USAGE;
                }
                break;
            case 'p':
                if (parse_long(optarg, 1, 65535, &port) != 0) {
                    report_usage_error("print", "--port takes a port from 1 to 65535");
                    return EXIT_USAGE;
                }
                break;
            case 'h':
                fputs(print_help, stdout);
                return EXIT_OK;
            default:
                report_usage_error("print", "unknown option");
                return EXIT_USAGE;
        }
    }
    if (argc - optind < 1 || argc - optind > 2) {
        report_usage_error("print", "ADDRESS and at most one FILE are needed");
        return EXIT_USAGE;
    }
    address = argv[optind];
    if (argc - optind == 2) path = argv[optind + 1];
    in = path ? fopen(path, "rb") : stdin;
    if (!in) {
        fprintf(stderr, "qvt print: cannot open %s\n", path);
        return EXIT_NO_ANSWER;
    }
    if (path && fseek(in, 0, SEEK_END) == 0) {
        long size = ftell(in);
        total = size > 0 ? (unsigned long long)size : 0;
        rewind(in);
    }
    if (tool_startup("print") != 0) {
        if (path) fclose(in);
        return EXIT_NO_ANSWER;
    }
    if (port == 0) {
        int32_t f, t, p, portNo = 0;
        QVT_GetSocketInfoByMethod("printtcp", (int)index, &f, &t, &p, &portNo);
        port = portNo;
    }
    s = QVT_SetupConnectSocket("printtcp", address, (int)port);
    if (s == INVALID_SOCKET) {
        report_error("print", QVT_getlasterror(), "cannot connect to the print port");
        if (path) fclose(in);
        QVT_cleanup();
        return EXIT_NO_ANSWER;
    }
    if (QVTS_Open(s, 4096, sizeof buf, &channel, &input, &output, &params) != 0) {
        report_error("print", WSA_NOT_ENOUGH_MEMORY, "cannot open a stream");
        QVT_closesocket(s);
        if (path) fclose(in);
        QVT_cleanup();
        return EXIT_NO_ANSWER;
    }
    progress = isatty(2) && total > (1u << 20);
    for (;;) {
        size_t n = fread(buf, 1, sizeof buf, in);
        if (n == 0) break;
        if (QVTS_fwrite(buf, 1, (uint32_t)n, output) != n) {
            failed = 1;
            break;
        }
        sent += n;
        if (progress)
            fprintf(stderr, "\rsent %llu of %llu bytes (%llu%%)", sent, total, sent * 100 / total);
    }
    if (ferror(in)) failed = 1;
    if (QVTS_fclose(output) != 0) failed = 1;
    if (progress) fputc('\n', stderr);
    if (failed) report_error("print", QVTS_GetError(output), "the job was not sent whole");
    QVTS_Finish(&channel);
    QVT_closesocket(s);
    if (path) fclose(in);
    QVT_cleanup();
    if (!failed) printf("sent %llu bytes to %s port %ld\n", sent, address, port);
    return failed ? EXIT_NO_ANSWER : EXIT_OK;
}
