// Stream channel: the two streams over one socket, the parameter list, and
// the refill and flush through which a stream reaches its socket.
#include <climits>
#include <cstring>

#include "platform/alloc.h"
#include "platform/errors.h"
#include "platform/ws.h"
#include "streams/stream_internal.h"

namespace qvt {

// Buffers traffic between one socket and a pair of streams, and keeps a growing, null-ended list
// of text parameters beside them. QVTS_Open builds the channel with its list and both streams, and
// each stream gets a hook: refill reads the socket into an input buffer, flush sends an output
// buffer. Failures and the end of data go through RecordError, which keeps the first code and ends
// the stream; RefusedByStream later turns that state into a code for the caller. QVTS_Finish
// flushes the output before it frees everything, but leaves the socket open.
SocketStream* CreateStream(StreamChannel* channel, uint32_t size, bool input) {
    void* block = memAlloc(sizeof(SocketStream) + static_cast<std::size_t>(size));
    if (!block) return nullptr;
    auto* stream = static_cast<SocketStream*>(block);
    std::memset(stream, 0, sizeof(*stream));
    stream->channel = channel;
    stream->isInput = input ? 1 : 0;
    stream->bufferSize = size;
    stream->buffer = InlineBuffer(stream);
    stream->writePos = stream->buffer;
    if (input) {
        // All read pointers meet at the start, so the buffer holds nothing until the first refill.
        stream->readPos = stream->limit = stream->dataEnd = stream->buffer;
        stream->refill = RefillFromSocket;
    } else {
        stream->readPos = stream->limit = stream->dataEnd = stream->buffer + size;
        stream->flush = FlushToSocket;
    }
    return stream;
}

// The first buffer lies in the same block as the stream and goes with it; a buffer from
// QVTS_SetBufferSize is a block of its own and has to be freed separately, before the stream that
// points to it.
void FreeStream(SocketStream** slot) {
    SocketStream* stream = *slot;
    if (!stream) return;
    if (stream->buffer != InlineBuffer(stream)) memFree(stream->buffer);
    memFree(stream);
    *slot = nullptr;
}

// The zeroed array makes an empty list null-ended from the start, which FreeParamList relies on.
// The capacity counts the slot for that null, so it must be at least 1.
ParamList* CreateParamList(int32_t capacity) {
    auto* list = static_cast<ParamList*>(memAlloc(sizeof(ParamList)));
    if (!list) return nullptr;
    auto** items =
        static_cast<char**>(memCalloc(static_cast<std::size_t>(capacity), sizeof(char*)));
    if (!items) {
        memFree(list);
        return nullptr;
    }
    list->items = items;
    list->capacity = capacity;
    list->next = items;
    return list;
}

void FreeParamList(ParamList** slot) {
    ParamList* list = *slot;
    if (!list) return;
    // Stops at the first null entry, so the slot at next has to be null whenever the list is at
    // rest.
    for (char** item = list->items; *item; ++item) memFree(*item);
    memFree(list->items);
    memFree(list);
    *slot = nullptr;
}

// The first error stays: a later failure is usually a consequence of it. Code 0, the end of data,
// is stored as kNoPlatformCode, because 0 in the error field means that none was recorded.
void RecordError(SocketStream* stream, int32_t code) {
    if (code == 0) code = kNoPlatformCode;
    if (stream->error != 0) return;
    stream->error = code;
    stream->atEnd = 1;
}

// A recorded error comes before the bare end mark. A stream with atEnd set but no error, as after
// a clean close, gives WSAESHUTDOWN; WSAEINVAL is left for a stream that is still open.
template <typename T>
T RefusedByStream(const SocketStream* stream, T result) {
    int code = WSAEINVAL;
    if (stream->error == kNoPlatformCode)
        code = WSAEDISCON;
    else if (stream->error != 0)
        code = stream->error;
    else if (stream->atEnd)
        code = WSAESHUTDOWN;
    return errors::refuse(code, result);
}
// The template's body is in this source file, so other files can link only against the result
// types instantiated here.
template int RefusedByStream(const SocketStream*, int);
template uint32_t RefusedByStream(const SocketStream*, uint32_t);
template char* RefusedByStream(const SocketStream*, char*);

// Replaces the whole buffer, so unread bytes would be lost. On failure the pointers stay as they
// were and atEnd tells the caller.
void RefillFromSocket(SocketStream* stream) {
    SOCKET s = stream->channel->socket;
    // A timeout of 0 skips the wait and goes straight to QVT_recv.
    if (stream->timeoutMs != 0) {
        WS_fd_set readSet;
        QVT_FD_ZERO(&readSet);
        QVT_FD_SET(s, &readSet);
        WS_timeval wait;
        // The timeout is split into seconds and microseconds: 1500 ms gives 1 s and 500000 us.
        wait.tv_sec = static_cast<int32_t>(stream->timeoutMs / 1000);
        wait.tv_usec = static_cast<int32_t>((stream->timeoutMs % 1000) * 1000);
        const int ready = QVT_select(static_cast<int>(s + 1), &readSet, nullptr, nullptr, &wait);
        if (ready == 0) {
            // The wait itself is the failure: its own code, not a stale one.
            ws::setLastError(WSAETIMEDOUT);
            RecordError(stream, WSAETIMEDOUT);
            return;
        }
        if (ready < 0) {
            RecordError(stream, QVT_getlasterror());
            return;
        }
    }
    int got = QVT_recv(s, stream->buffer, static_cast<int>(stream->bufferSize), 0);
    if (got <= 0) {
        // The end of data has no code of the platform's: what the thread
        // last had belongs to another call.
        RecordError(stream, got == 0 ? 0 : QVT_getlasterror());
        return;
    }
    stream->readPos = stream->buffer;
    stream->writePos = stream->limit = stream->dataEnd = stream->buffer + got;
}

void FlushToSocket(SocketStream* stream, int32_t final) {
    (void) final;  // closing sends the same way
    // Needed, not just a shortcut: QVT_send refuses a length below 1, and that refusal would end
    // the stream.
    if (stream->writePos == stream->buffer) return;
    int pending = static_cast<int>(stream->writePos - stream->buffer);
    // QVT_send loops until all is sent or the service stops, so a smaller result is a failure and
    // not a reason to retry.
    const int sent = QVT_send(stream->channel->socket, stream->buffer, pending, 0);
    if (sent > 0) stream->hasSent = 1;
    if (sent == pending) {
        stream->writePos = stream->buffer;
        return;
    }
    // A short send means the platform stopped taking bytes part-way (a reset
    // peer) and left its reason; the rest is lost, so the stream ends.
    RecordError(stream, QVT_getlasterror());
}

}  // namespace qvt

using namespace qvt;

extern "C" {

QVT_API int QVTS_Open(SOCKET s, uint32_t inputSize, uint32_t outputSize, StreamChannel** channel,
                      SocketStream** input, SocketStream** output, char*** params) {
    if (!channel) return errors::refuse(WSAEFAULT);
    // An empty buffer could never make room for a write, and recv and send
    // take an int length.
    if (inputSize == 0 || outputSize == 0 || inputSize > kMaxStreamBuffer ||
        outputSize > kMaxStreamBuffer)
        return errors::refuse(WSAEINVAL);
    auto* ch = static_cast<StreamChannel*>(memAlloc(sizeof(StreamChannel)));
    *channel = ch;
    if (!ch) return errors::refuse(WSAENOBUFS);
    ch->socket = s;
    ch->input = nullptr;
    ch->output = nullptr;
    // From here on, a failed step frees what the earlier ones made, in reverse order, and clears
    // the caller's pointer.
    ch->params = CreateParamList(kInitialParamCapacity);
    if (!ch->params) {
        memFree(ch);
        *channel = nullptr;
        return errors::refuse(WSAENOBUFS);
    }
    ch->input = CreateStream(ch, inputSize, true);
    if (!ch->input) {
        FreeParamList(&ch->params);
        memFree(ch);
        *channel = nullptr;
        return errors::refuse(WSAENOBUFS);
    }
    ch->output = CreateStream(ch, outputSize, false);
    if (!ch->output) {
        FreeStream(&ch->input);
        FreeParamList(&ch->params);
        memFree(ch);
        *channel = nullptr;
        return errors::refuse(WSAENOBUFS);
    }
    if (input) *input = ch->input;
    if (output) *output = ch->output;
    // The caller gets the array itself. It is good until QVTS_PutParam moves it to grow or
    // QVTS_Reset replaces it.
    if (params) *params = ch->params->items;
    return 0;
}

QVT_API void QVTS_Finish(StreamChannel** channel) {
    if (!channel || !*channel || !(*channel)->input) return;
    StreamChannel* ch = *channel;
    // Must come before the streams are freed, as closing sends the bytes still pending. Its result
    // is dropped, so a caller who needs to know of a failed last send has to close the output
    // first.
    if (ch->output) QVTS_fclose(ch->output);
    FreeStream(&ch->input);
    FreeStream(&ch->output);
    FreeParamList(&ch->params);
    memFree(ch);
    // A stale pointer left behind would make a second call a double free.
    *channel = nullptr;
}

// Replaces the parameters and leaves the streams alone. If the new list can't be made, the channel
// has none and the caller gets null; QVTS_PutParam and FreeParamList both accept that.
QVT_API void QVTS_Reset(StreamChannel** channel, char*** params) {
    if (!channel || !*channel) return;
    StreamChannel* ch = *channel;
    FreeParamList(&ch->params);
    ch->params = CreateParamList(kInitialParamCapacity);
    if (params) *params = ch->params ? ch->params->items : nullptr;
}

QVT_API void QVTS_PutParam(ParamList* list, const char* text) {
    if (!list || !text) return;
    char* copy = memStrdup(text);
    if (!copy) return;
    *list->next++ = copy;
    auto held = static_cast<int32_t>(list->next - list->items);
    // Growing as soon as the array is full keeps a slot for the null. With capacity 4, the fourth
    // text makes held 4, the array grows to 8, and the null goes into slot 4.
    if (held >= list->capacity) {
        void* grown = nullptr;
        // Beyond this, doubling the capacity would overflow its int32_t; the list is then treated
        // as if memory had run out.
        if (list->capacity <= INT32_MAX / 2)
            grown = memRealloc(list->items,
                               sizeof(char*) * static_cast<std::size_t>(list->capacity) * 2);
        if (!grown) {
            // The null entry needs the slot the text took: give the text back.
            --list->next;
            memFree(*list->next);
            *list->next = nullptr;
            return;
        }
        list->capacity *= 2;
        list->items = static_cast<char**>(grown);
        // The array may have moved, so next is rebuilt from the count.
        list->next = list->items + held;
    }
    *list->next = nullptr;
}

QVT_API int QVTS_GetError(SocketStream* stream) {
    return stream ? stream->error : errors::refuse(WSAEFAULT);
}

QVT_API int QVTS_GetTimeout(SocketStream* stream, uint32_t* timeoutMs) {
    if (!stream || !timeoutMs) return errors::refuse(WSAEFAULT);
    *timeoutMs = stream->timeoutMs;
    return 0;
}

QVT_API int QVTS_SetTimeout(SocketStream* stream, uint32_t timeoutMs) {
    if (!stream) return errors::refuse(WSAEFAULT);
    stream->timeoutMs = timeoutMs;
    return 0;
}

QVT_API int QVTS_IsWritable(SocketStream* stream) {
    if (!stream) return 0;
    if (stream->atEnd) return 0;
    SOCKET s = stream->channel->socket;
    WS_fd_set exceptSet;
    QVT_FD_ZERO(&exceptSet);
    QVT_FD_SET(s, &exceptSet);
    WS_timeval none = {0, 0};
    // A pending condition and a failed poll both end the stream. No error is recorded, so later
    // refusals report WSAESHUTDOWN.
    if (QVT_select(static_cast<int>(s + 1), nullptr, nullptr, &exceptSet, &none) == 0) return 1;
    stream->atEnd = 1;
    return 0;
}

QVT_API int QVTS_SetBufferSize(SocketStream* stream, uint32_t size) {
    if (!stream) return errors::refuse(WSAEFAULT);
    if (stream->isInput || size < 512 || size > kMaxStreamBuffer) return errors::refuse(WSAEINVAL);
    if (stream->atEnd) return RefusedByStream(stream, -1);
    if (size == stream->bufferSize) return 0;
    // Pending bytes are not carried over to the new buffer, so they must be sent first.
    if (QVTS_fflush(stream) != 0) return -1;
    // Allocated before the old buffer is released: if this fails, the stream goes on with the old
    // one, already flushed.
    auto* block = static_cast<char*>(memAlloc(size));
    if (!block) return errors::refuse(WSAENOBUFS);
    if (stream->buffer != InlineBuffer(stream)) memFree(stream->buffer);
    stream->buffer = block;
    stream->writePos = block;
    stream->readPos = stream->limit = stream->dataEnd = block + size;
    stream->bufferSize = size;
    return 0;
}

QVT_API int QVTS_fflush(SocketStream* stream) {
    if (!stream || stream->atEnd || stream->isInput || !stream->flush) return 0;
    stream->flush(stream, 0);
    // The flush hook returns nothing; atEnd was clear before the call, so finding it set means
    // that the flush failed.
    return stream->atEnd ? RefusedByStream(stream, -1) : 0;
}

QVT_API int QVTS_fclose(SocketStream* stream) {
    if (!stream) return errors::refuse(WSAEFAULT);
    // Flushing and ending happen once; a repeated close just reports the recorded error again. The
    // stream's memory stays until QVTS_Finish.
    if (!stream->closed) {
        if (!stream->isInput && !stream->atEnd && stream->flush) stream->flush(stream, 1);
        stream->closed = 1;
        stream->atEnd = 1;
        if (stream->isInput)
            stream->writePos = stream->limit = stream->readPos;
        else
            stream->readPos = stream->limit = stream->writePos;
    }
    return stream->error != 0 ? RefusedByStream(stream, -1) : 0;
}

}  // extern "C"
