// Contexts in separate processes sharing one port on this host.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "member_stop.h"
#include "sharedport_helpers.h"
#include "support/child_process.h"
#include "support/fixture.h"

namespace {

using namespace sptest;

// A running prog_sharedport_member whose output lines are collected.
class Member {
public:
    explicit Member(uint16_t port, const char* program = "prog_sharedport_member")
        : child_({qvt::testing::TestProgram(program), std::to_string(port), "--seconds", "60"},
                 false) {}

    bool running() { return child_.running(); }

    void pump() { child_.pump(); }
    bool has(const std::string& line) {
        child_.pump();
        const std::vector<std::string> lines = child_.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The first line that starts with prefix, within timeoutMs; empty if none.
    std::string waitForPrefix(const std::string& prefix, int timeoutMs) {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            child_.pump(10);
            for (const std::string& l : child_.lines())
                if (l.rfind(prefix, 0) == 0) return l;
        }
        return "";
    }
    uint16_t dataPort() {
        const std::string l = waitForPrefix("port ", 5000);
        return l.empty() ? 0 : static_cast<uint16_t>(std::stoi(l.substr(5)));
    }
    // Payloads received from sender:port, in order.
    std::vector<std::string> payloadsFrom(const std::string& sender) {
        child_.pump();
        std::vector<std::string> out;
        const std::string prefix = "recv " + sender + " ";
        for (const std::string& l : child_.lines()) {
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
    // Leaves as an unbind would.
    void stop() { AskToStop(child_.pid()); }
    // Exit status after a normal end, -1 otherwise (also after timeoutMs).
    int wait(int timeoutMs) { return child_.wait(timeoutMs); }
    bool killedOutright() { return child_.kill(); }

private:
    qvt::testing::ChildProcess child_;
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
    Member* start(const char* program = "prog_sharedport_member") {
        members_.push_back(std::make_unique<Member>(port_, program));
        Member* m = members_.back().get();
        EXPECT_TRUE(m->running());
        EXPECT_FALSE(m->waitForPrefix("ready", 10000).empty());
        return m;
    }
    // n more members beside owner, all receiving.
    void startSettled(Member* owner, int n, std::vector<Member*>* rest) {
        for (int i = 0; i < n; ++i) rest->push_back(start());
        std::vector<Member*> all = *rest;
        all.push_back(owner);
        ASSERT_GE(settle(all, "warm"), 0);
    }
    Member* startWireClient() { return start("prog_sharedport_wire_client"); }
    // Sends tag-0, tag-1, ... every gapUs for durationMs, pumping the members'
    // output meanwhile; at atMs calls event once. Returns the number sent and
    // stores in *eventIndex the number of the first sent after the event.
    template <typename Event>
    int stream(const std::string& tag, int gapUs, int durationMs, int atMs, Event event,
               int* eventIndex) {
        using Clock = std::chrono::steady_clock;
        const auto begin = Clock::now();
        int sent = 0;
        bool fired = false;
        for (;;) {
            const auto now = Clock::now();
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(now - begin).count();
            if (us >= durationMs * 1000LL) break;
            if (!fired && us >= atMs * 1000LL) {
                event();
                fired = true;
                *eventIndex = sent;
            }
            while (sent * static_cast<long long>(gapUs) <= us) {
                sender_.sendTo("127.0.0.1", port_, tag + "-" + std::to_string(sent));
                ++sent;
            }
            if (sent % 64 == 0)
                for (auto& m : members_) m->pump();
            std::this_thread::sleep_for(std::chrono::microseconds(gapUs / 2));
        }
        return sent;
    }
    // Numbers of tag-N that m received, in arrival order.
    std::vector<int> numbers(Member* m, const std::string& tag) {
        std::vector<int> out;
        for (const std::string& p : m->payloadsFrom(senderText_))
            if (p.rfind(tag + "-", 0) == 0) out.push_back(std::stoi(p.substr(tag.size() + 1)));
        return out;
    }
    // Waits until m got tag-(last) or timeoutMs.
    void drain(Member* m, const std::string& tag, int last, int timeoutMs = 3000) {
        m->waitForPrefix("recv " + senderText_ + " " +
                             std::to_string(tag.size() + 1 + std::to_string(last).size()) + " " +
                             tag + "-" + std::to_string(last),
                         timeoutMs);
    }
    // Sends numbered datagrams until every member got one, then returns the
    // number of the first that all of them received, or -1.
    int settle(const std::vector<Member*>& all, const std::string& tag) {
        for (int i = 0; i < 60; ++i) {
            const std::string text = tag + "-" + std::to_string(i);
            sender_.sendTo("127.0.0.1", port_, text);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            bool everyone = true;
            for (Member* m : all) everyone = everyone && m->received(senderText_, text);
            if (everyone) return i;
        }
        return -1;
    }
    void sendSequence(const std::string& tag, int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(sender_.sendTo("127.0.0.1", port_, tag + "-" + std::to_string(i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool receivedSequence(Member* m, const std::string& tag, int count) {
        for (int waited = 0; waited < 5000; waited += 20) {
            bool all = true;
            for (int i = 0; i < count && all; ++i)
                all = m->received(senderText_, tag + "-" + std::to_string(i));
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void stopAll() {
        for (auto& m : members_) m->stop();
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

    owner->stop();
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

// No notice when the owner dies without unbinding: the members hear it on
// the link, one takes the port, the others join it, all within a second.
TEST_F(SharedPortProcesses, OwnerKilledOutrightAMemberTakesOverWithinASecond) {
    Member* owner = start();
    std::vector<Member*> rest;
    ASSERT_NO_FATAL_FAILURE(startSettled(owner, 4, &rest));

    int killedAt = -1;
    const int gapUs = 2000;  // 500 datagrams per second
    const int sent = stream(
        "k", gapUs, 2000, 300, [&] { ASSERT_TRUE(owner->killedOutright()); }, &killedAt);
    ASSERT_GE(killedAt, 0);
    const int oneSecondLater = killedAt + 1000 * 1000 / gapUs;
    ASSERT_LT(oneSecondLater, sent);
    for (Member* m : rest) {
        drain(m, "k", sent - 1);
        const std::vector<int> got = numbers(m, "k");
        std::set<int> seen(got.begin(), got.end());
        // Receiving again within a second, and nothing lost from then on.
        int back = -1;
        for (int i = killedAt; i < sent && back < 0; ++i)
            if (seen.count(i)) back = i;
        ASSERT_GE(back, 0);
        EXPECT_LE(back, oneSecondLater)
            << "back after " << (back - killedAt) * gapUs / 1000 << " ms";
        for (int i = back; i < sent; ++i) EXPECT_TRUE(seen.count(i)) << "lost k-" << i;
    }
    stopAll();
    for (Member* m : rest) EXPECT_EQ(m->wait(10000), 0);
}

// The leaving owner passes the bound socket on: at 5,000 datagrams per
// second no member misses one, before, during or after.
TEST_F(SharedPortProcesses, GracefulHandOverLosesNothingAt5000PerSecond) {
#if defined(_WIN32)
    GTEST_SKIP() << "under wine the new owner stalls behind its owner look-ups (the host names "
                    "no socket's process, so each is a search of the handles) and the flood "
                    "overruns the shared socket";
#endif
    Member* owner = start();
    std::vector<Member*> rest;
    ASSERT_NO_FATAL_FAILURE(startSettled(owner, 3, &rest));

    int leftAt = -1;
    const int sent = stream(
        "h", 200, 1500, 500, [&] { owner->stop(); }, &leftAt);
    EXPECT_EQ(owner->wait(5000), 0);
    for (Member* m : rest) {
        drain(m, "h", sent - 1);
        const std::vector<int> got = numbers(m, "h");
        std::set<int> seen(got.begin(), got.end());
        EXPECT_EQ(seen.size(), got.size()) << "duplicates";
        int lost = 0;
        for (int i = 0; i < sent; ++i) lost += seen.count(i) ? 0 : 1;
        EXPECT_EQ(lost, 0) << "of " << sent << ", the owner left at h-" << leftAt;
    }
    stopAll();
    for (Member* m : rest) EXPECT_EQ(m->wait(10000), 0);
}

// A member killed outright: linked (our own client) or not (a client of the
// wire formats alone, whose only sign is the refused copy). After the next
// forward its entry is gone, so whoever binds its port next gets nothing.
TEST_F(SharedPortProcesses, KilledMembersLeaveTheList) {
    Member* owner = start();
    Member* linked = start();
    Member* wire = startWireClient();
    ASSERT_GE(settle({owner, linked, wire}, "warm"), 0);
    for (Member* victim : {linked, wire}) {
        if (victim == wire && !RefusalsReported())
            GTEST_SKIP() << "the host reports no refused copies: a client of the wire formats "
                            "alone that dies is dropped by the owner's sweep, not at the next "
                            "forward";
        const uint16_t port = victim->dataPort();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(victim->killedOutright());
        // The next forward: refused at the dead port (or the link told first).
        ASSERT_GE(settle({owner}, "after-kill-" + std::to_string(port)), 0);
        Udp newHolder;
        ASSERT_TRUE(newHolder.bind("0.0.0.0", port));
        ASSERT_GE(settle({owner}, "new-holder-" + std::to_string(port)), 0);
        sendSequence("more-" + std::to_string(port), 10);
        EXPECT_TRUE(receivedSequence(owner, "more-" + std::to_string(port), 10));
        char buf[4096];
        EXPECT_EQ(newHolder.recv(buf, sizeof buf, 200), -1) << "the new holder of " << port;
    }
    stopAll();
    EXPECT_EQ(owner->wait(10000), 0);
}

// A copy waits unread in a member's data socket while its owner goes: it
// hands over in this process, leaves, or is killed. Read later (past any
// memory of an earlier answer, as a first read is), it still loses its
// header and names its sender.
TEST_F(SharedPortProcesses, CopiesQueuedWhenTheOwnerGoesKeepTheirSender) {
    enum class Departure { Unbind, Terminate, Kill };
    const struct {
        const char* what;
        Departure how;
    } cases[] = {
        {"owner in this process unbinds", Departure::Unbind},
        {"owner process leaves", Departure::Terminate},
        {"owner process is killed", Departure::Kill},
    };
    if (!ArrivalTimesReported())
        GTEST_SKIP() << "the host reports no arrival times: a copy that an owner sent before it "
                        "went cannot be told from a later datagram from its port";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        port_ = PickSharedPort();
        ASSERT_NE(port_, 0);
        SOCKET ownerSocket = INVALID_SOCKET, memberSocket = NewDataSocket();
        SharedPortContext* owner = nullptr;
        SharedPortContext* member = nullptr;
        Member* child = nullptr;
        if (k.how == Departure::Unbind) {
            ownerSocket = NewDataSocket();
            ASSERT_EQ(QVT_BindToSharedPort(ownerSocket, port_, nullptr, &owner), 0);
        } else {
            child = start();
        }
        ASSERT_EQ(QVT_BindToSharedPort(memberSocket, port_, nullptr, &member), 0);
        ASSERT_EQ(member->isOwner, 0);
        std::vector<SharedPortContext*> here{member};
        if (owner) here.push_back(owner);
        ASSERT_TRUE(Settle(sender_, port_, here));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        ASSERT_TRUE(sender_.sendTo("127.0.0.1", port_, "queued-" + std::to_string(port_)));
        ASSERT_TRUE(WaitReadable(memberSocket, 2000));
        switch (k.how) {
            case Departure::Unbind:
                ASSERT_EQ(QVT_UnbindFromSharedPort(owner), 0);
                break;
            case Departure::Terminate:
                child->stop();
                ASSERT_EQ(child->wait(5000), 0);
                break;
            case Departure::Kill:
                ASSERT_TRUE(child->killedOutright());
                break;
        }
        Received r = RecvShared(member);
        EXPECT_EQ(r.data, "queued-" + std::to_string(port_));
        EXPECT_EQ(Dotted(r.from.sin_addr.s_addr), "127.0.0.1");
        EXPECT_EQ(ntohs(r.from.sin_port), sender_.port());
        // And the port goes on with the member as its owner.
        ASSERT_TRUE(Settle(sender_, port_, {member}));
        QVT_UnbindFromSharedPort(member);
        QVT_closesocket(memberSocket);
        if (ownerSocket != INVALID_SOCKET) QVT_closesocket(ownerSocket);
    }
}

// A client built from the wire formats alone, as owner and as member.
TEST_F(SharedPortProcesses, WireFormatClientJoinsOwnsAndHandsOver) {
    Member* wireOwner = startWireClient();
    ASSERT_TRUE(wireOwner->has("ready owner"));
    Member* a = start();
    Member* b = start();
    ASSERT_GE(settle({wireOwner, a, b}, "under-wire-owner"), 0);
    // It leaves as the formats say: our clients take over and go on.
    wireOwner->stop();
    ASSERT_EQ(wireOwner->wait(5000), 0);
    ASSERT_GE(settle({a, b}, "after-wire-owner"), 0);

    // Now a member under one of ours; that owner hands over and the wire
    // client, told by the notice, still receives.
    Member* wireMember = startWireClient();
    ASSERT_TRUE(wireMember->has("ready member"));
    ASSERT_GE(settle({a, b, wireMember}, "wire-member"), 0);
    Member* owner = a;
    Member* other = b;
    // Whichever of a and b owns, its departure must leave the others served.
    a->stop();
    ASSERT_EQ(a->wait(5000), 0);
    ASSERT_GE(settle({other, wireMember}, "after-handover"), 0);
    sendSequence("last", 20);
    EXPECT_TRUE(receivedSequence(other, "last", 20));
    EXPECT_TRUE(receivedSequence(wireMember, "last", 20));
    (void)owner;
    stopAll();
    EXPECT_EQ(b->wait(10000), 0);
    EXPECT_EQ(wireMember->wait(10000), 0);
}

// The final clean-up with contexts of this process still bound: they leave
// as an unbind would (the port goes on in the other process), and the
// unbinds that come later only free them.
TEST_F(SharedPortProcesses, FinalCleanupLeavesThePortToTheOthers) {
    SOCKET ownerSocket = NewDataSocket(), memberSocket = NewDataSocket();
    SharedPortContext* owner = nullptr;
    SharedPortContext* member = nullptr;
    ASSERT_EQ(QVT_BindToSharedPort(ownerSocket, port_, nullptr, &owner), 0);
    ASSERT_EQ(owner->isOwner, 1);
    ASSERT_EQ(QVT_BindToSharedPort(memberSocket, port_, nullptr, &member), 0);
    Member* child = start();
    ASSERT_TRUE(Settle(sender_, port_, {owner, member}));
    ASSERT_GE(settle({child}, "before-cleanup"), 0);

    ASSERT_EQ(QVT_cleanup(), 0);
    const int back = settle({child}, "after-cleanup");
    ASSERT_GE(back, 0);
    EXPECT_LE(back, 10) << "the port came back after " << back * 100 << " ms";
    EXPECT_EQ(QVT_UnbindFromSharedPort(member), 0);
    EXPECT_EQ(QVT_UnbindFromSharedPort(owner), 0);

    // Started again, a new context joins the port the child now holds.
    ASSERT_EQ(QVT_startup(), 0);
    SOCKET again = NewDataSocket();
    SharedPortContext* c = nullptr;
    ASSERT_EQ(QVT_BindToSharedPort(again, port_, nullptr, &c), 0);
    EXPECT_EQ(c->isOwner, 0);
    EXPECT_TRUE(Settle(sender_, port_, {c}));
    EXPECT_GE(settle({child}, "after-restart"), 0);
    EXPECT_EQ(QVT_UnbindFromSharedPort(c), 0);
    QVT_closesocket(again);
    stopAll();
    EXPECT_EQ(child->wait(10000), 0);
}

}  // namespace
