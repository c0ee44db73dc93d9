// Test doubles for the platform seams: a clock the test moves, a scripted
// name service that counts its calls, a command runner that records lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host_net.h"
#include "platform/seams.h"

namespace qvt::testing {

class FakeClock : public seams::Clock {
public:
    explicit FakeClock(uint32_t tick = 1000, int32_t wall = 1700000000)
        : tick_(tick), wall_(wall) {}
    uint32_t tick() override { return tick_.load(); }
    int32_t wallClockSeconds() override { return wall_.load(); }
    void advanceMs(uint32_t ms) {
        tick_ += ms;
        wall_ += static_cast<int32_t>(ms / 1000);
    }
    void setTick(uint32_t t) { tick_ = t; }
    void advanceSeconds(int32_t s) {
        wall_ += s;
        tick_ += static_cast<uint32_t>(s) * 1000u;
    }

private:
    std::atomic<uint32_t> tick_;
    std::atomic<int32_t> wall_;
};

// Names and addresses answer from a table; anything else gets the default
// error. Every call is counted.
class ScriptedNameService : public seams::NameService {
public:
    struct Host {
        std::string canonical;
        std::vector<std::string> aliases;
        std::vector<uint32_t> addresses;  // network byte order
    };
    // name (as asked, exact) -> host, or an error code for that name
    void addHost(const std::string& name, const Host& host);
    void addHost(const std::string& name, const std::string& canonical, const std::string& dotted);
    void failName(const std::string& name, int code);
    void failAddr(uint32_t addr, int code);
    void setDefaultError(int code) { defaultError_ = code; }
    void setHostName(const std::string& name) { hostName_ = name; }

    int byName(const char* name, struct hostent* out) override;
    int byAddr(const char* addr, int len, int type, struct hostent* out) override;
    int hostName(std::string* name) override;

    int nameCalls() const { return nameCalls_.load(); }
    int addrCalls() const { return addrCalls_.load(); }
    int calls() const { return nameCalls() + addrCalls(); }
    std::vector<std::string> askedNames() const;

private:
    int fill(const Host& h, struct hostent* out);
    mutable std::mutex mu_;
    std::map<std::string, Host> hosts_;
    std::map<std::string, int> nameErrors_;
    std::map<uint32_t, int> addrErrors_;
    std::vector<std::string> asked_;
    int defaultError_ = 11001;  // WSAHOST_NOT_FOUND
    std::string hostName_;
    std::atomic<int> nameCalls_{0}, addrCalls_{0};
    // Storage handed out in hostent records; per thread, like the platform's.
};

class RecordingCommandRunner : public seams::CommandRunner {
public:
    int run(const char* line) override;
    std::vector<std::string> lines() const;
    void clear();
    void setResult(int r) { result_ = r; }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::atomic<int> result_{0};
};

// Installs a double for the lifetime of the guard.
template <typename Double, void (*Install)(Double*)>
struct Installed {
    explicit Installed(Double* d) { Install(d); }
    ~Installed() { Install(nullptr); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
};

}  // namespace qvt::testing
