// SPDX-License-Identifier: MIT
// What typed keys send to the device from the full screen.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "screen_harness.h"

using namespace screen_harness;

namespace {

constexpr VTermKey F(int n) {
    return static_cast<VTermKey>(VTERM_KEY_FUNCTION(n));
}

}  // namespace

TEST(ScreenKeys, CharactersAreSentAsTheyAre) {
    Session s;
    ASSERT_TRUE(s.start({})) << s.stderr_text();
    // Ctrl-Q and Ctrl-S are the flow-control bytes XON and XOFF; in raw input Ctrl-Z and
    // Ctrl-\ raise no signal; DEL stays DEL, and NUL and bytes above 127 go out as well.
    const std::string typed = "hello\t~ " + ctrl('q') + ctrl('s') + ctrl('z') + ctrl('\\') +
                              "\x7f\xe9\xff" + std::string(1, '\0');
    s.type(typed);
    std::string sent;
    ASSERT_TRUE(s.keys_taken(&sent));
    EXPECT_EQ(sent, typed);
    // Escape and a key that no sequence starts with: both, as typed (Alt-x on many terminals).
    s.type("\x1bx");
    ASSERT_TRUE(s.keys_taken(&sent));
    EXPECT_EQ(sent, "\x1bx");
}

// The echo goes to the standard screen, which the next refresh of the view paints over, so
// it can only be seen in what reaches the terminal. It is written before the key is sent, so
// by the time the device's answer to the key is drawn any echo is on the terminal before it.
TEST(ScreenKeys, EchoReachesTheTerminalOnlyWhenAskedFor) {
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo" : "no echo");
        Session s;
        ASSERT_TRUE(s.start(echo ? std::vector<std::string>{"-e"} : std::vector<std::string>{}))
            << s.stderr_text();
        const std::size_t before = s.terminal_output().size();
        s.type("Q");
        std::string sent;
        ASSERT_TRUE(s.keys_taken(&sent));
        EXPECT_EQ(sent, "Q");
        s.device_sends("answer");
        ASSERT_TRUE(s.wait_for([](const Emulator& e) { return e.find("answer") >= 0; }))
            << s.screen().picture();
        EXPECT_EQ(s.terminal_output().find('Q', before) != std::string::npos, echo);
    }
}

TEST(ScreenKeys, EnterFollowsTheTransmitNewlineRule) {
    struct Case {
        const char* mode;
        const char* newline;
    };
    const Case cases[] = {
        {"raw", "\n"}, {"none", "\n"},   {"lf", "\n"},
        {"cr", "\r"},  {"crorlf", "\r"}, {"crlf", "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Session s;
        ASSERT_TRUE(s.start({"--tx-nl", c.mode})) << s.stderr_text();
        // The return key, Ctrl-J and the keypad's Enter.
        s.type("a\r");
        s.type("b\n");
        s.type("c");
        s.press(VTERM_KEY_KP_ENTER);
        std::string sent;
        ASSERT_TRUE(s.keys_taken(&sent));
        const std::string nl = c.newline;
        EXPECT_EQ(sent, "a" + nl + "b" + nl + "c" + nl);
        s.type(ctrl('c'));
        EXPECT_EQ(s.finish(), 0);
    }
}

TEST(ScreenKeys, SpecialKeysSendWhatAnXtermSends) {
    struct Case {
        const char* name;
        VTermKey key;
        VTermModifier mod;
        std::string sent;
    };
    const Case cases[] = {
        {"Left", VTERM_KEY_LEFT, VTERM_MOD_NONE, "\x1b[D"},
        {"Right", VTERM_KEY_RIGHT, VTERM_MOD_NONE, "\x1b[C"},
        {"Insert", VTERM_KEY_INS, VTERM_MOD_NONE, "\x1b[2~"},
        {"Delete", VTERM_KEY_DEL, VTERM_MOD_NONE, "\x1b[3~"},
        {"Backspace", VTERM_KEY_BACKSPACE, VTERM_MOD_NONE, "\x7f"},
        {"Shift-Tab", VTERM_KEY_TAB, VTERM_MOD_SHIFT, "\x1b[Z"},
        {"Shift-Left", VTERM_KEY_LEFT, VTERM_MOD_SHIFT, "\x1b[1;2D"},
        {"Shift-Right", VTERM_KEY_RIGHT, VTERM_MOD_SHIFT, "\x1b[1;2C"},
        {"F1", F(1), VTERM_MOD_NONE, "\x1bOP"},
        {"F2", F(2), VTERM_MOD_NONE, "\x1bOQ"},
        {"F3", F(3), VTERM_MOD_NONE, "\x1bOR"},
        {"F4", F(4), VTERM_MOD_NONE, "\x1bOS"},
        {"F5", F(5), VTERM_MOD_NONE, "\x1b[15~"},
        {"F6", F(6), VTERM_MOD_NONE, "\x1b[17~"},
        {"F7", F(7), VTERM_MOD_NONE, "\x1b[18~"},
        {"F8", F(8), VTERM_MOD_NONE, "\x1b[19~"},
        {"F9", F(9), VTERM_MOD_NONE, "\x1b[20~"},
        {"F10", F(10), VTERM_MOD_NONE, "\x1b[21~"},
        {"F11", F(11), VTERM_MOD_NONE, "\x1b[23~"},
        {"F12", F(12), VTERM_MOD_NONE, "\x1b[24~"},
        // The keypad's corners and centre, in the keypad mode curses sets.
        {"keypad 7", VTERM_KEY_KP_7, VTERM_MOD_NONE, "\x1bOw"},
        {"keypad 9", VTERM_KEY_KP_9, VTERM_MOD_NONE, "\x1bOy"},
        {"keypad 5", VTERM_KEY_KP_5, VTERM_MOD_NONE, "\x1bOu"},
        {"keypad 1", VTERM_KEY_KP_1, VTERM_MOD_NONE, "\x1bOq"},
        {"keypad 3", VTERM_KEY_KP_3, VTERM_MOD_NONE, "\x1bOs"},
        // Decoded keys with no sequence of their own send nothing, not their code's low byte.
        {"Shift-Up", VTERM_KEY_UP, VTERM_MOD_SHIFT, ""},
        {"Shift-F1", F(1), VTERM_MOD_SHIFT, ""},
        {"Ctrl-Right", VTERM_KEY_RIGHT, VTERM_MOD_CTRL, ""},
    };
    Session s;
    ASSERT_TRUE(s.start({})) << s.stderr_text();
    for (const Case& c : cases) {
        s.press(c.key, c.mod);
        std::string sent;
        ASSERT_TRUE(s.keys_taken(&sent)) << c.name;
        EXPECT_EQ(sent, c.sent) << c.name;
    }
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.stderr_text(), "");
}

// The vt100 family's descriptions say Backspace sends ^H, and the library then decodes the
// byte 0x08 as that key: Ctrl-H must still be the view toggle there.
TEST(ScreenKeys, CtrlHTogglesTheViewUnderEveryTerminalDescription) {
    for (const char* term : {"vt100", "vt102", "vt220", "ansi", "linux", "xterm", "screen"}) {
        SCOPED_TRACE(term);
        harness::StartOptions options;
        options.term = term;
        Session s;
        ASSERT_TRUE(s.start({}, 24, 80, "", options)) << s.stderr_text();
        s.device_sends("AB");
        ASSERT_TRUE(s.wait_row(0, "AB")) << s.screen().picture();
        s.type(ctrl('h'));
        std::string sent;
        ASSERT_TRUE(s.keys_taken(&sent));
        EXPECT_EQ(sent, "");
        s.device_sends("C");
        ASSERT_TRUE(s.wait_row(0, "AB43")) << s.screen().picture();
        s.type(ctrl('h'));
        ASSERT_TRUE(s.keys_taken(&sent));
        EXPECT_EQ(sent, "");
        s.device_sends("D");
        EXPECT_TRUE(s.wait_row(0, "AB43 D")) << s.screen().picture();
    }
    // Where Backspace sends DEL, it is the key, and DEL goes to the device.
    harness::StartOptions options;
    options.term = "xterm";
    Session s;
    ASSERT_TRUE(s.start({}, 24, 80, "", options)) << s.stderr_text();
    s.press(VTERM_KEY_BACKSPACE);
    std::string sent;
    ASSERT_TRUE(s.keys_taken(&sent));
    EXPECT_EQ(sent, "\x7f");
}

TEST(ScreenKeys, LoneEscapeReachesTheDevicePromptly) {
    Session s;
    ASSERT_TRUE(s.start({})) << s.stderr_text();
    // A key sequence could follow, but a second's wait for one is far too long a lag. The best
    // of three tries counts: a loaded machine can stall any one of them.
    auto fastest = Clock::duration::max();
    for (int attempt = 0; attempt < 3 && fastest >= 600ms; ++attempt) {
        const auto typed = Clock::now();
        s.type("\x1b");
        ASSERT_EQ(s.device_reads(1), "\x1b");
        fastest = std::min(fastest, Clock::now() - typed);
    }
    EXPECT_LT(fastest, 600ms);
    s.type("x");
    EXPECT_EQ(s.device_reads(1), "x");
}

TEST(ScreenKeys, ResizeSendsNothingAndTheRunGoesOn) {
    Session s;
    ASSERT_TRUE(s.start({"-x"})) << s.stderr_text();
    s.device_sends("A");
    ASSERT_TRUE(s.wait_row(0, "41")) << s.screen().picture();
    // The terminal shrinks and grows back; the rows follow each size.
    for (int cols : {60, 100, 80}) {
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = static_cast<unsigned short>(cols);
        ioctl(s.process().terminal(), TIOCSWINSZ, &ws);
        kill(s.process().pid(), SIGWINCH);
        s.pump(50ms);
    }
    std::string sent;
    ASSERT_TRUE(s.keys_taken(&sent));
    EXPECT_EQ(sent, "");
    s.device_sends(std::string(29, 'A'));
    std::string full_row = "41";
    for (int i = 1; i < 27; ++i)
        full_row += " 41";
    EXPECT_TRUE(s.wait_for([&](const Emulator& e) {
        return e.row(0) == full_row && e.row(1) == "41 41 41";
    })) << s.screen().picture();
    EXPECT_TRUE(s.process().running());
    EXPECT_EQ(s.stderr_text(), "");
}
