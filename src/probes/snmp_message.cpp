// Reading an SNMP message that an agent sent: the request-id that ties it to
// our request, and its first variable binding as text. Every length is
// checked against the bytes that arrived; nothing is read past them.
#include <cstdint>
#include <cstring>

#include "os/os.h"
#include "probes/probes.h"

namespace qvt {

namespace {

// Walks the nested tag-length-value elements of an SNMP message and turns the first binding into
// text. A Reader is a cursor over a span of bytes; Next takes one element off it as a Tlv, and
// Inside opens that element's body as a new Reader. ReadSnmpMessage goes down this way through
// message, PDU, binding list and binding, in wire order, then hands name and value to OidText and
// ValueText. Once the request-id is read the result is true, even when the binding is missing and
// its texts stay empty.
struct Reader {
    const unsigned char* p;
    std::size_t left;
};

// The body points into the received message and owns nothing, so it is valid only as long as those
// bytes are.
struct Tlv {
    unsigned char tag;
    const unsigned char* body;
    std::size_t length;
};

// One element of single-byte tag; false when it does not fit.
bool Next(Reader& r, Tlv* out) {
    if (r.left < 2) return false;
    const unsigned char tag = r.p[0];
    if ((tag & 0x1F) == 0x1F) return false;  // multi-byte tags: none in SNMP
    std::size_t length = r.p[1];
    std::size_t header = 2;
    // Long form: the low seven bits count the length bytes that follow, so 82 01 00 means 256 with
    // a 4-byte header. A count of 0, the indefinite form, is refused.
    if (length & 0x80) {
        const std::size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 4 || r.left < 2 + bytes) return false;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | r.p[2 + i];
        header += bytes;
    }
    // Subtracting cannot wrap, as the header is known to fit; adding to a hostile length could,
    // where size_t has 32 bits.
    if (length > r.left - header) return false;
    *out = Tlv{tag, r.p + header, length};
    r.p += header + length;
    r.left -= header + length;
    return true;
}

// A wrong tag still moves the cursor past the element, so a caller cannot try another tag on it.
bool Expect(Reader& r, unsigned char tag, Tlv* out) { return Next(r, out) && out->tag == tag; }

// The new span ends with the parent's body, so a child that claims more is refused by Next.
Reader Inside(const Tlv& t) { return Reader{t.body, t.length}; }

// Appends to a text of `size` bytes; silently cut.
void Append(char* text, std::size_t size, const char* piece) { BoundedConcat(text, piece, size); }

void OidText(const Tlv& t, char* out, std::size_t size) {
    out[0] = '\0';
    uint64_t sub = 0;
    bool first = true;
    char piece[32];
    for (std::size_t i = 0; i < t.length; ++i) {
        // Seven bits per byte, with the high bit set while more bytes follow.
        sub = sub << 7 | (t.body[i] & 0x7F);
        if (sub > 0xFFFFFFFFu) {  // no such sub-identifier: show what it is
            Append(out, size, ".?");
            return;
        }
        if (t.body[i] & 0x80) continue;
        if (first) {
            // The first number packs two arcs as top * 40 + second: 43 gives 1.3, while 1079 gives
            // 2.999 because only top 2 may have a second arc above 39.
            const uint64_t top = sub < 80 ? sub / 40 : 2;
            BoundedFormat(piece, sizeof piece, "%llu.%llu", static_cast<unsigned long long>(top),
                          static_cast<unsigned long long>(sub - top * 40));
            first = false;
        } else {
            BoundedFormat(piece, sizeof piece, ".%llu", static_cast<unsigned long long>(sub));
        }
        Append(out, size, piece);
        sub = 0;
    }
}

void HexText(const unsigned char* bytes, std::size_t length, char* out, std::size_t size) {
    out[0] = '\0';
    char piece[4];
    for (std::size_t i = 0; i < length; ++i) {
        BoundedFormat(piece, sizeof piece, i == 0 ? "%02X" : " %02X", bytes[i]);
        Append(out, size, piece);
    }
}

// A case that breaks out, for a length or content that does not suit its tag, ends in the hex dump
// at the bottom.
void ValueText(const Tlv& t, char* out, std::size_t size) {
    out[0] = '\0';
    switch (t.tag) {
        case 0x02: {  // INTEGER
            if (t.length == 0 || t.length > 8) break;
            // Starting from all ones extends the sign: FF 38 gives -200. The shift below is done
            // unsigned because shifting a negative value is not defined in older C++.
            int64_t v = (t.body[0] & 0x80) ? -1 : 0;
            for (std::size_t i = 0; i < t.length; ++i)
                v = static_cast<int64_t>(static_cast<uint64_t>(v) << 8 | t.body[i]);
            BoundedFormat(out, size, "%lld", static_cast<long long>(v));
            return;
        }
        case 0x41:    // Counter32
        case 0x42:    // Gauge32
        case 0x43:    // TimeTicks
        case 0x46: {  // Counter64
            // Nine bytes are allowed because a 64-bit counter with its top bit set is sent with a
            // leading zero byte.
            if (t.length == 0 || t.length > 9) break;
            uint64_t v = 0;
            for (std::size_t i = 0; i < t.length; ++i) v = v << 8 | t.body[i];
            BoundedFormat(out, size, "%llu", static_cast<unsigned long long>(v));
            return;
        }
        case 0x04: {  // OCTET STRING: as text when it is text
            std::size_t n = t.length;
            while (n > 0 && t.body[n - 1] == 0) --n;
            bool printable = true;
            for (std::size_t i = 0; i < n && printable; ++i) {
                const unsigned char c = t.body[i];
                printable = (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n' || c == '\t';
            }
            // The dump then covers the full length, including the trailing zeros skipped above.
            if (!printable) break;
            std::size_t w = 0;
            for (std::size_t i = 0; i < n && w + 1 < size; ++i) {
                const unsigned char c = t.body[i];
                // Tabs and line ends become blanks, which keeps the text on one line.
                out[w++] = c < 0x20 ? ' ' : static_cast<char>(c);
            }
            out[w] = '\0';
            return;
        }
        case 0x05:  // NULL
            return;
        case 0x06:
            OidText(t, out, size);
            return;
        case 0x40:  // IpAddress
            if (t.length != 4) break;
            BoundedFormat(out, size, "%u.%u.%u.%u", t.body[0], t.body[1], t.body[2], t.body[3]);
            return;
        // SNMPv2 puts this tag and the next two in place of a value when there is none to give.
        case 0x80:
            BoundedCopy(out, "noSuchObject", size);
            return;
        case 0x81:
            BoundedCopy(out, "noSuchInstance", size);
            return;
        case 0x82:
            BoundedCopy(out, "endOfMibView", size);
            return;
        default:
            break;
    }
    HexText(t.body, t.length, out, size);
}

}  // namespace

bool ReadSnmpMessage(const unsigned char* data, std::size_t length, uint32_t* requestId, char* oid,
                     std::size_t oidSize, char* value, std::size_t valueSize) {
    // Each text needs room for at least its terminator.
    if (!data || oidSize == 0 || valueSize == 0) return false;
    oid[0] = value[0] = '\0';
    Reader r{data, length};
    Tlv message, version, community, pdu, id;
    if (!Expect(r, 0x30, &message)) return false;
    Reader m = Inside(message);
    if (!Expect(m, 0x02, &version) || !Expect(m, 0x04, &community) || !Next(m, &pdu)) return false;
    // The low five bits, which tell the kind of PDU, are not checked here.
    if ((pdu.tag & 0xE0) != 0xA0) return false;  // a context-specific, constructed PDU
    Reader body = Inside(pdu);
    // Five bytes allow for an unsigned 32-bit id with a leading zero; only the low 32 bits are
    // kept.
    if (!Expect(body, 0x02, &id) || id.length == 0 || id.length > 5) return false;
    uint64_t v = (id.body[0] & 0x80) ? ~uint64_t{0} : 0;
    for (std::size_t i = 0; i < id.length; ++i) v = v << 8 | id.body[i];
    *requestId = static_cast<uint32_t>(v);
    Tlv status, index, bindings, binding, name, val;
    // From here on a failure still returns true, since the id alone is enough to match a reply to
    // its request.
    if (!Expect(body, 0x02, &status) || !Expect(body, 0x02, &index)) return true;
    if (!Expect(body, 0x30, &bindings)) return true;
    Reader list = Inside(bindings);
    if (!Expect(list, 0x30, &binding)) return true;
    Reader one = Inside(binding);
    // Both parts are parsed before either text is written, so a name never appears without its
    // value having been found.
    if (!Expect(one, 0x06, &name) || !Next(one, &val)) return true;
    OidText(name, oid, oidSize);
    ValueText(val, value, valueSize);
    return true;
}

}  // namespace qvt
