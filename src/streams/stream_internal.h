// Records and internal operations of the socket streams. The channel record
// is public (qvt.h); the stream and the parameter list are opaque to callers.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "qvt.h"

// A buffered stream over the channel's socket. The record and its first
// buffer are one allocation; the buffer starts right behind the record.
struct SocketStream {
    StreamChannel* channel;
    int32_t isInput;
    int32_t hasSent;
    int32_t atEnd;
    int32_t closed;
    int32_t error;
    uint32_t timeoutMs;
    uint32_t reserved1;
    void (*refill)(SocketStream* stream);
    void (*flush)(SocketStream* stream, int32_t final);
    uint32_t bufferSize;
    uint32_t reserved2;
    char* readPos;
    char* writePos;
    char* limit;
    char* dataEnd;
    char* buffer;
};

// The caller's texts, in the order added, followed by a null entry.
struct ParamList {
    char** items;
    int32_t capacity;
    char** next;
};

namespace qvt {

inline constexpr int32_t kInitialParamCapacity = 30;
// Code recorded when the platform reports none.
inline constexpr int32_t kNoPlatformCode = 9999;
// recv and send take an int length, so no buffer may exceed it.
inline constexpr uint32_t kMaxStreamBuffer = 0x7FFFFFFFu;

inline char* InlineBuffer(SocketStream* stream) { return reinterpret_cast<char*>(stream + 1); }

SocketStream* CreateStream(StreamChannel* channel, uint32_t size, bool input);
void FreeStream(SocketStream** slot);
ParamList* CreateParamList(int32_t capacity);
void FreeParamList(ParamList** slot);
void RecordError(SocketStream* stream, int32_t code);
// Makes the stream's state the reason of a call that moved less than asked:
// its first error (end of data as WSAEDISCON), WSAESHUTDOWN for a stream
// closed or ended without one, WSAEINVAL for a stream of the other
// direction. Returns result.
template <typename T>
T RefusedByStream(const SocketStream* stream, T result);
void RefillFromSocket(SocketStream* stream);
void FlushToSocket(SocketStream* stream, int32_t final);

uint32_t ReadBytes(SocketStream* stream, void* dst, uint32_t count);
uint32_t WriteBytes(SocketStream* stream, const void* src, uint32_t count);


}  // namespace qvt
