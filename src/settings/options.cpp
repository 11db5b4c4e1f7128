// SPDX-License-Identifier: MIT
#include "settings/settings.h"

#include <getopt.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace kestro {

namespace {

constexpr const char* SHORT_OPTIONS = "b:d:p:t:f:scxehkv";

// One entry per option: musl's parser calls a prefix of two entries ambiguous even when both
// have the same code, so the help's spelling "--flow-control" is not a second entry (see
// respell_flow_control).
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
    {nullptr, 0, nullptr, 0},
};

constexpr const char FLOW_CONTROL_SPELLING[] = "flow-control";
constexpr std::size_t FLOW_PREFIX_LENGTH = 4;  // "flow", where the two spellings part

// The help shows "--flow-control"; the table's name is "flowcontrol". Rewrites the element that
// the parser reads next, when it is a long option spelt as a prefix of "flow-control" past
// "flow" ("--flow-c", "--flow-control=none"), into "--flow" with the same "=value": the parser
// itself then matches, diagnoses and takes the argument exactly as for "--flowcontrol", on any
// C library. Only that element is looked at, since a later one may be an option's argument. The
// new text is never longer, so it is written in place.
void respell_flow_control(int argc, char** argv) {
    int next = optind > 0 ? optind : 1;
    // The parser skips operands to the next option (and moves them after the options).
    while (next < argc && (argv[next][0] != '-' || argv[next][1] == '\0'))
        ++next;
    if (next >= argc || std::strncmp(argv[next], "--", 2) != 0) return;
    char* name = argv[next] + 2;
    std::size_t length = std::strcspn(name, "=");
    if (length <= FLOW_PREFIX_LENGTH || length >= sizeof FLOW_CONTROL_SPELLING ||
        std::strncmp(name, FLOW_CONTROL_SPELLING, length) != 0)
        return;
    std::memmove(name + FLOW_PREFIX_LENGTH, name + length, std::strlen(name + length) + 1);
}

struct Keyword {
    const char* word;
    std::int32_t code;
};

constexpr Keyword newline_keywords[] = {
    {"none", NL_NONE}, {"cr", NL_CR},         {"lf", NL_LF},
    {"crlf", NL_CRLF}, {"crorlf", NL_CRORLF}, {"raw", NL_RAW},
};
constexpr Keyword parity_keywords[] = {
    {"none", PARITY_NONE}, {"odd", PARITY_ODD}, {"even", PARITY_EVEN}};
constexpr Keyword flow_keywords[] = {
    {"none", FLOW_NONE}, {"rtscts", FLOW_RTSCTS}, {"xonxoff", FLOW_XONXOFF}};

template <std::size_t N>
std::int32_t keyword_code(const Keyword (&table)[N], const char* word, std::int32_t otherwise) {
    for (const Keyword& k : table) {
        if (strcasecmp(word, k.word) == 0) return k.code;
    }
    return otherwise;
}

}  // namespace

std::int32_t parse_number(const char* text) {
    long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

int parse_options(int argc, char** argv) {
    settings.display_flags = 0;
    for (;;) {
        int index = 0;
        respell_flow_control(argc, argv);
        int code = getopt_long(argc, argv, SHORT_OPTIONS, long_options, &index);
        switch (code) {
            case -1:
                return PARSE_DONE;
            case 0: {
                const char* name = long_options[index].name;
                if (std::strcmp(name, "buffer-size") == 0) {
                    settings.buffer_size = parse_number(optarg);
                } else if (std::strcmp(name, "tx-nl") == 0) {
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
