// SPDX-License-Identifier: MIT
// The page keys, Home and End as terminals send them, under descriptions that name them
// differently or not at all.
#include <gtest/gtest.h>

#include <cstdio>

#include "screen_harness.h"

using namespace screen_harness;

namespace {

struct Press {
    const char* key;
    const char* bytes;
    const char* top_row;  // what the view's first row reads then
};

// 40 lines: at the bottom the view starts at line 17. Each press moves it, so one that is not
// taken as its key shows.
const Press presses[] = {
    {"Page Up", "\x1b[5~", "line 12"},
    {"Page Down", "\x1b[6~", "line 17"},
    {"Home (tmux, screen, Linux console)", "\x1b[1~", "line 00"},
    {"End (tmux, screen, Linux console)", "\x1b[4~", "line 17"},
    {"Home (normal cursor keys)", "\x1b[H", "line 00"},
    {"End (normal cursor keys)", "\x1b[F", "line 17"},
    {"Home (application cursor keys)", "\x1bOH", "line 00"},
    {"End (application cursor keys)", "\x1bOF", "line 17"},
};

void scroll_under(const char* term) {
    harness::StartOptions options;
    options.term = term;
    Session s;
    ASSERT_TRUE(s.start({}, 24, 80, "", options)) << s.stderr_text();
    std::string text;
    for (int n = 0; n < 40; ++n) {
        char line[16];
        std::snprintf(line, sizeof line, "line %02d\n", n);
        text += line;
    }
    s.device_sends(text);
    ASSERT_TRUE(s.wait_for([](const Emulator& e) {
        return e.row(0) == "line 17" && e.row(22) == "line 39";
    })) << s.screen().picture();
    for (const Press& p : presses) {
        SCOPED_TRACE(p.key);
        s.type(p.bytes);
        std::string sent;
        ASSERT_TRUE(s.keys_taken(&sent));
        EXPECT_EQ(sent, "");
        ASSERT_TRUE(s.wait_row(0, p.top_row, 3s)) << s.screen().picture();
    }
    // A sequence that no terminal gives a key still reaches the device as typed.
    s.type("\x1b[9~");
    std::string sent;
    ASSERT_TRUE(s.keys_taken(&sent));
    EXPECT_EQ(sent, "\x1b[9~");
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.stderr_text(), "");
}

}  // namespace

TEST(ScreenScrollKeys, PageHomeAndEndScrollUnderEveryTerminalDescription) {
    // vt220 calls the first two Find and Select.
    for (const char* term : {"vt100", "vt102", "vt220", "linux", "xterm-256color", "screen"}) {
        SCOPED_TRACE(term);
        scroll_under(term);
    }
}
