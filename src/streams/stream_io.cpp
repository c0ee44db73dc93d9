// Moving bytes, characters and lines through a stream's buffer. The platform
// is reached only through the stream's refill and flush.
#include <cstring>

#include "platform/errors.h"
#include "streams/stream_internal.h"

namespace qvt {

// Returns how many bytes were delivered, which falls short of count only when the stream ends or
// has no refill. The bytes already copied before that stay in dst, so callers must go by the
// returned count.
uint32_t ReadBytes(SocketStream* stream, void* dst, uint32_t count) {
    if (count == 0 || stream->atEnd) return 0;
    auto* out = static_cast<char*>(dst);
    auto unread = static_cast<uint32_t>(stream->limit - stream->readPos);
    if (count <= unread) {
        std::memcpy(out, stream->readPos, count);
        stream->readPos += count;
        return count;
    }
    uint32_t copied = 0;
    for (;;) {
        unread = static_cast<uint32_t>(stream->limit - stream->readPos);
        if (unread != 0) {
            // Each pass takes the smaller of what is still wanted and what is buffered: with 10
            // bytes unread and count 25, the first pass copies 10 and the next may take up to 15.
            uint32_t n = count - copied < unread ? count - copied : unread;
            std::memcpy(out + copied, stream->readPos, n);
            stream->readPos += n;
            copied += n;
            if (copied == count) return count;
        }
        // An output stream has nothing to refill from: it reads as ended.
        if (stream->atEnd || !stream->refill) return copied;
        // The loop has no other exit on an empty buffer, so a refill must either supply bytes or
        // set atEnd.
        stream->refill(stream);
    }
}

// Copies into the buffer and flushes only when more bytes remain than fit. A write that exactly
// fills the buffer returns without flushing, and the next write finds no room and flushes first.
// The result counts bytes taken into the buffer, not bytes sent.
uint32_t WriteBytes(SocketStream* stream, const void* src, uint32_t count) {
    if (stream->atEnd || count == 0) return 0;
    const auto* in = static_cast<const char*>(src);
    auto room = static_cast<uint32_t>(stream->limit - stream->writePos);
    if (count <= room) {
        std::memcpy(stream->writePos, in, count);
        stream->writePos += count;
        return count;
    }
    uint32_t taken = 0;
    for (;;) {
        room = static_cast<uint32_t>(stream->limit - stream->writePos);
        if (room != 0) {
            uint32_t n = count - taken < room ? count - taken : room;
            std::memcpy(stream->writePos, in + taken, n);
            stream->writePos += n;
            taken += n;
            if (taken == count) return count;
            if (stream->atEnd) return taken;
        }
        // An input stream has nowhere to send to: it writes as ended.
        if (!stream->flush) return taken;
        // Passing 0 marks this as not the final flush. It must free room or set atEnd, or the loop
        // would call it again without end.
        stream->flush(stream, 0);
        if (stream->atEnd) return taken;
    }
}

namespace {

int GetcSlow(SocketStream* stream) {
    if (stream->atEnd || !stream->refill) return RefusedByStream(stream, -1);
    stream->refill(stream);
    // Going through unsigned char keeps a 0xFF byte at 255, distinct from the -1 that reports
    // failure.
    if (stream->readPos < stream->limit) return static_cast<unsigned char>(*stream->readPos++);
    return RefusedByStream(stream, -1);
}

int PutcSlow(int c, SocketStream* stream) {
    if (stream->atEnd || stream->isInput || !stream->flush) return RefusedByStream(stream, -1);
    stream->flush(stream, 0);
    // Checked again because the flush itself may end the stream, and a byte stored after that
    // would be reported as written.
    if (!stream->atEnd && stream->writePos < stream->limit) {
        *stream->writePos++ = static_cast<char>(c);
        return static_cast<unsigned char>(c);
    }
    return RefusedByStream(stream, -1);
}

}  // namespace

}  // namespace qvt

using namespace qvt;

extern "C" {

QVT_API uint32_t QVTS_fread(void* dst, uint32_t size, uint32_t count, SocketStream* stream) {
    if (size == 0 || count == 0) return 0;
    if (!stream || !dst) return errors::refuse(WSAEFAULT, 0u);
    // Widened before multiplying: 65536 elements of 65536 bytes would be 0 in 32 bits.
    uint64_t total = static_cast<uint64_t>(size) * count;
    // A product that wraps would move fewer bytes than asked and report a
    // short count as if the stream had ended.
    if (total > UINT32_MAX) return errors::refuse(WSAEINVAL, 0u);
    const uint32_t read = ReadBytes(stream, dst, static_cast<uint32_t>(total));
    // Only whole elements are reported: 13 bytes read with size 4 give 3, though the odd byte is
    // already in dst and consumed from the stream.
    return read < total ? RefusedByStream(stream, read / size) : count;
}

QVT_API uint32_t QVTS_fwrite(const void* src, uint32_t size, uint32_t count, SocketStream* stream) {
    if (size == 0 || count == 0) return 0;
    if (!stream || !src) return errors::refuse(WSAEFAULT, 0u);
    uint64_t total = static_cast<uint64_t>(size) * count;
    if (total > UINT32_MAX) return errors::refuse(WSAEINVAL, 0u);
    const uint32_t written = WriteBytes(stream, src, static_cast<uint32_t>(total));
    return written < total ? RefusedByStream(stream, written / size) : count;
}

QVT_API int QVTS_getc(SocketStream* stream) {
    if (stream && stream->readPos < stream->limit)
        return static_cast<unsigned char>(*stream->readPos++);
    return stream ? GetcSlow(stream) : errors::refuse(WSAEFAULT);
}

// Stores at most size - 1 bytes, keeps the line feed and always terminates a successful result.
// With size 5 and "ab\ncd" buffered, it scans 4 bytes, copies "ab\n" and leaves "cd" unread.
QVT_API char* QVTS_fgets(char* dst, int size, SocketStream* stream) {
    if (!dst || !stream) return errors::refuse(WSAEFAULT, nullptr);
    if (size < 1) return errors::refuse(WSAEINVAL, nullptr);
    // Same result as a loop of QVTS_getc, in runs found with memchr.
    std::size_t room = static_cast<std::size_t>(size) - 1;
    std::size_t stored = 0;
    while (room != 0) {
        auto unread = static_cast<std::size_t>(stream->limit - stream->readPos);
        if (unread == 0) {
            if (stream->atEnd || !stream->refill) break;
            stream->refill(stream);
            // A refill that brings nothing ends the line here, so text gathered so far is still
            // returned.
            if (stream->readPos == stream->limit) break;
            continue;
        }
        std::size_t n = unread < room ? unread : room;
        const void* lineFeed = std::memchr(stream->readPos, '\n', n);
        if (lineFeed)
            n = static_cast<std::size_t>(static_cast<const char*>(lineFeed) - stream->readPos) + 1;
        std::memcpy(dst + stored, stream->readPos, n);
        stream->readPos += n;
        stored += n;
        room -= n;
        if (lineFeed) break;
    }
    // With size 1 there is no room for text, so storing nothing is a success that yields an empty
    // string.
    if (stored == 0 && size > 1) return RefusedByStream(stream, static_cast<char*>(nullptr));
    dst[stored] = '\0';
    return dst;
}

QVT_API int QVTS_feof(SocketStream* stream) {
    if (!stream) return errors::refuse(WSAEFAULT);
    return stream->atEnd ? -1 : 0;
}

QVT_API int QVTS_fputc(int c, SocketStream* stream) {
    // An ended stream never sends again: a byte taken into its buffer would be lost.
    if (stream && !stream->atEnd && stream->writePos < stream->limit) {
        *stream->writePos++ = static_cast<char>(c);
        return static_cast<unsigned char>(c);
    }
    return stream ? PutcSlow(c, stream) : errors::refuse(WSAEFAULT);
}

QVT_API uint32_t QVTS_fputs(const char* text, SocketStream* stream) {
    if (!text || !stream) return errors::refuse(WSAEFAULT, 0u);
    std::size_t n = std::strlen(text);
    // The count is 32-bit; a text beyond that is taken up to what it can report.
    if (n > UINT32_MAX) n = UINT32_MAX;
    const uint32_t written = WriteBytes(stream, text, static_cast<uint32_t>(n));
    // An empty text gives 0 for both counts and so is not treated as refused.
    return written < n ? RefusedByStream(stream, written) : written;
}

}  // extern "C"
