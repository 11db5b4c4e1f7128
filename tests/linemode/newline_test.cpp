// SPDX-License-Identifier: MIT
#include <string>

#include <gtest/gtest.h>

#include "linemode/newline.h"

using namespace kestro;

namespace {

// Drives the transmit and receive newline rules as plain byte functions, with no port or screen
// involved. sent() turns one transmit result into a string, and shown() feeds a batch through the
// receive rule byte by byte, passing along a pending-CR flag that lets a CR pair with a later LF.
// The flag lives inside shown(), so one call is one batch and nothing carries over to the next.
// The tests move from typed bytes to single received bytes, then to sequences, where order
// matters.
constexpr std::int32_t MODES[] = {NL_NONE, NL_CR, NL_LF, NL_CRORLF, NL_CRLF, NL_RAW};

std::string sent(std::int32_t mode, unsigned char b) {
    TxBytes tx = translate_tx_newline(mode, b);
    // Built from a pointer range, so a NUL byte is kept and the count alone sets the length.
    return std::string(tx.bytes, tx.bytes + tx.count);
}

// One batch through the receive rule: a byte shown stands for itself, a newline for "|".
std::string shown(std::int32_t mode, const std::string& bytes, bool hex) {
    bool pending_cr = false;
    std::string out;
    for (char c : bytes) {
        switch (translate_rx_newline(mode, static_cast<unsigned char>(c), hex, pending_cr)) {
            case RX_SHOW_BYTE:
                out += c;
                break;
            case RX_SHOW_NEWLINE:
                out += '|';
                break;
            case RX_SHOW_NOTHING:
                break;
            default:
                // No expected string holds '?', so an unknown result fails the comparison.
                out += '?';
        }
    }
    return out;
}

}  // namespace

TEST(Newline, TransmitRulePerMode) {
    const std::pair<std::int32_t, const char*> typed_lf[] = {
        {NL_NONE, "\n"},   {NL_CR, "\r"},     {NL_LF, "\n"},
        {NL_CRORLF, "\r"}, {NL_CRLF, "\r\n"}, {NL_RAW, "\n"},
    };
    for (auto [mode, expected] : typed_lf) {
        EXPECT_EQ(sent(mode, '\n'), expected) << mode;
        // Every other byte, CR included, goes out as typed.
        for (unsigned char b : {'a', '\r', '\0', '\x13', '\xFF'})
            EXPECT_EQ(sent(mode, b), std::string(1, static_cast<char>(b))) << mode << " " << +b;
    }
}

TEST(Newline, SingleBytesPerMode) {
    struct Row {
        std::int32_t mode;
        const char *text_cr, *text_lf, *hex_cr, *hex_lf;
    };
    const Row rows[] = {
        {NL_NONE, "", "", "", ""},       {NL_CR, "|", "", "|", ""}, {NL_LF, "", "|", "", "|"},
        {NL_CRORLF, "|", "|", "|", "|"}, {NL_CRLF, "", "", "", ""}, {NL_RAW, "\r", "\n", "", ""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(shown(r.mode, "\r", false), r.text_cr) << r.mode;
        EXPECT_EQ(shown(r.mode, "\n", false), r.text_lf) << r.mode;
        EXPECT_EQ(shown(r.mode, "\r", true), r.hex_cr) << r.mode;
        EXPECT_EQ(shown(r.mode, "\n", true), r.hex_lf) << r.mode;
    }
    // Other bytes: shown as themselves in text, never a newline in hex.
    for (std::int32_t mode : MODES) {
        // The explicit length of 4 keeps the final NUL, which a plain C string would drop.
        EXPECT_EQ(shown(mode, std::string("a\x07\xFF\0", 4), false), std::string("a\x07\xFF\0", 4));
        EXPECT_EQ(shown(mode, std::string("a\x07\xFF\0", 4), true), "");
    }
}

TEST(Newline, SequencesUnderEachMode) {
    struct Case {
        std::int32_t mode;
        const char* bytes;
        const char* text;
        const char* hex;
    };
    // In "\rx\n" under NL_CRLF, the CR shows nothing, x cancels it, and the LF then has no
    // partner, leaving "x" in text and "" in hex. In "\r\r\n" the second CR keeps the pair open,
    // so one newline appears.
    const Case cases[] = {
        {NL_CRLF, "a\r\nb", "a|b", "|"},
        {NL_CRLF, "\r\n\n", "||", "||"},  // the LF leaves the CR pending
        {NL_CRLF, "\r\r\n", "|", "|"},
        {NL_CRLF, "\rx\n", "x", ""},
        {NL_CRLF, "\n", "", ""},
        {NL_CRLF, "\r\n\r\n", "||", "||"},
        {NL_CRORLF, "\r\n", "||", "||"},
        {NL_CR, "a\r\nb", "a|b", "|"},
        {NL_LF, "a\r\nb", "a|b", "|"},
        {NL_NONE, "a\r\nb\r\n", "ab", ""},
        {NL_RAW, "a\r\nb", "a\r\nb", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown(c.mode, c.bytes, false), c.text) << c.mode << " text " << c.bytes;
        EXPECT_EQ(shown(c.mode, c.bytes, true), c.hex) << c.mode << " hex " << c.bytes;
    }
    // A CR that ends one batch does not pair with the LF that begins the next.
    EXPECT_EQ(shown(NL_CRLF, "a\r", false) + shown(NL_CRLF, "\nb", false), "ab");
}
