// Contexts in separate processes sharing one port on this host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <set>

#include "sharedport_helpers.h"
#include "support/fixture.h"

extern char** environ;

namespace {

using namespace sptest;

// A running prog_sharedport_member whose output lines are collected.
class Member {
public:
    explicit Member(uint16_t port) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const std::string prog = qvt::testing::TestProgram("prog_sharedport_member");
        const std::string portText = std::to_string(port);
        std::vector<char*> argv{const_cast<char*>(prog.c_str()),
                                const_cast<char*>(portText.c_str()), const_cast<char*>("--seconds"),
                                const_cast<char*>("60"), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        if (::posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_ = fds[0];
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~Member() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    bool running() const { return pid_ > 0; }

    void pump() {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            partial_.append(buf, static_cast<size_t>(n));
        }
        size_t nl;
        while ((nl = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
    }
    bool has(const std::string& line) {
        pump();
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    bool waitFor(const std::string& line, int timeoutMs) {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            if (has(line)) return true;
            ::usleep(10 * 1000);
        }
        return false;
    }
    // Payloads received from sender:port, in order.
    std::vector<std::string> payloadsFrom(const std::string& sender) {
        pump();
        std::vector<std::string> out;
        const std::string prefix = "recv " + sender + " ";
        for (const std::string& l : lines_) {
            if (l.rfind(prefix, 0) != 0) continue;
            size_t sp = l.find(' ', prefix.size());
            if (sp != std::string::npos) out.push_back(l.substr(sp + 1));
        }
        return out;
    }
    bool received(const std::string& sender, const std::string& payload) {
        auto p = payloadsFrom(sender);
        return std::find(p.begin(), p.end(), payload) != p.end();
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // Exit status after a normal end, -1 otherwise (also after timeoutMs).
    int wait(int timeoutMs) {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                pump();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10 * 1000);
        }
        return -1;
    }
    bool killedOutright() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        exited_ = ::waitpid(pid_, &status, 0) == pid_;
        return exited_ && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    std::string partial_;
    std::vector<std::string> lines_;
};

class SharedPortProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(lib_.startResult(), 0);
        port_ = PickSharedPort();
        ASSERT_NE(port_, 0);
        ASSERT_TRUE(sender_.bind("127.0.0.1", 0));
        senderText_ = "127.0.0.1:" + std::to_string(sender_.port());
    }
    Member* start() {
        members_.push_back(std::make_unique<Member>(port_));
        Member* m = members_.back().get();
        EXPECT_TRUE(m->running());
        EXPECT_TRUE(m->waitFor("ready", 10000));
        return m;
    }
    // Sends numbered datagrams until every member got one, then returns the
    // number of the first that all of them received, or -1.
    int settle(const std::vector<Member*>& all, const std::string& tag) {
        for (int i = 0; i < 60; ++i) {
            const std::string text = tag + "-" + std::to_string(i);
            sender_.sendTo("127.0.0.1", port_, text);
            ::usleep(100 * 1000);
            bool everyone = true;
            for (Member* m : all) everyone = everyone && m->received(senderText_, text);
            if (everyone) return i;
        }
        return -1;
    }
    void sendSequence(const std::string& tag, int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(sender_.sendTo("127.0.0.1", port_, tag + "-" + std::to_string(i)));
            ::usleep(5 * 1000);
        }
    }
    bool receivedSequence(Member* m, const std::string& tag, int count) {
        for (int waited = 0; waited < 5000; waited += 20) {
            bool all = true;
            for (int i = 0; i < count && all; ++i)
                all = m->received(senderText_, tag + "-" + std::to_string(i));
            if (all) return true;
            ::usleep(20 * 1000);
        }
        return false;
    }
    void stopAll() {
        for (auto& m : members_) m->signal(SIGTERM);
    }

    qvt::testing::StartedLibrary lib_;
    uint16_t port_ = 0;
    Udp sender_;
    std::string senderText_;
    std::vector<std::unique_ptr<Member>> members_;
};

TEST_F(SharedPortProcesses, ThreeProcessesReceiveEveryDatagramWithTheSender) {
    Member* a = start();
    Member* b = start();
    Member* c = start();
    ASSERT_GE(settle({a, b, c}, "warm"), 0);
    sendSequence("seq", 50);
    for (Member* m : {a, b, c}) {
        EXPECT_TRUE(receivedSequence(m, "seq", 50));
        // Nothing arrived twice.
        auto got = m->payloadsFrom(senderText_);
        std::set<std::string> unique(got.begin(), got.end());
        EXPECT_EQ(unique.size(), got.size());
    }
    stopAll();
    for (Member* m : {a, b, c}) {
        EXPECT_EQ(m->wait(10000), 0);
        EXPECT_TRUE(m->has("unbound"));
    }
}

TEST_F(SharedPortProcesses, OwnerUnbindsAndBothRemainingMembersGoOnReceiving) {
    Member* owner = start();
    Member* b = start();
    Member* c = start();
    ASSERT_GE(settle({owner, b, c}, "warm"), 0);

    owner->signal(SIGTERM);
    ASSERT_EQ(owner->wait(10000), 0);
    // One takes the port at once, the other registers after its 500 ms pause:
    // from then on both receive the same datagrams.
    ASSERT_GE(settle({b, c}, "handover"), 0);
    sendSequence("after", 20);
    EXPECT_TRUE(receivedSequence(b, "after", 20));
    EXPECT_TRUE(receivedSequence(c, "after", 20));
    stopAll();
    EXPECT_EQ(b->wait(10000), 0);
    EXPECT_EQ(c->wait(10000), 0);
}

// No notice when the owner dies without unbinding: what the others then see.
TEST_F(SharedPortProcesses, OwnerKilledOutright) {
    Member* owner = start();
    Member* b = start();
    Member* c = start();
    ASSERT_GE(settle({owner, b, c}, "warm"), 0);
    ASSERT_TRUE(owner->killedOutright());

    // The members stay registered with an owner that is gone: nothing reaches them.
    sendSequence("orphaned", 10);
    ::usleep(700 * 1000);
    for (Member* m : {b, c})
        for (int i = 0; i < 10; ++i)
            EXPECT_FALSE(m->received(senderText_, "orphaned-" + std::to_string(i)));

    // The port is free again: a new context takes it and receives, alone.
    Member* d = start();
    ASSERT_GE(settle({d}, "new-owner"), 0);
    sendSequence("later", 10);
    EXPECT_TRUE(receivedSequence(d, "later", 10));
    for (Member* m : {b, c})
        for (int i = 0; i < 10; ++i)
            EXPECT_FALSE(m->received(senderText_, "later-" + std::to_string(i)));
    stopAll();
    for (Member* m : {b, c, d}) EXPECT_EQ(m->wait(10000), 0);
}

}  // namespace
