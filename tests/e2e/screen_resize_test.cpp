// SPDX-License-Identifier: MIT
// The full screen follows its window's size while data streams in.
#include <gtest/gtest.h>

#include <cstdio>

#include "screen_harness.h"

using namespace screen_harness;

namespace {

// Numbered lines, from `first` on.
std::string lines(int first, int count) {
    std::string out;
    char line[16];
    for (int n = first; n < first + count; ++n) {
        std::snprintf(line, sizeof line, "line %04d\n", n);
        out += line;
    }
    return out;
}

std::string line(int n) {
    std::string one = lines(n, 1);
    one.pop_back();
    return one;
}

std::string pairs(int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += i ? " 41" : "41";
    return out;
}

// The hexadecimal rows of `count` bytes 0x41 at `per_row` pairs a row.
std::vector<std::string> hex_rows(int count, int per_row) {
    std::vector<std::string> rows;
    for (; count > 0; count -= per_row)
        rows.push_back(pairs(std::min(count, per_row)));
    return rows;
}

bool shows_from_top(Session& s, const std::vector<std::string>& rows) {
    return s.wait_for([&](const Emulator& e) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (e.row(static_cast<int>(r)) != rows[r]) return false;
        }
        return e.row(static_cast<int>(rows.size())).empty();
    });
}

// Following the newest line: `newest` on the row above the cursor's, the bottom row.
bool follows(Session& s, int newest) {
    return s.wait_for([&](const Emulator& e) {
        for (int r = 0; r < e.rows() - 1; ++r) {
            if (e.row(r) != line(newest - (e.rows() - 2) + r)) return false;
        }
        return e.row(e.rows() - 1).empty();
    });
}

}  // namespace

TEST(ScreenResize, EachSizeShowsTheNewestLinesAndNothingIsLost) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    Session s;
    ASSERT_TRUE(s.start({}, 24, 80, dir.path())) << s.stderr_text();
    struct Size {
        int rows, cols;
    };
    // Below 2 rows or 2 columns nothing is drawn, and reading goes on.
    const Size sizes[] = {{10, 40}, {1, 1},  {30, 100}, {1, 80},
                          {24, 1},  {5, 20}, {40, 12},  {24, 80}};
    int sent = 0;
    std::string all;
    for (const Size size : sizes) {
        SCOPED_TRACE(std::to_string(size.rows) + "x" + std::to_string(size.cols));
        all += lines(sent, 20);
        s.device_sends(lines(sent, 20));
        sent += 20;
        s.resize(size.rows, size.cols);
        all += lines(sent, 20);
        s.device_sends(lines(sent, 20));
        sent += 20;
        if (size.rows >= 2 && size.cols >= 2) {
            EXPECT_TRUE(follows(s, sent - 1)) << s.screen().picture();
        } else {
            s.pump(50ms);
        }
    }
    // The window's size is no key for the device.
    std::string typed;
    ASSERT_TRUE(s.keys_taken(&typed));
    EXPECT_EQ(typed, "");
    s.type(ctrl('d'));
    EXPECT_TRUE(s.wait_for([&](const Emulator&) { return dir.read("kestro-dump-00") == all; }))
        << dir.read("kestro-dump-00").size() << " of " << all.size() << " bytes";
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.stderr_text(), "");
}

TEST(ScreenResize, HexRowsTakeTheNewWidth) {
    Session s;
    ASSERT_TRUE(s.start({"-x"}, 24, 80)) << s.stderr_text();
    s.device_sends(std::string(100, 'A'));
    ASSERT_TRUE(shows_from_top(s, hex_rows(100, 27))) << s.screen().picture();
    struct Case {
        int cols, per_row;  // per_row: (cols + 1) / 3
    };
    for (const Case c : {Case{40, 13}, Case{100, 33}, Case{79, 26}}) {
        SCOPED_TRACE(c.cols);
        s.resize(24, c.cols);
        EXPECT_TRUE(shows_from_top(s, hex_rows(100, c.per_row))) << s.screen().picture();
    }
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
}

TEST(ScreenResize, AViewScrolledBackKeepsItsTopRow) {
    Session s;
    ASSERT_TRUE(s.start({}, 24, 80)) << s.stderr_text();
    s.device_sends(lines(0, 100));
    ASSERT_TRUE(follows(s, 99)) << s.screen().picture();
    s.press(VTERM_KEY_HOME);
    for (int i = 0; i < 2; ++i)
        s.press(VTERM_KEY_PAGEDOWN);
    ASSERT_TRUE(s.wait_row(0, line(10))) << s.screen().picture();
    // Taller: the rows below the old bottom fill in from the same top.
    s.resize(40, 80);
    EXPECT_TRUE(s.wait_row(39, line(49))) << s.screen().picture();
    EXPECT_EQ(s.screen().row(0), line(10));
    // Taller than what is left below the top: the top comes up to the new end.
    s.resize(100, 80);
    EXPECT_TRUE(s.wait_row(0, line(1))) << s.screen().picture();
    EXPECT_EQ(s.screen().row(98), line(99));
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
}

TEST(ScreenResize, AWindowBeingDraggedRedrawsAFewTimesASecond) {
    Session s;
    ASSERT_TRUE(s.start({}, 24, 80)) << s.stderr_text();
    const std::size_t before = s.terminal_output().size();
    const auto start = Clock::now();
    int sent = 0;
    for (int i = 0; i < 60; ++i) {
        s.resize(20 + i % 5, 70 + i % 11);
        s.device_sends(lines(sent, 2));
        sent += 2;
        s.pump(10ms);
    }
    s.resize(24, 80);
    // The last size is served too, and the view follows the newest line there.
    EXPECT_TRUE(follows(s, sent - 1)) << s.screen().picture();
    // Counted up to here: the redraw of the last size comes after the drag itself.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Each redraw at a new size begins with a clear of the whole screen.
    const std::string output = s.terminal_output().substr(before);
    int redraws = 0;
    for (std::size_t at = output.find("\x1b[2J"); at != std::string::npos;
         at = output.find("\x1b[2J", at + 1)) {
        ++redraws;
    }
    EXPECT_GE(redraws, 1);
    EXPECT_LE(redraws, static_cast<int>(seconds * 1000 / 200) + 3) << seconds << " s";
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
}
