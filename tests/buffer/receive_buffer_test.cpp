// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "buffer/buffer.h"
#include "serial/serial.h"

using namespace kestro;

namespace {

// The ring over 8 bytes of storage, fed through a raw pty whose slave is serial_fd.
struct RingFixture : ::testing::Test {
    // Eight bytes keep the ring small enough for short strings to fill it, overfill it by one or
    // stop one short.
    static constexpr std::int32_t SIZE = 8;
    unsigned char storage[SIZE];
    int master = -1;

    void SetUp() override {
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) GTEST_SKIP() << "no pty";
        termios t;
        tcgetattr(slave, &t);
        // Without raw mode the line discipline would hold input back until a newline and echo it
        // to the master.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        // Non-blocking, because several tests read with nothing queued and count on EAGAIN; a
        // blocking slave would hang them there.
        fcntl(slave, F_SETFL, O_RDWR | O_NONBLOCK);
        serial_fd = slave;
        // The ring is a global, so each test begins from a default one. Storage and size have to
        // be in place before buffer_reset(), which zeroes the bytes they describe.
        receive_buffer = ReceiveBuffer{};
        receive_buffer.storage = storage;
        receive_buffer.size = SIZE;
        // A non-zero pattern first, so that zeros after a reset come from the reset and not from
        // fresh memory.
        std::memset(storage, 0xEE, sizeof storage);
        buffer_reset();
    }
    // Tests that close a descriptor themselves set it to -1, which keeps it from being closed a
    // second time here.
    void TearDown() override {
        if (serial_fd >= 0) close(serial_fd);
        serial_fd = -1;
        if (master >= 0) close(master);
    }

    // Writes `bytes` to the device side and waits until the slave has `waiting` bytes to read.
    void feed(const std::string& bytes, int waiting) {
        // A failed ASSERT in this helper leaves only feed(); the calling test carries on.
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int available = 0;
        // A write to the master can return before the slave can read the bytes, so a read made at
        // once might get only part of them. The count covers everything queued, including bytes
        // left from an earlier feed.
        while (ioctl(serial_fd, FIONREAD, &available) == 0 && available < waiting) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "bytes never arrived";
            pollfd p{serial_fd, POLLIN, 0};
            poll(&p, 1, 10);
        }
    }
    // Starts at -1 so that a failed ioctl cannot pass for an empty queue.
    int waiting() const {
        int available = -1;
        ioctl(serial_fd, FIONREAD, &available);
        return available;
    }
    std::string stored() const { return std::string(storage, storage + SIZE); }
};

}  // namespace

TEST_F(RingFixture, FillsToTheEndAndWrapsOnTheNextRead) {
    feed("abcde", 5);
    ASSERT_EQ(buffer_receive(), 0);
    EXPECT_EQ(receive_buffer.head, 5);
    EXPECT_EQ(receive_buffer.render_start, 0);
    feed("fgh", 3);
    ASSERT_EQ(buffer_receive(), 0);
    EXPECT_EQ(receive_buffer.head, 8);
    // render_start is where the latest read began: the old head, 5, so the new bytes are indices 5
    // to 7.
    EXPECT_EQ(receive_buffer.render_start, 5);
    EXPECT_EQ(receive_buffer.wrapped, 0);  // not before the next read
    EXPECT_EQ(stored(), "abcdefgh");

    // The head stands at 8, the size, so this read first moves it to 0 and sets wrapped, then puts
    // "ij" over "ab".
    feed("ij", 2);
    ASSERT_EQ(buffer_receive(), 0);
    EXPECT_EQ(receive_buffer.wrapped, 1);
    EXPECT_EQ(receive_buffer.head, 2);
    EXPECT_EQ(receive_buffer.render_start, 0);
    EXPECT_EQ(stored(), "ijcdefgh");  // oldest first: indices 2..7, then 0 and 1
}

TEST_F(RingFixture, AReadNeverRunsPastTheEndOfTheStorage) {
    feed("abcde", 5);
    ASSERT_EQ(buffer_receive(), 0);
    // Only indices 5 to 7 are free, so the read takes "123" and leaves "456" queued in the
    // terminal.
    feed("123456", 6);
    ASSERT_EQ(buffer_receive(), 0);
    EXPECT_EQ(receive_buffer.head, 8);
    EXPECT_EQ(stored(), "abcde123");
    EXPECT_EQ(waiting(), 3);

    // The rest lands at the start, and the wrapped ring stays wrapped when it fills again.
    ASSERT_EQ(buffer_receive(), 0);
    EXPECT_EQ(receive_buffer.head, 3);
    EXPECT_EQ(receive_buffer.render_start, 0);
    EXPECT_EQ(stored(), "456de123");
    // From head 3 the first read stores "ABCDE" at 3 to 7, and the second starts over and stores
    // "FGH" at 0 to 2.
    feed("ABCDEFGH", 8);
    ASSERT_EQ(buffer_receive(), 0);
    ASSERT_EQ(buffer_receive(), 0);
    EXPECT_EQ(receive_buffer.wrapped, 1);
    EXPECT_EQ(receive_buffer.head, 3);
    EXPECT_EQ(stored(), "FGHABCDE");
}

// A read of size - 1, size and size + 1 bytes into an empty ring, the reads that follow until
// nothing waits, and one byte more: only a full ring wraps, and only on the next read.
TEST_F(RingFixture, WrapsAtTheSizeAndNotOneByteBefore) {
    struct Case {
        std::string first;
        std::int32_t head, wrapped;  // after the reads that follow the first, up to EAGAIN
        std::string stored;          // after one byte more
        std::int32_t last_head, last_wrapped;
    };
    // In the last case the first read takes 8 bytes, the second wraps and stores "i" at 0, and "Z"
    // then goes to 1, leaving the head at 2. In the middle case the second read finds nothing but
    // still wraps, so "Z" lands at 0.
    const Case cases[] = {
        {"abcdefg", 7, 0, "abcdefgZ", 8, 0},
        {"abcdefgh", 0, 1, "Zbcdefgh", 1, 1},
        {"abcdefghi", 1, 1, "iZcdefgh", 2, 1},
    };
    for (const Case& c : cases) {
        // The cases share one ring and one pty. Each ends with an empty queue, so resetting the
        // ring is enough to start the next.
        buffer_reset();
        feed(c.first, static_cast<int>(c.first.size()));
        ASSERT_EQ(buffer_receive(), 0) << c.first;
        EXPECT_EQ(receive_buffer.head,
                  std::min<std::int32_t>(SIZE, static_cast<std::int32_t>(c.first.size())))
            << c.first;
        EXPECT_EQ(receive_buffer.wrapped, 0) << c.first;
        ASSERT_EQ(buffer_receive(), 0) << c.first;  // the rest, or EAGAIN
        EXPECT_EQ(receive_buffer.head, c.head) << c.first;
        EXPECT_EQ(receive_buffer.wrapped, c.wrapped) << c.first;
        EXPECT_EQ(waiting(), 0) << c.first;
        feed("Z", 1);
        ASSERT_EQ(buffer_receive(), 0) << c.first;
        EXPECT_EQ(stored(), c.stored) << c.first;
        EXPECT_EQ(receive_buffer.head, c.last_head) << c.first;
        EXPECT_EQ(receive_buffer.wrapped, c.last_wrapped) << c.first;
    }
}

TEST_F(RingFixture, AReadWithNoDataAfterTheEndStillWraps) {
    feed("abcdefgh", 8);
    ASSERT_EQ(buffer_receive(), 0);
    ASSERT_EQ(receive_buffer.head, 8);
    // An empty queue counts as success, and the wrap comes before the read, so the head moves to 0
    // although no byte is stored.
    ASSERT_EQ(buffer_receive(), 0);  // EAGAIN
    EXPECT_EQ(receive_buffer.wrapped, 1);
    EXPECT_EQ(receive_buffer.head, 0);
    EXPECT_EQ(receive_buffer.render_start, 0);
    EXPECT_EQ(stored(), "abcdefgh");
}

TEST_F(RingFixture, ResetEmptiesAWrappedRingAndZeroesItsStorage) {
    // Ten bytes take two reads: eight fill the ring, then two wrap to the start.
    feed("abcdefghij", 10);
    ASSERT_EQ(buffer_receive(), 0);
    ASSERT_EQ(buffer_receive(), 0);
    ASSERT_EQ(receive_buffer.wrapped, 1);
    buffer_reset();
    EXPECT_EQ(receive_buffer.wrapped, 0);
    EXPECT_EQ(receive_buffer.head, 0);
    EXPECT_EQ(receive_buffer.render_start, 0);
    EXPECT_EQ(stored(), std::string(8, '\0'));
}

// Here render_start is the number of bytes the last read stored, not a position. Each call writes
// from index 0 and leaves older bytes beyond that count in place, as "cde" shows after "XY".
TEST_F(RingFixture, LineModeReadsIntoTheStartAndCountsTheBytes) {
    feed("abcde", 5);
    ASSERT_EQ(port_receive_block(), 0);
    EXPECT_EQ(receive_buffer.render_start, 5);
    feed("XY", 2);
    ASSERT_EQ(port_receive_block(), 0);
    EXPECT_EQ(receive_buffer.render_start, 2);
    EXPECT_EQ(stored().substr(0, 5), "XYcde");
    ASSERT_EQ(port_receive_block(), 0);  // EAGAIN
    EXPECT_EQ(receive_buffer.render_start, 0);
    feed("0123456789", 10);
    ASSERT_EQ(port_receive_block(), 0);
    // The read is capped at the storage size, so the last two of the ten bytes stay queued.
    EXPECT_EQ(receive_buffer.render_start, 8);
    EXPECT_EQ(receive_buffer.head, 0);
    EXPECT_EQ(receive_buffer.wrapped, 0);
}

TEST_F(RingFixture, AReadErrorChangesNothing) {
    feed("abc", 3);
    // These reads leave head at 3 and render_start at 2, values that a failed read resetting
    // either field would visibly change.
    ASSERT_EQ(buffer_receive(), 0);
    ASSERT_EQ(port_receive_block(), 0);  // EAGAIN: count 0
    feed("xy", 2);
    ASSERT_EQ(port_receive_block(), 0);
    close(serial_fd);
    serial_fd = -1;

    // Cleared before each call so that EBADF can only come from that call.
    errno = 0;
    EXPECT_EQ(port_receive_block(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(receive_buffer.render_start, 2);
    errno = 0;
    EXPECT_EQ(buffer_receive(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(receive_buffer.head, 3);
}

TEST_F(RingFixture, AHungUpDeviceIsAReadError) {
    feed("abc", 3);
    close(master);
    master = -1;
    // The kernel may still hand over what was queued before it reports the hang-up.
    int result = 0;
    // The loop stops at the first failure, and the limit of three turns keeps the test finite if
    // the hang-up is never reported.
    for (int turn = 0; turn < 3 && result == 0; ++turn)
        result = buffer_receive();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, EIO);
}

TEST(ReceiveBuffer, EndOfFileOnTheDeviceIsAHangUpNotAnEmptyRead) {
    // A pipe whose writer is gone: readable, and every read gives 0 bytes.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // With no writer left, a read returns 0 at once instead of blocking.
    close(p[1]);
    unsigned char storage[8];
    receive_buffer = ReceiveBuffer{};
    receive_buffer.storage = storage;
    receive_buffer.size = 8;
    // A marker: an empty read in line mode would set this to 0, so a 4 afterwards shows that end
    // of file took the error path.
    receive_buffer.render_start = 4;
    serial_fd = p[0];

    errno = 0;
    EXPECT_EQ(port_receive_block(), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(receive_buffer.render_start, 4);
    errno = 0;
    EXPECT_EQ(buffer_receive(), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(receive_buffer.head, 0);

    close(p[0]);
    serial_fd = -1;
}
