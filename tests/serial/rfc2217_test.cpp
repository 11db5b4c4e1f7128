// SPDX-License-Identifier: MIT
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serial/rfc2217.h"

using namespace kestro;

namespace {

// Takes the length explicitly, so zero bytes in the middle survive; n must not be negative,
// because the cast to size_t would make it huge.
std::string bytes_of(const unsigned char* b, std::int32_t n) {
    return std::string(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
}

// What a run over several reads leaves behind: data and replies are joined over the reads, and
// decoder is the state after the last one, so a test can look at the answers it took.
struct Decoded {
    std::string data;
    std::string replies;
    TelnetDecoder decoder;
};

// Decodes the reads one after another with one decoder, as the port hands them over.
Decoded decode(const std::vector<std::string>& reads, const TelnetDecoder& start = {}) {
    // The decoder is copied, so one start state can serve several runs without one affecting the
    // next.
    Decoded d{{}, {}, start};
    // Each read is copied on purpose: telnet_decode works in place, writing through the pointer it
    // gets, and the caller's reads must stay as they are.
    for (std::string read : reads) {
        TelnetReplies r;
        const std::int32_t n =
            telnet_decode(d.decoder, reinterpret_cast<unsigned char*>(read.data()),
                          static_cast<std::int32_t>(read.size()), r);
        // The decoded data stands at the front of the same buffer, n bytes long; what lies behind
        // it is left over and is not taken.
        d.data += read.substr(0, static_cast<std::size_t>(n));
        d.replies += bytes_of(r.bytes, r.count);
    }
    return d;
}

// The reads of `stream` one byte each: every split a read can make.
std::vector<std::string> byte_by_byte(const std::string& stream) {
    std::vector<std::string> reads;
    for (char c : stream)
        reads.emplace_back(1, c);
    return reads;
}

std::string join(const std::vector<std::string>& reads) {
    std::string all;
    for (const std::string& r : reads)
        all += r;
    return all;
}

const std::string IAC = "\xff";
const std::string WILL = "\xfb", WONT = "\xfc", DO = "\xfd", DONT = "\xfe";
const std::string SB = "\xfa", SE = "\xf0";
// BINARY is option 0 and needs the count constructor: a std::string made from the literal "\0"
// would be empty. COM_PORT is option 44, which is the comma in ASCII.
const std::string BINARY(1, '\0'), ECHO = "\x01", SGA = "\x03", COM_PORT = ",";
const std::string TERMINAL_TYPE = "\x18";

// A decoder that has sent the opening requests and not yet heard back.
TelnetDecoder opened() {
    TelnetDecoder d;
    unsigned char out[TELNET_OPENING_SIZE];
    // The call is made for what it notes in d; the request bytes in out are not needed here.
    telnet_opening(d, out);
    return d;
}

}  // namespace

TEST(TelnetDecode, DataCommandsAndRepliesWhereverTheReadsSplit) {
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        std::string data;
        std::string replies;
        // Decides whether a server's DO or WILL is an answer or an offer. DO BINARY to a new
        // decoder draws WILL BINARY, while after the opening requests it draws nothing.
        bool after_opening;
    };
    // Long enough to pass the bound whatever its value. The bytes after the overflow must still be
    // swallowed up to IAC SE, so "more" in the next read must not show up as data.
    const std::string sb_long(TELNET_SB_MAX + 10, 'a');
    // Expected strings with a 0xFF before a letter are written as two literals, because a hex
    // escape would take the following "b" as another digit.
    const Case cases[] = {
        {"plain data", {"abc", "de"}, "abcde", "", false},
        {"IAC IAC is one 0xFF",
         {"a" + IAC + IAC + "b"},
         "a\xff"
         "b",
         "",
         false},
        {"IAC at the end of a read",
         {"a" + IAC, IAC + "b"},
         "a\xff"
         "b",
         "",
         false},
        {"IAC IAC then IAC at the end", {IAC + IAC + IAC, IAC}, "\xff\xff", "", false},
        {"commands without options carry nothing",
         {"a" + IAC + "\xf1" + IAC + "\xf9" + IAC + "\xf2" + IAC + SE + "b"},
         "ab",
         "",
         false},
        {"an unknown option asked for is refused",
         {IAC + DO + TERMINAL_TYPE + IAC + WILL + ECHO},
         "",
         IAC + WONT + TERMINAL_TYPE + IAC + DONT + ECHO,
         false},
        {"an unknown option turned off needs no answer",
         {IAC + DONT + TERMINAL_TYPE + IAC + WONT + ECHO + "x"},
         "x",
         "",
         false},
        {"the server asked again is refused again, and nothing more",
         {IAC + DO + TERMINAL_TYPE, IAC + DO + TERMINAL_TYPE},
         "",
         IAC + WONT + TERMINAL_TYPE + IAC + WONT + TERMINAL_TYPE,
         false},
        {"a known option the server offers first is taken and agreed once",
         {IAC + DO + BINARY + IAC + DO + BINARY + IAC + WILL + SGA + IAC + WILL + SGA},
         "",
         IAC + WILL + BINARY + IAC + DO + SGA,
         false},
        {"answers to our own requests are not answered",
         {IAC + DO + BINARY + IAC + WILL + BINARY + IAC + DO + SGA + IAC + DO + COM_PORT},
         "",
         "",
         true},
        {"a refusal of our request is not answered",
         {IAC + DONT + COM_PORT + IAC + WONT + BINARY},
         "",
         "",
         true},
        {"an agreed option turned off is confirmed once",
         {IAC + DO + BINARY, IAC + DONT + BINARY, IAC + DONT + BINARY},
         "",
         IAC + WILL + BINARY + IAC + WONT + BINARY,
         false},
        {"the COM-PORT-OPTION is the client's: the server's is refused",
         {IAC + WILL + COM_PORT},
         "",
         IAC + DONT + COM_PORT,
         true},
        {"a sub-negotiation split across reads",
         {"x" + IAC + SB + COM_PORT + "e", std::string("\0\0", 2), std::string("\xe1\0", 2) + IAC,
          SE + "y"},
         "xy",
         "",
         false},
        {"IAC IAC inside a sub-negotiation is no end",
         {IAC + SB + COM_PORT + "d" + IAC + IAC + IAC + SE + "z"},
         "z",
         "",
         false},
        {"a sub-negotiation past its bound is dropped up to its end",
         {IAC + SB + COM_PORT + "d" + sb_long, "more" + IAC + SE + "z"},
         "z",
         "",
         false},
        {"an IAC and a command inside a sub-negotiation leave it",
         {IAC + SB + COM_PORT + "k" + IAC + WILL + ECHO + "q"},
         "q",
         IAC + DONT + ECHO,
         false},
    };
    for (const Case& c : cases) {
        const TelnetDecoder start = c.after_opening ? opened() : TelnetDecoder{};
        // Runs the case as listed, one byte at a time and as a single read. All three must agree,
        // which holds only if the decoder carries an unfinished command or sub-negotiation from
        // one read to the next.
        for (const auto& reads : {c.reads, byte_by_byte(join(c.reads)), {join(c.reads)}}) {
            const Decoded d = decode(reads, start);
            EXPECT_EQ(d.data, c.data) << c.what;
            EXPECT_EQ(d.replies, c.replies) << c.what;
        }
    }
}

TEST(TelnetDecode, TakesTheFarPortsAnswersUpToTheBound) {
    // A baud rate of 57600 split inside its value, then the four one-byte answers.
    const std::string stream = IAC + SB + COM_PORT + "e" + std::string("\0\0\xe1\0", 4) + IAC + SE +
                               IAC + SB + COM_PORT + "f\x07" + IAC + SE + IAC + SB + COM_PORT +
                               "g\x03" + IAC + SE + IAC + SB + COM_PORT + "h\x02" + IAC + SE + IAC +
                               SB + COM_PORT + "i\x03" + IAC + SE;
    const Decoded d = decode(byte_by_byte(stream));
    // One bit for each answer code: the far port answers with the request's code plus 100, so "e"
    // (101) to "i" (105) set bits 1 to 5, and 2 + 4 + 8 + 16 + 32 is 0x3e. Bit 0, the signature,
    // stays clear.
    EXPECT_EQ(d.decoder.answers_seen, 0x3eu);
    // The four value bytes are read with the highest first: 00 00 e1 00 is 0xe1 * 256 = 57600.
    EXPECT_EQ(d.decoder.answers[COMPORT_SET_BAUDRATE], 57600);
    EXPECT_EQ(d.decoder.answers[COMPORT_SET_DATASIZE], 7);
    EXPECT_EQ(d.decoder.answers[COMPORT_SET_PARITY], COMPORT_PARITY_EVEN);
    EXPECT_EQ(d.decoder.answers[COMPORT_SET_STOPSIZE], 2);
    EXPECT_EQ(d.decoder.answers[COMPORT_SET_CONTROL], COMPORT_FLOW_HARDWARE);

    // A signature fills the kept bytes with the option and command codes: at the bound it is
    // taken, one byte past it the whole answer is dropped. A notification is no answer, and a
    // baud rate of the wrong length is none either.
    for (std::int32_t text : {TELNET_SB_MAX - 3, TELNET_SB_MAX - 2, TELNET_SB_MAX - 1}) {
        const Decoded s =
            decode({IAC + SB + COM_PORT + "d" + std::string(static_cast<std::size_t>(text), 's') +
                    IAC + SE + IAC + SB + COM_PORT + "k\x30" + IAC + SE + IAC + SB + COM_PORT +
                    "e\x01" + IAC + SE});
        // The 2 counts the option and the command code. A text of TELNET_SB_MAX - 2 just fills the
        // bound and is kept; one more byte is too many.
        const bool kept = text + 2 <= TELNET_SB_MAX;
        // Comparing the whole mask also covers the two messages after the signature: had the
        // one-byte baud rate been taken, bit 1 would be set as well.
        EXPECT_EQ(s.decoder.answers_seen, kept ? 1u : 0u) << text;
        if (kept) {
            // For a signature the stored answer is the length of its text, not the text.
            EXPECT_EQ(s.decoder.answers[COMPORT_SIGNATURE], text);
        }
    }
}

TEST(TelnetDecode, RepliesStopAtTheirBound) {
    // Forty requests for options 100 to 139, all unknown, call for 40 refusals of three bytes, 120
    // in all. The test needs a TELNET_REPLY_MAX small enough that these reach it.
    std::string many;
    for (int i = 0; i < 40; ++i)
        many += IAC + DO + static_cast<char>(100 + i);
    // All in one read, because decode() uses a new TelnetReplies for each read and split requests
    // would not add up against one bound.
    const Decoded d = decode({many});
    // Dividing and multiplying by 3 rounds down to whole replies: if the bound were 64, 63 bytes
    // would be expected. A command cut short would make the server take the next bytes as its
    // rest.
    EXPECT_EQ(d.replies.size(), static_cast<std::size_t>(TELNET_REPLY_MAX / 3 * 3));
    // The earliest replies are the ones kept: "d" is option 100, the first asked for.
    EXPECT_EQ(d.replies.substr(0, 3), IAC + WONT + "d");
}

TEST(TelnetEncode, DoublesEvery0xFFOnTheWayOut) {
    // The length is given because the data holds a zero byte, at which a plain literal would end.
    const std::string data("\xff\x00\xff\xfe", 4);
    // Escaping can at most double the input, so 4 bytes need room for 8. Here two of them are 0xFF
    // and the result is 6 bytes long.
    unsigned char out[8];
    EXPECT_EQ(
        bytes_of(out, telnet_escape(reinterpret_cast<const unsigned char*>(data.data()), 4, out)),
        std::string("\xff\xff\x00\xff\xff\xfe", 6));

    unsigned char request[COMPORT_REQUEST_MAX];
    // The value is sent in 4 bytes, highest first: 00 ff 00 ff, which becomes 00 ff ff 00 ff ff.
    // The IAC bytes that frame the request must stay single, or the far end would read them as
    // data.
    EXPECT_EQ(bytes_of(request, comport_request(COMPORT_SET_BAUDRATE, 0xff00ff, 4, request)),
              IAC + SB + COM_PORT + "\x01" + std::string("\0\xff\xff\0\xff\xff", 6) + IAC + SE);
    EXPECT_EQ(bytes_of(request, comport_request(COMPORT_SET_STOPSIZE, 2, 1, request)),
              IAC + SB + COM_PORT + "\x04\x02" + IAC + SE);
    // With a width of 0 the request carries its command code and no value.
    EXPECT_EQ(bytes_of(request, comport_request(COMPORT_SIGNATURE, 0, 0, request)),
              IAC + SB + COM_PORT + std::string(1, '\0') + IAC + SE);
}
