// SPDX-License-Identifier: MIT
// Where the view stands: following the newest line, the scroll keys, clear and reprint.
#include <gtest/gtest.h>

#include <cstdio>

#include "screen_harness.h"

using namespace screen_harness;

namespace {

std::string line(const char* prefix, int n) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%02d", prefix, n);
    return text;
}

std::string lines(const char* prefix, int from, int to) {
    std::string out;
    for (int n = from; n <= to; ++n)
        out += line(prefix, n) + "\n";
    return out;
}

// The view's first row reads `first` and, `last_row` rows further, `last`.
bool view_is(Session& s, const std::string& first, int last_row, const std::string& last) {
    return s.wait_for(
        [&](const Emulator& e) { return e.row(0) == first && e.row(last_row) == last; });
}

// Waits until kestro has drawn `last`, which the device sent after `before`: the buffer is
// dumped (Ctrl-D, into `dir`) until a dump holds it, then once more. A turn of the receive
// thread dumps before it draws what the turn before read, so the next dump shows that the
// turn of the first has drawn it. False on a time-out or a dump of anything else.
bool drawn(Session& s, const TempDir& dir, const std::string& before, const std::string& last) {
    bool held = false;
    for (int n = 0; n < 100; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "kestro-dump-%02d", n);
        s.type(ctrl('d'));
        std::string dumped;
        if (!s.wait_for([&](const Emulator&) {
                dumped = dir.read(name);
                return dumped == before || dumped == before + last;
            })) {
            return false;
        }
        if (held) return true;
        held = dumped == before + last;
    }
    return false;
}

}  // namespace

TEST(ScreenScroll, ViewFollowsTheNewestLineAndEachKeyMovesIt) {
    TempDir dir;
    Session s;
    ASSERT_TRUE(s.start({}, 24, 80, dir.path())) << s.stderr_text();
    s.device_sends(lines("line ", 0, 0));
    ASSERT_TRUE(s.wait_row(0, "line 00")) << s.screen().picture();
    // Content shorter than the screen: End and Page Down move the view above the pad's top,
    // which shows the pad from its first row and still follows new lines.
    s.press(VTERM_KEY_END);
    s.press(VTERM_KEY_PAGEDOWN);
    ASSERT_TRUE(s.keys_taken());
    s.device_sends(lines("line ", 1, 39));
    // 40 lines and the cursor on the empty row below them, on the last screen row.
    ASSERT_TRUE(view_is(s, "line 17", 22, "line 39")) << s.screen().picture();
    EXPECT_EQ(s.screen().row(23), "");

    struct Step {
        VTermKey key;
        const char* first;
    };
    const Step steps[] = {
        {VTERM_KEY_HOME, "line 00"},     {VTERM_KEY_DOWN, "line 01"},   {VTERM_KEY_DOWN, "line 02"},
        {VTERM_KEY_END, "line 17"},      {VTERM_KEY_PAGEUP, "line 12"}, {VTERM_KEY_UP, "line 11"},
        {VTERM_KEY_PAGEDOWN, "line 16"},  // five rows down
        {VTERM_KEY_PAGEDOWN, "line 17"},  // but never past the bottom
        {VTERM_KEY_DOWN, "line 17"},     {VTERM_KEY_HOME, "line 00"},   {VTERM_KEY_UP, "line 00"},
        {VTERM_KEY_PAGEUP, "line 00"},   {VTERM_KEY_END, "line 17"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.first);
        s.press(step.key);
        ASSERT_TRUE(s.keys_taken());
        ASSERT_TRUE(s.wait_row(0, step.first)) << s.screen().picture();
    }

    // Two rows above the bottom: the next byte pulls the view back down.
    s.press(VTERM_KEY_UP);
    s.press(VTERM_KEY_UP);
    ASSERT_TRUE(s.keys_taken());
    ASSERT_TRUE(s.wait_row(0, "line 15")) << s.screen().picture();
    s.device_sends("x");
    ASSERT_TRUE(view_is(s, "line 17", 23, "x")) << s.screen().picture();

    // Three rows above it the view stays where the user put it.
    for (int i = 0; i < 3; ++i)
        s.press(VTERM_KEY_UP);
    ASSERT_TRUE(s.keys_taken());
    ASSERT_TRUE(s.wait_row(0, "line 14")) << s.screen().picture();
    s.device_sends("y");
    ASSERT_TRUE(drawn(s, dir, lines("line ", 0, 39) + "x", "y"));
    // One row up from where the "y" left the view: line 16 had it pulled the view down.
    s.press(VTERM_KEY_UP);
    ASSERT_TRUE(s.keys_taken());
    ASSERT_TRUE(s.wait_for([](const Emulator& e) {
        return e.row(0) == "line 13" || e.row(0) == "line 16";
    })) << s.screen().picture();
    EXPECT_EQ(s.screen().row(0), "line 13") << s.screen().picture();
    s.press(VTERM_KEY_END);
    EXPECT_TRUE(view_is(s, "line 17", 23, "xy")) << s.screen().picture();

    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.stderr_text(), "");
}

TEST(ScreenScroll, ClearEmptiesTheScreenAndTheBuffer) {
    Session s;
    ASSERT_TRUE(s.start({})) << s.stderr_text();
    s.device_sends(lines("old ", 0, 29));
    ASSERT_TRUE(s.wait_row(22, "old 29")) << s.screen().picture();
    s.type(ctrl('l'));
    ASSERT_TRUE(s.wait_for([](const Emulator& e) {
        for (int r = 0; r < e.rows(); ++r) {
            if (!e.row(r).empty()) return false;
        }
        return true;
    })) << s.screen().picture();
    s.device_sends("new");
    ASSERT_TRUE(s.wait_row(0, "new")) << s.screen().picture();
    // Nothing from before the clear comes back with a reprint.
    s.type(ctrl('r'));
    s.device_sends("er");
    ASSERT_TRUE(s.wait_row(0, "newer")) << s.screen().picture();
    // The reprint, asked for before the Home, is made at the latest before the next byte from
    // the device is drawn; at the pad's top anything it brought back would show.
    s.press(VTERM_KEY_HOME);
    ASSERT_TRUE(s.keys_taken());
    s.device_sends("!");
    ASSERT_TRUE(s.wait_for([](const Emulator& e) {
        return e.find("newer!") >= 0 || e.find("old") >= 0;
    })) << s.screen().picture();
    EXPECT_EQ(s.screen().find("old"), -1) << s.screen().picture();
}

TEST(ScreenScroll, ReprintShowsTheWrappedBufferOldestFirstAtTheBottom) {
    Session s;
    // 64 bytes keep the newest 16 of 30 four-byte lines.
    ASSERT_TRUE(s.start({"--buffer-size", "64"})) << s.stderr_text();
    s.device_sends(lines("L", 0, 29));
    ASSERT_TRUE(view_is(s, "L07", 22, "L29")) << s.screen().picture();
    s.press(VTERM_KEY_HOME);
    ASSERT_TRUE(s.wait_row(0, "L00")) << s.screen().picture();

    s.type(ctrl('r'));
    std::vector<std::string> expected;
    for (int n = 14; n <= 29; ++n)
        expected.push_back(line("L", n));
    expected.resize(24);  // the rest of the screen blank
    ASSERT_TRUE(s.wait_for([&](const Emulator& e) {
        for (int r = 0; r < e.rows(); ++r) {
            if (e.row(r) != expected[r]) return false;
        }
        return true;
    })) << s.screen().picture();
    // The view follows again from there.
    s.device_sends(lines("M", 0, 9));
    EXPECT_TRUE(view_is(s, "L17", 22, "M09")) << s.screen().picture();
}

TEST(ScreenScroll, ReprintPullsBackAViewPastTheEndOfShorterText) {
    Session s;
    ASSERT_TRUE(s.start({"-x"})) << s.stderr_text();
    // 1000 bytes take 38 hexadecimal rows but only 13 rows of text.
    const std::string text(999, 'a');
    s.device_sends(text + "\n");
    ASSERT_TRUE(s.wait_row(23, "0A")) << s.screen().picture();
    s.type(ctrl('h') + ctrl('r'));
    EXPECT_TRUE(view_is(s, std::string(80, 'a'), 12, std::string(999 - 12 * 80, 'a')))
        << s.screen().picture();
}

TEST(ScreenScroll, AFullPadIsCompactedAndTheViewStaysOnTheNewestLines) {
    Session s;
    // Far more lines than the 4096-row pad holds.
    ASSERT_TRUE(s.start({})) << s.stderr_text();
    std::string all;
    for (int n = 0; n < 6000; ++n)
        all += "line " + std::to_string(n) + "\n";
    s.device_sends(all);
    EXPECT_TRUE(s.wait_for(
        [](const Emulator& e) {
            for (int r = 0; r < 23; ++r) {
                if (e.row(r) != "line " + std::to_string(6000 - 23 + r)) return false;
            }
            return e.row(23).empty();
        },
        30s))
        << s.screen().picture();
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.stderr_text(), "");
}

TEST(ScreenScroll, ContentTallerThanThePadStillLetsThePortBeRead) {
    // Every byte a line break: redrawing the whole buffer needs one row more than the pad has.
    for (int count : {64, 200}) {
        SCOPED_TRACE(count);
        Session s;
        ASSERT_TRUE(s.start({"--buffer-size", "64"})) << s.stderr_text();
        s.device_sends(std::string(count, '\n'));
        s.device_sends("tail");
        ASSERT_TRUE(s.wait_for([](const Emulator& e) {
            const int r = e.find("tail");
            return r >= 0 && e.cursor_row() == r;
        })) << s.screen().picture();
        s.type(ctrl('r'));
        s.device_sends("\nmore");
        ASSERT_TRUE(s.wait_for([](const Emulator& e) {
            const int r = e.find("more");
            return r > 0 && e.row(r - 1) == "tail" && e.cursor_row() == r;
        })) << s.screen().picture();
        s.type(ctrl('c'));
        EXPECT_EQ(s.finish(), 0);
        EXPECT_EQ(s.stderr_text(), "");
    }
}

TEST(ScreenScroll, ATinyBufferStillShowsItsNewestBytes) {
    struct Case {
        const char* size;
        std::string bytes;
        std::vector<std::string> rows;  // the cursor on the row after them
    };
    const Case cases[] = {
        {"1", "abc", {"c"}},
        {"2", "xyz\n", {"z", ""}},
        {"3", "ab\ncd\n", {"cd", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Session s;
        ASSERT_TRUE(s.start({"--buffer-size", c.size})) << s.stderr_text();
        s.device_sends(c.bytes);
        const int last = static_cast<int>(c.rows.size()) - 1;
        auto shown = [&](const Emulator& e) {
            for (int r = 0; r <= last; ++r) {
                if (e.row(r) != c.rows[r]) return false;
            }
            return e.cursor_row() == last;
        };
        // And it stays so: a reprint served meanwhile must not take it away.
        EXPECT_TRUE(s.wait_for(shown)) << s.screen().picture();
        s.pump(300ms);
        EXPECT_TRUE(shown(s.screen())) << s.screen().picture();
    }
}
