// Channel life cycle, refill and flush over real loopback connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/seams.h"
#include "platform/ws.h"
#include "stream_pair.h"
#include "streams/stream_internal.h"
#include "support/netns.h"
#include "support/wait.h"

namespace qvt::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Drives the buffered streams through their public calls over loopback connections, then looks
// straight into the channel, stream and list records to check pointers and flags. The fixture
// opens a channel on the client socket; the server side feeds input or collects output, and the
// channel is finished before the pair closes. Failed allocations are planted by a countdown, and
// the thread's error code is often seeded first so that a stale code cannot pass for a fresh one.
// The last test builds its own sockets to get a reset in the middle of one large send.
long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Clears the countdown even when an ASSERT leaves the test early, so that a planted failure still
// waiting cannot hit a later test.
struct AllocationFailureOff {
    ~AllocationFailureOff() { seams::failAllocationAfter(0); }
};

class ChannelTest : public StreamTest {};

TEST_F(ChannelTest, OpenLaysOutBothStreamsAndAnEmptyList) {
    // The two sizes differ, so that mixing up input and output would show.
    open(700, 900);
    EXPECT_EQ(channel_->socket, pair_.client);
    EXPECT_EQ(channel_->input, in_);
    EXPECT_EQ(channel_->output, out_);
    ASSERT_NE(channel_->params, nullptr);
    EXPECT_EQ(params_, channel_->params->items);
    EXPECT_EQ(params_[0], nullptr);

    // Record and first buffer are one block.
    EXPECT_EQ(in_->buffer, reinterpret_cast<char*>(in_ + 1));
    EXPECT_EQ(in_->isInput, 1);
    EXPECT_EQ(in_->bufferSize, 700u);
    EXPECT_EQ(in_->readPos, in_->buffer);
    EXPECT_EQ(in_->limit, in_->buffer);
    // Input starts with all its pointers equal: no bytes to read, so the first read has to refill,
    // and no room to write.
    EXPECT_EQ(in_->writePos, in_->limit);
    EXPECT_EQ(out_->isInput, 0);
    EXPECT_EQ(out_->bufferSize, 900u);
    EXPECT_EQ(out_->writePos, out_->buffer);
    EXPECT_EQ(out_->limit, out_->buffer + 900);
    // Output is laid out the other way: 900 bytes of room from writePos to limit, and nothing to
    // read.
    EXPECT_EQ(out_->readPos, out_->limit);
    for (SocketStream* s : {in_, out_}) {
        EXPECT_EQ(s->channel, channel_);
        EXPECT_EQ(s->atEnd | s->closed | s->error | s->hasSent, 0);
        // Starts at 1, so that a getter that stores nothing is caught.
        uint32_t t = 1;
        EXPECT_EQ(QVTS_GetTimeout(s, &t), 0);
        EXPECT_EQ(t, 0u);
    }
}

TEST_F(ChannelTest, OpenRefusals) {
    ASSERT_EQ(lib_.startResult(), 0);
    SocketStream *in = nullptr, *out = nullptr;
    char** params = nullptr;
    // Each refusal sets its own code over whatever was left before.
    ws::setLastError(WSAEAFNOSUPPORT);
    EXPECT_EQ(QVTS_Open(pair_.client, 512, 512, nullptr, &in, &out, &params), -1);
    EXPECT_EQ(QVT_getlasterror(), WSAEFAULT);
    StreamChannel* ch = reinterpret_cast<StreamChannel*>(1);
    // Each pass has one bad size: input 0 with output 512, input 512 with output 0, then input
    // 0x80000000, one more than a signed 32-bit value can hold, with output 512.
    for (uint32_t in0 : {0u, 512u, 0x80000000u}) {
        const uint32_t out0 = in0 == 512u ? 0u : 512u;
        ws::setLastError(WSAEAFNOSUPPORT);
        EXPECT_EQ(QVTS_Open(pair_.client, in0, out0, &ch, &in, &out, &params), -1) << in0;
        EXPECT_EQ(QVT_getlasterror(), WSAEINVAL) << in0;
    }
    ws::setLastError(WSAEAFNOSUPPORT);
    EXPECT_EQ(QVTS_fclose(nullptr), -1);
    EXPECT_EQ(QVT_getlasterror(), WSAEFAULT);
}

TEST_F(ChannelTest, OpenFreesEverythingWhenAnyAllocationFails) {
    ASSERT_EQ(lib_.startResult(), 0);
    AllocationFailureOff off;
    // Channel, list, array, input stream, output stream: five blocks. The
    // leak checker of the sanitizer build sees anything left behind.
    for (uint64_t n = 1; n <= 5; ++n) {
        StreamChannel* ch = nullptr;
        SocketStream *in = nullptr, *out = nullptr;
        char** params = nullptr;
        seams::failAllocationAfter(n);
        EXPECT_EQ(QVTS_Open(pair_.client, 512, 512, &ch, &in, &out, &params), -1) << n;
        EXPECT_EQ(QVT_getlasterror(), WSAENOBUFS) << n;
        EXPECT_EQ(ch, nullptr);
    }
    StreamChannel* ch = nullptr;
    SocketStream *in = nullptr, *out = nullptr;
    char** params = nullptr;
    // The five blocks all succeed and the count stops short of the sixth, so this also fails if
    // Open comes to need another block.
    seams::failAllocationAfter(6);
    EXPECT_EQ(QVTS_Open(pair_.client, 512, 512, &ch, &in, &out, &params), 0);
    QVTS_Finish(&ch);
}

TEST_F(ChannelTest, ParamsKeepOrderGrowAndSurviveFailures) {
    open();
    AllocationFailureOff off;
    ParamList* list = channel_->params;
    QVTS_PutParam(list, "one");
    QVTS_PutParam(list, "two");
    QVTS_PutParam(list, "three");
    EXPECT_STREQ(params_[0], "one");
    EXPECT_STREQ(params_[2], "three");
    EXPECT_EQ(params_[3], nullptr);
    QVTS_PutParam(list, nullptr);  // ignored
    QVTS_PutParam(nullptr, "x");   // ignored

    seams::failAllocationAfter(1);  // the copy cannot be made
    QVTS_PutParam(list, "dropped");
    EXPECT_EQ(list->next - list->items, 3);
    EXPECT_EQ(list->items[3], nullptr);

    // The planted failure works once, so these copies succeed. 4 to 29 are 26 entries on top of 3,
    // which makes 29; with the closing null all 30 slots are in use.
    for (int i = 4; i <= 29; ++i) QVTS_PutParam(list, std::to_string(i).c_str());
    EXPECT_EQ(list->capacity, 30);
    EXPECT_EQ(list->next - list->items, 29);

    seams::failAllocationAfter(2);  // the copy is made, the array cannot grow
    QVTS_PutParam(list, "thirty");
    EXPECT_EQ(list->capacity, 30);
    EXPECT_EQ(list->next - list->items, 29);
    // A failed growth must leave the list as it was, closing null included.
    EXPECT_EQ(list->items[29], nullptr);
    EXPECT_STREQ(list->items[28], "29");

    // Entry 30 needs slot 31 for the null, so the capacity doubles from 30 to 60. The checks below
    // go through list->items, since growing may move the array and leave params_ pointing at the
    // old one.
    QVTS_PutParam(list, "thirty");
    EXPECT_EQ(list->capacity, 60);
    EXPECT_EQ(list->next - list->items, 30);
    EXPECT_STREQ(list->items[29], "thirty");
    EXPECT_EQ(list->items[30], nullptr);
    EXPECT_EQ(*list->next, nullptr);
}

TEST_F(ChannelTest, ResetReplacesTheListAndLeavesTheStreams) {
    open();
    AllocationFailureOff off;
    QVTS_PutParam(channel_->params, "a");
    QVTS_PutParam(channel_->params, "b");
    // Leaves "yz" unread in the input and one byte pending in the output, so that the checks after
    // the reset can tell whether either stream was touched.
    ASSERT_TRUE(pair_.serverSend("xyz"));
    ASSERT_EQ(QVTS_getc(in_), 'x');
    ASSERT_EQ(QVTS_fputc('q', out_), 'q');

    char** fresh = nullptr;
    QVTS_Reset(&channel_, &fresh);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh, channel_->params->items);
    EXPECT_EQ(fresh[0], nullptr);
    EXPECT_EQ(channel_->params->capacity, 30);
    EXPECT_EQ(QVTS_getc(in_), 'y');
    EXPECT_EQ(out_->writePos - out_->buffer, 1);

    // Without memory for the list (either block): no list, null handed out,
    // and later PutParam calls do nothing.
    for (uint64_t n : {1u, 2u}) {
        // A non-null start value shows that Reset really stores null. The second pass begins with
        // the list already gone, so Reset must also cope with a channel that has none.
        fresh = reinterpret_cast<char**>(1);
        seams::failAllocationAfter(n);
        QVTS_Reset(&channel_, &fresh);
        EXPECT_EQ(fresh, nullptr);
        EXPECT_EQ(channel_->params, nullptr);
        QVTS_PutParam(channel_->params, "ignored");
    }
    // With memory back, a channel without a list gets a new one.
    QVTS_Reset(&channel_, &fresh);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh[0], nullptr);

    StreamChannel* none = nullptr;
    QVTS_Reset(&none, &fresh);
    QVTS_Reset(nullptr, &fresh);
}

TEST_F(ChannelTest, FinishSendsPendingOutputAndLeavesTheSocketOpen) {
    open();
    PeerCollector& peer = collect();
    QVTS_PutParam(channel_->params, "kept until the end");
    ASSERT_EQ(QVTS_fputs("bye", out_), 3u);
    QVTS_Finish(&channel_);
    // The cleared pointer is what lets TearDown call Finish again without finishing the channel
    // twice.
    EXPECT_EQ(channel_, nullptr);
    EXPECT_EQ(peer.waitFor(3), "bye");
    // The socket still works.
    EXPECT_EQ(QVT_send(pair_.client, "!", 1, 0), 1);
    EXPECT_EQ(peer.waitFor(4), "bye!");

    QVTS_Finish(nullptr);
    StreamChannel* none = nullptr;
    QVTS_Finish(&none);
}

TEST_F(ChannelTest, RefillTimeOutEndsTheStreamWithItsOwnCode) {
    open();
    // Whatever an earlier call left, the time-out is what is recorded.
    struct Case {
        uint32_t timeoutMs;
        int lastError;
    } cases[] = {{150, 0}, {150, WSAEWOULDBLOCK}};
    for (const Case& c : cases) {
        // A time-out ends the stream for good, so each case needs a connection and channel of its
        // own.
        TcpPair pair;
        ASSERT_TRUE(pair.ok());
        StreamChannel* ch = nullptr;
        SocketStream *in = nullptr, *out = nullptr;
        ASSERT_EQ(QVTS_Open(pair.client, 512, 512, &ch, &in, &out, nullptr), 0);
        EXPECT_EQ(QVTS_SetTimeout(in, c.timeoutMs), 0);
        ws::setLastError(c.lastError);
        auto start = Clock::now();
        EXPECT_EQ(QVTS_getc(in), -1);
        long ms = ElapsedMs(start);
        // The 20 ms below the time-out allow for coarse timers.
        EXPECT_GE(ms, static_cast<long>(c.timeoutMs) - 20);
        EXPECT_LT(ms, static_cast<long>(c.timeoutMs) + 1000);
        EXPECT_EQ(QVTS_feof(in), -1);
        EXPECT_EQ(QVTS_GetError(in), WSAETIMEDOUT);
        EXPECT_EQ(QVT_getlasterror(), WSAETIMEDOUT);
        // No second refill once ended.
        start = Clock::now();
        EXPECT_EQ(QVTS_getc(in), -1);
        // Far below the 150 ms that another wait would take.
        EXPECT_LT(ElapsedMs(start), 50);
        QVTS_Finish(&ch);
    }
}

TEST_F(ChannelTest, TimeOutSplitsIntoSecondsAndMicroseconds) {
    open();
    // 1250 ms is 1 s and 250,000 microseconds. The lower bound of 1230 ms catches the loss of
    // either part: seconds alone would end near 1000 ms, the rest alone near 250 ms.
    ASSERT_EQ(QVTS_SetTimeout(in_, 1250), 0);
    uint32_t t = 0;
    EXPECT_EQ(QVTS_GetTimeout(in_, &t), 0);
    EXPECT_EQ(t, 1250u);
    auto start = Clock::now();
    EXPECT_EQ(QVTS_getc(in_), -1);
    long ms = ElapsedMs(start);
    EXPECT_GE(ms, 1230);
    EXPECT_LT(ms, 2200);
}

TEST_F(ChannelTest, DataBeforeTheTimeOutIsDelivered) {
    open();
    ASSERT_EQ(QVTS_SetTimeout(in_, 2000), 0);
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair_.serverSend("late\n");
    });
    char line[16];
    // An EXPECT, since returning before the join would destroy a running thread and end the
    // process.
    EXPECT_STREQ(QVTS_fgets(line, sizeof(line), in_), "late\n");
    late.join();
    EXPECT_EQ(QVTS_feof(in_), 0);
}

TEST_F(ChannelTest, PeerCloseEndsInputWith9999) {
    open();
    ASSERT_TRUE(pair_.serverSend("ab"));
    pair_.closeServer();
    // An orderly close brings no platform code. With zero left here the stream reports 9999, the
    // value RecordError also stores for a zero code.
    ws::setLastError(0);
    EXPECT_EQ(QVTS_getc(in_), 'a');
    EXPECT_EQ(QVTS_getc(in_), 'b');
    // Reading the last byte does not end the stream; only the next read, which has to refill,
    // finds the close.
    EXPECT_EQ(QVTS_feof(in_), 0);
    EXPECT_EQ(QVTS_getc(in_), -1);
    EXPECT_EQ(QVTS_feof(in_), -1);
    EXPECT_EQ(QVTS_GetError(in_), 9999);
}

TEST_F(ChannelTest, OnlyTheFirstErrorSurvives) {
    open();
    RecordError(in_, WSAECONNRESET);
    EXPECT_EQ(in_->atEnd, 1);
    RecordError(in_, WSAETIMEDOUT);
    EXPECT_EQ(QVTS_GetError(in_), WSAECONNRESET);
    // Zero from GetError means no error, so a zero code is kept as 9999, and it then counts as the
    // first error like any other.
    RecordError(out_, 0);
    EXPECT_EQ(QVTS_GetError(out_), 9999);
    RecordError(out_, WSAECONNRESET);
    EXPECT_EQ(QVTS_GetError(out_), 9999);
}

TEST_F(ChannelTest, FailedSendRecordsThePlatformCode) {
    open();
    // A reset connection: the peer closes with pending unread data.
    ASSERT_TRUE(pair_.serverSend("unread"));
    ASSERT_EQ(QVTS_getc(in_), 'u');
    // Linger switched on with zero seconds makes the close send a reset instead of an orderly end.
    WS_linger abort = {1, 0};
    ASSERT_EQ(QVT_setsockopt(pair_.server, WS_SOL_SOCKET, WS_SO_LINGER,
                             reinterpret_cast<const char*>(&abort), sizeof(abort)),
              0);
    pair_.closeServer();
    // The reset has come once the socket reads as ready (with its error).
    EXPECT_TRUE(qvt::testing::WaitUntil([&] {
        WS_fd_set r;
        QVT_FD_ZERO(&r);
        QVT_FD_SET(pair_.client, &r);
        WS_timeval none = {0, 0};
        return QVT_select(0, &r, nullptr, nullptr, &none) == 1;
    }));
    int result = 0;
    // Stops at the first failed flush and allows up to 20 for the failure to show.
    for (int i = 0; i < 20 && result == 0; ++i) {
        QVTS_fputs("data", out_);
        result = QVTS_fflush(out_);
    }
    EXPECT_EQ(result, -1);
    EXPECT_NE(QVTS_GetError(out_), 0);
    EXPECT_EQ(QVTS_feof(out_), -1);
    int first = QVTS_GetError(out_);
    // An ended stream neither flushes nor changes its code.
    EXPECT_EQ(QVTS_fflush(out_), 0);
    // Unlike fflush, which gives 0 on an ended stream, fclose goes on reporting the recorded
    // error, so a caller that checks only the last fflush can miss lost output.
    EXPECT_EQ(QVTS_fclose(out_), -1);
    EXPECT_EQ(QVTS_fclose(out_), -1);
    EXPECT_EQ(QVTS_GetError(out_), first);
}

TEST_F(ChannelTest, FflushSendsOnlyOutput) {
    open();
    PeerCollector& peer = collect();
    EXPECT_EQ(QVTS_fflush(in_), 0);
    EXPECT_EQ(QVTS_fflush(out_), 0);  // nothing pending
    // hasSent tells that bytes went out, not that a flush was asked for.
    EXPECT_EQ(out_->hasSent, 0);
    QVTS_fputs("abc", out_);
    EXPECT_EQ(QVTS_fflush(out_), 0);
    EXPECT_EQ(out_->hasSent, 1);
    EXPECT_EQ(out_->writePos, out_->buffer);
    EXPECT_EQ(peer.waitFor(3), "abc");
    EXPECT_EQ(QVTS_fflush(nullptr), 0);
}

TEST_F(ChannelTest, FcloseTwiceSendsOnceAndRepeatsItsResult) {
    open();
    PeerCollector& peer = collect();
    ASSERT_TRUE(pair_.serverSend("unread input"));
    ASSERT_EQ(QVTS_getc(in_), 'u');
    QVTS_fputs("hello", out_);
    EXPECT_EQ(QVTS_fclose(out_), 0);
    EXPECT_EQ(peer.waitFor(5), "hello");
    EXPECT_EQ(QVTS_fclose(out_), 0);
    // A second close that sent again would show here as "hellohello".
    EXPECT_EQ(peer.sentSoFar(), "hello");
    EXPECT_EQ(out_->closed, 1);
    EXPECT_EQ(out_->atEnd, 1);
    EXPECT_EQ(out_->readPos, out_->limit);
    // With all three pointers equal there is neither data nor room, so later writes are refused.
    // fputc reports that as -1, fputs as a count of 0.
    EXPECT_EQ(out_->limit, out_->writePos);
    EXPECT_EQ(QVTS_fputc('x', out_), -1);
    EXPECT_EQ(QVTS_fputs("more", out_), 0u);

    // Closing input drops what was not read.
    EXPECT_EQ(QVTS_fclose(in_), 0);
    EXPECT_EQ(QVTS_getc(in_), -1);
    EXPECT_EQ(QVTS_feof(in_), -1);
    EXPECT_EQ(QVTS_GetError(in_), 0);

    // With an error recorded earlier, closing fails even with nothing to do.
    TcpPair pair;
    StreamChannel* ch = nullptr;
    SocketStream *in = nullptr, *out = nullptr;
    ASSERT_EQ(QVTS_Open(pair.client, 512, 512, &ch, &in, &out, nullptr), 0);
    // Nothing is buffered, so the -1 can only come from the recorded code.
    RecordError(out, WSAECONNRESET);
    EXPECT_EQ(QVTS_fclose(out), -1);
    EXPECT_EQ(QVTS_fclose(out), -1);
    QVTS_Finish(&ch);
}

TEST_F(ChannelTest, SetBufferSizeRefusalsAndResize) {
    open();
    PeerCollector& peer = collect();
    EXPECT_EQ(QVTS_SetBufferSize(in_, 1024), -1);
    EXPECT_EQ(QVT_getlasterror(), WSAEINVAL);
    // Cleared so that the next WSAEINVAL must come from the second refusal.
    ws::setLastError(0);
    EXPECT_EQ(QVTS_SetBufferSize(out_, 511), -1);
    EXPECT_EQ(QVT_getlasterror(), WSAEINVAL);
    QVTS_fputs("pending", out_);
    EXPECT_EQ(QVTS_SetBufferSize(out_, 512), 0);  // same size: nothing sent
    EXPECT_EQ(peer.sentSoFar(), "");
    EXPECT_EQ(out_->buffer, reinterpret_cast<char*>(out_ + 1));

    // A real change of size sends the pending bytes first, then moves to a separate block, so the
    // buffer no longer follows the record.
    EXPECT_EQ(QVTS_SetBufferSize(out_, 1024), 0);
    EXPECT_EQ(peer.waitFor(7), "pending");
    EXPECT_EQ(out_->bufferSize, 1024u);
    EXPECT_EQ(out_->writePos, out_->buffer);
    EXPECT_EQ(out_->limit, out_->buffer + 1024);
    EXPECT_EQ(out_->readPos, out_->limit);
    EXPECT_NE(out_->buffer, reinterpret_cast<char*>(out_ + 1));

    // The new size holds: 1024 bytes wait, the next one sends them.
    std::string block(1024, 'k');
    EXPECT_EQ(QVTS_fwrite(block.data(), 1, 1024, out_), 1024u);
    EXPECT_EQ(peer.sentSoFar().size(), 7u);
    // The buffer is full, so its 1024 bytes go out to make room and 'z' stays behind as the only
    // pending byte.
    EXPECT_EQ(QVTS_fputc('z', out_), 'z');
    EXPECT_EQ(peer.waitFor(7 + 1024).size(), 7u + 1024u);

    // Replacing a separate buffer frees it (the sanitizer build checks).
    EXPECT_EQ(QVTS_SetBufferSize(out_, 2048), 0);
    EXPECT_EQ(peer.waitFor(7 + 1025).size(), 7u + 1025u);

    RecordError(out_, WSAECONNRESET);
    EXPECT_EQ(QVTS_SetBufferSize(out_, 4096), -1);
    EXPECT_EQ(QVT_getlasterror(), WSAECONNRESET);  // why the stream ended
    EXPECT_EQ(out_->bufferSize, 2048u);
}

TEST_F(ChannelTest, SetBufferSizeWithoutMemoryKeepsTheEmptiedBuffer) {
    open();
    PeerCollector& peer = collect();
    AllocationFailureOff off;
    QVTS_fputs("pending", out_);
    // The flush comes before the allocation, so "pending" still arrives although the call fails,
    // and the stream goes on with its old 512 bytes.
    seams::failAllocationAfter(1);
    EXPECT_EQ(QVTS_SetBufferSize(out_, 1024), -1);
    EXPECT_EQ(peer.waitFor(7), "pending");
    EXPECT_EQ(out_->bufferSize, 512u);
    EXPECT_EQ(out_->writePos, out_->buffer);
    EXPECT_EQ(QVTS_feof(out_), 0);
    QVTS_fputs("more", out_);
    EXPECT_EQ(QVTS_fflush(out_), 0);
    EXPECT_EQ(peer.waitFor(11), "pendingmore");
}

TEST_F(ChannelTest, IsWritable) {
    open();
    EXPECT_EQ(QVTS_IsWritable(out_), 1);
    EXPECT_EQ(QVTS_IsWritable(in_), 1);

    // An out-of-band byte pending on the socket is an exceptional condition.
    ASSERT_TRUE(pair_.serverSend("!", WS_MSG_OOB));
    WS_fd_set ex;
    QVT_FD_ZERO(&ex);
    QVT_FD_SET(pair_.client, &ex);
    WS_timeval wait = {2, 0};
    // Waits for the urgent byte to arrive; without this the next call could run too early and
    // still find the socket writable.
    ASSERT_GT(QVT_select(0, nullptr, nullptr, &ex, &wait), 0);
    // This is more than a query: answering 0 for the exceptional condition also ends the stream.
    EXPECT_EQ(QVTS_IsWritable(out_), 0);
    EXPECT_EQ(QVTS_feof(out_), -1);
    EXPECT_EQ(QVTS_GetError(out_), 0);  // ended without a code
    // Ended: no poll, still 0; room left takes no byte, since none would be sent.
    EXPECT_EQ(QVTS_IsWritable(out_), 0);
    EXPECT_EQ(QVTS_fputc('x', out_), -1);
    EXPECT_EQ(QVTS_fflush(out_), 0);
    EXPECT_EQ(QVTS_fputs("abc", out_), 0u);
}

// A peer that reads the first 100,000 bytes and then resets the connection,
// while the whole 1 MiB of a stream's buffer is on its way in one send. Small
// socket buffers make the send stop part-way.
TEST(StreamPeerReset, ClosingAStreamThatLostBytesFails) {
    // Declared before inside, so that the namespace is left before it is destroyed. Where
    // namespaces are not available the test runs on the ordinary loopback.
    std::unique_ptr<NetNamespace> ns;
    std::unique_ptr<EnterNamespace> inside;
    if (NamespacesAvailable()) {
        ns = std::make_unique<NetNamespace>();
        ASSERT_TRUE(ns->ok());
        inside = std::make_unique<EnterNamespace>(*ns);
        ASSERT_TRUE(inside->ok());
    }
    StartedLibrary lib;
    ASSERT_EQ(lib.startResult(), 0);
    const int small = 16384;
    const auto setInt = [](SOCKET s, int option, int value) {
        return QVT_setsockopt(s, WS_SOL_SOCKET, option, reinterpret_cast<const char*>(&value),
                              sizeof value);
    };
    SOCKET listener = QVT_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    ASSERT_EQ(setInt(listener, WS_SO_RCVBUF, small), 0);  // the accepted side inherits it
    sockaddr_in addr{};
    addr.sin_family = WS_AF_INET;
    addr.sin_addr.s_addr = QVT_htonl(WS_INADDR_LOOPBACK);
    int len = sizeof addr;
    // The zeroed port lets the system choose one; getsockname below reads it back for the connect.
    ASSERT_EQ(QVT_bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(QVT_listen(listener, 1), 0);
    ASSERT_EQ(QVT_getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    SOCKET local = QVT_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
    ASSERT_NE(local, INVALID_SOCKET);
    ASSERT_EQ(setInt(local, WS_SO_SNDBUF, small), 0);
    // The listen queue completes the connection, so one thread can connect first and accept
    // afterwards.
    ASSERT_EQ(QVT_connect(local, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SOCKET peer = QVT_accept(listener, nullptr, nullptr);
    QVT_closesocket(listener);
    ASSERT_NE(peer, INVALID_SOCKET);
    ASSERT_EQ(setInt(peer, WS_SO_RCVTIMEO, 3000), 0);  // every read of the peer is bounded

    const int readFirst = 100000;
    std::atomic<int> read{0};
    std::thread resetter([&] {
        char buf[8192];
        while (read < readFirst) {
            // Caps the last read so that exactly 100,000 bytes are taken: with full reads, twelve
            // of 8192 make 98,304 and the thirteenth asks for 1696.
            const int want = std::min(static_cast<int>(sizeof buf), readFirst - read);
            const int n = QVT_recv(peer, buf, want, 0);
            if (n <= 0) break;
            read += n;
        }
        const WS_linger abort = {1, 0};
        QVT_setsockopt(peer, WS_SOL_SOCKET, WS_SO_LINGER, reinterpret_cast<const char*>(&abort),
                       sizeof abort);
        QVT_closesocket(peer);
    });

    // 1,048,576 bytes, far more than the peer reads plus what the small socket buffers hold, so
    // the send cannot finish before the reset.
    const uint32_t size = 1u << 20;
    StreamChannel* ch = nullptr;
    SocketStream *in = nullptr, *out = nullptr;
    ASSERT_EQ(QVTS_Open(local, 512, size, &ch, &in, &out, nullptr), 0);
    const std::string data(size, 'd');
    // Fills the buffer exactly: nothing goes out before the close.
    EXPECT_EQ(QVTS_fwrite(data.data(), 1, size, out), size);
    // fwrite has already reported every byte as taken, so the failed close is where the caller
    // learns of the loss.
    EXPECT_EQ(QVTS_fclose(out), -1);
    resetter.join();
    EXPECT_EQ(read.load(), readFirst);
    EXPECT_EQ(QVTS_GetError(out), WSAECONNRESET);
    EXPECT_EQ(QVT_getlasterror(), WSAECONNRESET);
    EXPECT_EQ(QVTS_feof(out), -1);
    QVTS_Finish(&ch);
    // Finish leaves the socket open, so it is closed here.
    QVT_closesocket(local);
}

}  // namespace
}  // namespace qvt::testing
