// SPDX-License-Identifier: MIT
#include "cli/cli.h"

#include <getopt.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace kestro {

namespace {

// Turns the command line into the fields of `settings`. The parser reduces short and long
// spellings to one code, so both reach the same case; long options without a letter share code 0
// and are told apart by name. Words are looked up in keyword tables and numbers are converted with
// clamping, but a bad value does not stop the parse: it is stored as an invalid code or a number,
// or leaves the setting alone. Only the wrapper at the end turns an outcome into a process exit.
constexpr const char* SHORT_OPTIONS = "b:d:p:t:f:scxehkv";

// The help text shows "--flow-control"; it is accepted beside "flowcontrol" with the same code,
// and glibc's parser does not call "--flow" ambiguous since both entries are identical.
constexpr option long_options[] = {
    {"stdin", no_argument, nullptr, 's'},
    {"baudrate", required_argument, nullptr, 'b'},
    {"databits", required_argument, nullptr, 'd'},
    {"parity", required_argument, nullptr, 'p'},
    {"stopbits", required_argument, nullptr, 't'},
    {"flowcontrol", required_argument, nullptr, 'f'},
    {"tx-nl", required_argument, nullptr, 0},
    {"rx-nl", required_argument, nullptr, 0},
    {"buffer-size", required_argument, nullptr, 0},
    {"echo", no_argument, nullptr, 'e'},
    {"hex", no_argument, nullptr, 'x'},
    {"hex-nl", no_argument, nullptr, 0},
    {"rx-nl-color", no_argument, nullptr, 'c'},
    {"help", no_argument, nullptr, 'h'},
    {"commands", no_argument, nullptr, 'k'},
    {"version", no_argument, nullptr, 'v'},
    {"flow-control", required_argument, nullptr, 'f'},
    {nullptr, 0, nullptr, 0},
};

struct Keyword {
    const char* word;
    std::int32_t code;
};

// The codes are bits: crorlf is 1 | 2 = 3, while crlf has its own bit, 4, so a test of the CR or
// LF bit does not match it.
constexpr Keyword newline_keywords[] = {
    {"none", NL_NONE}, {"cr", NL_CR},         {"lf", NL_LF},
    {"crlf", NL_CRLF}, {"crorlf", NL_CRORLF}, {"raw", NL_RAW},
};
constexpr Keyword parity_keywords[] = {
    {"none", PARITY_NONE}, {"odd", PARITY_ODD}, {"even", PARITY_EVEN}};
constexpr Keyword flow_keywords[] = {
    {"none", FLOW_NONE}, {"rtscts", FLOW_RTSCTS}, {"xonxoff", FLOW_XONXOFF}};

// Compares whole words without regard to case: "CRLF" finds crlf and is not taken for cr. N comes
// from the array, so the tables need no end row. The caller picks `otherwise`, and with it whether
// an unknown word is marked or ignored.
template <std::size_t N>
std::int32_t keyword_code(const Keyword (&table)[N], const char* word, std::int32_t otherwise) {
    for (const Keyword& k : table) {
        if (strcasecmp(word, k.word) == 0) return k.code;
    }
    return otherwise;
}

}  // namespace

// Text without leading digits gives 0 and trailing text is dropped: "96x" is 96. With a 64-bit
// long, 3000000000 becomes 2147483647; with a 32-bit one strtol has already clamped.
std::int32_t parse_number(const char* text) {
    long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

int parse_options(int argc, char** argv) {
    // The cases below only add bits, so they must start from none; the other settings keep their
    // defaults until an option replaces them.
    settings.display_flags = 0;
    for (;;) {
        int index = 0;
        int code = getopt_long(argc, argv, SHORT_OPTIONS, long_options, &index);
        switch (code) {
            case -1:
                return PARSE_DONE;
            case 0: {
                const char* name = long_options[index].name;
                // `index` is set only for long options, which is enough here, since no short
                // option returns 0.
                if (std::strcmp(name, "buffer-size") == 0) {
                    settings.buffer_size = parse_number(optarg);
                } else if (std::strcmp(name, "tx-nl") == 0) {
                    // Passing the current value as the fallback makes an unknown word leave the
                    // mode unchanged, unlike parity and flow control.
                    settings.tx_newline =
                        keyword_code(newline_keywords, optarg, settings.tx_newline);
                } else if (std::strcmp(name, "rx-nl") == 0) {
                    settings.rx_newline =
                        keyword_code(newline_keywords, optarg, settings.rx_newline);
                } else if (std::strcmp(name, "hex-nl") == 0) {
                    settings.display_flags |= DISPLAY_HEX_NEWLINES;
                }
                break;
            }
            case 's':
                settings.display_flags |= DISPLAY_STDIN;
                break;
            case 'b':
                settings.baud_rate = parse_number(optarg);
                break;
            case 'd':
                settings.data_bits = parse_number(optarg);
                break;
            case 'p':
                settings.parity = keyword_code(parity_keywords, optarg, PARITY_INVALID);
                break;
            case 't':
                settings.stop_bits = parse_number(optarg);
                break;
            case 'f':
                settings.flow_control = keyword_code(flow_keywords, optarg, FLOW_INVALID);
                break;
            case 'e':
                settings.display_flags |= DISPLAY_ECHO;
                break;
            case 'x':
                settings.display_flags |= DISPLAY_HEX;
                break;
            case 'c':
                settings.display_flags |= DISPLAY_COLOR_NEWLINES;
                break;
            case 'h':
                print_usage(stderr, argv[0]);
                return PARSE_EXIT_OK;
            case 'k':
                print_commands(stderr);
                return PARSE_EXIT_OK;
            case 'v':
                print_version(stderr);
                return PARSE_EXIT_OK;
            default:
                // getopt_long has already written its diagnostic.
                print_usage(stderr, argv[0]);
                return PARSE_EXIT_ERROR;
        }
    }
}

// Runs before the port is opened or the terminal changed, so exiting here leaves nothing to
// restore.
void read_command_line(int argc, char** argv) {
    switch (parse_options(argc, argv)) {
        case PARSE_EXIT_OK:
            std::exit(0);
        case PARSE_EXIT_ERROR:
            std::exit(1);
        default:
            return;
    }
}

}  // namespace kestro
