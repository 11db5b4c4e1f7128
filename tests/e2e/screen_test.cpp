// SPDX-License-Identifier: MIT
// What received bytes look like on the full screen: the text view with its newline rules and
// character filter, the hexadecimal rows, hex newlines and the colour coding of CR and LF.
#include <gtest/gtest.h>

#include "screen_harness.h"

using namespace screen_harness;

namespace {

std::vector<std::string> top_rows(const Emulator& e, int n) {
    std::vector<std::string> rows;
    for (int r = 0; r < n; ++r)
        rows.push_back(e.row(r));
    return rows;
}

// Waits until the screen's first rows read `expected` and the row below them is empty.
bool shows(Session& s, const std::vector<std::string>& expected) {
    const int n = static_cast<int>(expected.size());
    return s.wait_for(
        [&](const Emulator& e) { return top_rows(e, n) == expected && e.row(n).empty(); });
}

std::string pairs(int count, const char* pair = "41") {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += (i ? " " : "") + std::string(pair);
    return out;
}

}  // namespace

TEST(ScreenText, ReceiveNewlineRules) {
    struct Case {
        const char* mode;
        std::string bytes;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        // CR is dropped and LF breaks the line.
        {"lf", "ab\r\ncd\rx\n", {"ab", "cdx"}},
        {"cr", "ab\r\ncd\nx\r", {"ab", "cdx"}},
        {"crorlf", "ab\r\ncd", {"ab", "", "cd"}},
        // A lone LF and a CR that another byte follows break nothing; CR CR LF breaks once.
        {"crlf", "ab\r\ncd\nef\r\r\ngh\rx\ny", {"ab", "cdef", "ghxy"}},
        {"none", "ab\r\ncd\n", {"abcd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Session s;
        ASSERT_TRUE(s.start({"--rx-nl", c.mode})) << s.stderr_text();
        s.device_sends(c.bytes);
        EXPECT_TRUE(shows(s, c.rows)) << s.screen().picture();
        s.type(ctrl('c'));
        EXPECT_EQ(s.finish(), 0);
        EXPECT_EQ(s.stderr_text(), "");
    }
}

TEST(ScreenText, PairRuleStartsAfreshWithEachDraw) {
    Session s;
    ASSERT_TRUE(s.start({"--rx-nl", "crlf"})) << s.stderr_text();
    s.device_sends("z\r");
    ASSERT_TRUE(s.wait_row(0, "z")) << s.screen().picture();
    // The CR was drawn with the z; an LF that comes in a later read finds no CR before it.
    s.device_sends("\nw\r\nv");
    EXPECT_TRUE(shows(s, {"zw", "v"})) << s.screen().picture();
}

TEST(ScreenText, OnlyPrintableBytesAndWhiteSpaceAreDrawn) {
    std::string unprintable;
    for (int b = 0; b < 256; ++b) {
        const bool drawn = (b >= 0x20 && b <= 0x7E) || (b >= 0x09 && b <= 0x0D);
        if (!drawn) unprintable += static_cast<char>(b);
    }
    Session s;
    ASSERT_TRUE(s.start({})) << s.stderr_text();
    s.device_sends("[" + unprintable + "]x y\tz");
    // A tab goes on to the next multiple of eight.
    EXPECT_TRUE(shows(s, {"[]x y   z"})) << s.screen().picture();
    for (int col = 0; col < 9; ++col) {
        EXPECT_EQ(s.screen().cell(0, col).fg, DEFAULT_COLOR) << col;
        EXPECT_FALSE(s.screen().cell(0, col).reverse) << col;
    }
}

TEST(ScreenText, ControlSequencesDrawNothingButAreAllInTheHexView) {
    struct Case {
        std::string first;   // one read
        std::string second;  // a later read, once the first is on the screen
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"[\033[0;32m  OK  \033[0m] Started\r\n", "", {"[  OK  ] Started"}},
        {"~ # \033[6n\n", "", {"~ #"}},
        {"\033(Bplain\0337 \033[1 q\033c\n", "", {"plain"}},
        {"\033]0;root@board: ~\a$ bel\n", "", {"$ bel"}},
        {"\033]2;title\033\\$ st\n", "", {"$ st"}},
        {"split \033[0;3", "4mCSI\n", {"split CSI"}},
        {"split \033]0;ti", "tle\033\\OSC\n", {"split OSC"}},
        {"split \033", "(Bescape\n", {"split escape"}},
        // Unterminated: the string ends after 256 bytes, or at a line break.
        {"open \033]0;" + std::string(300, 'x') + "\n", "", {"open " + std::string(47, 'x')}},
        {"break \033]0;title", "\nafter\n", {"break", "after"}},
    };
    std::string all;
    std::vector<std::string> rows;
    Session s;
    ASSERT_TRUE(s.start({}, 30, 80)) << s.stderr_text();
    for (const Case& c : cases) {
        const int row = static_cast<int>(rows.size());
        std::string visible_first = c.rows[0].substr(0, c.first.find('\033'));
        visible_first.erase(visible_first.find_last_not_of(' ') + 1);
        s.device_sends(c.first);
        if (!c.second.empty()) {
            ASSERT_TRUE(s.wait_row(row, visible_first)) << s.screen().picture();
            s.device_sends(c.second);
        }
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_TRUE(s.wait_row(row + static_cast<int>(i), c.rows[i])) << s.screen().picture();
        }
        all += c.first + c.second;
        rows.insert(rows.end(), c.rows.begin(), c.rows.end());
    }
    // A reprint starts the filter afresh and draws the same.
    s.type(ctrl('r'));
    EXPECT_TRUE(shows(s, rows)) << s.screen().picture();
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);

    // Every byte, ESC and all, is in the buffer and shown by the hexadecimal view.
    Session hex;
    ASSERT_TRUE(hex.start({"-x"}, 40, 80)) << hex.stderr_text();
    hex.device_sends(all);
    std::vector<std::string> hex_rows;
    constexpr char DIGITS[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i % 27 == 0) hex_rows.emplace_back();
        const auto b = static_cast<unsigned char>(all[i]);
        hex_rows.back() += std::string(i % 27 ? " " : "") + DIGITS[b >> 4] + DIGITS[b & 15];
    }
    ASSERT_LT(hex_rows.size(), 40u);
    EXPECT_TRUE(shows(hex, hex_rows)) << hex.screen().picture();
}

TEST(ScreenText, ASequenceSplitByTheRingsWrapIsStillHidden) {
    Session s;
    ASSERT_TRUE(s.start({"--buffer-size", "16"})) << s.stderr_text();
    // Storage 0 to 13, then ESC [ 3 fill it and the rest lands at its start.
    s.device_sends("0123456789abc\033");
    ASSERT_TRUE(s.wait_row(0, "0123456789abc")) << s.screen().picture();
    s.device_sends("[31mXY\n");
    EXPECT_TRUE(shows(s, {"0123456789abcXY"})) << s.screen().picture();
    // Redrawn oldest byte first: from the head to the end of the storage, then from its start.
    s.type(ctrl('r'));
    EXPECT_TRUE(shows(s, {"56789abcXY"})) << s.screen().picture();
}

TEST(ScreenText, LongLinesWrapAtTheTerminalWidth) {
    Session s;
    ASSERT_TRUE(s.start({}, 24, 79)) << s.stderr_text();
    std::string line;
    for (int i = 0; i < 100; ++i)
        line += static_cast<char>('a' + i % 26);
    s.device_sends(line + "\nnext");
    EXPECT_TRUE(shows(s, {line.substr(0, 79), line.substr(79), "next"})) << s.screen().picture();
}

TEST(ScreenHex, RowsHoldAsManyPairsAsFitTheWidth) {
    struct Case {
        int cols, per_row;
    };
    for (const Case c : {Case{80, 27}, Case{79, 26}}) {
        SCOPED_TRACE(c.cols);
        Session s;
        ASSERT_TRUE(s.start({"-x"}, 24, c.cols)) << s.stderr_text();
        s.device_sends(std::string(30, 'A'));
        const int rest = 30 - c.per_row;
        EXPECT_TRUE(shows(s, {pairs(c.per_row), pairs(rest)})) << s.screen().picture();
        // The newest pair is followed by its separator.
        EXPECT_EQ(s.screen().cursor_row(), 1);
        EXPECT_EQ(s.screen().cursor_col(), 3 * rest);
        s.type(ctrl('c'));
        EXPECT_EQ(s.finish(), 0);
    }
}

TEST(ScreenHex, HexNewlinesEndTheRowAfterTheirPair) {
    struct Case {
        const char* mode;
        std::string bytes;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"crlf", "\x01\r\n\x02", {"01 0D 0A", "02"}},
        // An LF as the row's last pair: the row is full, and the newline leaves an empty one.
        {"lf", std::string(26, 'A') + "\nB", {pairs(26) + " 0A", "", "42"}},
        // Without a newline bit nothing breaks a row.
        {"none", "\r\n\r\n", {"0D 0A 0D 0A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Session s;
        ASSERT_TRUE(s.start({"-x", "--hex-nl", "--rx-nl", c.mode})) << s.stderr_text();
        s.device_sends(c.bytes);
        EXPECT_TRUE(shows(s, c.rows)) << s.screen().picture();
        s.type(ctrl('c'));
        EXPECT_EQ(s.finish(), 0);
    }
}

TEST(ScreenHex, ColourCodingMarksOnlyTheDigitsOfCrAndLf) {
    Session s;
    ASSERT_TRUE(s.start({"-x", "-c"})) << s.stderr_text();
    s.device_sends("A\r\nB");
    ASSERT_TRUE(shows(s, {"41 0D 0A 42"})) << s.screen().picture();
    struct Expect {
        int col, fg, bg;
    };
    const Expect cells[] = {
        {0, DEFAULT_COLOR, DEFAULT_COLOR},
        {1, DEFAULT_COLOR, DEFAULT_COLOR},
        {2, DEFAULT_COLOR, DEFAULT_COLOR},
        {3, 0, 5},  // 0D black on magenta
        {4, 0, 5},
        {5, DEFAULT_COLOR, DEFAULT_COLOR},
        {6, 0, 6},  // 0A black on cyan
        {7, 0, 6},
        {8, DEFAULT_COLOR, DEFAULT_COLOR},
        {9, DEFAULT_COLOR, DEFAULT_COLOR},
        {10, DEFAULT_COLOR, DEFAULT_COLOR},
        {11, DEFAULT_COLOR, DEFAULT_COLOR},
    };
    for (const Expect& c : cells) {
        const Cell cell = s.screen().cell(0, c.col);
        EXPECT_EQ(cell.fg, c.fg) << "column " << c.col;
        EXPECT_EQ(cell.bg, c.bg) << "column " << c.col;
    }
}

TEST(ScreenHex, ViewTogglesApplyToBytesDrawnAfterThem) {
    Session s;
    ASSERT_TRUE(s.start({})) << s.stderr_text();
    s.device_sends("ab");
    ASSERT_TRUE(shows(s, {"ab"})) << s.screen().picture();

    // Into hex: the first pair follows the text directly.
    s.type(ctrl('h'));
    ASSERT_TRUE(s.keys_taken());
    s.device_sends("A\n");
    ASSERT_TRUE(shows(s, {"ab41 0A"})) << s.screen().picture();

    // Hex newlines on, and colour coding.
    s.type(ctrl('n') + ctrl('o'));
    ASSERT_TRUE(s.keys_taken());
    s.device_sends("\nB");
    ASSERT_TRUE(shows(s, {"ab41 0A 0A", "42"})) << s.screen().picture();
    EXPECT_EQ(s.screen().cell(0, 5).bg, DEFAULT_COLOR);  // drawn before the toggle
    EXPECT_EQ(s.screen().cell(0, 8).bg, 6);

    // Back to text: pairs already drawn keep their look.
    s.type(ctrl('h'));
    ASSERT_TRUE(s.keys_taken());
    s.device_sends("c");
    ASSERT_TRUE(shows(s, {"ab41 0A 0A", "42 c"})) << s.screen().picture();

    // A reprint draws the whole buffer in the view now chosen.
    s.type(ctrl('r'));
    EXPECT_TRUE(shows(s, {"abA", "", "Bc"})) << s.screen().picture();
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.stderr_text(), "");
}
