// Probing one device and many through the process's engine, against the
// kernel on loopback: results, round trips, arguments, target lists.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "probes/engine.h"
#include "probes/probes.h"
#include "qvt.h"
#include "support/fixture.h"
#include "support/tempdir.h"

namespace {

using qvt::testing::StartedLibrary;

// Expands in two calls: the first has no buffer and only learns the size, the second fills a
// buffer of exactly that size. The result is a run of NUL-terminated strings, which is split here
// into a vector.
std::vector<std::string> Expand(const std::string& target, int* rc = nullptr) {
    uint32_t needed = 0, count = 0;
    int r = QVT_ExpandTargets(target.c_str(), nullptr, 0, &needed, &count);
    std::vector<std::string> out;
    // Only a lack of room leads to the second call. After any other failure r keeps its error and
    // the list stays empty.
    if (r != 0 && QVT_getlasterror() == WSAENOBUFS) {
        std::vector<char> buffer(needed);
        r = QVT_ExpandTargets(target.c_str(), buffer.data(), needed, &needed, &count);
        for (uint32_t i = 0, at = 0; r == 0 && i < count; ++i) {
            out.emplace_back(buffer.data() + at);
            at += static_cast<uint32_t>(out.back().size()) + 1;
        }
    }
    // An empty list alone does not tell a refusal from a target without addresses, so callers who
    // care pass rc.
    if (rc) *rc = r;
    return out;
}

TEST(ProbeDevice, LoopbackAnswersOverIcmp) {
    StartedLibrary library;
    ASSERT_EQ(library.startResult(), 0);
    for (int echoes : {QVT_ECHO_DEFAULT, QVT_ECHO_ICMP}) {
        QVT_ProbeResult r;
        ASSERT_EQ(QVT_ProbeDevice("127.0.0.1", nullptr, 1, 1000, echoes, nullptr, &r), 0);
        EXPECT_EQ(r.state, QVT_PROBE_ALIVE);
        EXPECT_EQ(r.answer, QVT_ANSWER_ECHO_REPLY);
        EXPECT_EQ(r.echo, QVT_ECHO_ICMP);
        EXPECT_STREQ(r.answeredBy, "127.0.0.1");
        // 64 is the usual first TTL of a Linux host, and a loopback reply passes no router that
        // would lower it.
        EXPECT_EQ(r.ttl, 64);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.requests, 1);
        // The round trip is in microseconds: the bound is half a second, half of the 1000 ms
        // timeout.
        EXPECT_LT(r.rttUs, 500000u);
    }
}

TEST(ProbeDevice, RefusalsFillTheRecord) {
    QVT_ProbeResult r;
    // This call has to come before the library is started below, as it checks the refusal of an
    // engine that is not running. The record is filled even then.
    EXPECT_EQ(QVT_ProbeDevice("127.0.0.1", nullptr, 1, 100, 0, nullptr, &r), -1);
    EXPECT_EQ(r.state, QVT_PROBE_ERROR);
    EXPECT_EQ(r.error, WSANOTINITIALISED);
    StartedLibrary library;
    ASSERT_EQ(library.startResult(), 0);
    // With no record to fill, the last error is the only place for the reason.
    EXPECT_EQ(QVT_ProbeDevice("127.0.0.1", nullptr, 1, 100, 0, nullptr, nullptr), -1);
    EXPECT_EQ(QVT_getlasterror(), WSAEFAULT);
    const struct {
        const char* address;
        int tries;
        int echoes;
    } cases[] = {
        {nullptr, 1, QVT_ECHO_ICMP},      {"", 1, QVT_ECHO_ICMP}, {"#bad#", 1, QVT_ECHO_ICMP},
        {"127.0.0.1", -1, QVT_ECHO_ICMP}, {"127.0.0.1", 1, 9},
    };
    // Each case has one bad argument: a null, empty or malformed address, a negative number of
    // tries, or an unknown choice of echo.
    for (const auto& c : cases) {
        EXPECT_EQ(QVT_ProbeDevice(c.address, nullptr, c.tries, 100, c.echoes, nullptr, &r), -1)
            << (c.address ? c.address : "null");
        EXPECT_EQ(r.state, QVT_PROBE_ERROR) << (c.address ? c.address : "null");
        EXPECT_NE(r.error, 0);
        // The exact code is left open; what counts is that the record and the last error agree.
        EXPECT_EQ(QVT_getlasterror(), r.error);
    }
}

TEST(ProbeDevices, ListOfLoopbackAddressesAndErrors) {
    StartedLibrary library;
    ASSERT_EQ(library.startResult(), 0);
    const char* list[] = {"127.0.0.1", "bad address", "127.0.0.2", "127.0.0.3"};
    QVT_ProbeResult results[4];
    std::vector<uint32_t> progress;
    QVT_ProbeOptions o{};
    o.tries = 1;
    o.timeoutMs = 500;
    o.echoes = QVT_ECHO_ICMP;
    o.rate = 0;
    o.context = &progress;
    // A lambda without captures converts to a plain function pointer, so the vector has to come in
    // through the context.
    o.progress = [](void* context, uint32_t done, uint32_t total) {
        EXPECT_EQ(total, 4u);
        static_cast<std::vector<uint32_t>*>(context)->push_back(done);
    };
    // The result is the number of devices that answered, 3 of 4, and not a status; one bad entry
    // does not fail the call.
    EXPECT_EQ(QVT_ProbeDevices(list, 4, &o, results), 3);
    EXPECT_EQ(results[0].state, QVT_PROBE_ALIVE);
    EXPECT_STREQ(results[2].answeredBy, "127.0.0.2");
    EXPECT_EQ(results[1].state, QVT_PROBE_ERROR);
    ASSERT_FALSE(progress.empty());
    // Only the last report is fixed. The bad entry counts as done too, or the total of 4 would not
    // be reached.
    EXPECT_EQ(progress.back(), 4u);
    // An empty list succeeds even without a result array, while a null list with a count is
    // refused.
    EXPECT_EQ(QVT_ProbeDevices(list, 0, &o, nullptr), 0);
    EXPECT_EQ(QVT_ProbeDevices(nullptr, 2, &o, results), -1);
    EXPECT_EQ(QVT_getlasterror(), WSAEFAULT);
}

// 32 requests at 200 a second take 150 ms or more; the rate comes from the
// caller or else from the ProbeRate setting (0: no limit).
TEST(ProbeDevices, RateLimitSpacesTheRequests) {
    const struct {
        const char* setting;
        int32_t rate;
        bool spaced;
    } cases[] = {{"", 200, true}, {"ProbeRate=200\n", -1, true}, {"ProbeRate=0\n", -1, false}};
    for (const auto& c : cases) {
        StartedLibrary library(qvt::testing::DefaultSettingsText() + c.setting);
        ASSERT_EQ(library.startResult(), 0);
        auto addresses = Expand("127.0.1.0/27");
        ASSERT_EQ(addresses.size(), 32u);
        std::vector<const char*> list;
        // The pointers refer to the strings in addresses, which must stay unchanged until the
        // probes are over.
        for (auto& a : addresses) list.push_back(a.c_str());
        std::vector<QVT_ProbeResult> results(list.size());
        // Tries and timeout stay zero, and all 32 addresses must still answer.
        QVT_ProbeOptions o{};
        o.echoes = QVT_ECHO_ICMP;
        o.rate = c.rate;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(
            QVT_ProbeDevices(list.data(), static_cast<uint32_t>(list.size()), &o, results.data()),
            32);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        // Only the lower bound: a busy machine may make any run slower.
        if (c.spaced) {
            // 32 requests at 200 a second have 31 gaps of 5 ms, about 155 ms; the lower bound
            // leaves slack for timing.
            EXPECT_GE(ms, 100) << c.setting;
        }
    }
}

TEST(ExpandTargets, RangesAddressesAndFiles) {
    StartedLibrary library;
    ASSERT_EQ(library.startResult(), 0);
    // The bits after the prefix are cleared first, so .3/30 starts at .0, and the first and last
    // address of the range are listed too.
    EXPECT_EQ(Expand("10.1.2.3/30"),
              (std::vector<std::string>{"10.1.2.0", "10.1.2.1", "10.1.2.2", "10.1.2.3"}));
    EXPECT_EQ(Expand("10.1.2.3/32"), std::vector<std::string>{"10.1.2.3"});
    EXPECT_EQ(Expand("198.18.0.0/16").size(), 65536u);
    EXPECT_EQ(Expand("10.0.0.9"), std::vector<std::string>{"10.0.0.9"});
    qvt::testing::TempDir dir;
    const std::string file = dir.path() + "/targets";
    // One file covers the whole syntax: comment lines, comments after a target, leading blanks,
    // empty lines, a range expanded in its place and a name passed on unresolved.
    std::ofstream(file) << "# printers\n10.0.0.1\n  10.0.1.0/31  # a pair\n\nprinter-7\n";
    EXPECT_EQ(Expand(file),
              (std::vector<std::string>{"10.0.0.1", "10.0.1.0", "10.0.1.1", "printer-7"}));
    for (const char* bad : {"10.0.0.0/7", "10.0.0.0/33", "10.0.0.0/", "1.2.3/24", "/24"}) {
        int rc = 0;
        Expand(bad, &rc);
        EXPECT_EQ(rc, -1) << bad;
        EXPECT_EQ(QVT_getlasterror(), WSAEINVAL) << bad;
    }
    // Opening the file again empties it first. The good first line does not save the file: one bad
    // line refuses the whole.
    std::ofstream(file) << "10.0.0.1\ntwo words\n";
    int rc = 0;
    Expand(file, &rc);
    EXPECT_EQ(rc, -1);
    uint32_t needed = 0, count = 0;
    char small[8];
    // Too little room still reports what is needed: four addresses of 8 characters and a NUL each,
    // 4 * 9 = 36 bytes.
    EXPECT_EQ(QVT_ExpandTargets("10.0.0.0/30", small, sizeof small, &needed, &count), -1);
    EXPECT_EQ(QVT_getlasterror(), WSAENOBUFS);
    EXPECT_EQ(needed, 36u);
    EXPECT_EQ(count, 4u);
}

}  // namespace
