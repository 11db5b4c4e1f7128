// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "screen/screen.h"

using namespace kestro;

namespace {

// The bytes the filter lets through, fed in the given pieces with one state.
std::string passed(std::initializer_list<std::string> pieces, SequenceFilter* end = nullptr) {
    SequenceFilter f;
    std::string out;
    for (const std::string& piece : pieces) {
        for (char c : piece) {
            if (!sequence_hides(f, static_cast<unsigned char>(c))) out += c;
        }
    }
    if (end) *end = f;
    return out;
}

}  // namespace

TEST(SequenceFilter, HidesEscapeControlAndStringSequences) {
    struct Case {
        const char* what;
        std::string bytes, shown;
    };
    const Case cases[] = {
        {"CSI with parameters", "[\033[0;32m  OK  \033[0m]", "[  OK  ]"},
        {"cursor report query", "# \033[6n", "# "},
        {"private parameters", "\033[?25lx\033[?2004h", "x"},
        {"CSI with an intermediate", "\033[2 qx", "x"},
        {"character set", "\033(Bx\033)0y", "xy"},
        {"short escapes", "\0337a\0338b\033cc\033=d", "abcd"},
        {"title ended by BEL", "\033]0;user@board: ~\a$ ", "$ "},
        {"title ended by ST", "\033]2;title\033\\$ ", "$ "},
        {"device control string", "\033P1$r0m\033\\x", "x"},
        {"other strings", "\033Xa\a1\033^b\a2\033_c\033\\3", "123"},
        {"string bytes of any kind", "\033]x\001\x80\r\xff\ay", "y"},
        // A byte that cannot go on ends the sequence and is handled as usual.
        {"control byte in CSI", "\033[12\001ab", "\001ab"},
        {"parameter after intermediate", "\033[1 2m", "2m"},
        {"byte above 0x7E after ESC", "\033\x80x", "\x80x"},
        {"CR after ESC", "\033\rx", "\rx"},
        {"ESC after ESC", "\033\033[1mx", "x"},
        {"ESC in CSI", "\033[3\033[4mx", "x"},
        {"ESC in a string opens a sequence", "\033]t\033[31mx", "x"},
        {"ESC in a string then text", "\033]t\033xy", "y"},
        {"DEL after ESC", "\033\x7fz", "\x7fz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(passed({c.bytes}), c.shown) << c.what;
    }
}

TEST(SequenceFilter, StateCarriesAcrossCallsAtEveryByte) {
    const std::string bytes = "a\033[0;32mb\033]0;t\033\\c\033(Bd";
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        EXPECT_EQ(passed({bytes.substr(0, cut), bytes.substr(cut)}), "abcd") << cut;
    }
}

TEST(SequenceFilter, NoSequenceHidesMoreThanItsLimit) {
    // After ESC and the limit's bytes the sequence is over, whatever kind it was.
    const std::string tail(100, 'a');
    struct Case {
        const char* what;
        std::string opening;  // the bytes after ESC that start it
        char filler;
    };
    const Case cases[] = {{"string", "]", 'x'}, {"CSI", "[", '1'}, {"escape", "", ' '}};
    for (const Case& c : cases) {
        std::string body = c.opening;
        body.resize(SEQ_LIMIT, c.filler);
        SequenceFilter end;
        EXPECT_EQ(passed({"\033" + body, tail}, &end), tail) << c.what;
        EXPECT_EQ(end.state, SEQ_GROUND) << c.what;
        // One byte fewer and the string still takes what follows.
        body.pop_back();
        if (c.opening == "]") {
            EXPECT_EQ(passed({"\033" + body, tail}), tail.substr(1)) << c.what;
        }
    }
}
