// The SNMP echo: a version-1 GetNext request for 0.1, answered by any agent
// that knows the community.
#include <cstring>

#include "os/os.h"
#include "platform/alloc.h"
#include "platform/errors.h"
#include "probes/echo_skeleton.h"
#include "probes/probes.h"
#include "qvt.h"

namespace qvt {

namespace {

// After the request-id to the end: error-status, error-index 0, one binding
// of 0.1 to NULL.
constexpr unsigned char kPduTail[] = {0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x07,
                                      0x30, 0x05, 0x06, 0x01, 0x01, 0x05, 0x00};
constexpr unsigned char kInteger = 0x02;
// Request-id 0 takes one byte; any other is written in four, so that every
// request of one community has the same length.
std::size_t RequestIdSize(uint32_t requestId) { return requestId == 0 ? 3 : 6; }
constexpr unsigned char kVersion1[] = {0x02, 0x01, 0x00};
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kGetNextRequest = 0xA1;
constexpr std::size_t kMaxContent = 0xFFFF;  // two length bytes at most

// Bytes of a BER length: short form below 128, else 0x81 n or 0x82 n n.
std::size_t LengthSize(std::size_t n) { return n < 0x80 ? 1 : n < 0x100 ? 2 : 3; }

unsigned char* PutLength(unsigned char* dst, std::size_t n) {
    if (n < 0x80) {
        *dst++ = static_cast<unsigned char>(n);
    } else if (n < 0x100) {
        *dst++ = 0x81;
        *dst++ = static_cast<unsigned char>(n);
    } else {
        *dst++ = 0x82;
        *dst++ = static_cast<unsigned char>(n >> 8);
        *dst++ = static_cast<unsigned char>(n & 0xFF);
    }
    return dst;
}

std::size_t PduBodySize(uint32_t requestId) { return RequestIdSize(requestId) + sizeof kPduTail; }

// Length of the message's content, or 0 when it cannot be encoded.
std::size_t ContentLength(std::size_t communityLength, uint32_t requestId) {
    if (communityLength > kMaxContent) return 0;
    const std::size_t content = sizeof kVersion1 + 1 + LengthSize(communityLength) +
                                communityLength + 2 + PduBodySize(requestId);
    return content > kMaxContent ? 0 : content;
}

}  // namespace

std::size_t SnmpRequestLength(std::size_t communityLength, uint32_t requestId) {
    const std::size_t content = ContentLength(communityLength, requestId);
    return content == 0 ? 0 : 1 + LengthSize(content) + content;
}

std::size_t BuildSnmpRequest(unsigned char* dst, const char* community,
                             std::size_t communityLength, uint32_t requestId) {
    const std::size_t content = ContentLength(communityLength, requestId);
    if (requestId > 0x7FFFFFFFu) return 0;
    if (content == 0 || !dst || (!community && communityLength > 0)) return 0;
    unsigned char* p = dst;
    *p++ = kSequence;
    p = PutLength(p, content);
    std::memcpy(p, kVersion1, sizeof kVersion1);
    p += sizeof kVersion1;
    *p++ = kOctetString;
    p = PutLength(p, communityLength);
    if (communityLength > 0) std::memcpy(p, community, communityLength);
    p += communityLength;
    *p++ = kGetNextRequest;
    *p++ = static_cast<unsigned char>(PduBodySize(requestId));
    *p++ = kInteger;
    if (requestId == 0) {
        *p++ = 1;
        *p++ = 0;
    } else {
        *p++ = 4;
        for (int shift = 24; shift >= 0; shift -= 8)
            *p++ = static_cast<unsigned char>(requestId >> shift);
    }
    std::memcpy(p, kPduTail, sizeof kPduTail);
    p += sizeof kPduTail;
    return static_cast<std::size_t>(p - dst);
}

namespace {

class SnmpProbe final : public echo::Probe {
public:
    explicit SnmpProbe(const struct sockaddr* destination) : destination_(destination) {}
    void Sent(uint32_t tick) override { tryStart_ = tick; }
    bool IsAnswer(const char*, int, const struct sockaddr* source) override {
        return echo::SameInetPeer(source, destination_);
    }
    uint32_t ResponseTime(const char*, int) override { return TickCount() - tryStart_; }

private:
    const struct sockaddr* destination_;
    uint32_t tryStart_ = 0;
};

// The request on the stack for ordinary communities, on the heap beyond.
class RequestBuffer {
public:
    explicit RequestBuffer(std::size_t size)
        : data_(size <= sizeof local_ ? local_ : static_cast<unsigned char*>(memAlloc(size))) {}
    ~RequestBuffer() {
        if (data_ != local_) memFree(data_);
    }
    RequestBuffer(const RequestBuffer&) = delete;
    RequestBuffer& operator=(const RequestBuffer&) = delete;
    unsigned char* data() { return data_; }

private:
    unsigned char local_[256];
    unsigned char* data_;
};

}  // namespace

}  // namespace qvt

extern "C" QVT_API int _QVT_snmpping(SOCKET s, const char* community, const char* address,
                                     const unsigned char* mac, int tries, uint32_t timeoutMs,
                                     uint32_t* responseMs) {
    using namespace qvt;
    if (!community) return errors::refuse(WSAEFAULT);
    const std::size_t communityLength = std::strlen(community);
    const std::size_t length = SnmpRequestLength(communityLength);
    if (length == 0) return errors::refuse(WSAEINVAL);
    RequestBuffer request(length);
    if (!request.data()) return errors::refuse(WSAENOBUFS);
    BuildSnmpRequest(request.data(), community, communityLength);

    // The row of "snmpudp" gives the family and the port.
    struct sockaddr destination;
    if (int r = echo::FillDestination("snmpudp", address, &destination); r != 0) return r;
    timeoutMs = echo::EffectiveTimeout(timeoutMs);
    tries = echo::EffectiveTries(tries);

    echo::Drain(s);
    SnmpProbe probe(&destination);
    return echo::RunTries(s, reinterpret_cast<const char*>(request.data()),
                          static_cast<int>(length), &destination, mac, tries, timeoutMs, responseMs,
                          probe);
}
