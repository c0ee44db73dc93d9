// A scripted UDP peer on loopback (or in a test's namespace): a device that
// records every datagram it gets and answers as the test's script says, from
// its own socket or from extra ones (another port or address).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_net.h"

namespace qvt::testing {

class ScriptedUdpPeer {
public:
    struct Reply {
        int from = 0;     // 0: the peer's own socket, 1..: the extras
        int delayMs = 0;  // pause before this reply
        size_t size = 0;  // bytes of 'z'; 0: the short text "not snmp"
    };
    // Replies to the first datagram, to the second, ...; later ones get none.
    using Script = std::vector<std::vector<Reply>>;
    using Bytes = std::vector<unsigned char>;

    // Binds the peer at `at` (port 0: any) and one extra socket at each extra.
    explicit ScriptedUdpPeer(const sockaddr_in& at, const std::vector<sockaddr_in>& extras = {});
    ~ScriptedUdpPeer();
    ScriptedUdpPeer(const ScriptedUdpPeer&) = delete;
    ScriptedUdpPeer& operator=(const ScriptedUdpPeer&) = delete;

    bool ok() const;
    sockaddr_in address() const;  // where the peer's own socket is bound
    void start(Script script = {});
    std::vector<Bytes> requests() const;
    // A datagram to `to` from the peer's own socket, outside the script.
    void sendTo(const sockaddr_in& to, const std::string& text) const;
    // Waits at most timeoutMs until every datagram that has reached the peer
    // is read and answered: after a send that returned, its count is final.
    bool settle(int timeoutMs = 2000) const;

private:
    void serve();

    std::vector<HostSocket> fds_;
    Script script_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> busy_{false};
    mutable std::mutex mu_;
    std::vector<Bytes> requests_;
};

}  // namespace qvt::testing
