// Reading and writing blocks, characters and lines over loopback TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "stream_pair.h"
#include "streams/stream_internal.h"

namespace qvt::testing {
namespace {

class StreamIoTest : public StreamTest {};

TEST_F(StreamIoTest, FreadServesFromTheBufferThenRefills) {
    open();
    ASSERT_TRUE(pair_.serverSend("0123456789"));
    char buf[16] = {};
    // Taking one byte leaves nine in the buffer, exactly what the next fread asks for, so that
    // call need not wait for the peer.
    ASSERT_EQ(QVTS_getc(in_), '0');  // pulls the ten bytes in
    EXPECT_EQ(QVTS_fread(buf, 1, 9, in_), 9u);
    EXPECT_EQ(std::string(buf, 9), "123456789");

    ASSERT_TRUE(pair_.serverSend("abcdefghij"));
    ASSERT_EQ(QVTS_getc(in_), 'a');
    // Nine buffered, eleven asked: hands over the nine and waits for two more.
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair_.serverSend("KL");
    });
    EXPECT_EQ(QVTS_fread(buf, 1, 11, in_), 11u);
    late.join();
    EXPECT_EQ(std::string(buf, 11), "bcdefghijKL");

    // size or count 0: nothing happens.
    EXPECT_EQ(QVTS_fread(buf, 0, 5, in_), 0u);
    EXPECT_EQ(QVTS_fread(buf, 5, 0, in_), 0u);
    EXPECT_EQ(QVTS_feof(in_), 0);
    // A product beyond 32 bits is refused without touching the stream.
    EXPECT_EQ(QVTS_fread(buf, 0x10000, 0x10000, in_), 0u);
    EXPECT_EQ(QVTS_feof(in_), 0);
}

TEST_F(StreamIoTest, FreadCountsWholeItemsAndConsumesThePartialOne) {
    open();
    ASSERT_TRUE(pair_.serverSend("0123456789"));
    // Closing gives the stream an end to find; otherwise fread would wait for the two bytes still
    // lacking from the third item.
    pair_.closeServer();
    char buf[12] = {};
    // Twelve bytes are asked for and ten come: two whole items of 4 are counted. The odd two bytes
    // are copied to buf as well and are used up, so the getc below finds nothing.
    EXPECT_EQ(QVTS_fread(buf, 4, 3, in_), 2u);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(QVTS_feof(in_), -1);
    EXPECT_EQ(QVTS_getc(in_), -1);
    EXPECT_EQ(QVTS_fread(buf, 1, 1, in_), 0u);
}

TEST_F(StreamIoTest, LargeReadsSpanManyRefills) {
    open(512, 512);
    std::string data;
    for (int i = 0; i < 20000; ++i) data += static_cast<char>('a' + i % 26);
    // Sent from a second thread because the sockets may not hold 20000 bytes: a sender on this
    // thread could block before the reading starts.
    std::thread writer([&] { pair_.serverSend(data); });
    std::string got(data.size(), '\0');
    EXPECT_EQ(QVTS_fread(got.data(), 1, static_cast<uint32_t>(got.size()), in_), data.size());
    writer.join();
    EXPECT_EQ(got, data);
}

TEST_F(StreamIoTest, FgetsLines) {
    struct Case {
        const char* sent;
        int size;
        std::vector<const char*> lines;  // null: the call returns null
    } cases[] = {
        {"abc\ndef", 10, {"abc\n", "def", nullptr}},   {"abcdef", 4, {"abc", "def", nullptr}},
        {"\n\nx\n", 10, {"\n", "\n", "x\n", nullptr}}, {"abc\n", 5, {"abc\n", nullptr}},
        {"abcd\n", 5, {"abcd", "\n", nullptr}},        {"", 10, {nullptr}},
    };
    ASSERT_EQ(lib_.startResult(), 0);
    for (const Case& c : cases) {
        TcpPair pair;
        ASSERT_TRUE(pair.ok());
        StreamChannel* ch = nullptr;
        SocketStream* in = nullptr;
        ASSERT_EQ(QVTS_Open(pair.client, 3, 512, &ch, &in, nullptr, nullptr), 0);
        ASSERT_TRUE(pair.serverSend(c.sent));
        // The close ends the data, which lets a last line without a newline come back and makes
        // the call after it return null.
        pair.closeServer();
        for (const char* expected : c.lines) {
            char line[32];
            // The fill shows whether a call that returns null wrote to the line.
            std::memset(line, '#', sizeof(line));
            char* r = QVTS_fgets(line, c.size, in);
            if (!expected) {
                EXPECT_EQ(r, nullptr) << c.sent;
                EXPECT_EQ(line[0], '#');  // untouched
            } else {
                EXPECT_EQ(r, line) << c.sent;
                EXPECT_STREQ(line, expected) << c.sent;
            }
        }
        QVTS_Finish(&ch);
    }
}

TEST_F(StreamIoTest, FgetsSmallSizesReadNothing) {
    open();
    ASSERT_TRUE(pair_.serverSend("xy"));
    char line[4] = {'#', '#', '#', '#'};
    // Size 1 has room for the terminator alone: the call succeeds with an empty string and takes
    // no input. Sizes of 0 and below return null and leave the line as it is. The 'x' read at the
    // end proves that no byte was lost.
    EXPECT_EQ(QVTS_fgets(line, 1, in_), line);
    EXPECT_EQ(line[0], '\0');
    line[0] = '#';
    EXPECT_EQ(QVTS_fgets(line, 0, in_), nullptr);
    EXPECT_EQ(QVTS_fgets(line, -5, in_), nullptr);
    EXPECT_EQ(line[0], '#');
    EXPECT_EQ(QVTS_getc(in_), 'x');
}

TEST_F(StreamIoTest, FgetsKeepsThePartialLineWhenTheStreamFails) {
    open();
    ASSERT_TRUE(pair_.serverSend("par"));
    // The peer sends no newline and does not close, so the timeout is what ends the first fgets.
    // It hands over the three bytes it has; the second call has none to give and returns null.
    QVTS_SetTimeout(in_, 100);
    char line[32];
    EXPECT_STREQ(QVTS_fgets(line, sizeof(line), in_), "par");
    EXPECT_EQ(QVTS_feof(in_), -1);
    EXPECT_EQ(QVTS_fgets(line, sizeof(line), in_), nullptr);
}

TEST_F(StreamIoTest, WritesFillTheBufferBeforeSending) {
    open(512, 512);
    PeerCollector& peer = collect();
    std::string block(512, 'a');
    EXPECT_EQ(QVTS_fwrite(block.data(), 1, 512, out_), 512u);
    // A buffer that is exactly full is not sent yet. The 513th byte needs room, which pushes out
    // the 512 and leaves 'b' as the one byte pending.
    EXPECT_EQ(peer.sentSoFar().size(), 0u);
    EXPECT_EQ(QVTS_fputc('b', out_), 'b');
    EXPECT_EQ(peer.waitFor(512), block);
    EXPECT_EQ(out_->writePos - out_->buffer, 1);
}

TEST_F(StreamIoTest, A1300ByteWriteSendsTwoFullBuffers) {
    open(512, 512);
    PeerCollector& peer = collect();
    std::string data;
    for (int i = 0; i < 1300; ++i) data += static_cast<char>('A' + i % 23);
    // The result counts items, not bytes: 100 items of 13 bytes are 1300 bytes.
    EXPECT_EQ(QVTS_fwrite(data.data(), 13, 100, out_), 100u);
    EXPECT_EQ(peer.waitFor(1024), data.substr(0, 1024));
    EXPECT_EQ(peer.sentSoFar().size(), 1024u);
    // 1300 - 2 * 512 = 276 bytes stay in the buffer until the flush.
    EXPECT_EQ(out_->writePos - out_->buffer, 276);
    EXPECT_EQ(QVTS_fflush(out_), 0);
    EXPECT_EQ(peer.waitFor(1300), data);
}

TEST_F(StreamIoTest, FputsCountsBytesTaken) {
    open();
    PeerCollector& peer = collect();
    EXPECT_EQ(QVTS_fputs("", out_), 0u);
    EXPECT_EQ(QVTS_fputs("line\n", out_), 5u);
    EXPECT_EQ(QVTS_fwrite("xx", 0, 1, out_), 0u);
    EXPECT_EQ(QVTS_fwrite("xx", 1, 0, out_), 0u);
    EXPECT_EQ(QVTS_fflush(out_), 0);
    EXPECT_EQ(peer.waitFor(5), "line\n");
    EXPECT_EQ(QVTS_fputs(nullptr, out_), 0u);
}

TEST_F(StreamIoTest, WrongDirectionBehavesAsEnded) {
    open();
    PeerCollector& peer = collect();
    ASSERT_TRUE(pair_.serverSend("in"));
    char buf[8];
    // Each call on the wrong stream returns its usual failure value, but the stream is not marked
    // as ended: the checks below find both still usable and the peer's "in" unread.
    EXPECT_EQ(QVTS_fputc('x', in_), -1);
    EXPECT_EQ(QVTS_fputs("abc", in_), 0u);
    EXPECT_EQ(QVTS_fwrite("abc", 1, 3, in_), 0u);
    EXPECT_EQ(QVTS_fprintf(in_, "abc"), -1);
    EXPECT_EQ(QVTS_getc(out_), -1);
    EXPECT_EQ(QVTS_fread(buf, 1, 3, out_), 0u);
    EXPECT_EQ(QVTS_fgets(buf, sizeof(buf), out_), nullptr);
    // Neither stream was harmed.
    EXPECT_EQ(QVTS_feof(in_), 0);
    EXPECT_EQ(QVTS_feof(out_), 0);
    EXPECT_EQ(QVTS_getc(in_), 'i');
    EXPECT_EQ(QVTS_fputc('o', out_), 'o');
    EXPECT_EQ(QVTS_fflush(out_), 0);
    EXPECT_EQ(peer.waitFor(1), "o");
}

TEST_F(StreamIoTest, NullStreamsAreRefused) {
    // No open() here: a null stream must be refused before a connection is needed. feof answers
    // -1, as it does for an ended stream.
    char buf[4];
    EXPECT_EQ(QVTS_getc(nullptr), -1);
    EXPECT_EQ(QVTS_fputc('a', nullptr), -1);
    EXPECT_EQ(QVTS_fread(buf, 1, 1, nullptr), 0u);
    EXPECT_EQ(QVTS_fwrite(buf, 1, 1, nullptr), 0u);
    EXPECT_EQ(QVTS_fgets(buf, 4, nullptr), nullptr);
    EXPECT_EQ(QVTS_fputs("a", nullptr), 0u);
    EXPECT_EQ(QVTS_feof(nullptr), -1);
    EXPECT_EQ(QVTS_fprintf(nullptr, "a"), -1);
    EXPECT_EQ(QVTS_fclose(nullptr), -1);
    EXPECT_EQ(QVTS_IsWritable(nullptr), 0);
    EXPECT_EQ(QVTS_SetBufferSize(nullptr, 1024), -1);
}

TEST_F(StreamIoTest, EndedOutputStopsTakingBlocks) {
    open(512, 512);
    PeerCollector& peer = collect();
    std::string block(600, 'w');
    // The error is recorded before the write, so not even the first 512 of the 600 bytes may be
    // taken or sent.
    RecordError(out_, WSAECONNRESET);
    EXPECT_EQ(QVTS_fwrite(block.data(), 1, 600, out_), 0u);
    EXPECT_EQ(QVTS_fputs("abc", out_), 0u);
    EXPECT_EQ(peer.sentSoFar().size(), 0u);
}

}  // namespace
}  // namespace qvt::testing
