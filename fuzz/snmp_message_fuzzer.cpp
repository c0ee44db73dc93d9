// The SNMP reader on agents' datagrams: never a read past the bytes (an
// exactly sized copy), texts always terminated within their room, and a
// message that parses keeps parsing the same when read again with less
// room for its texts.
//
// Input: one byte for the size of the value's room (1..256), then the
// datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "probes/probes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::size_t room = static_cast<std::size_t>(data[0]) + 1;
    const std::vector<unsigned char> message(data + 1, data + size);
    uint32_t id = 0, again = 0;
    char oid[128], value[256], smallOid[8];
    std::vector<char> smallValue(room);
    const bool ok = qvt::ReadSnmpMessage(message.data(), message.size(), &id, oid, sizeof oid,
                                         value, sizeof value);
    const bool okSmall = qvt::ReadSnmpMessage(message.data(), message.size(), &again, smallOid,
                                              sizeof smallOid, smallValue.data(), room);
    if (ok != okSmall) std::abort();
    if (!ok) return 0;
    if (id != again || std::memchr(oid, 0, sizeof oid) == nullptr ||
        std::memchr(value, 0, sizeof value) == nullptr ||
        std::memchr(smallValue.data(), 0, room) == nullptr)
        std::abort();
    // The cut texts begin as the whole ones.
    if (std::strncmp(oid, smallOid, std::strlen(smallOid)) != 0 ||
        std::strncmp(value, smallValue.data(), std::strlen(smallValue.data())) != 0)
        std::abort();
    return 0;
}
