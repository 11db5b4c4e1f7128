// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "serial/serial.h"
#include "temp_dir.h"

using namespace kestro;

namespace {

// Attributes as a device might hand them over: every flag bit set, so that "replaced" and
// "added to" are told apart.
termios noisy_attributes() {
    termios t;
    // Fills c_line and c_cc as well, which lets a test see that those two were left alone.
    std::memset(&t, 0xFF, sizeof t);
    return t;
}

// A pty pair whose slave stands in for the serial device.
struct PortFixture : ::testing::Test {
    // -1 means not open. TearDown relies on it, because it also runs when SetUp skips the test
    // before a pty exists.
    int master = -1;
    int slave = -1;
    // Filled in by openpty with the slave's name. Tests pass it to open_port, which gives a second
    // descriptor on the same line while `slave` stays open for inspecting it.
    char path[128] = {};

    // settings and serial_fd are globals shared with the code under test, so they are reset here
    // to keep one test's values from reaching the next.
    void SetUp() override {
        settings = Settings{};
        serial_fd = -1;
        if (openpty(&master, &slave, path, nullptr, nullptr) < 0) GTEST_SKIP() << "no pty";
    }
    void TearDown() override {
        // Catches the descriptor of a test that stopped at a failed ASSERT. A test that closes
        // serial_fd itself must leave it at -1 by its end, or this would close the same number
        // twice.
        if (serial_fd >= 0) close(serial_fd);
        serial_fd = -1;
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

}  // namespace

// Each case starts from attributes with all bits set, so an expected value matches only if the
// flag words are replaced outright. A flag merely added with |= would leave stray bits behind.
TEST(SettingsToTermios, BuildsTheLineAttributesFromTheSettings) {
    struct Case {
        const char* what;
        Settings s;
        tcflag_t cflag;  // without the speed bits
        tcflag_t iflag;
        speed_t speed;
    };
    constexpr tcflag_t ALWAYS = CREAD | CLOCAL;
    // Applies one change to default settings, so each row shows just the value it is about.
    auto with = [](auto change) {
        Settings s;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"defaults", Settings{}, CS8 | ALWAYS, IGNBRK, B9600},
        {"134 baud", with([](Settings& s) { s.baud_rate = 134; }), CS8 | ALWAYS, IGNBRK, B134},
        {"5 bits", with([](Settings& s) { s.data_bits = 5; }), CS5 | ALWAYS, IGNBRK, B9600},
        {"6 bits", with([](Settings& s) { s.data_bits = 6; }), CS6 | ALWAYS, IGNBRK, B9600},
        {"7 bits", with([](Settings& s) { s.data_bits = 7; }), CS7 | ALWAYS, IGNBRK, B9600},
        {"even 8", with([](Settings& s) { s.parity = PARITY_EVEN; }), CS8 | PARENB | ALWAYS,
         IGNBRK | INPCK | ISTRIP, B9600},
        {"odd 7", with([](Settings& s) { s.parity = PARITY_ODD, s.data_bits = 7; }),
         CS7 | PARENB | PARODD | ALWAYS, IGNBRK | INPCK | ISTRIP, B9600},
        {"2 stop bits", with([](Settings& s) { s.stop_bits = 2; }), CS8 | CSTOPB | ALWAYS, IGNBRK,
         B9600},
        {"rtscts", with([](Settings& s) { s.flow_control = FLOW_RTSCTS; }), CS8 | CRTSCTS | ALWAYS,
         IGNBRK, B9600},
        {"xonxoff", with([](Settings& s) { s.flow_control = FLOW_XONXOFF; }), CS8 | ALWAYS,
         IGNBRK | IXON | IXANY | IXOFF, B9600},
        {"everything", with([](Settings& s) {
             // Values are given by position: speed, data bits, parity, stop bits and flow control
             // come first. The newline modes and the last two values must leave no trace in the
             // expected flags.
             s = {115200, 6, PARITY_EVEN, 2, FLOW_XONXOFF, NL_CR, NL_CR, 1, 0};
         }),
         CS6 | PARENB | CSTOPB | ALWAYS, IGNBRK | INPCK | ISTRIP | IXON | IXANY | IXOFF, B115200},
    };
    for (const Case& c : cases) {
        termios t = noisy_attributes();
        const termios before = t;
        ASSERT_EQ(settings_to_termios(c.s, t), 0) << c.what;
        // The speed is stored inside c_cflag too, so its bits are masked out here and checked
        // through cfgetispeed and cfgetospeed below.
        EXPECT_EQ(t.c_cflag & ~static_cast<tcflag_t>(CBAUD | CBAUDEX | CIBAUD), c.cflag) << c.what;
        EXPECT_EQ(t.c_iflag, c.iflag) << c.what;
        EXPECT_EQ(t.c_oflag, 0u) << c.what;
        EXPECT_EQ(t.c_lflag, 0u) << c.what;
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.what;
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.what;
        // c_line and c_cc belong to the caller and must come through unchanged, unlike the four
        // flag words.
        EXPECT_EQ(t.c_line, before.c_line) << c.what;
        EXPECT_EQ(std::memcmp(t.c_cc, before.c_cc, sizeof t.c_cc), 0) << c.what;
    }
}

TEST(SettingsToTermios, AcceptsExactlyTheListedSpeeds) {
    const std::pair<std::int32_t, speed_t> listed[] = {
        {50, B50},       {75, B75},         {110, B110},   {134, B134},     {150, B150},
        {200, B200},     {300, B300},       {600, B600},   {1200, B1200},   {1800, B1800},
        {2400, B2400},   {4800, B4800},     {9600, B9600}, {19200, B19200}, {38400, B38400},
        {57600, B57600}, {115200, B115200},
    };
    for (auto [rate, constant] : listed) {
        Settings s;
        s.baud_rate = rate;
        termios t = noisy_attributes();
        ASSERT_EQ(settings_to_termios(s, t), 0) << rate;
        EXPECT_EQ(cfgetospeed(&t), constant) << rate;
    }
    // Covers zero, a negative value, near misses such as 49 and 9601, and real rates above 115200
    // such as 230400. There is no rounding to the nearest speed: each gives -2.
    for (std::int32_t rate : {0, -9600, 1, 49, 9601, 14400, 115201, 230400, 460800, INT32_MAX}) {
        Settings s;
        s.baud_rate = rate;
        termios t = noisy_attributes();
        EXPECT_EQ(settings_to_termios(s, t), -2) << rate;
    }
}

// Values are checked in the order speed, data bits, parity, stop bits, flow control, with results
// -2 to -6. With everything wrong, speed 0 gives -2; correcting only the speed to 9600 with 4 data
// bits gives -3, and so on down the list.
TEST(SettingsToTermios, TheFirstRejectedValueDecides) {
    struct Case {
        std::int32_t baud, data, parity, stop, flow;
        int expected;
    };
    const Case cases[] = {
        {0, 8, PARITY_INVALID, 3, FLOW_NONE, -2},       {0, 9, PARITY_INVALID, 3, FLOW_INVALID, -2},
        {9600, 4, PARITY_INVALID, 3, FLOW_INVALID, -3}, {9600, 9, PARITY_NONE, 1, FLOW_NONE, -3},
        {9600, 8, PARITY_INVALID, 3, FLOW_INVALID, -4}, {9600, 8, 3, 1, FLOW_NONE, -4},
        {9600, 8, PARITY_ODD, 0, FLOW_INVALID, -5},     {9600, 8, PARITY_ODD, 3, FLOW_NONE, -5},
        {9600, 8, PARITY_NONE, 1, FLOW_INVALID, -6},    {9600, 8, PARITY_NONE, 2, 3, -6},
    };
    for (const Case& c : cases) {
        Settings s;
        s.baud_rate = c.baud, s.data_bits = c.data, s.parity = c.parity;
        s.stop_bits = c.stop, s.flow_control = c.flow;
        termios t = noisy_attributes();
        EXPECT_EQ(settings_to_termios(s, t), c.expected)
            << c.baud << " " << c.data << " " << c.parity << " " << c.stop << " " << c.flow;
    }
}

TEST_F(PortFixture, OpenPortUsesTheGivenFlags) {
    ASSERT_EQ(open_port(path, O_RDWR | O_NOCTTY | O_NONBLOCK), 0);
    int flags = fcntl(serial_fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(flags & O_NONBLOCK);
    // Closed by hand, because the failed open below sets serial_fd to -1 and the number would be
    // lost.
    close(serial_fd);

    errno = 0;
    EXPECT_EQ(open_port("/nonexistent/ttyS9", O_RDWR | O_NOCTTY | O_NONBLOCK), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(serial_fd, -1);
}

namespace {

int open_descriptors() {
    int count = 0;
    // F_GETFD fails on a number that is not open, so this counts the open descriptors below 1024.
    // Comparing the count before and after a call reveals a leak.
    for (int fd = 0; fd < 1024; ++fd)
        count += fcntl(fd, F_GETFD) != -1;
    return count;
}

}  // namespace

TEST_F(PortFixture, OneOpenerHoldsTheLineUntilItClosesIt) {
    constexpr int FLAGS = O_RDWR | O_NOCTTY | O_NONBLOCK;
    ASSERT_EQ(open_port(path, FLAGS), 0);
    // Kept aside because the refused open sets serial_fd to -1, while this descriptor still holds
    // the line and has to be closed later.
    const int first = serial_fd;
    // A second opener, in this process or another, is turned away and keeps no descriptor.
    const int before = open_descriptors();
    errno = 0;
    EXPECT_EQ(open_port(path, FLAGS), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(serial_fd, -1);
    EXPECT_EQ(open_descriptors(), before);
    // Closing is what gives the line up; the next open of the same path then succeeds.
    close(first);
    ASSERT_EQ(open_port(path, FLAGS), 0);
    close(serial_fd);

    // A lock taken by another program the same way.
    const int other = open(path, O_RDWR | O_NOCTTY);
    // flock ties a lock to the open file description, not to the process, so this one conflicts
    // with open_port even though both run in the same test.
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    EXPECT_EQ(open_port(path, FLAGS), -1);
    EXPECT_EQ(errno, EBUSY);
    close(other);
    serial_fd = -1;
}

// Every open of /dev/ptmx creates a new pty behind the same path. The second open must therefore
// succeed while the first is still held, unlike a second open of a slave's path.
TEST(OpenPort, EachOpenOfThePtyMultiplexerIsALineOfItsOwn) {
    constexpr int FLAGS = O_RDWR | O_NOCTTY | O_NONBLOCK;
    ASSERT_EQ(open_port("/dev/ptmx", FLAGS), 0);
    const int first = serial_fd;
    EXPECT_EQ(open_port("/dev/ptmx", FLAGS), 0);
    close(serial_fd);
    close(first);
    serial_fd = -1;
}

TEST_F(PortFixture, ConfigurePortAppliesSpeedAndKeepsControlCharacters) {
    termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    // Distinctive control characters are set first, so that finding them again shows
    // configure_port kept them.
    t.c_cc[VMIN] = 5;
    t.c_cc[VTIME] = 3;
    t.c_cc[VINTR] = 7;
    // Turns on local and output processing that configure_port has to clear; the checks for zero
    // below would prove little if these bits were already off.
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);

    settings.baud_rate = 19200;
    ASSERT_EQ(open_port(path, O_RDWR | O_NOCTTY | O_NONBLOCK), 0);
    ASSERT_EQ(configure_port(), 0);
    // Attributes belong to the terminal, not to a descriptor, so reading them through `slave`
    // shows what configure_port did through serial_fd.
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_EQ(cfgetispeed(&t), B19200);
    EXPECT_EQ(t.c_cc[VMIN], 5);
    EXPECT_EQ(t.c_cc[VTIME], 3);
    EXPECT_EQ(t.c_cc[VINTR], 7);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK));
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
}

TEST_F(PortFixture, ARejectedValueLeavesTheLineAsItWas) {
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    settings.baud_rate = 0;
    settings.parity = PARITY_INVALID;
    ASSERT_EQ(open_port(path, O_RDWR | O_NOCTTY | O_NONBLOCK), 0);
    // Both the speed and the parity are bad, and -2 shows that the speed decided. The comparison
    // below then shows that nothing was applied before the refusal.
    EXPECT_EQ(configure_port(), -2);
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

TEST(ConfigurePort, ARegularFileIsNotATerminal) {
    harness::TempDir dir;
    const std::string name = dir / "file";
    dir.write("file", "");
    settings = Settings{};
    settings.baud_rate = 0;  // the attributes are read before any value is looked at
    // Opening a regular file succeeds; it is configure_port that finds out it has no terminal
    // attributes.
    ASSERT_EQ(open_port(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), 0);
    errno = 0;
    EXPECT_EQ(configure_port(), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(serial_fd);
    serial_fd = -1;
}

namespace {

// A pipe as the device: it takes `capacity` bytes and then nothing until they are read, as a
// line held off by flow control does.
struct PipeDevice {
    int reader = -1;
    int writer = -1;

    // A network port's device is a stream socket, as the connection to its server is.
    explicit PipeDevice(int capacity = 4096, bool network = false) {
        int p[2];
        if (network ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, p)
                    : pipe2(p, O_NONBLOCK | O_CLOEXEC))
            return;
        reader = p[0];
        writer = p[1];
        if (network) {
            setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &capacity, sizeof capacity);
        } else {
            fcntl(writer, F_SETPIPE_SZ, capacity);
        }
        serial_fd = writer;
        network_port = network;
        port_discard();
    }
    ~PipeDevice() {
        port_discard();
        network_port = false;
        close(reader);
        if (writer >= 0) close(writer);
        serial_fd = -1;
    }
    void fill() {
        char block[4096] = {};
        for (std::size_t n = sizeof block; n > 0; n /= 2) {
            while (write(writer, block, n) > 0) {
            }
        }
    }
    // Reads what the device holds, letting the queue refill it, until the queue is empty.
    std::string take_all() {
        std::string got;
        char chunk[65536];
        for (;;) {
            ssize_t n;
            while ((n = read(reader, chunk, sizeof chunk)) > 0)
                got.append(chunk, static_cast<std::size_t>(n));
            if (port_pending() == 0) return got;
            if (port_flush() < 0) return got;
        }
    }
};

std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    unsigned x = seed;
    for (char& c : s) {
        // Unsigned arithmetic wraps, so a seed gives the same bytes on every run. The byte comes
        // from bits 16 to 23, as the lowest bits of such a generator repeat quickly. Varied
        // content exposes lost or swapped pieces that a constant fill would hide.
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

}  // namespace

TEST(PortOutput, TheQueueTakesWholeUnitsUpToItsBound) {
    constexpr std::int32_t BOUND = OUTPUT_QUEUE_SIZE;
    const std::string filler = pattern(BOUND + 1, 1);
    struct Case {
        std::int32_t pending;  // queued before
        std::int32_t count;    // the unit sent then
        int result;
    };
    const Case cases[] = {
        {BOUND - 2, 2, 0}, {BOUND - 1, 1, 0}, {BOUND - 1, 2, -1}, {BOUND, 1, -1}, {0, BOUND, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pending) + " + " + std::to_string(c.count));
        PipeDevice device;
        device.fill();
        if (c.pending > 0) {
            ASSERT_EQ(port_send(filler.data(), c.pending), 0);
        }
        EXPECT_EQ(port_send(filler.data(), c.count), c.result);
        EXPECT_EQ(port_pending(), c.pending + (c.result == 0 ? c.count : 0));
    }

    // The keyboard is read while a key's longest unit still fits.
    for (std::int32_t pending :
         {BOUND - SEND_UNIT_MAX - 1, BOUND - SEND_UNIT_MAX, BOUND - SEND_UNIT_MAX + 1}) {
        PipeDevice device;
        device.fill();
        ASSERT_EQ(port_send(filler.data(), pending), 0);
        EXPECT_EQ(port_has_room(), pending <= BOUND - SEND_UNIT_MAX) << pending;
    }

    // A unit longer than the queue is refused before any of it is written.
    PipeDevice device(OUTPUT_QUEUE_STEP);
    EXPECT_EQ(port_send(filler.data(), BOUND + 1), -1);
    EXPECT_EQ(device.take_all(), "");
}

// On a network port a unit goes out escaped (0xFF doubled): it is queued whole, escaped, or
// none of it is, also when it is escaped in pieces.
TEST(PortOutput, ANetworkUnitIsQueuedWholeEscapedOrNotAtAll) {
    constexpr std::int32_t BOUND = OUTPUT_QUEUE_SIZE;
    const std::string filler = pattern(BOUND, 5);
    const std::string ffs(1000, '\xff');  // 2000 bytes escaped, more than one piece
    struct Case {
        std::int32_t pending;
        std::int32_t count;  // of ffs
        int result;
    };
    const Case cases[] = {{BOUND - 2000, 1000, 0}, {BOUND - 1999, 1000, -1}, {BOUND - 3, 2, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pending) + " + " + std::to_string(c.count) + " x 0xFF");
        PipeDevice device(4096, true);
        device.fill();
        ASSERT_EQ(port_send_unit(filler.data(), c.pending), 0);
        EXPECT_EQ(port_send(ffs.data(), c.count), c.result);
        EXPECT_EQ(port_pending(), c.pending + (c.result == 0 ? 2 * c.count : 0));
    }

    // What goes out is the unit with each 0xFF doubled.
    PipeDevice device(4096, true);
    const std::string unit = "a" + ffs + "b";
    ASSERT_EQ(port_send(unit.data(), static_cast<std::int32_t>(unit.size())), 0);
    EXPECT_TRUE(device.take_all() == "a" + std::string(2000, '\xff') + "b");
}

TEST(PortOutput, WhatTheDeviceDoesNotTakeGoesOutLaterInOrder) {
    PipeDevice device(4096);
    // A short write: the device takes 4096 bytes of the first unit and the queue the rest,
    // which fills its first step.
    const std::string first = pattern(OUTPUT_QUEUE_STEP, 2);
    ASSERT_EQ(port_send(first.data(), static_cast<std::int32_t>(first.size())), 0);
    EXPECT_EQ(port_pending(), OUTPUT_QUEUE_STEP - 4096);
    // Part of it goes out, so that the next unit wraps round the end of the ring, and the
    // device has room when it comes: it must wait behind the queue all the same.
    std::string got;
    char chunk[4096];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(read(device.reader, chunk, sizeof chunk), 4096);
        got.append(chunk, sizeof chunk);
        ASSERT_EQ(port_flush(), 0);
    }
    ASSERT_EQ(read(device.reader, chunk, sizeof chunk), 4096);
    got.append(chunk, sizeof chunk);
    const std::string second = pattern(3 * 4096 + 5, 3);
    ASSERT_EQ(port_send(second.data(), static_cast<std::int32_t>(second.size())), 0);
    const std::string crlf = "\r\n";
    ASSERT_EQ(port_send(crlf.data(), 2), 0);
    // The ring has wrapped; a unit that makes it grow, a step and more, keeps the order too.
    const std::string third = pattern(OUTPUT_QUEUE_STEP + 7, 4);
    ASSERT_EQ(port_send(third.data(), static_cast<std::int32_t>(third.size())), 0);
    got += device.take_all();
    EXPECT_TRUE(got == first + second + crlf + third)
        << got.size() << " bytes, first difference at "
        << std::mismatch(got.begin(), got.end(), (first + second + crlf + third).begin()).first -
               got.begin();
    EXPECT_EQ(port_pending(), 0);

    // A device that refuses for good: what waits is dropped rather than tried for ever.
    device.fill();
    ASSERT_EQ(port_send(crlf.data(), 2), 0);
    ASSERT_EQ(port_pending(), 2);
    close(device.writer);
    device.writer = -1;
    EXPECT_EQ(port_flush(), -1);
    EXPECT_EQ(port_pending(), 0);
}

TEST_F(PortFixture, WithParityReceivedBytesLoseTheirTopBit) {
    settings.parity = PARITY_EVEN;
    ASSERT_EQ(open_port(path, O_RDWR | O_NOCTTY | O_NONBLOCK), 0);
    ASSERT_EQ(configure_port(), 0);
    termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK | INPCK | ISTRIP));

    // Bytes written to the master arrive as input on the slave, where ISTRIP clears bit 7: 0xC1
    // becomes 0x41, 0x7F stays, and 0x80 becomes 0x00.
    const unsigned char sent[] = {0xC1, 0x7F, 0x80};
    ASSERT_EQ(write(master, sent, sizeof sent), 3);
    unsigned char got[3] = {};
    std::size_t have = 0;
    // The bytes may arrive late or in pieces, so reads are collected over up to 1000 waits of 10
    // ms. If they never come, the ASSERT below fails after about ten seconds instead of hanging.
    for (int turn = 0; turn < 1000 && have < sizeof got; ++turn) {
        pollfd p{serial_fd, POLLIN, 0};
        poll(&p, 1, 10);
        ssize_t n = read(serial_fd, got + have, sizeof got - have);
        if (n > 0) have += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(have, sizeof got);
    EXPECT_EQ(got[0], 0x41);
    EXPECT_EQ(got[1], 0x7F);
    EXPECT_EQ(got[2], 0x00);
}
