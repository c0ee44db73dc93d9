// The host cache: answers without a lookup, ageing, remembered failures,
// release, memory exhaustion, many threads at once, and the answers of a plain
// walk over the list at every step of random retrievals.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lookup_fixture.h"
#include "platform/seams.h"
#include "platform/ws.h"

namespace qvt::testing {
namespace {

// Asks the host cache by name and by address, and counts the calls that reach a scripted name
// service to tell a remembered answer from a fresh lookup. The fixture's clock moves only when a
// test moves it, so ages can be checked to the second. The single-rule tests come first; after
// them a plain list model receives the same random questions at the same times as the cache, and
// result, address, canonical name and number of lookups must agree. The last test goes to the real
// service, with names this machine can answer itself.
int ByName(const char* name, uint32_t* address = nullptr, char* buf = nullptr, uint32_t size = 0) {
    return QVT_HostCacheRetrieval(nullptr, name, buf, size, address);
}

// Both hosts have a canonical name that differs from the name asked for, so a test can see which
// of the two texts an entry was matched by.
class HostCache : public ScriptedLookups {
protected:
    void SetUp() override {
        ScriptedLookups::SetUp();
        names.addHost("Printer7", "printer7.lab.example", "198.51.100.7");
        names.addHost("scanner2", "scanner2.lab.example", "198.51.100.12");
    }
};

TEST_F(HostCache, AnswersByOtherCaseByCanonicalNameAndByAddressWithoutALookup) {
    uint32_t a = 0;
    char buf[64];
    ASSERT_EQ(ByName("Printer7", &a, buf, sizeof buf), 0);
    EXPECT_EQ(a, Net("198.51.100.7"));
    EXPECT_STREQ(buf, "printer7.lab.example");
    EXPECT_EQ(names.calls(), 1);

    // The first retrieval left one entry holding both the asked name and the canonical one. All
    // five spellings must match it without regard to case, which is why the call count further
    // down is still 1.
    for (const char* n :
         {"Printer7", "PRINTER7", "printer7", "printer7.lab.example", "PRINTER7.Lab.Example"}) {
        // Cleared in each round, so that values left by the round before cannot pass for an
        // answer.
        a = 0;
        buf[0] = '\0';
        ASSERT_EQ(ByName(n, &a, buf, sizeof buf), 0) << n;
        EXPECT_EQ(a, Net("198.51.100.7"));
        EXPECT_STREQ(buf, "printer7.lab.example");
    }
    const uint32_t byAddr = Net("198.51.100.7");
    buf[0] = '\0';
    ASSERT_EQ(QVT_HostCacheRetrieval(&byAddr, nullptr, buf, sizeof buf, &a), 0);
    EXPECT_STREQ(buf, "printer7.lab.example");
    EXPECT_EQ(names.calls(), 1);

    // Null outputs are fine; a short buffer is cut, a size of 0 leaves it.
    EXPECT_EQ(ByName("printer7"), 0);
    // Five bytes hold four characters and the terminator, hence "prin".
    char small[5];
    EXPECT_EQ(ByName("printer7", nullptr, small, sizeof small), 0);
    EXPECT_STREQ(small, "prin");
    // With a size of 0 not even a terminator may be written, so the old text has to survive whole.
    char untouched[4] = {'x', 'y', 'z', '\0'};
    EXPECT_EQ(ByName("printer7", nullptr, untouched, 0), 0);
    EXPECT_STREQ(untouched, "xyz");
    EXPECT_EQ(names.calls(), 1);
}

TEST_F(HostCache, EntriesAgeOutAtSixHundredSeconds) {
    ASSERT_EQ(ByName("Printer7"), 0);
    // An entry is live while its age is below 600 seconds. The hit at 599 does not renew it: one
    // second later the age since creation is 600 and the name is looked up again.
    clock.advanceSeconds(599);
    ASSERT_EQ(ByName("Printer7"), 0);
    EXPECT_EQ(names.calls(), 1);
    clock.advanceSeconds(1);
    ASSERT_EQ(ByName("Printer7"), 0);
    EXPECT_EQ(names.calls(), 2);
    // The new entry's life starts at the retrieval that made it.
    clock.advanceSeconds(599);
    ASSERT_EQ(ByName("Printer7"), 0);
    EXPECT_EQ(names.calls(), 2);
}

TEST_F(HostCache, FailuresAreRememberedAndNothingIsStored) {
    // Recognisable values in both outputs show that a failed retrieval writes to neither of them.
    uint32_t a = 0xDEADBEEF;
    char buf[8] = "keep";
    EXPECT_EQ(ByName("nosuchhost", &a, buf, sizeof buf), -1);
    EXPECT_EQ(QVT_getlasterror(), WSAHOST_NOT_FOUND);
    // Cleared so that the error seen after the next call must have been set by the remembered
    // failure and not left over from the first one.
    qvt::ws::setLastError(0);
    EXPECT_EQ(ByName("NOSUCHHOST", &a, buf, sizeof buf), -1);
    EXPECT_EQ(QVT_getlasterror(), WSAHOST_NOT_FOUND);  // remembered, and said again
    EXPECT_EQ(a, 0xDEADBEEF);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(names.calls(), 1);

    // Failures by address are remembered as well: two retrievals, one reverse lookup.
    const uint32_t unknown = Net("198.51.100.200");
    EXPECT_EQ(QVT_HostCacheRetrieval(&unknown, nullptr, nullptr, 0, &a), -1);
    EXPECT_EQ(QVT_HostCacheRetrieval(&unknown, nullptr, nullptr, 0, &a), -1);
    EXPECT_EQ(names.addrCalls(), 1);

    clock.advanceSeconds(600);
    EXPECT_EQ(ByName("nosuchhost"), -1);
    EXPECT_EQ(names.nameCalls(), 2);
}

TEST_F(HostCache, AddressAndNameTogetherLookUpTheAddressAndRecordTheName) {
    // With both arguments given, the address is what the service is asked about. "frontdesk" is
    // unknown to the service and is merely stored with the entry, so the later question by that
    // name can succeed only from the cache.
    const uint32_t addr = Net("198.51.100.12");
    char buf[64];
    ASSERT_EQ(QVT_HostCacheRetrieval(&addr, "frontdesk", buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, "scanner2.lab.example");
    EXPECT_EQ(names.nameCalls(), 0);
    EXPECT_EQ(names.addrCalls(), 1);
    uint32_t a = 0;
    ASSERT_EQ(ByName("FrontDesk", &a), 0);
    EXPECT_EQ(a, addr);
    EXPECT_EQ(names.calls(), 1);
}

TEST_F(HostCache, EmptyOrMissingTextsAreRefusedWithoutALookup) {
    // The 7 must still be there after both refusals.
    uint32_t a = 7;
    EXPECT_EQ(ByName("", &a), -1);
    EXPECT_EQ(QVT_HostCacheRetrieval(nullptr, nullptr, nullptr, 0, &a), -1);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(names.calls(), 0);
}

TEST_F(HostCache, TheOldestOfTwoMatchesAnswers) {
    const uint32_t addr = Net("198.51.100.7");
    // Makes the first retrieval store a failed entry. It still carries the address that was asked
    // for, so it goes on matching that address.
    names.failAddr(addr, WSAHOST_NOT_FOUND);
    ASSERT_EQ(QVT_HostCacheRetrieval(&addr, nullptr, nullptr, 0, nullptr), -1);
    clock.advanceSeconds(10);
    uint32_t a = 0;
    ASSERT_EQ(ByName("Printer7", &a), 0);  // a second entry with the same address
    EXPECT_EQ(a, addr);
    // By address both match, and the older, failed one answers.
    EXPECT_EQ(QVT_HostCacheRetrieval(&addr, nullptr, nullptr, 0, &a), -1);
    // The failed entry is now 10 + 591 = 601 seconds old and gone, while the one made by name is
    // 591 seconds old and becomes the oldest match. No third lookup is needed.
    clock.advanceSeconds(591);  // the failure ages out, the answer stays
    EXPECT_EQ(QVT_HostCacheRetrieval(&addr, nullptr, nullptr, 0, &a), 0);
    EXPECT_EQ(names.calls(), 2);
}

TEST_F(HostCache, ReleaseEmptiesTheCacheAndALaterRetrievalStartsAgain) {
    // One failed and one good entry, two lookups. Asking for Printer7 again after the release
    // makes the third, and the two retrievals after the restart bring the total to five.
    ASSERT_EQ(ByName("nosuchhost"), -1);
    ASSERT_EQ(ByName("Printer7"), 0);
    HostCacheRelease();
    HostCacheRelease();  // twice is harmless
    ASSERT_EQ(ByName("Printer7"), 0);
    EXPECT_EQ(names.calls(), 3);

    // The final clean-up releases it too.
    started.reset();
    // The old object is reset first because a direct assignment would construct the new library
    // object before destroying the old one, and the clean-up would then come after the new start.
    started = std::make_unique<StartedLibrary>();
    ASSERT_EQ(started->startResult(), 0);
    ASSERT_EQ(ByName("Printer7"), 0);
    EXPECT_EQ(ByName("nosuchhost"), -1);
    EXPECT_EQ(names.calls(), 5);
}

TEST_F(HostCache, MemoryExhaustionReturnsFailureAndLeavesTheListAlone) {
    ASSERT_EQ(ByName("Printer7"), 0);
    int nameCallsBefore = names.nameCalls();
    // Fail each allocation of a new entry in turn until one gets through.
    bool succeeded = false;
    // The limit of 16 keeps the loop finite if no attempt ever succeeds; the assertion after the
    // loop then reports it.
    for (uint64_t n = 1; n <= 16 && !succeeded; ++n) {
        seams::failAllocationAfter(n);
        uint32_t a = 0;
        int r = ByName("scanner2", &a);
        // Switched off straight after the call, so that the checks below run with memory
        // available.
        seams::failAllocationAfter(0);
        if (r == 0) {
            succeeded = true;
            EXPECT_EQ(a, Net("198.51.100.12"));
            break;
        }
        // The earlier entry still answers without a lookup.
        int before = names.calls();
        ASSERT_EQ(ByName("printer7.lab.example"), 0) << n;
        EXPECT_EQ(names.calls(), before);
    }
    ASSERT_TRUE(succeeded);
    // Every failed attempt asked again: none of them left an entry behind.
    EXPECT_GT(names.nameCalls() - nameCallsBefore, 1);
    // The attempt that got through must have stored a complete entry, so this retrieval adds no
    // call.
    int before = names.calls();
    EXPECT_EQ(ByName("scanner2"), 0);
    EXPECT_EQ(names.calls(), before);
}

TEST_F(HostCache, NoLockForLackOfMemoryIsAFailure) {
    HostCacheRelease();  // the lock slot is empty again
    // After a release the next retrieval has to create the lock first, so the failing allocation
    // hits the lock. The retrieval must give up before it asks the service, hence no calls.
    seams::failAllocationAfter(1);
    EXPECT_EQ(ByName("Printer7"), -1);
    seams::failAllocationAfter(0);
    EXPECT_EQ(names.calls(), 0);
    // The failed creation leaves nothing behind that blocks a second try.
    EXPECT_EQ(ByName("Printer7"), 0);
}

TEST_F(HostCache, EightThreadsFromTheFirstUse) {
    HostCacheRelease();  // the first retrievals create the lock
    for (int i = 0; i < 8; ++i)
        names.addHost("dev" + std::to_string(i), "dev" + std::to_string(i) + ".lab.example",
                      "198.51.100." + std::to_string(20 + i));
    // A starting gate: the threads spin until all eight have arrived, so that their first
    // retrievals compete to create the lock.
    std::atomic<int> ready{0};
    // The threads only count what went wrong; the total is checked after they have been joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value, because the loop goes on changing its variable
        // while the threads run.
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < 8) std::this_thread::yield();
            // Two retrievals in each of 200 rounds by eight threads make 3200. Nine names are
            // asked for, and each thread can miss a name at most once while the clock stands
            // still, which gives the limit of 8 * 9 = 72 lookups.
            for (int round = 0; round < 200; ++round) {
                // The starting points are staggered: thread 3 begins with dev3 and reaches dev0 in
                // its sixth round, so different names are stored and read at the same time.
                int i = (t + round) % 8;
                std::string n = "dev" + std::to_string(i);
                uint32_t a = 0;
                char buf[32];
                if (ByName(n.c_str(), &a, buf, sizeof buf) != 0 ||
                    a != Net(("198.51.100." + std::to_string(20 + i)).c_str()))
                    failures.fetch_add(1);
                if (ByName("nosuchhost") != -1) failures.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Misses of the same name at once may each look it up; far fewer than the
    // retrievals.
    EXPECT_LE(names.calls(), 8 * 9);
}

// The cache as the plain walk over its list: every retrieval ages out the
// whole list, and the oldest live entry that matches answers. The indexed
// cache must agree with it answer for answer.
class ReferenceWalk {
public:
    // What one retrieval shows to its caller, plus its lookups. The defaulted comparison covers
    // all four fields, so a cache that gives the right answer but asks the service once too often
    // is caught too. The initial values describe a refusal.
    struct Answer {
        int result = -1;
        uint32_t address = 0;
        std::string canonical;
        int lookups = 0;
        bool operator==(const Answer&) const = default;
    };

    explicit ReferenceWalk(ScriptedNameService& truth) : truth_(truth) {}

    Answer retrieve(const uint32_t* address, const char* name, int32_t now) {
        Answer a;
        // Nothing to ask about: refused before the list is touched.
        if (!address && (!name || !*name)) return a;
        // Subtracting as unsigned keeps the age right when the clock passes the signed limit:
        // created at 0x7FFFFFF0 and read at 0x80000010, an entry is 32 seconds old. If the clock
        // was set back the age is negative and the entry stays. Erasing is final, so an expired
        // entry does not return when the clock goes back later.
        std::erase_if(list_, [now](const Entry& e) {
            return static_cast<int32_t>(static_cast<uint32_t>(now) -
                                        static_cast<uint32_t>(e.created)) >= 600;
        });
        const Entry* found = nullptr;
        for (const Entry& e : list_) {  // oldest first: the first match answers
            // Either match is enough. When both arguments are given, an older entry that matches
            // only the name answers, even if it holds another address.
            if ((address && *address == e.address) ||
                (name && ((e.name && Folded(*e.name) == Folded(name)) ||
                          (e.canonical && Folded(*e.canonical) == Folded(name))))) {
                found = &e;
                break;
            }
        }
        if (!found) {
            // The pointer is taken after the insertion, since growing the vector may move its
            // elements.
            list_.push_back(lookUp(address, name, now, &a.lookups));
            found = &list_.back();
        }
        // For a failed entry the answer keeps its initial values, but the lookup that produced the
        // entry is still counted.
        if (!found->failed) {
            a.result = 0;
            a.address = found->address;
            a.canonical = *found->canonical;
        }
        return a;
    }

private:
    // The name is the text asked for and is absent after a question by address alone; the
    // canonical name exists only after success. An entry counts as failed until a record with an
    // address has come back.
    struct Entry {
        std::optional<std::string> name, canonical;
        uint32_t address = 0;
        int32_t created = 0;
        bool failed = true;
    };

    // Folds only A to Z, independently of the locale.
    static std::string Folded(std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    }

    Entry lookUp(const uint32_t* address, const char* name, int32_t now, int* lookups) {
        Entry e;
        e.created = now;
        if (name) e.name = name;
        // Stored before the lookup, so that a failed entry can still be found by its address. A
        // failed question by name leaves 0 here and therefore matches a question for address 0.
        if (address) e.address = *address;
        hostent h{};
        // Stays -1 when no lookup is made, as for address 0 and the default device address. These
        // give a failed entry with no lookup counted.
        int code = -1;
        if (!address) {
            *lookups = 1;
            code = truth_.byName(name, &h);
        } else if (*address != 0 && *address != Net(DefaultDeviceAddress)) {
            *lookups = 1;
            code = truth_.byAddr(reinterpret_cast<const char*>(address), 4, WS_AF_INET, &h);
        }
        // A record without addresses counts as a failure even though the service reported success.
        if (code == 0 && h.h_addr_list[0]) {
            e.failed = false;
            // Copied bytewise because the address list holds plain char pointers, which promise no
            // alignment for a 32-bit read.
            std::memcpy(&e.address, h.h_addr_list[0], 4);
            e.canonical = h.h_name;
        }
        return e;
    }

    ScriptedNameService& truth_;
    std::vector<Entry> list_;  // oldest first
};

struct CacheWorld {
    // Serves as the suffix of the test's name as well as in the failure message, so it has to be
    // made of letters and digits.
    const char* what;
    uint32_t seed;
    int32_t startSeconds;
    int hosts;       // dev0 .. dev(hosts-1)
    int canonicals;  // hosts share canonical names and addresses
    int steps;
    bool jitter;  // a clock that swings back and forth across an entry's life
};

// Each step moves the clock by one of these: mostly forward within an
// entry's life, sometimes across it, back, or most of the way round.
constexpr int32_t kClockSteps[] = {0,   0,   1,  3,    40,     299,        599,
                                   600, 601, -1, -600, -86400, 0x7FFFFFFF, -0x7FFFFFFF,
                                   0,   1,   2,  5,    10,     120};
// The steps add up to 201, so the clock drifts forward by about 22 seconds a move on average while
// it swings. No single step reaches 600: an entry expires here only through several moves.
constexpr int32_t kJitterSteps[] = {-450, 450, -300, 300, 599, -599, 1, 0, 200};

class HostCacheAgainstTheWalk : public HostCache, public ::testing::WithParamInterface<CacheWorld> {
protected:
    // dev i: a host whose canonical name and address it shares with others,
    // a failure, an unknown name or a record without addresses.
    static void Script(ScriptedNameService& s, const CacheWorld& w) {
        for (int i = 0; i < w.hosts; ++i) {
            const std::string name = "dev" + std::to_string(i);
            const int shared = i % w.canonicals;
            switch (i % 9) {
                case 4:
                    s.failName(name, WSANO_DATA);
                    break;
                case 7:
                    break;  // unknown: not found
                case 8:
                    s.addHost(name, ScriptedNameService::Host{name + ".bare", {}, {}});
                    break;
                default:
                    // The prefix is capitalised for odd numbers, so canonical names need case
                    // folding too. The last part of the address stays within 1 to 200: number 299
                    // gives 198.51.1.100.
                    s.addHost(
                        name,
                        (shared % 2 ? "Node" : "node") + std::to_string(shared) + ".lab.example",
                        "198.51." + std::to_string(shared / 200) + "." +
                            std::to_string(shared % 200 + 1));
            }
        }
        // This is the address of node2, so the same host can be found by name while its reverse
        // lookup fails.
        s.failAddr(Net("198.51.0.3"), WSANO_DATA);
    }

    std::string RandomName(std::mt19937& rng, const CacheWorld& w) {
        std::string n;
        switch (rng() % 4) {
            case 0:
            case 1:
                n = "dev" + std::to_string(rng() % w.hosts);
                break;
            case 2:
                n = "node" + std::to_string(rng() % w.canonicals) + ".lab.example";
                break;
            default:
                // One in eight of these is empty. Alone it is refused; beside an address the walk
                // stores and matches it like any other name.
                n = rng() % 8 ? "ghost" + std::to_string(rng() % 4) : "";
                break;
        }
        if (rng() % 4 == 0)
            for (char& c : n)
                if (c >= 'a' && c <= 'z' && rng() % 2) c = static_cast<char>(c - 'a' + 'A');
        return n;
    }

    uint32_t RandomAddress(std::mt19937& rng, const CacheWorld& w) {
        switch (rng() % 6) {
            case 0:
                return 0;  // the address of every failed name entry
            case 1:
                return Net(DefaultDeviceAddress);
            case 2:
                return Net("192.0.2.77");  // nobody's
            default: {
                // Has to follow the same formula as the scripted hosts, or these questions would
                // stop meeting known addresses.
                const uint32_t shared = rng() % static_cast<uint32_t>(w.canonicals);
                return Net(("198.51." + std::to_string(shared / 200) + "." +
                            std::to_string(shared % 200 + 1))
                               .c_str());
            }
        }
    }
};

TEST_P(HostCacheAgainstTheWalk, GivesTheWalksAnswerAtEveryStep) {
    const CacheWorld& w = GetParam();
    // The walk has a service of its own with the same script, so its lookups do not show up in the
    // count taken for the cache.
    ScriptedNameService truth;
    Script(names, w);
    Script(truth, w);
    ReferenceWalk walk(truth);
    // Moves the clock by the difference, which may be negative, before either side has stored
    // anything.
    clock.advanceSeconds(w.startSeconds - clock.wallClockSeconds());
    // The standard fixes this generator's output for a given seed, so a reported step can be
    // reached again by running the same world.
    std::mt19937 rng(w.seed);

    for (int step = 0; step < w.steps; ++step) {
        if (rng() % 3 == 0)
            clock.advanceSeconds(w.jitter ? kJitterSteps[rng() % std::size(kJitterSteps)]
                                          : kClockSteps[rng() % std::size(kClockSteps)]);
        const int kind = static_cast<int>(rng() % 8);  // 0-3 name, 4-5 address, 6 both, 7 neither
        const std::string name = RandomName(rng, w);
        const uint32_t address = RandomAddress(rng, w);
        const char* n = kind < 4 || kind == 6 ? name.c_str() : nullptr;
        const uint32_t* a = kind == 4 || kind == 5 || kind == 6 ? &address : nullptr;

        // Nothing moves the clock between the two retrievals, so both judge ages at the same
        // second.
        const ReferenceWalk::Answer expected = walk.retrieve(a, n, clock.wallClockSeconds());
        ReferenceWalk::Answer got;
        char canonical[128] = "";
        const int before = names.calls();
        got.result = QVT_HostCacheRetrieval(a, n, canonical, sizeof canonical, &got.address);
        got.lookups = names.calls() - before;
        // After a failure only the result and the number of lookups are compared; the address is
        // set to the walk's 0.
        if (got.result == 0)
            got.canonical = canonical;
        else
            got.address = 0;
        // Stops at the first difference, because from then on the two sides may hold different
        // entries and later steps would prove nothing.
        ASSERT_EQ(got, expected) << w.what << ", step " << step << ": name " << (n ? n : "(none)")
                                 << ", address " << (a ? std::to_string(ntohl(*a)) : "(none)")
                                 << " at " << clock.wallClockSeconds() << ": got " << got.result << " "
                                 << got.canonical << " / " << got.lookups << " lookups, expected "
                                 << expected.result << " " << expected.canonical << " / "
                                 << expected.lookups;
    }
}

// 0x7FFFFC00 lies 1023 seconds below the signed limit, so a few forward steps carry the clock past
// it. Only the last world has more than 200 canonical names and so uses a second address block.
INSTANTIATE_TEST_SUITE_P(
    Worlds, HostCacheAgainstTheWalk,
    ::testing::Values(CacheWorld{"FewHostsManyRepeats", 17, 1700000000, 24, 5, 6000, false},
                      CacheWorld{"ClockNearTheSignedLimit", 29, 0x7FFFFC00, 24, 5, 4000, false},
                      CacheWorld{"ClockBeforeTheEpoch", 31, -1000, 24, 5, 2000, false},
                      CacheWorld{"ClockSwinging", 37, 1700000000, 40, 6, 6000, true},
                      CacheWorld{"HundredsOfHosts", 43, 1700000000, 900, 300, 6000, false}),
    [](const ::testing::TestParamInfo<CacheWorld>& world) { return world.param.what; });

// The hosts file of the system's own resolver.
std::string HostsFile() {
#if defined(_WIN32)
    char dir[MAX_PATH] = {};
    ::GetSystemDirectoryA(dir, sizeof dir);
    return std::string(dir) + "\\drivers\\etc\\hosts";
#else
    return "/etc/hosts";
#endif
}

// Compares exactly, including case. A file that cannot be opened yields no lines and the answer is
// false, which makes the caller skip and not ask the network.
bool ListedInHostsFile(const std::string& name) {
    std::ifstream f(HostsFile());
    std::string line;
    while (std::getline(f, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string address, word;
        // On a blank line nothing is read: the address stays empty and the word loop ends at once.
        words >> address;
        if (address.find(':') != std::string::npos) continue;  // IPv6 lines
        while (words >> word)
            if (word == name) return true;
    }
    return false;
}

// Uses no fixture, so it clears the lookup state itself before the library starts.
TEST(HostCacheRealService, LocalhostAndThisHostsOwnName) {
    ResetLookupState();
    StartedLibrary lib;
    ASSERT_EQ(lib.startResult(), 0);

    hostent h{};
    ASSERT_EQ(QVT_gethostbyname("localhost", &h, nullptr), &h);
    uint32_t a = 0;
    char buf[256];
    ASSERT_EQ(QVT_HostCacheRetrieval(nullptr, "localhost", buf, sizeof buf, &a), 0);
    EXPECT_EQ(ntohl(a) >> 24, 127u);

    char self[256] = {};
    ASSERT_EQ(QVT_gethostname(self, sizeof self), 0);
    // Only a name the hosts file answers: nothing may leave this machine.
    if (!ListedInHostsFile(self)) GTEST_SKIP() << self << " is not in " << HostsFile();
    ASSERT_EQ(QVT_HostCacheRetrieval(nullptr, self, buf, sizeof buf, &a), 0);
    EXPECT_NE(a, 0u);
    // A separate copy, because the address is the question in the next call while the other
    // variable receives the answer. The entry just used carries this address, so the cache can
    // answer without a reverse record for it.
    const uint32_t back = a;
    EXPECT_EQ(QVT_HostCacheRetrieval(&back, nullptr, nullptr, 0, &a), 0);
    EXPECT_EQ(a, back);
    ResetLookupState();
}

}  // namespace
}  // namespace qvt::testing
