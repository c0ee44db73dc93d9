// A stream call that moves less than asked leaves the stream's own reason as
// the thread's last error, never a code an earlier call left.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/ws.h"
#include "stream_pair.h"
#include "streams/stream_internal.h"

namespace qvt::testing {
namespace {

constexpr int kSentinel = 4242;  // what no call sets

class StreamReasons : public StreamTest {
protected:
    // Runs each call over a sentinel and checks its failure and code.
    void Expect(const char* what, const std::function<bool()>& failed, int code) {
        ws::setLastError(kSentinel);
        EXPECT_TRUE(failed()) << what;
        EXPECT_EQ(QVT_getlasterror(), code) << what;
    }
};

TEST_F(StreamReasons, EndOfDataIsADisconnectNotAStaleCode) {
    open();
    ASSERT_TRUE(pair_.serverSend("a"));
    pair_.closeServer();
    EXPECT_EQ(QVTS_getc(in_), 'a');
    Expect(
        "getc at the end", [&] { return QVTS_getc(in_) == -1; }, WSAEDISCON);
    EXPECT_EQ(QVTS_GetError(in_), kNoPlatformCode);
    char buf[8];
    Expect(
        "fgets after the end", [&] { return QVTS_fgets(buf, sizeof buf, in_) == nullptr; },
        WSAEDISCON);
    Expect(
        "fread after the end", [&] { return QVTS_fread(buf, 1, 4, in_) == 0u; }, WSAEDISCON);
    Expect(
        "fclose of the ended stream", [&] { return QVTS_fclose(in_) == -1; }, WSAEDISCON);
}

TEST_F(StreamReasons, AnEndedOutputGivesItsFirstError) {
    open();
    RecordError(out_, WSAECONNRESET);
    // The buffer still has room: the byte must not be taken all the same.
    Expect(
        "fputc", [&] { return QVTS_fputc('x', out_) == -1; }, WSAECONNRESET);
    Expect(
        "fputs", [&] { return QVTS_fputs("abc", out_) == 0u; }, WSAECONNRESET);
    Expect(
        "fwrite", [&] { return QVTS_fwrite("abc", 1, 3, out_) == 0u; }, WSAECONNRESET);
    Expect(
        "fprintf", [&] { return QVTS_fprintf(out_, "%d", 5) == -1; }, WSAECONNRESET);
    Expect(
        "SetBufferSize", [&] { return QVTS_SetBufferSize(out_, 1024) == -1; }, WSAECONNRESET);
    Expect(
        "fclose", [&] { return QVTS_fclose(out_) == -1; }, WSAECONNRESET);
}

TEST_F(StreamReasons, TheOtherDirectionIsAnInvalidArgument) {
    open();
    char buf[8];
    Expect(
        "fputc on input", [&] { return QVTS_fputc('x', in_) == -1; }, WSAEINVAL);
    Expect(
        "fputs on input", [&] { return QVTS_fputs("abc", in_) == 0u; }, WSAEINVAL);
    Expect(
        "getc on output", [&] { return QVTS_getc(out_) == -1; }, WSAEINVAL);
    Expect(
        "fread on output", [&] { return QVTS_fread(buf, 1, 3, out_) == 0u; }, WSAEINVAL);
    Expect(
        "fgets on output", [&] { return QVTS_fgets(buf, sizeof buf, out_) == nullptr; }, WSAEINVAL);
    Expect(
        "SetBufferSize on input", [&] { return QVTS_SetBufferSize(in_, 1024) == -1; }, WSAEINVAL);
}

}  // namespace
}  // namespace qvt::testing
