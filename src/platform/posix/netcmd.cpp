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
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <new>

#include "platform/process_internal.h"

namespace qvt::netcmd {

namespace {

constexpr int kInspectTimeoutMs = 5000;
constexpr std::size_t kInspectOutputLimit = 1 << 20;
constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFFu;

// Strict dotted quad: four decimal parts of 1-3 digits, no leading zeros.
bool ParseDotted(const String& text, uint32_t* out) {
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
bool ParseMac(const String& text, char separator, String* out) {
    if (text.size() != 17) return false;
    String mac;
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

bool IsInterfaceName(const String& name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (char c : name)
        if (c <= ' ' || c == '/' || c == ':' || c == '@' || c >= 0x7f) return false;
    return true;
}

String DottedText(uint32_t a) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                  a & 0xFF);
    return String(text);
}

// Runs `ip args...` (no shell) in the calling thread's namespaces and gives
// its output; false on failure, a non-zero exit or when it outlives its time.
bool RunIp(const Argv& args, String* out) {
    Argv full{"ip"};
    full.insert(full.end(), args.begin(), args.end());
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
    pid_t pid = -1;
    bool ok;
    try {
        ok = sys::SpawnProgram(full, pipefd[1], false, &pid);
    } catch (...) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        throw;
    }
    ::close(pipefd[1]);
    if (!ok) {
        ::close(pipefd[0]);
        return false;
    }

    String text;
    bool timedOut = false;
    bool failed = false;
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
        if (text.size() < kInspectOutputLimit) {
            try {
                text.append(chunk, static_cast<std::size_t>(r));
            } catch (...) {
                failed = true;  // the program is still ended and waited for
                break;
            }
        }
    }
    ::close(pipefd[0]);
    if (timedOut || failed) ::kill(pid, SIGKILL);
    int status = 0;
    const bool waited = sys::WaitProgram(pid, &status);
    if (failed) throw std::bad_alloc();
    if (timedOut || !waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    *out = std::move(text);
    return true;
}

// The output's lines as words split at blanks; empty lines are left out.
Vector<Argv> Lines(const String& text) {
    Vector<Argv> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == String::npos) end = text.size();
        Argv words;
        std::size_t i = pos;
        while (i < end) {
            while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
            const std::size_t start = i;
            while (i < end && text[i] != ' ' && text[i] != '\t') ++i;
            if (i > start) words.emplace_back(text, start, i - start);
        }
        if (!words.empty()) lines.push_back(std::move(words));
        pos = end + 1;
    }
    return lines;
}

// The word after `key` on a line, or empty.
String After(const Argv& line, const char* key) {
    for (std::size_t i = 0; i + 1 < line.size(); ++i)
        if (line[i] == key) return line[i + 1];
    return {};
}

struct Interface {
    String name;
    Vector<uint32_t> addresses;
};

// Up, non-loopback interfaces with their IPv4 addresses, by index.
Vector<Interface> UsableInterfaces() {
    Vector<Interface> result;
    String text;
    if (!RunIp({"-4", "-o", "addr", "show", "up"}, &text)) return result;
    for (const Argv& line : Lines(text)) {
        // "2: eth0    inet 10.0.0.1/24 brd ... scope global eth0\ ..."
        if (line.size() < 4 || line[2] != "inet") continue;
        const String& name = line[1];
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

const Interface* Named(const Vector<Interface>& interfaces, const String& name) {
    for (const Interface& i : interfaces)
        if (i.name == name) return &i;
    return nullptr;
}

// The interface the kernel routes `address` through now, when usable.
const Interface* RoutedInterface(const Vector<Interface>& interfaces, const String& address) {
    String text;
    if (!RunIp({"-4", "route", "get", address}, &text)) return nullptr;
    Vector<Argv> lines = Lines(text);
    if (lines.empty()) return nullptr;
    return Named(interfaces, After(lines.front(), "dev"));
}

struct Neighbour {
    String device;
    String lladdr;
};

Vector<Neighbour> PermanentNeighbours(const String& address) {
    Vector<Neighbour> result;
    String text;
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

Commands ArpAdd(const String& address, const String& mac) {
    const Vector<Interface> interfaces = UsableInterfaces();
    if (interfaces.empty()) return {};
    const Interface* out = RoutedInterface(interfaces, address);
    if (!out) out = &interfaces.front();
    return {
        {"ip", "neigh", "replace", address, "lladdr", mac, "dev", out->name, "nud", "permanent"}};
}

Commands RouteAdd(const String& address, const String& localText, uint32_t local) {
    const Vector<Interface> interfaces = UsableInterfaces();
    if (interfaces.empty()) return {};
    const Interface* out = nullptr;
    String source = localText;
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

    const Vector<Neighbour> entries = PermanentNeighbours(address);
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

Commands Translate(const Argv& words) {
    if (words.empty() || (words[0] != "arp" && words[0] != "route")) return Commands{words};

    uint32_t address = 0;
    if (words.size() < 3 || !ParseDotted(words[2], &address) || !IsDeviceAddress(address))
        return {};
    const String& addressText = words[2];
    const String& verb = words[1];

    if (words[0] == "arp") {
        if (verb == "-s" && words.size() == 4) {
            String mac;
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
