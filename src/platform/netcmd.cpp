// How the four lines map to iproute2:
//
//   arp -s ADDR MAC      ip neigh replace ADDR lladdr MAC dev IF nud permanent
//   route add ADDR LOCAL ip route replace ADDR/32 dev IF src SRC
//   route delete ADDR    ip -4 route del ADDR/32
//   arp -d ADDR          ip -4 neigh flush to ADDR nud all
//
// Interfaces count only when they are up, not loopback, and carry an IPv4
// address; "first" is the lowest interface index.
//
// "arp -s" carries no interface and runs before "route add", so its IF is the
// one the kernel routes ADDR through now, or the first interface when that
// route is missing or leads to loopback (a limited broadcast usually has no
// route of its own). "route add" goes out of the interface that owns LOCAL.
// The host's own name often resolves to 127.x (or to an address no interface
// holds any more); no route through loopback can reach a device, so LOCAL
// then stands for the first interface and its first address becomes SRC.
// Should the two choices differ, "route add" moves the permanent neighbour
// entry onto the route's interface, where the kernel will look for it.
//
// The neighbour entry beats the broadcast address for 255.255.255.255 as
// well: with both entries in place a limited broadcast leaves as a frame to
// MAC. Removal flushes permanent entries too ("nud all"), on every interface.
//
// Only lines of exactly these shapes with dotted IPv4 addresses and six hex
// pairs are translated; any other "arp" or "route" line is refused.
#include "platform/netcmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sstream>

extern char** environ;

namespace qvt::netcmd {

namespace {

using Argv = std::vector<std::string>;
using Commands = std::vector<Argv>;

constexpr int kInspectTimeoutMs = 5000;
constexpr std::size_t kInspectOutputLimit = 1 << 20;
constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFFu;

// Strict dotted quad: four decimal parts of 1-3 digits, no leading zeros.
bool ParseDotted(const std::string& text, uint32_t* out) {
    uint32_t value = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
        std::size_t start = i;
        unsigned octet = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            octet = octet * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
        if (digits == 0 || octet > 255 || (digits > 1 && text[start] == '0')) return false;
        value = (value << 8) | octet;
    }
    if (i != text.size()) return false;
    *out = value;
    return true;
}

// A device address may be the limited broadcast or unicast, never this
// network, loopback, multicast or reserved.
bool IsDeviceAddress(uint32_t a) {
    if (a == kLimitedBroadcast) return true;
    const uint32_t first = a >> 24;
    return first != 0 && first != 127 && first < 224;
}

bool IsLoopback(uint32_t a) { return (a >> 24) == 127; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Six hex pairs joined by '-' (or ':' when read back from ip); gives the
// lower-case colon form ip takes.
bool ParseMac(const std::string& text, char separator, std::string* out) {
    if (text.size() != 17) return false;
    std::string mac;
    for (std::size_t i = 0; i < 17; ++i) {
        if (i % 3 == 2) {
            if (text[i] != separator) return false;
            mac += ':';
        } else {
            int v = HexValue(text[i]);
            if (v < 0) return false;
            mac += "0123456789abcdef"[v];
        }
    }
    *out = mac;
    return true;
}

bool IsInterfaceName(const std::string& name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (char c : name)
        if (c <= ' ' || c == '/' || c == ':' || c == '@' || c >= 0x7f) return false;
    return true;
}

std::string DottedText(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

// Runs `ip args...` (no shell) in the calling thread's namespaces and gives
// its output; false on failure, a non-zero exit or when it outlives its time.
bool RunIp(const Argv& args, std::string* out) {
    Argv full{"ip"};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& a : full) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return false;
    }
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return false;
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1) == 0 &&
              posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
              posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
              posix_spawnattr_setsigmask(&attr, &none) == 0 &&
              posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    pid_t pid = -1;
    if (ok) ok = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ) == 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    if (!ok) {
        ::close(pipefd[0]);
        return false;
    }

    std::string text;
    bool timedOut = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kInspectTimeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char chunk[4096];
        const ssize_t r = ::read(pipefd[0], chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (text.size() < kInspectOutputLimit) text.append(chunk, static_cast<std::size_t>(r));
    }
    ::close(pipefd[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    pid_t w;
    do {
        w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (timedOut || w != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    *out = std::move(text);
    return true;
}

std::vector<Argv> Lines(const std::string& text) {
    std::vector<Argv> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Argv w;
        std::string word;
        while (words >> word) w.push_back(word);
        if (!w.empty()) lines.push_back(std::move(w));
    }
    return lines;
}

// The word after `key` on a line, or empty.
std::string After(const Argv& line, const char* key) {
    for (std::size_t i = 0; i + 1 < line.size(); ++i)
        if (line[i] == key) return line[i + 1];
    return {};
}

struct Interface {
    std::string name;
    std::vector<uint32_t> addresses;
};

// Up, non-loopback interfaces with their IPv4 addresses, by index.
std::vector<Interface> UsableInterfaces() {
    std::vector<Interface> result;
    std::string text;
    if (!RunIp({"-4", "-o", "addr", "show", "up"}, &text)) return result;
    for (const Argv& line : Lines(text)) {
        // "2: eth0    inet 10.0.0.1/24 brd ... scope global eth0\ ..."
        if (line.size() < 4 || line[2] != "inet") continue;
        const std::string& name = line[1];
        uint32_t address = 0;
        if (!IsInterfaceName(name) || name == "lo" ||
            !ParseDotted(line[3].substr(0, line[3].find('/')), &address) || IsLoopback(address))
            continue;
        Interface* found = nullptr;
        for (Interface& i : result)
            if (i.name == name) found = &i;
        if (!found) {
            result.push_back({name, {}});
            found = &result.back();
        }
        found->addresses.push_back(address);
    }
    return result;
}

const Interface* Named(const std::vector<Interface>& interfaces, const std::string& name) {
    for (const Interface& i : interfaces)
        if (i.name == name) return &i;
    return nullptr;
}

// The interface the kernel routes `address` through now, when usable.
const Interface* RoutedInterface(const std::vector<Interface>& interfaces,
                                 const std::string& address) {
    std::string text;
    if (!RunIp({"-4", "route", "get", address}, &text)) return nullptr;
    std::vector<Argv> lines = Lines(text);
    if (lines.empty()) return nullptr;
    return Named(interfaces, After(lines.front(), "dev"));
}

struct Neighbour {
    std::string device;
    std::string lladdr;
};

std::vector<Neighbour> PermanentNeighbours(const std::string& address) {
    std::vector<Neighbour> result;
    std::string text;
    if (!RunIp({"-4", "neigh", "show", "to", address, "nud", "permanent"}, &text)) return result;
    for (const Argv& line : Lines(text)) {
        Neighbour n;
        n.device = After(line, "dev");
        if (line.front() != address || !IsInterfaceName(n.device) ||
            !ParseMac(After(line, "lladdr"), ':', &n.lladdr))
            continue;
        result.push_back(std::move(n));
    }
    return result;
}

Commands ArpAdd(const std::string& address, const std::string& mac) {
    const std::vector<Interface> interfaces = UsableInterfaces();
    if (interfaces.empty()) return {};
    const Interface* out = RoutedInterface(interfaces, address);
    if (!out) out = &interfaces.front();
    return {
        {"ip", "neigh", "replace", address, "lladdr", mac, "dev", out->name, "nud", "permanent"}};
}

Commands RouteAdd(const std::string& address, const std::string& localText, uint32_t local) {
    const std::vector<Interface> interfaces = UsableInterfaces();
    if (interfaces.empty()) return {};
    const Interface* out = nullptr;
    std::string source = localText;
    if (!IsLoopback(local)) {
        for (const Interface& i : interfaces)
            for (uint32_t a : i.addresses)
                if (!out && a == local) out = &i;
    }
    if (!out) {
        out = &interfaces.front();
        source = DottedText(out->addresses.front());
    }
    Commands commands{{"ip", "route", "replace", address + "/32", "dev", out->name, "src", source}};

    const std::vector<Neighbour> entries = PermanentNeighbours(address);
    bool onRoute = false;
    for (const Neighbour& n : entries) onRoute = onRoute || n.device == out->name;
    if (!onRoute && !entries.empty()) {
        const Neighbour& moved = entries.front();
        commands.push_back({"ip", "neigh", "replace", address, "lladdr", moved.lladdr, "dev",
                            out->name, "nud", "permanent"});
        commands.push_back({"ip", "neigh", "del", address, "dev", moved.device});
    }
    return commands;
}

}  // namespace

std::vector<std::vector<std::string>> Translate(const std::vector<std::string>& words) {
    if (words.empty() || (words[0] != "arp" && words[0] != "route")) return {words};

    uint32_t address = 0;
    if (words.size() < 3 || !ParseDotted(words[2], &address) || !IsDeviceAddress(address))
        return {};
    const std::string& addressText = words[2];
    const std::string& verb = words[1];

    if (words[0] == "arp") {
        if (verb == "-s" && words.size() == 4) {
            std::string mac;
            if (!ParseMac(words[3], '-', &mac)) return {};
            return ArpAdd(addressText, mac);
        }
        if (verb == "-d" && words.size() == 3)
            return {{"ip", "-4", "neigh", "flush", "to", addressText, "nud", "all"}};
        return {};
    }
    if (verb == "add" && words.size() == 4) {
        uint32_t local = 0;
        if (!ParseDotted(words[3], &local)) return {};
        return RouteAdd(addressText, words[3], local);
    }
    if (verb == "delete" && words.size() == 3)
        return {{"ip", "-4", "route", "del", addressText + "/32"}};
    return {};
}

}  // namespace qvt::netcmd
