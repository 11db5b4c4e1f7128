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

// The documented bound, written out: a test in terms of SEQ_LIMIT would follow a wrong value.
TEST(SequenceFilter, NoSequenceHidesMoreThan256BytesAfterItsEsc) {
    constexpr std::size_t BOUND = 256;
    struct Kind {
        const char* what;
        std::string opening;  // the bytes after ESC that start it
        char filler;          // a byte that goes on with it
        std::string end;      // the bytes that end it
    };
    const Kind kinds[] = {
        {"CSI", "[", '1', "m"},
        {"CSI with intermediates", "[", ' ', "q"},
        {"escape with intermediates", "", '(', "B"},
        {"operating system command, BEL", "]", 'x', "\a"},
        {"operating system command, ST", "]", 'x', "\033\\"},
        {"device control string", "P", 'x', "\033\\"},
        {"start of string", "X", 'x', "\a"},
        {"privacy message", "^", 'x', "\a"},
        {"application program command", "_", 'x', "\033\\"},
    };
    for (const Kind& k : kinds) {
        for (std::size_t length : {BOUND - 1, BOUND, BOUND + 1}) {
            const std::string what = std::string(k.what) + ", " + std::to_string(length);
            // Ended within its bytes: all of it is hidden up to the bound, the rest is drawn.
            std::string body = k.opening;
            body.resize(length - k.end.size(), k.filler);
            body += k.end;
            EXPECT_EQ(passed({"\033" + body + "ab"}), (body + "ab").substr(std::min(length, BOUND)))
                << what << ", ended";
            // Never ended: the bound alone ends it, wherever the bytes are split.
            std::string endless = k.opening;
            endless.resize(length, k.filler);
            const std::string more(4, k.filler);
            const std::string shown = (endless + more).substr(BOUND);
            EXPECT_EQ(passed({"\033" + endless + more}), shown) << what;
            EXPECT_EQ(passed({"\033" + endless, more}), shown) << what << ", in two";
        }
    }
}
