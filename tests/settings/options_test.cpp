// SPDX-License-Identifier: MIT
#include <getopt.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "help_texts.h"

using namespace kestro;

namespace {

// Drives the option parser inside the test process and compares what it leaves behind with
// expected values. parse() builds an argument vector, resets the shared state, runs the loop with
// descriptor 2 redirected, and returns the outcome, the words and the error text. The option
// values themselves stay in the global settings, so a test has to read them before it calls
// parse() again. Two tests walk tables of command lines through that helper, and the last one
// checks the help printers directly against the expected texts.
struct Parsed {
    int outcome;
    std::vector<std::string> left_over;  // argv[optind..] after the parser's reordering
    std::string err;                     // what went to standard error
    std::vector<std::string> words;      // argv[1..] as the parse left them
};

// Runs the option loop over `args` from a fresh parser and default settings, with standard
// error captured; `diagnostics` leaves the parser's own messages on.
Parsed parse(std::vector<std::string> args, bool diagnostics = false) {
    // The settings object is global and outlives the call, so without this reset a value such as a
    // baud rate would carry over into the next case.
    settings = Settings{};
    settings.display_flags = 0x7F;  // the loop must clear what a previous run left
    // getopt starts scanning at argv[1] and puts argv[0] in front of its diagnostics, which is
    // where the "kestro: " prefix checked further down comes from. The insertion must precede the
    // collection of pointers, because it moves the strings.
    args.insert(args.begin(), "kestro");
    // These pointers refer to the buffers of the strings in args, which this call owns. The parser
    // may reorder the pointers, but args itself must not change from here on.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // The closing null mirrors a real argv and is left out of the count: three arguments give five
    // entries here and an argc of 4.
    argv.push_back(nullptr);
    optind = 0;  // glibc: a full re-initialisation of getopt
    opterr = diagnostics ? 1 : 0;

    // Text still buffered for stderr must reach the old descriptor first, or it would turn up in
    // the capture.
    std::fflush(stderr);
    // A temporary file takes output of any length with no reader at work, where a full pipe would
    // block the parser. It disappears when it is closed.
    std::FILE* capture = std::tmpfile();
    int saved = dup(2);
    // Redirecting the descriptor instead of the stream catches both stdio output and direct writes
    // to descriptor 2.
    dup2(fileno(capture), 2);
    Parsed p;
    p.outcome = parse_options(static_cast<int>(argv.size() - 1), argv.data());
    // Flushed before the descriptor is switched back, so that the parser's last words land in the
    // file and not on the real standard error.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // Descriptor 2 was a duplicate of this file's descriptor and shared its offset, which the
    // writes left at the end. Without the rewind the loop below would read nothing.
    std::rewind(capture);
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, capture)) > 0;)
        p.err.append(chunk, n);
    std::fclose(capture);
    // getopt moves operands behind the options and keeps their order. For /dev/ttyUSB0 -b 300
    // extra --hex the vector becomes -b 300 --hex /dev/ttyUSB0 extra, optind is 4, and the last
    // two words are copied.
    for (int i = optind; i < static_cast<int>(argv.size() - 1); ++i)
        p.left_over.emplace_back(argv[static_cast<std::size_t>(i)]);
    for (std::size_t i = 1; i + 1 < argv.size(); ++i)
        p.words.emplace_back(argv[i]);
    return p;
}

}  // namespace

TEST(Options, DefaultsWithOnlyADevice) {
    Parsed p = parse({"/dev/ttyS0"});
    ASSERT_EQ(p.outcome, PARSE_DONE);
    EXPECT_EQ(settings.baud_rate, 9600);
    EXPECT_EQ(settings.data_bits, 8);
    EXPECT_EQ(settings.parity, PARITY_NONE);
    EXPECT_EQ(settings.stop_bits, 1);
    EXPECT_EQ(settings.flow_control, FLOW_NONE);
    EXPECT_EQ(settings.tx_newline, NL_RAW);
    EXPECT_EQ(settings.rx_newline, NL_LF);
    EXPECT_EQ(settings.buffer_size, 4096);
    // parse() planted 0x7F in this field, so a zero proves that the loop cleared it.
    EXPECT_EQ(settings.display_flags, 0);
    EXPECT_EQ(p.left_over, std::vector<std::string>{"/dev/ttyS0"});
    EXPECT_EQ(p.err, "");
}

TEST(Options, EachOptionSetsItsField) {
    using Field = std::int32_t Settings::*;
    // The pointer to member lets one table cover all the numeric fields. A row checks a single
    // field, so a command line that sets two needs two rows, as -xcb 50 does.
    struct Case {
        std::vector<std::string> args;
        Field field;
        std::int32_t expected;
    };
    // Rows with shortened names, such as --baud, rely on getopt_long accepting an unambiguous
    // prefix. Where an option is repeated the last one counts, except for an unknown newline
    // keyword: cr followed by bogus stays cr.
    const Case cases[] = {
        // Numbers: attached, separate, after '=', with trailing junk, without digits, signed.
        {{"-b", "115200"}, &Settings::baud_rate, 115200},
        {{"-b19200"}, &Settings::baud_rate, 19200},
        {{"--baudrate=300"}, &Settings::baud_rate, 300},
        {{"--baud", "600"}, &Settings::baud_rate, 600},
        {{"-b", "9600abc"}, &Settings::baud_rate, 9600},
        {{"-b", "fast"}, &Settings::baud_rate, 0},
        {{"-b", "  42"}, &Settings::baud_rate, 42},
        {{"-b", "-5"}, &Settings::baud_rate, -5},
        {{"-b", "300", "-b", "1200"}, &Settings::baud_rate, 1200},
        // Beyond 32 bits the value is clamped, not wrapped into something plausible.
        {{"-b", "2147483647"}, &Settings::baud_rate, INT32_MAX},
        {{"-b", "2147483648"}, &Settings::baud_rate, INT32_MAX},
        {{"-b", "4294976896"}, &Settings::baud_rate, INT32_MAX},  // 2^32 + 9600
        {{"-b", "99999999999999999999999"}, &Settings::baud_rate, INT32_MAX},
        {{"-b", "-2147483649"}, &Settings::baud_rate, INT32_MIN},
        {{"--buffer-size", "4294967297"}, &Settings::buffer_size, INT32_MAX},  // 2^32 + 1
        {{"-d", "7"}, &Settings::data_bits, 7},
        {{"--databits=5"}, &Settings::data_bits, 5},
        {{"-t", "2"}, &Settings::stop_bits, 2},
        {{"--stopbits", "3"}, &Settings::stop_bits, 3},
        {{"--buffer-size", "-1"}, &Settings::buffer_size, -1},
        {{"--buffer-size=0"}, &Settings::buffer_size, 0},
        {{"--buffer", "100"}, &Settings::buffer_size, 100},
        // Keywords ignore case; unknown ones give the invalid code.
        {{"-p", "ODD"}, &Settings::parity, PARITY_ODD},
        {{"--parity", "Even"}, &Settings::parity, PARITY_EVEN},
        {{"-p", "even", "-p", "none"}, &Settings::parity, PARITY_NONE},
        {{"-p", "mark"}, &Settings::parity, PARITY_INVALID},
        {{"-p", "od"}, &Settings::parity, PARITY_INVALID},
        {{"-p", "mark", "--parity", "even"}, &Settings::parity, PARITY_EVEN},
        {{"-f", "XonXoff"}, &Settings::flow_control, FLOW_XONXOFF},
        {{"--flowcontrol", "RTSCTS"}, &Settings::flow_control, FLOW_RTSCTS},
        {{"--flow-control", "rtscts"}, &Settings::flow_control, FLOW_RTSCTS},
        {{"--flow-control=xonxoff"}, &Settings::flow_control, FLOW_XONXOFF},
        {{"--flow", "rtscts"}, &Settings::flow_control, FLOW_RTSCTS},
        {{"--flow-c", "xonxoff"}, &Settings::flow_control, FLOW_XONXOFF},
        {{"--flow-", "rtscts"}, &Settings::flow_control, FLOW_RTSCTS},
        {{"--flowc=xonxoff"}, &Settings::flow_control, FLOW_XONXOFF},
        {{"--flow-control="}, &Settings::flow_control, FLOW_INVALID},
        {{"-sf", "xonxoff", "--flow-co", "rtscts"}, &Settings::flow_control, FLOW_RTSCTS},
        {{"-f", "rtscts", "-f", "none"}, &Settings::flow_control, FLOW_NONE},
        {{"-f", "hardware"}, &Settings::flow_control, FLOW_INVALID},
        // Newline keywords: an unknown word keeps what was there.
        {{"--tx-nl", "none"}, &Settings::tx_newline, NL_NONE},
        {{"--tx-nl", "cr"}, &Settings::tx_newline, NL_CR},
        {{"--tx-nl", "LF"}, &Settings::tx_newline, NL_LF},
        {{"--tx-nl", "crlf"}, &Settings::tx_newline, NL_CRLF},
        {{"--tx-nl", "CrOrLf"}, &Settings::tx_newline, NL_CRORLF},
        {{"--tx-nl", "raw", "--tx-nl", "lf"}, &Settings::tx_newline, NL_LF},
        {{"--tx-nl", "cr", "--tx-nl", "bogus"}, &Settings::tx_newline, NL_CR},
        {{"--tx-nl", "bogus"}, &Settings::tx_newline, NL_RAW},
        {{"--rx-nl", "CrLf"}, &Settings::rx_newline, NL_CRLF},
        {{"--rx-nl=raw"}, &Settings::rx_newline, NL_RAW},
        {{"--rx-nl", "none"}, &Settings::rx_newline, NL_NONE},
        {{"--rx-nl", "bogus"}, &Settings::rx_newline, NL_LF},
        {{"--rx-nl", "cr", "--tx-nl", "crlf"}, &Settings::rx_newline, NL_CR},
        // Flags, long and short, grouped, repeated.
        {{"-s"}, &Settings::display_flags, DISPLAY_STDIN},
        {{"--stdin"}, &Settings::display_flags, DISPLAY_STDIN},
        {{"-e", "--echo"}, &Settings::display_flags, DISPLAY_ECHO},
        {{"--hex"}, &Settings::display_flags, DISPLAY_HEX},
        {{"--hex-nl"}, &Settings::display_flags, DISPLAY_HEX_NEWLINES},
        {{"-c"}, &Settings::display_flags, DISPLAY_COLOR_NEWLINES},
        {{"--rx-nl-color"}, &Settings::display_flags, DISPLAY_COLOR_NEWLINES},
        {{"-sxe"}, &Settings::display_flags, DISPLAY_STDIN | DISPLAY_HEX | DISPLAY_ECHO},
        {{"-xcb", "50"}, &Settings::display_flags, DISPLAY_HEX | DISPLAY_COLOR_NEWLINES},
        {{"-xcb", "50"}, &Settings::baud_rate, 50},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The device goes last as a sentinel. If an option took one word too many or too few,
        // left_over would no longer hold exactly this path.
        args.push_back("/dev/ttyS0");
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        Parsed p = parse(args);
        // A failure here leaves the whole test, so later rows do not run; the two checks after it
        // let the loop go on.
        ASSERT_EQ(p.outcome, PARSE_DONE) << shown << p.err;
        EXPECT_EQ(settings.*c.field, c.expected) << shown;
        EXPECT_EQ(p.left_over, std::vector<std::string>{"/dev/ttyS0"}) << shown;
    }
}

// The help's spelling is handled where the parser reads it: after operands it moved past, and
// never when it is the argument of an option.
TEST(Options, FlowControlSpellingIsReadAsAnOptionOnlyWhereTheParserSeesOne) {
    Parsed p = parse({"/dev/ttyUSB0", "extra", "--flow-cont", "xonxoff"});
    ASSERT_EQ(p.outcome, PARSE_DONE) << p.err;
    EXPECT_EQ(settings.flow_control, FLOW_XONXOFF);
    EXPECT_EQ(p.left_over, (std::vector<std::string>{"/dev/ttyUSB0", "extra"}));

    // Here -f takes --flow-control as its value and --baudrate takes --flow-c, so neither is an
    // option. The first is no known keyword, hence FLOW_INVALID, and the words must come back
    // unaltered.
    p = parse({"-f", "--flow-control", "--baudrate", "--flow-c", "/dev/ttyS0"});
    ASSERT_EQ(p.outcome, PARSE_DONE) << p.err;
    EXPECT_EQ(settings.flow_control, FLOW_INVALID);
    EXPECT_EQ(p.words, (std::vector<std::string>{"-f", "--flow-control", "--baudrate", "--flow-c",
                                                 "/dev/ttyS0"}));

    // After -- both words are operands, and flow control keeps its default.
    p = parse({"--", "--flow-control", "none"});
    ASSERT_EQ(p.outcome, PARSE_DONE) << p.err;
    EXPECT_EQ(settings.flow_control, FLOW_NONE);
    EXPECT_EQ(p.left_over, (std::vector<std::string>{"--flow-control", "none"}));
}

TEST(Options, DevicePathMayStandAnywhereAndExtraArgumentsAreLeftOver) {
    Parsed p = parse({"/dev/ttyUSB0", "-b", "300", "extra", "--hex"});
    ASSERT_EQ(p.outcome, PARSE_DONE);
    EXPECT_EQ(settings.baud_rate, 300);
    EXPECT_EQ(settings.display_flags, DISPLAY_HEX);
    EXPECT_EQ(p.left_over, (std::vector<std::string>{"/dev/ttyUSB0", "extra"}));

    // A missing device is no parse error: the outcome is still PARSE_DONE, and the empty left_over
    // is the sign of it.
    p = parse({"-b", "300"});
    ASSERT_EQ(p.outcome, PARSE_DONE);
    EXPECT_TRUE(p.left_over.empty());
}

TEST(Options, TextRequestsAndParserErrorsStopAtOnce) {
    struct Case {
        std::vector<std::string> args;
        int outcome;
        std::string err;  // empty: the help text after the parser's diagnostic
    };
    const std::string usage = help_text("kestro");
    // The first request decides: -v before -h prints the version, and -h before --bogus ends the
    // parse with no diagnostic. An invalid keyword, as in -p bogus -h, does not stop the loop.
    const Case cases[] = {
        {{"-h"}, PARSE_EXIT_OK, usage},
        {{"--help", "/dev/ttyS0"}, PARSE_EXIT_OK, usage},
        {{"-p", "bogus", "-h"}, PARSE_EXIT_OK, usage},
        {{"-k"}, PARSE_EXIT_OK, commands_text()},
        {{"--comm"}, PARSE_EXIT_OK, commands_text()},
        {{"-v"}, PARSE_EXIT_OK, version_text()},
        {{"-v", "-h"}, PARSE_EXIT_OK, version_text()},
        {{"-h", "--bogus"}, PARSE_EXIT_OK, usage},
        {{"-sv"}, PARSE_EXIT_OK, version_text()},
        {{"--bogus"}, PARSE_EXIT_ERROR, ""},
        {{"-z"}, PARSE_EXIT_ERROR, ""},
        {{"-b"}, PARSE_EXIT_ERROR, ""},
        {{"--baudrate"}, PARSE_EXIT_ERROR, ""},
        {{"--hex=1"}, PARSE_EXIT_ERROR, ""},
        {{"--rx"}, PARSE_EXIT_ERROR, ""},  // rx-nl or rx-nl-color
        {{"--he"}, PARSE_EXIT_ERROR, ""},  // help, hex or hex-nl
        {{"--flow_control", "none"}, PARSE_EXIT_ERROR, ""},
        {{"--flow-x", "none"}, PARSE_EXIT_ERROR, ""},
        {{"--flow-controls", "none"}, PARSE_EXIT_ERROR, ""},
        {{"--flow-c"}, PARSE_EXIT_ERROR, ""},  // no argument
        {{"--flow"}, PARSE_EXIT_ERROR, ""},
        {{"--bogus", "-v"}, PARSE_EXIT_ERROR, ""},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        Parsed p = parse(c.args, true);
        EXPECT_EQ(p.outcome, c.outcome) << shown;
        if (c.outcome == PARSE_EXIT_OK) {
            EXPECT_EQ(p.err, c.err) << shown;
        } else {
            // One diagnostic line from the parser, naming the program, then the help text.
            std::size_t end = p.err.find('\n');
            // Must hold before the substr below: npos + 1 wraps to 0, which would compare the
            // whole text.
            ASSERT_NE(end, std::string::npos) << shown;
            EXPECT_EQ(p.err.rfind("kestro: ", 0), 0u) << shown << p.err;
            EXPECT_EQ(p.err.substr(end + 1), usage) << shown;
        }
    }
}

TEST(Options, ValuesBeforeATextRequestAreStoredButLaterOnesAreNotRead) {
    // The loop returns at -k, so -d 5 goes unread and data_bits keeps its default of 8.
    Parsed p = parse({"-b", "300", "-k", "-d", "5"});
    EXPECT_EQ(p.outcome, PARSE_EXIT_OK);
    EXPECT_EQ(settings.baud_rate, 300);
    EXPECT_EQ(settings.data_bits, 8);
}

TEST(HelpTexts, MatchTheDocumentedLines) {
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    print_usage(out, "./kestro");
    print_commands(out);
    print_version(out);
    // open_memstream guarantees text and length only after a flush or close, so the stream is
    // closed before they are read. The buffer then belongs to the caller, hence the free at the
    // end.
    std::fclose(out);
    EXPECT_EQ(std::string(text, length), help_text("./kestro") + commands_text() + version_text());
    std::free(text);
}
