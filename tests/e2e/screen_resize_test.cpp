// SPDX-License-Identifier: MIT
// The full screen follows its window's size while data streams in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "screen_harness.h"

using namespace screen_harness;

namespace {

// Numbered lines, from `first` on.
std::string lines(int first, int count) {
    std::string out;
    char line[24];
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

// The hexadecimal row of the bytes byte_at(first) to byte_at(first + count - 1).
unsigned char byte_at(int i) {
    return static_cast<unsigned char>(0x20 + i % 95);
}
std::string hex_row(int first, int count) {
    std::string out;
    char pair[4];
    for (int i = first; i < first + count; ++i) {
        std::snprintf(pair, sizeof pair, i == first ? "%02X" : " %02X", byte_at(i));
        out += pair;
    }
    return out;
}

// Rows 0 to top.size() - 1 read `top`.
bool shows_on_top(Session& s, const std::vector<std::string>& top) {
    return s.wait_for([&](const Emulator& e) {
        for (std::size_t r = 0; r < top.size(); ++r) {
            if (e.row(static_cast<int>(r)) != top[r]) return false;
        }
        return true;
    });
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

// The scene: far more lines than the buffer holds, the view 10 Page Ups back.
TEST(ScreenResize, AViewScrolledBackKeepsTheLineAtItsTopLeft) {
    Session s;
    ASSERT_TRUE(s.start({}, 24, 80)) << s.stderr_text();
    s.device_sends(lines(0, 3000));
    ASSERT_TRUE(follows(s, 2999)) << s.screen().picture();
    for (int i = 0; i < 10; ++i)
        s.press(VTERM_KEY_PAGEUP);
    ASSERT_TRUE(s.wait_row(0, line(2927))) << s.screen().picture();
    struct Size {
        int rows, cols;
        std::vector<std::string> top;  // the first rows then
    };
    // Five columns wrap a line over two rows: the top row is the one that holds the line's
    // first byte.
    const Size sizes[] = {{30, 100, {line(2927), line(2928)}},
                          {24, 5, {"line", "2927", "line", "2928"}},
                          {10, 80, {line(2927), line(2928)}}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(std::to_string(size.rows) + "x" + std::to_string(size.cols));
        s.resize(size.rows, size.cols);
        EXPECT_TRUE(shows_on_top(s, size.top)) << s.screen().picture();
    }
    // At the top, the buffer's oldest byte: the fifth of line 2590 (4096 of 30000 bytes kept).
    // A hundred lines later the buffer no longer holds it, and the top is the new oldest byte.
    s.press(VTERM_KEY_HOME);
    ASSERT_TRUE(s.wait_row(0, " 2590")) << s.screen().picture();
    s.device_sends(lines(3000, 100));
    s.resize(24, 80);
    EXPECT_TRUE(shows_on_top(s, {" 2690", line(2691)})) << s.screen().picture();
    // Back at the bottom, the view follows again at the last size.
    s.press(VTERM_KEY_END);
    s.device_sends(lines(3100, 5));
    EXPECT_TRUE(follows(s, 3104)) << s.screen().picture();
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
}

TEST(ScreenResize, AHexViewScrolledBackKeepsTheByteAtItsTopLeft) {
    Session s;
    ASSERT_TRUE(s.start({"-x"}, 24, 80)) << s.stderr_text();
    std::string bytes;
    for (int i = 0; i < 2000; ++i)
        bytes += static_cast<char>(byte_at(i));
    s.device_sends(bytes);
    // 27 pairs a row: the newest two on pad row 74, the bottom row while the view follows.
    ASSERT_TRUE(s.wait_row(23, hex_row(1998, 2))) << s.screen().picture();
    s.press(VTERM_KEY_HOME);
    for (int i = 0; i < 4; ++i)
        s.press(VTERM_KEY_PAGEDOWN);
    ASSERT_TRUE(s.wait_row(0, hex_row(540, 27))) << s.screen().picture();
    struct Case {
        int cols, per_row, first;  // first: the first byte of the row that holds the top one
    };
    // Byte 540 is on the row of 13 pairs from 533 at 40 columns; back at 80, byte 533 is on
    // the row from 513.
    for (const Case c : {Case{40, 13, 533}, Case{80, 27, 513}}) {
        SCOPED_TRACE(c.cols);
        s.resize(24, c.cols);
        EXPECT_TRUE(
            shows_on_top(s, {hex_row(c.first, c.per_row), hex_row(c.first + c.per_row, c.per_row)}))
            << s.screen().picture();
    }
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
}

TEST(ScreenResize, AWindowBeingDraggedRedrawsAFewTimesASecondAndEndsInTheFinalPicture) {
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
    // The last size is served too, and the view follows the newest line there: every row
    // whole, the newest line above the cursor's empty row.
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
    // One a size, sixty, without the pause between sizes. A few more than the pause gives can
    // come when the machine is loaded: the library marks the screen for a clear as it takes a
    // new size, and a refresh of new data may reach it before the size is asked for.
    EXPECT_LE(redraws, static_cast<int>(seconds * 1000 / 50) + 6) << seconds << " s";

    // A size right after a redraw waits longest for its own; it still shows, with nothing
    // else happening, within a tenth of a second, the newest line at the bottom. The best of
    // three tries counts: a loaded machine can stall any one of them.
    auto fastest = Clock::duration::max();
    for (int i = 0; i < 3 && fastest >= 100ms; ++i) {
        s.resize(20, 70);
        ASSERT_TRUE(follows(s, sent - 1)) << s.screen().picture();
        const auto last = Clock::now();
        s.resize(24, 80);
        ASSERT_TRUE(follows(s, sent - 1)) << s.screen().picture();
        fastest = std::min(fastest, Clock::now() - last);
    }
    EXPECT_LT(fastest, 100ms);
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
}
