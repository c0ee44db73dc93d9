// The qvt tool run as a user would: real processes, real sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/netns.h"
#include "support/ports.h"
#include "support/wait.h"

extern char** environ;

namespace {

using qvt::testing::RunProgram;

int Qvt(std::vector<std::string> args, std::string* out = nullptr, int timeoutMs = 20000) {
    args.insert(args.begin(), QVT_TOOL_PATH);
    return RunProgram(args, out, timeoutMs);
}

// A child whose output is collected while it runs.
struct Child {
    pid_t pid = -1;
    int fd = -1;
    std::string out;

    explicit Child(const std::vector<std::string>& argv) {
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        if (::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        fd = p[0];
    }
    // Reads what is there within ms; true once the child closed its output.
    bool pump(int ms) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, ms) <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return true;
        out.append(buf, static_cast<size_t>(n));
        return false;
    }
    int wait() {
        int st = 0;
        if (pid > 0) ::waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (fd >= 0) ::close(fd);
    }
};

int FreeUdpPort() { return qvt::testing::PickSharedPort(); }

TEST(Tool, PingLoopbackAnswers) {
    std::string out;
    EXPECT_EQ(Qvt({"ping", "127.0.0.1", "--count", "2", "--interval", "10"}, &out), 0) << out;
    EXPECT_NE(out.find("answer from 127.0.0.1"), std::string::npos) << out;
    EXPECT_NE(out.find("2 echoes, 2 answered, 0% lost"), std::string::npos) << out;
}

TEST(Tool, PingJsonIsOneObjectPerLine) {
    std::string out;
    ASSERT_EQ(Qvt({"ping", "127.0.0.1", "--json"}, &out), 0) << out;
    EXPECT_NE(out.find("{\"address\":\"127.0.0.1\",\"echo\":1,\"answered\":true,\"time_ms\":"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"summary\":true,\"sent\":1,\"answered\":1"), std::string::npos) << out;
}

TEST(Tool, PingSilentAddressExitsOneAfterTheTries) {
    if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << "needs root and ip";
    qvt::testing::VethPair net;
    ASSERT_TRUE(net.ok);
    // 10.77.0.9 is on the link but nobody has it: requests go out, nothing answers.
    std::string out;
    auto start = std::chrono::steady_clock::now();
    int rc = net.host.exec({QVT_TOOL_PATH, "ping", "10.77.0.9", "--tries", "2", "--timeout", "200"},
                           &out);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("no answer from 10.77.0.9 after 2 tries"), std::string::npos) << out;
    EXPECT_GE(ms, 400);  // both tries waited
}

TEST(Tool, BadUsageExitsTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"ping"},
        {"ping", "--tries", "x", "127.0.0.1"},
        {"ping", "--nope", "127.0.0.1"},
        {"ping", "--mac", "00112233", "127.0.0.1"},
        {"ping", "7printer"},
        {"send", "127.0.0.1", "0", "x"},
        {"send", "127.0.0.1", "9"},
        {"listen", "70000"},
        {"listen", "5000", "--group", "printer"},
        {"classify"},
        {"resolve"},
        {"methods", "extra"},
        {"print"},
        {"print", "127.0.0.1", "--port-index", "4"},
        {"version", "extra"},
    };
    for (const auto& args : cases) {
        std::string out;
        EXPECT_EQ(Qvt(args, &out), 2) << (args.empty() ? "" : args[0]) << ": " << out;
        EXPECT_TRUE(out.find("usage") != std::string::npos ||
                    out.find("--help") != std::string::npos)
            << out;
    }
}

TEST(Tool, HelpOfEveryCommand) {
    for (const char* cmd : {"ping", "snmpping", "resolve", "classify", "methods", "listen", "send",
                            "print", "version"}) {
        std::string out;
        EXPECT_EQ(Qvt({cmd, "--help"}, &out), 0) << cmd;
        EXPECT_NE(out.find("usage: qvt"), std::string::npos) << cmd << ": " << out;
    }
}

TEST(Tool, ClassifyEachNotation) {
    std::string out;
    ASSERT_EQ(Qvt({"classify", "0010835A1B2C", "0000000A.0010835A1B2C", "10.1.2.3", "printer7",
                   "7printer", "0000000A-0010835A1B2C"},
                  &out),
              0);
    EXPECT_EQ(out,
              "0010835A1B2C\tmac\n0000000A.0010835A1B2C\tipx\n10.1.2.3\tipv4\n"
              "printer7\thostname\n7printer\tnone\n0000000A-0010835A1B2C\tnone\n");
    ASSERT_EQ(Qvt({"classify", "--json", "printer7"}, &out), 0);
    EXPECT_EQ(out, "{\"text\":\"printer7\",\"type\":4,\"name\":\"hostname\"}\n");
}

TEST(Tool, MethodsListTheTable) {
    std::string out;
    ASSERT_EQ(Qvt({"methods", "--json"}, &out), 0) << out;
    EXPECT_NE(out.find("{\"method\":\"printtcp\",\"family\":2,\"type\":1,\"protocol\":0,"
                       "\"port\":9100,\"ports\":[9100,9101,9102]}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("{\"method\":\"snmpipx\",\"family\":6,\"type\":2,\"protocol\":1004,"
                       "\"port\":36879}"),
              std::string::npos)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 38);
}

TEST(Tool, ResolveLocalhost) {
    std::string out;
    ASSERT_EQ(Qvt({"resolve", "localhost"}, &out), 0) << out;
    EXPECT_EQ(out.rfind("localhost\t127.0.0.1\t", 0), 0u) << out;
}

TEST(Tool, ThreeListenersShareOnePort) {
    int port = FreeUdpPort();
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<Child>> listeners;
    for (int i = 0; i < 3; ++i)
        listeners.push_back(std::make_unique<Child>(std::vector<std::string>{
            QVT_TOOL_PATH, "listen", std::to_string(port), "--count", "1", "--seconds", "15"}));
    // A listener has joined once its bind returned and started the receiver
    // thread: its registration is then queued at the owner, which reads
    // registrations before datagrams.
    for (auto& l : listeners)
        ASSERT_TRUE(
            qvt::testing::WaitUntil([&] { return qvt::testing::ThreadCount(l->pid) >= 2; }, 10000))
            << l->out;
    // Re-send until every listener has printed its datagram (registration is
    // asynchronous), within a bound.
    std::vector<bool> done(3, false);
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(Qvt({"send", "127.0.0.1", std::to_string(port), "hello printers"}), 0);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < until)
            for (int i = 0; i < 3; ++i)
                if (!done[i]) done[i] = listeners[i]->pump(20);
        if (done[0] && done[1] && done[2]) break;
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(done[i]) << "listener " << i << ": " << listeners[i]->out;
        EXPECT_EQ(listeners[i]->wait(), 0);
        EXPECT_NE(listeners[i]->out.find(" 14 \"hello printers\""), std::string::npos)
            << listeners[i]->out;
        EXPECT_NE(listeners[i]->out.find(" 127.0.0.1:"), std::string::npos) << listeners[i]->out;
    }
}

TEST(Tool, PrintDeliversTheFileByteForByte) {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(ls, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);

    std::string data(700000, '\0');
    std::mt19937 rng(7);
    for (auto& c : data) c = static_cast<char>(rng());
    char path[] = "/tmp/qvt-print-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);

    std::string received;
    std::thread peer([&] {
        pollfd pf{ls, POLLIN, 0};
        if (::poll(&pf, 1, 10000) <= 0) return;
        int c = ::accept(ls, nullptr, nullptr);
        char buf[65536];
        for (;;) {
            pollfd p2{c, POLLIN, 0};
            if (::poll(&p2, 1, 10000) <= 0) break;
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            received.append(buf, static_cast<size_t>(n));
        }
        ::close(c);
    });
    std::string out;
    int rc = Qvt({"print", "127.0.0.1", path, "--port", std::to_string(ntohs(a.sin_port))}, &out);
    peer.join();
    ::unlink(path);
    ::close(ls);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

TEST(Tool, PrintToClosedPortFails) {
    int port = FreeUdpPort();  // nothing listens on this TCP port
    std::string out;
    EXPECT_EQ(Qvt({"print", "127.0.0.1", "/dev/null", "--port", std::to_string(port)}, &out), 1);
    EXPECT_NE(out.find("WSAECONNREFUSED"), std::string::npos) << out;
}

}  // namespace
