// The ground floor's small tools: hex text, the random source and what it
// answers when the system fails it, the whole-buffer write and the
// descriptor owner.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "src/base/fd.h"
#include "src/base/hex.h"
#include "src/base/random.h"
#include "src/base/write_all.h"

namespace base {
namespace {

// Each byte gives two lower-case digits, high nibble first; no bytes give empty text.
TEST(Hex, EveryByteIsTwoLowerCaseDigitsInOrder) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::string expected;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x0f, 0xf0}, "0ff0"},
        {{0xde, 0xad, 0xbe, 0xef}, "deadbeef"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex_lower(c.bytes), c.expected) << c.expected;
}

// Stand-ins for the system call, each with its own way of answering.
int g_draw_calls = 0;

// Fails on every call with EIO.
ssize_t draw_fails_with_eio(void*, size_t, unsigned int) {
    ++g_draw_calls;
    errno = EIO;
    return -1;
}

// The first call is interrupted with EINTR, and any later call fills the whole buffer with 0xab,
// so a retried draw of 3 gives "ababab".
ssize_t draw_interrupted_once(void* buffer, size_t length, unsigned int) {
    if (g_draw_calls++ == 0) {
        errno = EINTR;
        return -1;
    }
    std::memset(buffer, 0xab, length);
    return static_cast<ssize_t>(length);
}

// Gives one byte per call, whose value is the call's number. Four bytes read 01 02 03 04 only if
// each new call fills the next place in the buffer.
ssize_t draw_one_byte_at_a_time(void* buffer, size_t length, unsigned int) {
    ++g_draw_calls;
    if (length == 0) return 0;
    *static_cast<uint8_t*>(buffer) = static_cast<uint8_t>(g_draw_calls);
    return 1;
}

// Returns 0 and leaves errno alone, yet the expected error is EIO: a draw that yields nothing must
// count as a failure.
ssize_t draw_gives_nothing(void*, size_t, unsigned int) {
    ++g_draw_calls;
    return 0;
}

TEST(RandomBytes, AFailingSourceIsAnErrorNeverWeakerBytes) {
    struct Case {
        const char* what;
        GetRandom source;
        size_t count;
        int error;                  // 0: the bytes are there
        std::string expected_hex;   // when the stand-in's bytes are known
    };
    const Case cases[] = {
        {"the system's error", draw_fails_with_eio, 8, EIO, ""},
        {"a source that gives nothing", draw_gives_nothing, 8, EIO, ""},
        {"an interrupted draw goes on", draw_interrupted_once, 3, 0, "ababab"},
        {"short draws go on where they stopped", draw_one_byte_at_a_time, 4, 0, "01020304"},
    };
    for (const Case& c : cases) {
        // The counter goes back to 0 before each call, because draw_interrupted_once fails only
        // when it is 0 and draw_one_byte_at_a_time writes its count as the byte.
        g_draw_calls = 0;
        const auto bytes = random_bytes(c.count, c.source);
        EXPECT_EQ(bytes.error, c.error) << c.what;
        g_draw_calls = 0;
        const auto text = random_hex(c.count, c.source);
        EXPECT_EQ(text.error, c.error) << c.what;
        // On error neither result holds any bytes, not even those drawn before the failure.
        if (c.error != 0) {
            EXPECT_TRUE(bytes.value.empty()) << c.what;
            EXPECT_TRUE(text.value.empty()) << c.what;
        } else {
            EXPECT_EQ(bytes.value.size(), c.count) << c.what;
            EXPECT_EQ(text.value, c.expected_hex) << c.what;
        }
    }
}

TEST(RandomBytes, TheSystemSourceGivesAsManyAsAskedAndNeverTheSameTwice) {
    for (const size_t count : {size_t{1}, size_t{8}, size_t{32}, size_t{4096}}) {
        const auto first = random_hex(count);
        const auto second = random_hex(count);
        ASSERT_TRUE(first && second) << count;
        EXPECT_EQ(first.value.size(), 2 * count) << count;
        EXPECT_EQ(first.value.find_first_not_of("0123456789abcdef"), std::string::npos);
        // Two 1-byte draws match once in 256 tries, so only draws of 8 bytes or more, where a
        // match is vanishingly unlikely, are compared.
        if (count >= 8) {
            EXPECT_NE(first.value, second.value) << count;
        }
    }
}

TEST(WriteAll, EveryByteArrivesAndAGonePeerIsAnErrorNotASignal) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Fd writer(pair[0]);
    Fd reader(pair[1]);
    const std::string line(1000, 'x');
    ASSERT_TRUE(write_all(writer.get(), line));
    std::string got(line.size(), '\0');
    ASSERT_EQ(::recv(reader.get(), got.data(), got.size(), MSG_WAITALL),
              static_cast<ssize_t>(line.size()));
    EXPECT_EQ(got, line);

    // Closing the reading end makes the next write meet a gone peer, which must show as false with
    // errno set to EPIPE.
    reader.reset();
    // Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
    EXPECT_FALSE(write_all(writer.get(), line));
    EXPECT_EQ(errno, EPIPE);

    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    Fd pipe_reader(pipe_ends[0]);
    Fd pipe_writer(pipe_ends[1]);
    EXPECT_TRUE(write_all(pipe_writer.get(), "through a pipe"));
    char buffer[32] = {};
    // "through a pipe" is 14 characters; the terminating zero is not written.
    EXPECT_EQ(::read(pipe_reader.get(), buffer, sizeof buffer), 14);
}

TEST(Fd, TheOwnerClosesOnceWhereverTheDescriptorGoes) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd reader(ends[0]);
    {
        Fd first(ends[1]);
        // The move leaves first empty, so only second closes the descriptor when the block ends.
        Fd second(std::move(first));
        EXPECT_FALSE(first.ok());
        EXPECT_EQ(second.get(), ends[1]);
    }
    // The writer's one owner has gone: the reader sees the end of the pipe.
    char byte;
    // A read gives 0 (end of file) only once every write end is closed, which shows second closed
    // it exactly when its scope ended.
    EXPECT_EQ(::read(reader.get(), &byte, 1), 0);

    // release hands back the duplicate without closing it. A new Fd then closes it and answers
    // true, as does closing an empty Fd.
    Fd released(::dup(reader.get()));
    const int raw = released.release();
    EXPECT_FALSE(released.ok());
    EXPECT_TRUE(Fd(raw).close());
    EXPECT_TRUE(Fd().close());
}

}  // namespace
}  // namespace base
