/*
 * Answers name and address lookups from tables that the test fills, and records command lines
 * instead of running them. A lookup counts itself, then under the mutex consults the error table
 * before the hosts, and copies the host it finds. fill() turns that copy into a hostent whose
 * pointers lead into storage of the calling thread. The record therefore holds only until the next
 * successful lookup on the same thread.
 */
#include "doubles.h"

#include <cstring>


namespace qvt::testing {

namespace {
// hostent storage per thread, reused by the next answer of that thread.
struct HostStorage {
    std::string name;
    std::vector<std::string> aliasText;
    std::vector<char*> aliases;
    std::vector<uint32_t> addrs;
    std::vector<char*> addrList;
};
thread_local HostStorage tls;
}  // namespace

void ScriptedNameService::addHost(const std::string& name, const Host& host) {
    std::lock_guard<std::mutex> g(mu_);
    hosts_[name] = host;
}

void ScriptedNameService::addHost(const std::string& name, const std::string& canonical,
                                  const std::string& dotted) {
    Host h;
    h.canonical = canonical;
    h.addresses.push_back(::inet_addr(dotted.c_str()));
    addHost(name, h);
}

void ScriptedNameService::failName(const std::string& name, int code) {
    std::lock_guard<std::mutex> g(mu_);
    nameErrors_[name] = code;
}

void ScriptedNameService::failAddr(uint32_t addr, int code) {
    std::lock_guard<std::mutex> g(mu_);
    addrErrors_[addr] = code;
}

int ScriptedNameService::fill(const Host& h, struct hostent* out) {
    tls.name = h.canonical;
    tls.aliasText = h.aliases;
    tls.aliases.clear();
    // Pointers are taken only after the strings are copied into the thread's storage; the same
    // goes for the addresses below. Changing either vector later would leave them dangling.
    for (auto& a : tls.aliasText) tls.aliases.push_back(a.data());
    tls.aliases.push_back(nullptr);
    tls.addrs = h.addresses;
    tls.addrList.clear();
    for (auto& a : tls.addrs) tls.addrList.push_back(reinterpret_cast<char*>(&a));
    tls.addrList.push_back(nullptr);
    out->h_name = tls.name.data();
    out->h_aliases = tls.aliases.data();
    out->h_addrtype = AF_INET;  // short on Windows, int on POSIX
    out->h_length = 4;
    out->h_addr_list = tls.addrList.data();
    return 0;
}

int ScriptedNameService::byName(const char* name, struct hostent* out) {
    ++nameCalls_;
    Host h;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Noted before the tables are consulted, so names that fail are listed too.
        asked_.emplace_back(name);
        if (auto e = nameErrors_.find(name); e != nameErrors_.end()) return e->second;
        auto it = hosts_.find(name);
        if (it == hosts_.end()) return defaultError_;
        h = it->second;
    }
    // Runs without the lock, since it touches only the local copy and this thread's storage.
    return fill(h, out);
}

int ScriptedNameService::byAddr(const char* addr, int len, int type, struct hostent* out) {
    ++addrCalls_;
    (void)type;
    // Too short for an IPv4 address: a fixed code, whatever setDefaultError() chose.
    if (len < 4) return 11001;
    uint32_t a;
    // Copied bytewise because addr need not be aligned; the network byte order stays, as in the
    // tables.
    std::memcpy(&a, addr, 4);
    Host found;
    bool ok = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (auto e = addrErrors_.find(a); e != addrErrors_.end()) return e->second;
        // The map runs in name order, so if "a" and "b" share an address, the answer is "a".
        for (auto& [n, h] : hosts_) {
            for (uint32_t x : h.addresses)
                if (x == a) {
                    found = h;
                    ok = true;
                }
            if (ok) break;
        }
        if (!ok) return defaultError_;
    }
    return fill(found, out);
}

int ScriptedNameService::hostName(std::string* name) {
    std::lock_guard<std::mutex> g(mu_);
    // An empty name means that none was set, and the call fails without touching *name.
    if (hostName_.empty()) return -1;
    *name = hostName_;
    return 0;
}

std::vector<std::string> ScriptedNameService::askedNames() const {
    std::lock_guard<std::mutex> g(mu_);
    return asked_;
}

int RecordingCommandRunner::run(const char* line) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(line);
    return result_.load();
}

std::vector<std::string> RecordingCommandRunner::lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

void RecordingCommandRunner::clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
}

}  // namespace qvt::testing
