// Test seams: the platform services that a test cannot arrange for real can be
// replaced here. Production code never installs anything and keeps one path;
// each seam is a pointer that is null by default, meaning "the real service".
// Installing or removing a seam is not synchronised with calls in flight:
// tests do it while no other thread uses the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qvt.h"  // struct hostent, the host's own

namespace qvt::seams {

// Ticks and wall-clock seconds.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint32_t tick() = 0;
    virtual int32_t wallClockSeconds() = 0;
};
void setClock(Clock* clock);

// Host-name service behind ws::gethostbyname / gethostbyaddr. Fill `out`
// (storage owned by the double, valid until its next answer) and return 0,
// or return a WSA code (11001..11004 or any other).
class NameService {
public:
    virtual ~NameService() = default;
    virtual int byName(const char* name, struct hostent* out) = 0;
    virtual int byAddr(const char* addr, int len, int type, struct hostent* out) = 0;
    virtual int hostName(std::string* name) {  // for ws::gethostname
        (void)name;
        return -1;  // -1: use the real host name
    }
};
void setNameService(NameService* service);

// Command lines handed to sys::runCommand. Return what it would: 0 when
// the command ran to its end, -1 when it could not be run.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual int run(const char* line) = 0;
};
void setCommandRunner(CommandRunner* runner);

// Failures of the socket service.
struct SocketFaults {
    int startupError = 0;  // non-zero: ws::startup fails with this code
    // ws::socket fails with refuseError for this family/type (-1 = any).
    int refuseFamily = -2;
    int refuseType = -2;
    int refuseError = 0;
    // ws::startup-independent thread start refusal (sys::threadStart).
    bool refuseThreadStart = false;
};
void setSocketFaults(const SocketFaults* faults);  // null: no faults

// An IPX network for hosts without one. While installed, AF_IPX datagram
// sockets are carried by UDP sockets on loopback: the double maps each IPX
// address (network, node, socket number) to an IPv4 address and port and
// back. Return false when an address has no mapping.
class IpxNetwork {
public:
    virtual ~IpxNetwork() = default;
    virtual bool toInet(const uint8_t net[4], const uint8_t node[6], uint16_t socketNumber,
                        uint32_t* addr,
                        uint16_t* port) = 0;  // network byte order
    virtual bool fromInet(uint32_t addr, uint16_t port, uint8_t net[4], uint8_t node[6],
                          uint16_t* socketNumber) = 0;
};
void setIpxNetwork(IpxNetwork* network);

// Allocation failures: the Nth allocation from now through qvt::alloc fails
// (1 = the next one); 0 switches failing off.
void failAllocationAfter(uint64_t n);

}  // namespace qvt::seams
