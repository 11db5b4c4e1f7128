// SPDX-License-Identifier: MIT
// The ways a full-screen run ends: each restores the terminal once; the user's ends exit with
// status 0, a lost device with 1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "screen_harness.h"

using namespace screen_harness;

namespace {

const char* const RESTORED =
    "normal screen, cooked input, echo, normal cursor keys, left the alternate screen 1 time(s)";

std::string stream(int lines) {
    std::string out;
    for (int n = 0; n < lines; ++n)
        out += "streaming line " + std::to_string(n) + "\r\n";
    return out;
}

}  // namespace

TEST(ScreenEnd, CtrlCAndEveryEndingSignalRestoreTheTerminalOnce) {
    struct Case {
        const char* name;
        int signal;  // 0: Ctrl-C typed
    };
    const Case cases[] = {{"Ctrl-C", 0},        {"SIGINT", SIGINT},   {"SIGTERM", SIGTERM},
                          {"SIGHUP", SIGHUP},   {"SIGQUIT", SIGQUIT}, {"SIGUSR1", SIGUSR1},
                          {"SIGUSR2", SIGUSR2}, {"SIGALRM", SIGALRM}, {"SIGPIPE", SIGPIPE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        ASSERT_TRUE(s.start({})) << s.stderr_text();
        s.device_sends("ready\n");
        ASSERT_TRUE(s.wait_row(0, "ready")) << s.screen().picture();
        // While data streams in.
        s.device_sends(stream(200));
        if (c.signal == 0) {
            s.type(ctrl('c'));
        } else {
            kill(s.process().pid(), c.signal);
        }
        EXPECT_EQ(s.finish(), 0);
        EXPECT_EQ(s.stderr_text(), "");
        EXPECT_EQ(s.terminal_state(), RESTORED);
    }
}

TEST(ScreenEnd, CtrlCAndASignalTogetherEndTheRunOnce) {
    Session s;
    ASSERT_TRUE(s.start({})) << s.stderr_text();
    s.type(ctrl('c'));
    kill(s.process().pid(), SIGINT);
    kill(s.process().pid(), SIGTERM);
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.stderr_text(), "");
    EXPECT_EQ(s.terminal_state(), RESTORED);
}

TEST(ScreenEnd, CtrlCAndADeviceHangUpTogetherEndTheRunOnce) {
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        Session s;
        ASSERT_TRUE(s.start({})) << s.stderr_text();
        s.type(ctrl('c'));
        s.hang_up_device();
        const int status = s.finish();
        // Whichever came first, the read error is reported at most once, and its status with it.
        const std::string err = s.stderr_text();
        if (err.empty()) {
            EXPECT_EQ(status, 0);
        } else {
            EXPECT_EQ(err, "Error reading: " + harness::error_text(EIO) + "\n");
            EXPECT_EQ(status, 1);
        }
        EXPECT_EQ(s.terminal_state(), RESTORED);
    }
}

TEST(ScreenEnd, DeviceHangUpEndsTheRunWithTheReadErrorAndStatus1) {
    Session s;
    ASSERT_TRUE(s.start({})) << s.stderr_text();
    s.device_sends("last words");
    ASSERT_TRUE(s.wait_row(0, "last words")) << s.screen().picture();
    s.hang_up_device();
    EXPECT_EQ(s.finish(), 1);
    EXPECT_EQ(s.stderr_text(), "Error reading: " + harness::error_text(EIO) + "\n");
    EXPECT_EQ(s.terminal_state(), RESTORED);
}

TEST(ScreenEnd, ClosedTerminalEndsTheRun) {
    // As its controlling terminal the hang-up also signals; otherwise only the key read sees
    // the input end.
    for (bool controlling : {true, false}) {
        SCOPED_TRACE(controlling ? "controlling terminal" : "no controlling terminal");
        harness::StartOptions options;
        options.controlling_terminal = controlling;
        Session s;
        ASSERT_TRUE(s.start({}, 24, 80, "", options)) << s.stderr_text();
        s.hang_up_terminal();
        // It ends, rather than sending a stream of 0xFF bytes or spinning.
        EXPECT_EQ(s.finish(), 0);
        EXPECT_EQ(s.stderr_text(), "");
        EXPECT_EQ(s.device_drain(100ms), "");
    }
}

TEST(ScreenEnd, KeysAndCommandsWhileDataStreamsThenCtrlC) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    Session s;
    ASSERT_TRUE(s.start({"--buffer-size", "512"}, 24, 80, dir.path())) << s.stderr_text();
    const VTermKey keys[] = {VTERM_KEY_UP,       VTERM_KEY_PAGEUP, VTERM_KEY_HOME,
                             VTERM_KEY_PAGEDOWN, VTERM_KEY_DOWN,   VTERM_KEY_END};
    for (int round = 0; round < 20; ++round) {
        s.device_sends(stream(20));
        for (VTermKey key : keys)
            s.press(key);
        s.type(ctrl('h') + ctrl('n') + ctrl('o') + ctrl('r') + "abc");
        if (round % 5 == 0) s.type(ctrl('l') + ctrl('d'));
        s.pump(10ms);
    }
    // Every key was acted on, and what was typed went out in order.
    std::string sent;
    ASSERT_TRUE(s.keys_taken(&sent));
    std::string expected;
    for (int round = 0; round < 20; ++round)
        expected += "abc";
    EXPECT_EQ(sent, expected);
    s.device_sends("end\n");
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.stderr_text(), "");
    EXPECT_EQ(s.terminal_state(), RESTORED);
}

// Keys from a script: standard input is no terminal, and its end ends the run.
TEST(ScreenEnd, EndOfInputThatIsNoTerminalEndsTheRun) {
    struct Case {
        const char* name;
        std::string keys;
    };
    for (const Case& c : {Case{"/dev/null", ""}, Case{"a pipe", "hello"}}) {
        SCOPED_TRACE(c.name);
        harness::Fd in;
        if (c.keys.empty()) {
            in.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        } else {
            int p[2];
            ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
            harness::write_all(p[1], c.keys);
            close(p[1]);
            in.reset(p[0]);
        }
        harness::StartOptions options;
        options.stdin_fd = in.get();
        Session s;
        // With nothing to read it may end before its screen was ever drawn.
        ASSERT_TRUE(s.start({}, 24, 80, "", options) || !s.process().running()) << s.stderr_text();
        EXPECT_EQ(s.finish(), 0);
        EXPECT_EQ(s.device_drain(100ms), c.keys);
        EXPECT_EQ(s.stderr_text(), "");
        const std::string state = s.terminal_state();
        EXPECT_TRUE(state == RESTORED ||
                    state ==
                        "normal screen, cooked input, echo, normal cursor keys, left the "
                        "alternate screen 0 time(s)")
            << state;
    }
}

// Ctrl-Z is a key for the device here, but a stop signal can still come from another process.
TEST(ScreenEnd, StopSignalFromAnotherProcessDisturbsNeitherThreadNorEnd) {
    Session s;
    ASSERT_TRUE(s.start({})) << s.stderr_text();
    for (int i = 0; i < 5; ++i) {
        s.device_sends(stream(10));
        kill(s.process().pid(), SIGTSTP);
        s.pump(50ms);
        kill(s.process().pid(), SIGCONT);
        s.pump(50ms);
    }
    s.device_sends("after\n");
    EXPECT_TRUE(s.wait_row(22, "after")) << s.screen().picture();
    // Back in the modes of the full screen.
    EXPECT_EQ(s.terminal_state().rfind("alternate screen, raw input, no echo, application", 0), 0u)
        << s.terminal_state();
    s.type("k");
    EXPECT_EQ(s.device_reads(1), "k");
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.stderr_text(), "");
}

// What a debugger attaching, strace -p or gcore does: an interrupted wait is no port failure.
TEST(ScreenEnd, StopAndContinueLeaveAnIdleRunGoing) {
    Session s;
    ASSERT_TRUE(s.start({})) << s.stderr_text();
    for (int i = 0; i < 3; ++i) {
        kill(s.process().pid(), SIGSTOP);
        s.pump(50ms);
        kill(s.process().pid(), SIGCONT);
        s.pump(50ms);
    }
    s.device_sends("after\n");
    EXPECT_TRUE(s.wait_row(0, "after")) << s.screen().picture() << s.stderr_text();
    s.type("k");
    EXPECT_EQ(s.device_reads(1), "k");
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.stderr_text(), "");
    EXPECT_EQ(s.terminal_state(), RESTORED);
}
