#include <getopt.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

using namespace kestro;

namespace {

// Runs the option loop over `args` from a fresh parser and default settings.
int parse(std::vector<std::string> args) {
    settings = Settings{};
    args.insert(args.begin(), "kestro");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    optind = 0;  // glibc: a full re-initialisation of getopt
    opterr = 0;
    return parse_options(static_cast<int>(argv.size() - 1), argv.data());
}

}  // namespace

TEST(Options, DefaultsWithOnlyADevice) {
    ASSERT_EQ(parse({"/dev/ttyS0"}), PARSE_DONE);
    EXPECT_EQ(settings.baud_rate, 9600);
    EXPECT_EQ(settings.data_bits, 8);
    EXPECT_EQ(settings.parity, PARITY_NONE);
    EXPECT_EQ(settings.stop_bits, 1);
    EXPECT_EQ(settings.flow_control, FLOW_NONE);
    EXPECT_EQ(settings.tx_newline, NL_RAW);
    EXPECT_EQ(settings.rx_newline, NL_LF);
    EXPECT_EQ(settings.buffer_size, 4096);
    EXPECT_EQ(settings.display_flags, 0);
}
