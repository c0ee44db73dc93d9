// The ICMP echo and the Internet checksum.
#include <cstring>

#include "os/os.h"
#include "probes/echo_skeleton.h"
#include "probes/probes.h"
#include "qvt.h"

namespace qvt {

// Both counters are process-wide and raised before use, so the first request carries 1 and 1; they
// wrap from 65535 to 0.
std::atomic<uint16_t> EchoIdentifier{0};
std::atomic<uint16_t> EchoSequence{0};

// Adds the data as low-byte-first words, so the result must also be stored low byte first: the
// bytes 08 00 sum to 0x0008 and give 0xFFF7, stored as F7 FF. A null pointer counts as no data and
// yields 0xFFFF.
uint16_t ComputeInternetChecksum(const void* bytes, uint16_t length) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    if (!p) length = 0;
    uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < length; i += 2) sum += static_cast<uint32_t>(p[i] | (p[i + 1] << 8));
    // An odd last byte counts as the low half of a word padded with zero.
    if (i < length) sum += p[i];
    // One fold can carry again: 0x1FFFF becomes 0x10000, and the second fold brings that carry
    // back in as 1 once the result is masked.
    sum = (sum >> 16) + (sum & 0xFFFFu);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum & 0xFFFFu);
}

namespace {

// An 8-byte ICMP header and the 4-byte time stamp.
constexpr int kRequestSize = 12;
constexpr int kIpHeaderSize = 20;
constexpr int kFullReplySize = kIpHeaderSize + kRequestSize;
constexpr unsigned char kEchoRequest = 8;
constexpr unsigned char kEchoReply = 0;
// Version 4 with a header of five 32-bit words, which is the 20 bytes of kIpHeaderSize; a header
// with options starts differently.
constexpr unsigned char kPlainIpv4Header = 0x45;

void PutLittle32(unsigned char* dst, uint32_t v) {
    for (int i = 0; i < 4; ++i) dst[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetLittle32(const unsigned char* src) {
    return static_cast<uint32_t>(src[0]) | static_cast<uint32_t>(src[1]) << 8 |
           static_cast<uint32_t>(src[2]) << 16 | static_cast<uint32_t>(src[3]) << 24;
}

void PutNet16(unsigned char* dst, uint16_t v) {
    const auto net = static_cast<uint16_t>(QVT_htons(v));
    std::memcpy(dst, &net, sizeof net);
}

}  // namespace

// dst needs room for 12 bytes. The checksum field must still be zero when the sum is taken, so it
// is filled in last.
void BuildIcmpEchoRequest(unsigned char* dst, uint16_t identifier, uint16_t sequence,
                          uint32_t stamp) {
    std::memset(dst, 0, kRequestSize);
    dst[0] = kEchoRequest;
    PutNet16(dst + 4, identifier);
    PutNet16(dst + 6, sequence);
    PutLittle32(dst + 8, stamp);
    const uint16_t sum = ComputeInternetChecksum(dst, kRequestSize);
    dst[2] = static_cast<unsigned char>(sum & 0xFF);
    dst[3] = static_cast<unsigned char>(sum >> 8);
}

// Returns the very tick stamped into the request, so that the caller can time a reply whose own
// stamp cannot be used.
uint32_t NextPingRequest(unsigned char* dst) {
    const auto sequence = static_cast<uint16_t>(EchoSequence.fetch_add(1) + 1);
    const auto identifier = static_cast<uint16_t>(EchoIdentifier.fetch_add(1) + 1);
    const uint32_t tick = TickCount();
    BuildIcmpEchoRequest(dst, identifier, sequence, tick);
    return tick;
}

// message must point at the ICMP header, past any IPv4 header, and have at least 12 bytes.
uint32_t IcmpStamp(const unsigned char* message) { return GetLittle32(message + 8); }

namespace {

// Keeps pointers, not copies: the request and the destination must outlive the probe.
class IcmpProbe final : public echo::Probe {
public:
    IcmpProbe(const unsigned char* request, uint32_t requestTick,
              const struct sockaddr* destination)
        : request_(request), requestTick_(requestTick), destination_(destination) {}

    bool IsAnswer(const char* data, int length, const struct sockaddr* source) override {
        // A raw socket also sees our own request when the device is this
        // host; the kernel's reply follows it.
        return echo::SameInetPeer(source, destination_) &&
               !echo::IsOwnIcmpRequest(data, length, request_);
    }

    // Prefers the stamp echoed in the reply; when IcmpReplyTick refuses the data, sent keeps the
    // tick of the request. The unsigned difference survives a wrap of the tick: from 0xFFFFFFF0 to
    // 0x10 is 32.
    uint32_t ResponseTime(const char* data, int length) override {
        const uint32_t now = TickCount();
        uint32_t sent = requestTick_;
        echo::IcmpReplyTick(data, length, request_, &sent);
        return now - sent;
    }

private:
    const unsigned char* request_;
    uint32_t requestTick_;
    const struct sockaddr* destination_;
};

}  // namespace

namespace echo {

namespace {

// An ICMP datagram socket hands over the message without the IPv4 header.
int MessageOffset(const char* data, int length) {
    // The first byte tells the two forms apart, since an ICMP echo message starts with 8 or 0 and
    // not with 0x45.
    return length > 0 && static_cast<unsigned char>(data[0]) == kPlainIpv4Header ? kIpHeaderSize
                                                                                 : 0;
}

}  // namespace

// Compares all 12 bytes, type and checksum included, so a reply to the same request does not
// match: its type is 0, not 8.
bool IsOwnIcmpRequest(const char* data, int length, const unsigned char* request) {
    const int at = MessageOffset(data, length);
    return length >= at + kRequestSize && std::memcmp(data + at, request, kRequestSize) == 0;
}

bool IcmpReplyTick(const char* data, int length, const unsigned char* request, uint32_t* tick) {
    // Anything under 32 bytes is refused here. On every refusal *tick is left alone, which
    // ResponseTime relies on.
    if (length < kFullReplySize) return false;
    const auto* message =
        reinterpret_cast<const unsigned char*>(data + MessageOffset(data, length));
    // Bytes 4 to 7 are the identifier and the sequence. Summing a message together with its own
    // checksum field gives 0 when it arrived intact.
    if (message[0] != kEchoReply || std::memcmp(message + 4, request + 4, 4) != 0 ||
        ComputeInternetChecksum(message, kRequestSize) != 0)
        return false;
    *tick = GetLittle32(message + 8);
    return true;
}

}  // namespace echo

}  // namespace qvt

extern "C" QVT_API int _QVT_icmpping(SOCKET s, const char* address, const unsigned char* mac,
                                     int tries, uint32_t timeoutMs, uint32_t* responseMs) {
    using namespace qvt;
    // The row of "ping" gives the family and the port.
    struct sockaddr destination;
    // A refused address ends the call before a request is built, so neither counter moves.
    if (int r = echo::FillDestination("ping", address, &destination); r != 0) return r;
    timeoutMs = echo::EffectiveTimeout(timeoutMs);
    tries = echo::EffectiveTries(tries);

    unsigned char request[kRequestSize];
    const uint32_t tick = NextPingRequest(request);

    echo::Drain(s);
    // The probe points at request and destination, both locals of this function, and so is valid
    // just for the call below.
    IcmpProbe probe(request, tick, &destination);
    return echo::RunTries(s, reinterpret_cast<const char*>(request), kRequestSize, &destination,
                          mac, tries, timeoutMs, responseMs, probe);
}
