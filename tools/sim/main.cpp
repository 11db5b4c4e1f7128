// SPDX-License-Identifier: MIT
// kestro-sim: plays a serial device on a pseudo-terminal until stopped or hung up.
#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim.h"

namespace {

// The defaults and sizes quoted here are plain text, so a change to sim::Options or to the text
// pattern must be repeated by hand: 1048576 is the 1 << 20 of count, and 65 is TEXT_LINE_LENGTH in
// scenarios.cpp.
constexpr const char* HELP =
    "Usage: kestro-sim [OPTION]... [SCENARIO [FILE]]\n"
    "A simulated serial device on a pseudo-terminal, to try kestro without hardware.\n"
    "Prints the slave path (the device to give kestro) as the first line of standard\n"
    "output, waits for a terminal to open it, then plays SCENARIO.\n"
    "\n"
    "Scenarios:\n"
    "  console                 an embedded board's serial console (the default): a\n"
    "                          boot log, a prompt, echo, the commands help, version,\n"
    "                          uptime, dump (bytes 00 to FF) and flood N, and a\n"
    "                          status line while idle\n"
    "  echo                    loopback: every byte received is sent back\n"
    "  flood                   --count bytes of --pattern\n"
    "  replay FILE             the bytes of FILE (a capture, a --record file, a dump)\n"
    "\n"
    "Options:\n"
    "  -l, --link PATH         also make PATH a symbolic link to the slave (replacing\n"
    "                          a stale link, never a file); removed on exit\n"
    "  -r, --record FILE       write every byte the terminal sends to FILE\n"
    "  -b, --baud RATE         pace the output as a line of RATE bit/s, 10 bits a\n"
    "                          byte; 0 (the default): as fast as the pty takes bytes\n"
    "  -n, --count BYTES       flood: the number of bytes (default 1048576)\n"
    "  -p, --pattern KIND      flood: text (numbered 65-byte lines ending in CR LF,\n"
    "                          the default), bytes (00 to FF over and over), random\n"
    "                          or file\n"
    "      --seed N            flood random: the seed (default 1)\n"
    "      --file PATH         flood file: the bytes to repeat\n"
    "      --status-interval SECONDS\n"
    "                          console: idle time between status lines (default 10;\n"
    "                          0: none)\n"
    "      --hangup-after SECONDS\n"
    "                          close the line SECONDS after the terminal opened it,\n"
    "                          as an unplugged adapter does\n"
    "      --hangup-at-end     flood, replay: close the line once the terminal has\n"
    "                          read everything\n"
    "      --persist           keep playing when the terminal closes the line\n"
    "                          (otherwise the simulator ends 0.5 s later, unless the\n"
    "                          line is opened again)\n"
    "  -h, --help              show this text\n"
    "  -V, --version           show the version\n"
    "\n"
    "Ends with status 0 on SIGINT, SIGTERM or SIGHUP, when the terminal closes the\n"
    "line, and after a hang-up; a flood or replay then writes its byte count and\n"
    "CRC-32 to standard error. Status 1: the device could not be set up; 2: a bad\n"
    "command line.\n";

// Codes for options without a short letter. They start at 256, above any character code, so none
// can be mistaken for a letter in the switch over getopt_long's result.
enum : int {
    OPT_SEED = 256,
    OPT_FILE,
    OPT_STATUS,
    OPT_HANGUP_AFTER,
    OPT_HANGUP_AT_END,
    OPT_PERSIST
};

// With a null flag, getopt_long returns the last field, so a long option and its letter reach the
// same case. The all-zero entry ends the table and must stay last.
constexpr option LONG_OPTIONS[] = {
    {"link", required_argument, nullptr, 'l'},
    {"record", required_argument, nullptr, 'r'},
    {"baud", required_argument, nullptr, 'b'},
    {"count", required_argument, nullptr, 'n'},
    {"pattern", required_argument, nullptr, 'p'},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"file", required_argument, nullptr, OPT_FILE},
    {"status-interval", required_argument, nullptr, OPT_STATUS},
    {"hangup-after", required_argument, nullptr, OPT_HANGUP_AFTER},
    {"hangup-at-end", no_argument, nullptr, OPT_HANGUP_AT_END},
    {"persist", no_argument, nullptr, OPT_PERSIST},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Both strings go to fprintf even if the format uses fewer, which C allows. User text is passed
// only as an argument, never as the format, so a percent sign in it prints as typed. The returned
// 2 becomes the exit status.
int usage_error(const char* format, const char* a, const char* b = "") {
    std::fputs("kestro-sim: ", stderr);
    std::fprintf(stderr, format, a, b);
    std::fputs("\nTry 'kestro-sim --help' for more information.\n", stderr);
    return 2;
}

// A whole decimal number in [0, max]; false for anything else.
bool parse_count(const char* text, std::uint64_t max, std::uint64_t& value) {
    // strtoull itself would skip blanks and accept a sign, turning -1 into the largest value;
    // requiring a digit first rules that out, and the empty string too.
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    // errno catches overflow, and the end pointer catches trailing text such as the k of 64k.
    // value is written only after these checks, so a failed parse leaves the caller's default
    // alone.
    if (errno != 0 || *end != '\0' || v > max) return false;
    value = v;
    return true;
}

bool parse_seconds(const char* text, double& value) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // strtod also reads inf and nan, which isfinite rejects; end == text means no number was
    // found. Fractions and exponents pass, so 0.5 and 2e3 are valid. Because negative numbers
    // fail, the -1 that means never in hangup_after can't be typed.
    if (end == text || *end != '\0' || !std::isfinite(v) || v < 0 || v > 1e9) return false;
    value = v;
    return true;
}

// Fills `options` from the command line; 0, or the exit status after a message.
int parse_command_line(int argc, char** argv, sim::Options& options) {
    // getopt_long's own messages name argv[0]: the tool as users know it, not its path.
    argv[0] = const_cast<char*>("kestro-sim");
    // Settings are stored as they come, so a repeated option overrides the earlier one; checks
    // that involve two settings wait until the loop is over.
    for (;;) {
        int code = getopt_long(argc, argv, "l:r:b:n:p:hV", LONG_OPTIONS, nullptr);
        if (code == -1) break;
        std::uint64_t n = 0;
        switch (code) {
            case 'l':
                options.link = optarg;
                break;
            case 'r':
                options.record = optarg;
                break;
            case 'b':
                // The cap keeps the value well inside int64_t. At 10 bits a byte, 100000000 bit/s
                // is 10000000 bytes a second.
                if (!parse_count(optarg, 100000000, n)) {
                    return usage_error("--baud: '%s' is not a rate in bit/s", optarg);
                }
                options.baud = static_cast<std::int64_t>(n);
                break;
            case 'n':
                if (!parse_count(optarg, UINT64_MAX, n)) {
                    return usage_error("--count: '%s' is not a number of bytes", optarg);
                }
                // Counts above the int64_t range turn negative here, and the cast back to uint64_t
                // in main restores them.
                options.count = static_cast<std::int64_t>(n);
                break;
            case 'p':
                options.pattern = optarg;
                if (options.pattern != "text" && options.pattern != "bytes" &&
                    options.pattern != "random" && options.pattern != "file") {
                    return usage_error("--pattern: '%s' is not one of text, bytes, random, file",
                                       optarg);
                }
                break;
            case OPT_SEED:
                if (!parse_count(optarg, UINT64_MAX, options.seed)) {
                    return usage_error("--seed: '%s' is not a number", optarg);
                }
                break;
            case OPT_FILE:
                options.pattern_file = optarg;
                break;
            case OPT_STATUS:
                if (!parse_seconds(optarg, options.status_interval)) {
                    return usage_error("--status-interval: '%s' is not a number of seconds",
                                       optarg);
                }
                break;
            case OPT_HANGUP_AFTER:
                if (!parse_seconds(optarg, options.hangup_after)) {
                    return usage_error("--hangup-after: '%s' is not a number of seconds", optarg);
                }
                break;
            case OPT_HANGUP_AT_END:
                options.hangup_at_end = true;
                break;
            case OPT_PERSIST:
                options.persist = true;
                break;
            case 'h':
                // Leaves from inside the loop: options before --help have already been checked,
                // those after it are not looked at.
                std::fputs(HELP, stdout);
                std::exit(0);
            case 'V':
                std::puts("kestro-sim " KESTRO_VERSION);
                std::exit(0);
            default:
                // getopt_long has named the option.
                std::fputs("Try 'kestro-sim --help' for more information.\n", stderr);
                return 2;
        }
    }

    // By default getopt_long has moved the operands behind the options, so they run from optind to
    // argc. With none, scenario keeps its default.
    int left = argc - optind;
    if (left > 0) options.scenario = argv[optind];
    const std::string& s = options.scenario;
    if (s != "console" && s != "echo" && s != "flood" && s != "replay") {
        return usage_error("'%s' is not a scenario (console, echo, flood, replay)", s.c_str());
    }
    if (s == "replay") {
        // left counts the scenario word too: "replay a.bin" gives 2, and a third operand is the
        // one reported as unexpected. The test for fewer than 2 must precede the use of
        // argv[optind + 1].
        if (left < 2) return usage_error("replay needs a FILE%s", "");
        options.replay_file = argv[optind + 1];
        if (left > 2) return usage_error("unexpected argument '%s'", argv[optind + 2]);
    } else if (left > 1) {
        return usage_error("unexpected argument '%s'", argv[optind + 1]);
    }
    // Flood and Replay override finished(); Echo keeps the base class's false and so has no end to
    // hang up at.
    if (options.hangup_at_end && s != "flood" && s != "replay") {
        return usage_error("--hangup-at-end is for flood and replay, not %s", s.c_str());
    }
    // Tested after the loop because --file may follow --pattern on the command line.
    if (options.pattern == "file" && s == "flood" && options.pattern_file.empty()) {
        return usage_error("--pattern file needs --file PATH%s", "");
    }
    return 0;
}

}  // namespace

// The exit status is 2 for a bad command line, 1 for a scenario or device that can't be set up,
// and otherwise what run_device returns.
int main(int argc, char** argv) {
    // The command line.
    sim::Options options;
    if (int status = parse_command_line(argc, argv, options)) return status;

    // The scenario, before the device: a file it cannot read is a set-up failure.
    std::unique_ptr<sim::Scenario> scenario;
    // The name has been validated, so exactly one of these tests holds, and scenario stays null
    // only if its factory failed.
    if (options.scenario == "console") scenario = sim::make_console(options);
    if (options.scenario == "echo") scenario = sim::make_echo();
    if (options.scenario == "flood") {
        scenario = sim::make_flood(options, static_cast<std::uint64_t>(options.count));
    }
    if (options.scenario == "replay") scenario = sim::make_replay(options);
    if (!scenario) return 1;

    // The pty, the link and the record; then the play, until it ends.
    sim::Device device;
    if (sim::open_device(device, options) < 0) {
        // A failed open may leave part of the set-up behind, so the same clean-up runs as after a
        // play.
        sim::close_device(device, options);
        return 1;
    }
    int status = sim::run_device(device, *scenario, options);
    // The flood and replay summaries can follow the close because they read the count in
    // device.sent, not the open pty.
    sim::close_device(device, options);
    std::fputs(scenario->summary(device).c_str(), stderr);
    return status;
}
