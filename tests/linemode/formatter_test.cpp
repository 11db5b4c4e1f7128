// SPDX-License-Identifier: MIT
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "linemode/linemode.h"

using namespace kestro;

namespace {

// Formatter state for one scenario; hex_column starts where a fresh run starts.
void use(std::int32_t display, std::int32_t rx_newline, std::int32_t columns = 80) {
    settings = Settings{};
    settings.display_flags = DISPLAY_STDIN | display;
    settings.rx_newline = rx_newline;
    screen_columns = columns;
    hex_column = 0;
}

std::string format(const std::string& bytes) {
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    write_received(out,
                   std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    std::fclose(out);
    std::string result(text, length);
    std::free(text);
    return result;
}

std::string pairs(int count, const char* pair = "41") {
    std::string row;
    for (int i = 0; i < count; ++i)
        row += std::string(i ? " " : "") + pair;
    return row;
}

}  // namespace

TEST(Formatter, TextAppliesTheReceiveRuleAndNothingElse) {
    struct Case {
        std::int32_t mode;
        std::string in, out;
    };
    const std::string every_byte = [] {
        std::string s;
        for (int b = 0; b < 256; ++b)
            s += static_cast<char>(b);
        return s;
    }();
    const Case cases[] = {
        {NL_LF, "ok\r\n", "ok\n"},
        {NL_CR, "ok\r\n", "ok\n"},
        {NL_CRLF, "a\r\nb\r\r\nc\n", "a\nb\nc"},
        {NL_CRORLF, "a\r\nb", "a\n\nb"},
        {NL_NONE, "a\r\nb", "ab"},
        {NL_LF, std::string("\x07\xFF\x00\x1B[2J", 7), std::string("\x07\xFF\x00\x1B[2J", 7)},
        {NL_RAW, "a\r\nb\r", "a\r\nb\r"},
        {NL_RAW, every_byte, every_byte},
    };
    for (const Case& c : cases) {
        use(0, c.mode);
        EXPECT_EQ(format(c.in), c.out) << c.mode;
        EXPECT_EQ(hex_column, 0);
    }
    // Each call is its own batch: a CR at the end of one read does not pair across reads.
    use(0, NL_CRLF);
    EXPECT_EQ(format("a\r") + format("\nb"), "ab");
}

// A long block is formatted in parts; the pair rule must not see where one ends.
TEST(Formatter, APairSplitAcrossALongBlockStillMakesANewline) {
    use(0, NL_CRLF);
    for (std::size_t before : {100, 64 * 1024 - 1, 128 * 1024 - 1}) {
        const std::string shown = format(std::string(before, 'a') + "\r\nb");
        EXPECT_EQ(shown, std::string(before, 'a') + "\nb") << before;
    }
}

TEST(Formatter, HexRowsFitTheTerminalWidth) {
    struct Case {
        std::int32_t columns;
        int bytes;
        std::string out;
    };
    const Case cases[] = {
        {80, 30, pairs(27) + "\n" + pairs(3) + " "},
        {80, 27, pairs(27) + "\n"},
        {79, 27, pairs(26) + "\n41 "},
        {81, 28, pairs(27) + "\n41 "},
        {8, 5, "41 41 41\n41 41 "},
        {5, 3, "41 41\n41 "},
        {4, 2, "41\n41\n"},
        {1, 2, "41\n41\n"},
        {0, 2, "41\n41\n"},
    };
    for (const Case& c : cases) {
        use(DISPLAY_HEX, NL_LF, c.columns);
        EXPECT_EQ(format(std::string(static_cast<std::size_t>(c.bytes), 'A')), c.out)
            << c.columns << " columns";
    }
    use(DISPLAY_HEX, NL_LF);
    EXPECT_EQ(format(std::string("\x00\x0f\xab\xff", 4)), "00 0F AB FF ");
    EXPECT_EQ(format(std::string("\0\n", 2)), "00 0A ");  // LF is only a byte here
    EXPECT_EQ(hex_column, 18);
}

TEST(Formatter, HexNewlinesEndTheRowAfterTheirPair) {
    struct Case {
        std::int32_t mode;
        std::string in, out;
        std::int32_t column_after;
    };
    const Case cases[] = {
        {NL_LF, "Hi\n", "48 69 0A\n", 0},   {NL_LF, "\nA", "0A\n41 ", 3},
        {NL_CRLF, "\r\n", "0D 0A\n", 0},    {NL_CRLF, "\n", "0A ", 3},
        {NL_CRLF, "\rx\n", "0D 78 0A ", 9}, {NL_CR, "\r\n", "0D\n0A ", 3},
        {NL_CRORLF, "\r\n", "0D\n0A\n", 0}, {NL_NONE, "\r\n", "0D 0A ", 6},
        {NL_RAW, "\r\n", "0D 0A ", 6},
    };
    for (const Case& c : cases) {
        use(DISPLAY_HEX | DISPLAY_HEX_NEWLINES, c.mode);
        EXPECT_EQ(format(c.in), c.out) << c.mode;
        EXPECT_EQ(hex_column, c.column_after) << c.mode;
    }
    // A newline that also fills the row ends it once.
    use(DISPLAY_HEX | DISPLAY_HEX_NEWLINES, NL_LF);
    hex_column = 76;
    EXPECT_EQ(format("\nA"), "0A\n41 ");
}

TEST(Formatter, HexColumnCarriesOverBetweenCalls) {
    use(DISPLAY_HEX, NL_LF);
    EXPECT_EQ(format("1"), "31 ");
    EXPECT_EQ(format("2"), "32 ");
    EXPECT_EQ(hex_column, 6);
    // 25 more pairs bring the row to 27: it ends in the middle of the second call.
    std::string first = format(std::string(20, 'A'));
    std::string second = format(std::string(10, 'A'));
    EXPECT_EQ(first + second, pairs(25) + "\n" + pairs(5) + " ");
    EXPECT_EQ(first.find('\n'), std::string::npos);
    // The text display neither uses nor resets it.
    settings.display_flags = DISPLAY_STDIN;
    EXPECT_EQ(format("x\n"), "x\n");
    EXPECT_EQ(hex_column, 15);
}
