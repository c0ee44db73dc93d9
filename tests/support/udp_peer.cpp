/*
 * Plays a UDP server that answers by script from a thread of its own. The first socket receives;
 * replies may leave from it or from an extra one, so a test can have an answer come from another
 * address. serve() records each datagram under mu_ and then sends the replies listed for it. The
 * atomic flags stop_ and busy_ let the destructor end the thread and settle() see that it is idle.
 */
#include "udp_peer.h"

#include <chrono>

#if !defined(_WIN32)
#include <sys/ioctl.h>
#endif

#include "wait.h"

namespace qvt::testing {

namespace {

#if defined(_WIN32)
// Bytes waiting; -1 on failure.
long Queued(HostSocket s) {
    u_long n = 0;
    return ::ioctlsocket(s, FIONREAD, &n) == 0 ? static_cast<long>(n) : -1;
}
#else
long Queued(HostSocket s) {
    int n = 0;
    return ::ioctl(s, FIONREAD, &n) == 0 ? n : -1;
}
#endif

HostSocket BoundUdp(const sockaddr_in& at) {
    HostSocket fd = OpenHostSocket(AF_INET, SOCK_DGRAM, 0);
    if (fd != kNoHostSocket && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        CloseHostSocket(fd);
        return kNoHostSocket;
    }
    return fd;
}

}  // namespace

ScriptedUdpPeer::ScriptedUdpPeer(const sockaddr_in& at, const std::vector<sockaddr_in>& extras) {
    fds_.push_back(BoundUdp(at));
    // A socket that failed is stored too, which keeps the positions in step with Reply's from and
    // lets ok() find it.
    for (const auto& e : extras) fds_.push_back(BoundUdp(e));
}

ScriptedUdpPeer::~ScriptedUdpPeer() {
    stop_ = true;
    // The sockets close only after the join, as serve() still polls and sends on them. It looks at
    // stop_ at least every 20 ms, except while it is working through replies.
    if (thread_.joinable()) thread_.join();
    for (HostSocket fd : fds_)
        if (fd != kNoHostSocket) CloseHostSocket(fd);
}

bool ScriptedUdpPeer::ok() const {
    for (HostSocket fd : fds_)
        if (fd == kNoHostSocket) return false;
    return true;
}

sockaddr_in ScriptedUdpPeer::address() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fds_[0], reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

void ScriptedUdpPeer::start(Script script) {
    // serve() reads script_ without the lock, so it must be in place before the thread starts.
    script_ = std::move(script);
    thread_ = std::thread([this] { serve(); });
}

std::vector<ScriptedUdpPeer::Bytes> ScriptedUdpPeer::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

void ScriptedUdpPeer::sendTo(const sockaddr_in& to, const std::string& text) const {
    ::sendto(fds_[0], text.data(), static_cast<int>(text.size()), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

bool ScriptedUdpPeer::settle(int timeoutMs) const {
    // Loopback delivers at the sender's call: what was sent is queued here
    // or already taken, and busy_ is set before a datagram leaves the queue.
    return WaitUntil(
        [this] {
            // The queue is asked before busy_. The other way round, a datagram taken between the
            // two checks would look finished while its replies were still going out.
            if (Queued(fds_[0]) != 0) return false;
            return !busy_.load();
        },
        timeoutMs);
}

void ScriptedUdpPeer::serve() {
    while (!stop_) {
        pollfd p{fds_[0], POLLIN, 0};
        if (PollHostSockets(&p, 1, 20) <= 0) continue;
        busy_ = true;
        char buf[65536];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const auto n =
            ::recvfrom(fds_[0], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n >= 0) {
            size_t index;
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.emplace_back(buf, buf + n);
                index = requests_.size() - 1;
            }
            // The first request gets the first entry, and so on; requests past the end of the
            // script are recorded but get no answer.
            if (index < script_.size()) {
                for (const Reply& r : script_[index]) {
                    // Replies go out in turn, so delays add up: 50 and then 30 sends the second
                    // after about 80 ms.
                    if (r.delayMs > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
                    const std::string text =
                        r.size == 0 ? std::string("not snmp") : std::string(r.size, 'z');
                    ::sendto(fds_[static_cast<size_t>(r.from)], text.data(),
                             static_cast<int>(text.size()), 0,
                             reinterpret_cast<const sockaddr*>(&from), fl);
                }
            }
        }
        busy_ = false;
    }
}

}  // namespace qvt::testing
