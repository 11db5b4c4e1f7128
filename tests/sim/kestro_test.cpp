// SPDX-License-Identifier: MIT
// kestro in line mode with kestro-sim as its serial device.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>

#include "sim_process.h"

using namespace simtest;

namespace {

// What kestro wrote on its terminal up to its end; the terminal itself stays open.
std::string output_to_exit(harness::Kestro& kestro) {
    std::string out;
    auto deadline = Clock::now() + 30s;
    while (kestro.running() && Clock::now() < deadline) {
        harness::read_until(
            kestro.terminal(), out, [](const std::string&) { return false; }, 50ms);
    }
    return out + harness::drain(kestro.terminal(), 100ms);
}

}  // namespace

TEST(KestroOnSim, LineModeShowsTheDeviceAndSendsWhatIsTyped) {
    TempDir dir;
    SimProcess sim;
    ASSERT_TRUE(sim.start({"console", "--link", dir / "ttySIM0", "--record", dir / "sent"}));
    harness::Kestro kestro;
    ASSERT_TRUE(kestro.start({"--stdin", dir / "ttySIM0"}));

    // The default receive rule shows each CR LF of the device as one newline, which the
    // terminal (ONLCR) turns back into CR LF.
    std::string screen;
    EXPECT_TRUE(harness::read_until_contains(kestro.terminal(), screen,
                                             "Type 'help' for the commands.\r\nsim> "))
        << screen;
    EXPECT_NE(screen.find("Booting Linux on physical CPU 0x0\r\n"), std::string::npos);

    // Enter on the terminal arrives as LF (ICRNL); the transmit rule raw sends it as it is.
    harness::write_all(kestro.terminal(), "version\r");
    EXPECT_TRUE(harness::read_until_contains(
        kestro.terminal(), screen, "version\r\nkestro-sim console 1.0, firmware 2.1.0 (sim-a7)"))
        << screen;
    harness::write_all(kestro.terminal(), "uptime\r");
    EXPECT_TRUE(harness::read_until_contains(kestro.terminal(), screen, "\r\nup 0:00:0"));
    EXPECT_EQ(file_text(dir / "sent"), "version\nuptime\n");

    // kestro ends by the signal; the simulator follows, and takes its link with it.
    kill(kestro.pid(), SIGTERM);
    EXPECT_EQ(kestro.wait(), 128 + SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
    struct stat st {};
    EXPECT_NE(lstat((dir / "ttySIM0").c_str(), &st), 0);
}

TEST(KestroOnSim, FloodArrivesWholeAndTheHangUpEndsLineMode) {
    struct Case {
        std::vector<std::string> flood;
        std::size_t count;
    };
    const Case cases[] = {
        {{"flood", "-n", "2000000", "--pattern", "random", "--seed", "3"}, 2000000},
        {{"flood", "-n", "100000", "--pattern", "text"}, 100000},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.flood;
        args.push_back("--hangup-at-end");
        SimProcess sim;
        ASSERT_TRUE(sim.start(args));
        harness::Kestro kestro;
        // A raw terminal and the raw receive rule: the bytes on the terminal are the bytes sent.
        ASSERT_TRUE(
            kestro.start({"--stdin", "--rx-nl", "raw", sim.slave_path()}, 24, 80, "", true));
        std::string screen = output_to_exit(kestro);
        EXPECT_EQ(kestro.wait(), 255);
        EXPECT_EQ(kestro.stderr_text(), "Error reading: " + harness::error_text(EIO) + "\n");
        EXPECT_EQ(sim.wait(), 0);
        EXPECT_EQ(screen.size(), c.count);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(sim.err(), m, std::regex("crc32 ([0-9a-f]{8})")))
            << sim.err();
        EXPECT_EQ(crc32_of(screen), std::stoul(m[1], nullptr, 16));
    }
}

TEST(KestroOnSim, UnpluggingTheDeviceEndsLineModeWithItsMessage) {
    SimProcess sim;
    ASSERT_TRUE(sim.start({"console", "--hangup-after", "0.5"}));
    harness::Kestro kestro;
    ASSERT_TRUE(kestro.start({"--stdin", sim.slave_path()}));
    std::string screen;
    EXPECT_TRUE(harness::read_until_contains(kestro.terminal(), screen, "sim> "));
    EXPECT_EQ(kestro.wait(), 255);
    EXPECT_EQ(kestro.stderr_text(), "Error reading: " + harness::error_text(EIO) + "\n");
    EXPECT_EQ(sim.wait(), 0);
}

TEST(KestroOnSim, FullScreenSendsKeysAndEndsCleanlyWhenTheDeviceIsUnplugged) {
    TempDir dir;
    SimProcess sim;
    ASSERT_TRUE(sim.start({"console", "--record", dir / "sent", "--hangup-after", "2"}));
    harness::Kestro kestro;
    ASSERT_TRUE(kestro.start({sim.slave_path()}, 24, 80, "", true));
    std::string screen;
    EXPECT_TRUE(harness::read_until_contains(kestro.terminal(), screen, "commands."));

    // Enter arrives as CR from a raw terminal; curses hands it over as LF, sent as LF.
    harness::write_all(kestro.terminal(), "version\r");
    harness::write_all(kestro.terminal(),
                       "\033[D");  // Left reaches the device as an xterm sends it
    EXPECT_TRUE(harness::read_until_contains(kestro.terminal(), screen, "firmware"));

    EXPECT_EQ(kestro.wait(), 1);
    EXPECT_EQ(kestro.stderr_text(), "Error reading: " + harness::error_text(EIO) + "\n");
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_EQ(file_text(dir / "sent"), "version\n\033[D");
}
