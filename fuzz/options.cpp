// SPDX-License-Identifier: MIT
// The option parser and the number conversion. The input spells a command line out of the
// options in all their forms (short, grouped, attached, long with = or apart, abbreviated),
// keywords in any case, numbers and junk; a model of the option table says what `settings`,
// the outcome and the left-over arguments must be. The conversion is checked against a
// saturating decimal reading of its own.
#include <getopt.h>

#include <string>

#include "model.h"

namespace {

// A decimal reading like atoi's, saturated at the 32-bit range.
std::int32_t reference_number(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value < (std::int64_t{1} << 40)) value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

struct Keyword {
    const char* word;
    std::int32_t code;
};
constexpr Keyword NEWLINE_WORDS[] = {{"none", kestro::NL_NONE},     {"cr", kestro::NL_CR},
                                     {"lf", kestro::NL_LF},         {"crlf", kestro::NL_CRLF},
                                     {"crorlf", kestro::NL_CRORLF}, {"raw", kestro::NL_RAW}};
constexpr Keyword PARITY_WORDS[] = {
    {"none", kestro::PARITY_NONE}, {"odd", kestro::PARITY_ODD}, {"even", kestro::PARITY_EVEN}};
constexpr Keyword FLOW_WORDS[] = {{"none", kestro::FLOW_NONE},
                                  {"rtscts", kestro::FLOW_RTSCTS},
                                  {"xonxoff", kestro::FLOW_XONXOFF}};

// Case-blind whole-word lookup; `otherwise` when no keyword matches.
template <std::size_t N>
std::int32_t lookup(const Keyword (&table)[N], const std::string& word, std::int32_t otherwise) {
    for (const Keyword& k : table) {
        std::string w = k.word;
        if (w.size() != word.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < w.size(); ++i) {
            char c = word[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = same && c == w[i];
        }
        if (same) return k.code;
    }
    return otherwise;
}

enum Value { NONE, NUMBER, PARITY, FLOW, NEWLINE };

struct Option {
    char letter;         // 0: long only
    const char* name;    // long name
    const char* prefix;  // a unique abbreviation of it
    Value value;
};

constexpr Option OPTIONS[] = {
    {'s', "stdin", "std", NONE},
    {'b', "baudrate", "baud", NUMBER},
    {'d', "databits", "data", NUMBER},
    {'p', "parity", "par", PARITY},
    {'t', "stopbits", "stop", NUMBER},
    {'f', "flowcontrol", "flowc", FLOW},
    {0, "tx-nl", "tx", NEWLINE},
    {0, "rx-nl", "rx-nl", NEWLINE},
    {0, "buffer-size", "buf", NUMBER},
    {'e', "echo", "ec", NONE},
    {'x', "hex", "hex", NONE},
    {0, "hex-nl", "hex-", NONE},
    {'c', "rx-nl-color", "rx-nl-", NONE},
    {'h', "help", "hel", NONE},
    {'k', "commands", "com", NONE},
    {'v', "version", "ver", NONE},
    {'f', "flow-control", "flow", FLOW},  // the help text's spelling, accepted beside it
};
constexpr std::size_t OPTION_COUNT = sizeof OPTIONS / sizeof OPTIONS[0];

std::string value_text(fuzz::Input& in, Value kind) {
    const std::uint8_t how = in.byte();
    std::string text;
    if ((how & 3) != 0 && kind != NUMBER) {
        const Keyword* table = kind == PARITY ? PARITY_WORDS
                               : kind == FLOW ? FLOW_WORDS
                                              : NEWLINE_WORDS;
        const std::size_t n = kind == NEWLINE ? 6 : 3;
        text = table[in.byte() % n].word;
        // In any case, now and then a letter short.
        std::uint8_t cases = in.byte();
        for (std::size_t i = 0; i < text.size(); ++i)
            if (cases & (1u << (i % 8))) text[i] = static_cast<char>(text[i] - 'a' + 'A');
        if ((how & 3) == 3) text.pop_back();
        return text;
    }
    // Raw characters: digits, signs, blanks, letters, anything but NUL.
    const std::size_t length = in.byte() % 16;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t c = in.byte();
        text += static_cast<char>(c == 0 ? '0' : (how & 4) ? "0123456789+- \tx9"[c % 16] : c);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parser's diagnostics and the help texts would flood the fuzzer's output; reports of
    // the sanitizers and of libFuzzer go to descriptor 2 on their own.
    stderr = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    std::vector<std::string> args{"kestro"};
    std::vector<std::string> left_over;
    kestro::Settings expected;
    expected.display_flags = 0;
    int outcome = kestro::PARSE_DONE;
    bool stopped = false;  // the model has met an option that ends parsing

    for (int count = 0; !in.empty() && count < 24; ++count) {
        const std::uint8_t pick = in.byte();
        if (pick >= 0xF0) {
            // A device path, a second one, or a word the parser does not know.
            const std::uint8_t which = pick & 7;
            if (which < 4) {
                std::string path = "/dev/tty" + std::to_string(which);
                args.push_back(path);
                if (!stopped) left_over.push_back(path);
            } else {
                args.push_back(which == 4   ? "--no-such"
                               : which == 5 ? "-z"
                               : which == 6 ? "--stdin=1"
                                            : "--rx");
                if (!stopped) outcome = kestro::PARSE_EXIT_ERROR, stopped = true;
            }
            continue;
        }
        const Option& o = OPTIONS[pick % OPTION_COUNT];
        const std::uint8_t form = in.byte() % 4;
        std::string value = o.value == NONE ? "" : value_text(in, o.value);
        const bool short_form = o.letter != 0 && form < 2;
        if (o.value == NONE) {
            if (short_form && form == 1 && o.letter != 'h' && o.letter != 'k' && o.letter != 'v') {
                // Grouped with -s, which only sets its bit.
                args.push_back(std::string("-") + o.letter + "s");
                if (!stopped) expected.display_flags |= kestro::DISPLAY_STDIN;
            } else if (short_form) {
                args.push_back(std::string("-") + o.letter);
            } else {
                args.push_back(std::string("--") + (form == 3 ? o.prefix : o.name));
            }
        } else if (short_form) {
            if (form == 1 && !value.empty()) {
                args.push_back(std::string("-") + o.letter + value);
            } else {
                args.push_back(std::string("-") + o.letter);
                args.push_back(value);
            }
        } else if (form == 2) {
            args.push_back(std::string("--") + o.name + "=" + value);
        } else {
            args.push_back(std::string("--") + (form == 3 ? o.prefix : o.name));
            args.push_back(value);
        }
        if (stopped) continue;
        switch (o.letter) {
            case 's':
                expected.display_flags |= kestro::DISPLAY_STDIN;
                break;
            case 'e':
                expected.display_flags |= kestro::DISPLAY_ECHO;
                break;
            case 'x':
                expected.display_flags |= kestro::DISPLAY_HEX;
                break;
            case 'c':
                expected.display_flags |= kestro::DISPLAY_COLOR_NEWLINES;
                break;
            case 'b':
                expected.baud_rate = reference_number(value);
                break;
            case 'd':
                expected.data_bits = reference_number(value);
                break;
            case 't':
                expected.stop_bits = reference_number(value);
                break;
            case 'p':
                expected.parity = lookup(PARITY_WORDS, value, kestro::PARITY_INVALID);
                break;
            case 'f':
                expected.flow_control = lookup(FLOW_WORDS, value, kestro::FLOW_INVALID);
                break;
            case 'h':
            case 'k':
            case 'v':
                outcome = kestro::PARSE_EXIT_OK;
                stopped = true;
                break;
            default:
                if (std::string(o.name) == "tx-nl")
                    expected.tx_newline = lookup(NEWLINE_WORDS, value, expected.tx_newline);
                if (std::string(o.name) == "rx-nl")
                    expected.rx_newline = lookup(NEWLINE_WORDS, value, expected.rx_newline);
                if (std::string(o.name) == "buffer-size")
                    expected.buffer_size = reference_number(value);
                if (std::string(o.name) == "hex-nl")
                    expected.display_flags |= kestro::DISPLAY_HEX_NEWLINES;
                break;
        }
        if (o.value == NUMBER)
            FUZZ_CHECK(kestro::parse_number(value.c_str()) == reference_number(value));
    }

    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    kestro::settings = kestro::Settings{};
    optind = 0;  // glibc: start over, forgetting the last command line
    const int got = kestro::parse_options(static_cast<int>(args.size()), argv.data());

    FUZZ_CHECK(got == outcome);
    const kestro::Settings& s = kestro::settings;
    FUZZ_CHECK(s.baud_rate == expected.baud_rate);
    FUZZ_CHECK(s.data_bits == expected.data_bits);
    FUZZ_CHECK(s.parity == expected.parity);
    FUZZ_CHECK(s.stop_bits == expected.stop_bits);
    FUZZ_CHECK(s.flow_control == expected.flow_control);
    FUZZ_CHECK(s.tx_newline == expected.tx_newline);
    FUZZ_CHECK(s.rx_newline == expected.rx_newline);
    FUZZ_CHECK(s.buffer_size == expected.buffer_size);
    FUZZ_CHECK(s.display_flags == expected.display_flags);
    if (got == kestro::PARSE_DONE) {
        // The parser moves the left-over arguments behind the options, in their order.
        FUZZ_CHECK(static_cast<std::size_t>(args.size() - optind) == left_over.size());
        for (std::size_t i = 0; i < left_over.size(); ++i)
            FUZZ_CHECK(left_over[i] == argv[optind + i]);
    }
    return 0;
}
