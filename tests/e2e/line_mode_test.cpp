// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

std::string hex_pairs(int count, const char* pair = "41") {
    std::string row;
    for (int i = 0; i < count; ++i)
        row += std::string(i ? " " : "") + pair;
    return row;
}

// kestro in line mode, its device a pty whose master side the test plays.
struct LineMode : ::testing::Test {
    Pty device;
    std::unique_ptr<Kestro> kestro = std::make_unique<Kestro>();
    StartOptions options;

    void SetUp() override {
        if (!device.open()) GTEST_SKIP() << "no pty";
    }

    // Starts `kestro -s args... device` on a fresh device and terminal (ending the kestro of an
    // earlier start) and waits until it waits for input.
    void start(std::vector<std::string> args, int cols = 80) {
        kestro = std::make_unique<Kestro>();
        device = Pty{};
        ASSERT_TRUE(device.open());
        args.insert(args.begin(), "-s");
        args.push_back(device.path);
        ASSERT_TRUE(kestro->start(args, options, 24, cols));
        // The device is configured first (its input flags become IGNBRK alone), then the
        // terminal leaves canonical mode; a raw terminal has nothing left to change.
        ASSERT_TRUE(wait_for([&] {
            return attributes_of(device.slave.get()).c_iflag == IGNBRK &&
                   !(attributes_of(kestro->terminal_slave()).c_lflag & ICANON);
        })) << kestro->stderr_text();
    }

    // Everything the device has been sent, once it contains `expected` (or the time-out).
    std::string device_receives(const std::string& expected) {
        std::string got;
        read_until_contains(device.master.get(), got, expected, 10s);
        return got;
    }
    std::string terminal_shows(const std::string& expected) {
        std::string got;
        read_until_contains(kestro->terminal(), got, expected, 10s);
        return got;
    }

    // The terminal as the shell had it: what line mode turns off is on again.
    void expect_terminal_restored() {
        termios t = attributes_of(kestro->terminal_slave());
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE),
                  static_cast<tcflag_t>(ICANON | ECHO | ECHOE));
        EXPECT_TRUE(t.c_iflag & IXON);
    }
};

}  // namespace

TEST_F(LineMode, EnterGoesOutThroughTheTransmitRule) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "\n"},
        {{"--tx-nl", "raw"}, "\n"},
        {{"--tx-nl", "none"}, "\n"},
        {{"--tx-nl", "lf"}, "\n"},
        {{"--tx-nl", "cr"}, "\r"},
        {{"--tx-nl", "crorlf"}, "\r"},
        {{"--tx-nl", "crlf"}, "\r\n"},
    };
    for (const auto& [args, newline] : cases) {
        start(args);
        // Enter reaches kestro as LF, through the terminal's own CR-to-NL translation. All of it
        // comes in one write, like a paste: each byte must go out without waiting for more.
        write_all(kestro->terminal(), "a\rb\x7f\x04z");
        EXPECT_EQ(device_receives("z"), "a" + newline + "b\x7f\x04z") << args.size();
    }
}

TEST_F(LineMode, TypedBytesAreNotEchoedUnlessAsked) {
    for (bool echo : {false, true}) {
        start(echo ? std::vector<std::string>{"-e"} : std::vector<std::string>{});
        write_all(kestro->terminal(), "abc");
        ASSERT_EQ(device_receives("abc"), "abc");
        // By the time the device answers, any echo of what was typed would be on the terminal.
        write_all(device.master.get(), "X\n");
        EXPECT_EQ(terminal_shows("X\r\n"), echo ? "abcX\r\n" : "X\r\n") << echo;
    }
}

TEST_F(LineMode, StopAndStartCharactersAreSentAndDoNotStopOutput) {
    start({});
    write_all(kestro->terminal(), "\x13");
    EXPECT_EQ(device_receives("\x13"), "\x13");
    write_all(device.master.get(), "after stop\n");
    EXPECT_EQ(terminal_shows("after stop\r\n"), "after stop\r\n");
    write_all(kestro->terminal(), "\x11");
    EXPECT_EQ(device_receives("\x11"), "\x11");
}

TEST_F(LineMode, ReceivedBytesAreFormattedForTheTerminal) {
    struct Case {
        std::vector<std::string> args;
        int cols;
        std::string sent, shown;
    };
    const Case cases[] = {
        {{}, 80, "one\r\ntwo\n\x07\xFF!", "one\ntwo\n\x07\xFF!"},
        {{"--rx-nl", "crlf"}, 80, "one\r\ntwo\rthree\n!", "one\ntwothree!"},
        {{"--rx-nl", "none"}, 80, "a\r\nb!", "ab!"},
        {{"--rx-nl", "raw"}, 80, "a\r\nb\r!", "a\r\nb\r!"},
        {{"-x"}, 80, std::string(30, 'A'), hex_pairs(27) + "\n" + hex_pairs(3) + " "},
        {{"-x"}, 40, std::string(14, 'A'), hex_pairs(13) + "\n41 "},
        {{"-x"}, 80, "\r\n", "0D 0A "},
        {{"-x", "--hex-nl", "--rx-nl", "crlf"}, 80, "\r\nA\n", "0D 0A\n41 0A "},
    };
    options.raw_terminal = true;  // the bytes as kestro writes them
    for (const Case& c : cases) {
        start(c.args, c.cols);
        write_all(device.master.get(), c.sent);
        std::string got;
        read_until(
            kestro->terminal(), got,
            [&](const std::string& s) { return s.size() >= c.shown.size(); }, 10s);
        EXPECT_EQ(got, c.shown) << c.args.size() << " " << c.sent;
    }
}

// A board's own serial console reports 0 columns: unknown, not zero.
TEST_F(LineMode, HexRowsOnAConsoleOfUnknownWidth) {
    struct Case {
        int cols;
        const char* columns;  // COLUMNS, unset if null
        int per_row;
    };
    const Case cases[] = {
        {0, nullptr, 27}, {0, "40", 13},  {0, "", 27},     {0, "0", 27},
        {0, "-40", 27},   {0, "40x", 27}, {40, "100", 13},
    };
    options.raw_terminal = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + " " + (c.columns ? c.columns : "unset"));
        if (c.columns) {
            setenv("COLUMNS", c.columns, 1);
        } else {
            unsetenv("COLUMNS");
        }
        start({"-x"}, c.cols);
        unsetenv("COLUMNS");
        write_all(device.master.get(), std::string(30, 'A'));
        std::string shown;
        for (int i = 1; i <= 30; ++i)
            shown += i % c.per_row ? "41 " : "41\n";
        std::string got;
        read_until(
            kestro->terminal(), got, [&](const std::string& s) { return s.size() >= shown.size(); },
            10s);
        EXPECT_EQ(got, shown);
    }
}

TEST_F(LineMode, ATypedByteGoesOutBeforeTheDataOfTheSameWakeUpIsShown) {
    // The terminal is its own device: what kestro sends and what it prints land in one output
    // queue, in the order of the writes, and every byte it reads is both typed and received.
    options.raw_terminal = true;
    ASSERT_TRUE(kestro->start({"-s", "--tx-nl", "crlf", TERMINAL_PATH}, options));
    ASSERT_TRUE(wait_for([&] { return attributes_of(kestro->terminal_slave()).c_iflag == IGNBRK; }))
        << kestro->stderr_text();
    // What waits is taken as typed, at once (LF becomes CR LF), and the port read of the same
    // turn finds nothing left. The other order would show it all as received (LF as LF).
    write_all(kestro->terminal(), "\nA\n");
    std::string got;
    read_until(
        kestro->terminal(), got, [](const std::string& s) { return s.size() >= 5; }, 10s);
    EXPECT_EQ(got, "\r\nA\r\n");
}

TEST_F(LineMode, StandardInputThatIsNotATerminalIsRefused) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    options.stdin_fd = p[0];
    ASSERT_TRUE(kestro->start({"-s", device.path}, options));
    close(p[0]);
    EXPECT_EQ(kestro->wait(), 255);
    EXPECT_EQ(kestro->stderr_text(),
              "Error getting console window size: " + error_text(ENOTTY) + "\n");
    close(p[1]);
}

TEST_F(LineMode, ADeviceHangUpEndsTheRunAndGivesTheTerminalBack) {
    start({});
    device.master.reset();
    EXPECT_EQ(kestro->wait(), 255);
    EXPECT_EQ(kestro->stderr_text(), "Error reading: " + error_text(EIO) + "\n");
    expect_terminal_restored();
}

TEST_F(LineMode, ATerminalHangUpEndsTheRunWithoutSendingAnything) {
    options.controlling_terminal = false;  // no SIGHUP: the loop itself must notice the end
    start({});
    kestro->hang_up_terminal();
    EXPECT_EQ(kestro->wait(), 255);
    EXPECT_EQ(drain(device.master.get(), 100ms), "");
}

TEST_F(LineMode, EndingSignalsRestoreTheTerminalAndStillEndTheProcess) {
    struct Case {
        const char* what;
        int signal;
        const char* typed;  // the key that raises it, or kill() if none
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, nullptr}, {"SIGINT", SIGINT, nullptr},   {"SIGHUP", SIGHUP, nullptr},
        {"SIGQUIT", SIGQUIT, nullptr}, {"Ctrl-C", SIGINT, "\x03"},    {"Ctrl-\\", SIGQUIT, "\x1c"},
        {"SIGUSR1", SIGUSR1, nullptr}, {"SIGALRM", SIGALRM, nullptr},
    };
    for (const Case& c : cases) {
        start({"-e"});
        if (c.typed) {
            write_all(kestro->terminal(), c.typed);
        } else {
            ASSERT_EQ(kill(kestro->pid(), c.signal), 0);
        }
        EXPECT_EQ(kestro->wait(), 128 + c.signal) << c.what;
        expect_terminal_restored();
        EXPECT_EQ(drain(device.master.get(), 50ms), "") << c.what;
    }
}

TEST_F(LineMode, ATerminalHangUpEndsByItsSignal) {
    start({});
    kestro->hang_up_terminal();
    EXPECT_EQ(kestro->wait(), 128 + SIGHUP);
}

TEST_F(LineMode, SixteenMebibytesOfRandomBytesArriveUnchanged) {
    constexpr std::size_t SIZE = 16 << 20;
    std::string data(SIZE, '\0');
    std::mt19937 random(20111204);
    for (char& c : data)
        c = static_cast<char>(random());
    options.raw_terminal = true;
    start({"--rx-nl", "raw"});

    std::thread writer([&] { write_all(device.master.get(), data); });
    std::string got;
    got.reserve(SIZE);
    read_until(
        kestro->terminal(), got, [&](const std::string& s) { return s.size() >= SIZE; }, 90s);
    writer.join();
    ASSERT_EQ(got.size(), SIZE);
    EXPECT_TRUE(got == data) << "first difference at "
                             << std::mismatch(got.begin(), got.end(), data.begin()).first -
                                    got.begin();
}
