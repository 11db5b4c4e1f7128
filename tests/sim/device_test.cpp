// SPDX-License-Identifier: MIT
// kestro-sim on its own: the test opens the slave as a terminal would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>

#include "sim_process.h"

using namespace simtest;
using namespace std::string_literals;

namespace {

// The "crc32 XXXXXXXX" that the simulator reports for what it generated.
std::uint32_t reported_crc(const std::string& err) {
    std::smatch m;
    // Without a match the result is 0, the same value that a report of "crc32 00000000" gives. A
    // report ending in 0000002a gives 42.
    if (!std::regex_search(err, m, std::regex("crc32 ([0-9a-f]{8})"))) return 0;
    return static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
}

// Runs a flood or replay that hangs up at its end; what the line delivered.
std::string delivered(std::vector<std::string> args, std::string* err = nullptr) {
    // The hang-up is what ends the read below; the caller's arguments name only the scenario and
    // its options.
    args.push_back("--hangup-at-end");
    SimProcess sim;
    // The marker text stands in for the data, so a failed start shows up as a mismatch in the
    // caller's comparison.
    if (!sim.start(args)) return "(no slave path)";
    Fd line = open_line(sim.slave_path());
    // The line is drained before the wait, since the simulator ends after its output has been
    // delivered. Standard error is taken after the wait, when the process can add nothing more to
    // it.
    std::string bytes = read_to_end(line.get());
    EXPECT_EQ(sim.wait(), 0) << sim.err();
    if (err) *err = sim.err();
    return bytes;
}

}  // namespace

TEST(SimFlood, DeliversEveryByteOfEachPatternWithTheReportedChecksum) {
    struct Case {
        std::vector<std::string> args;
        std::size_t count;
    };
    // The counts cut the patterns in mid-unit: 1,000,000 is 15,384 text lines of 65 bytes and 40
    // more, and 300,000 is 1,171 rounds of 256 and 224 more. A count of 0 must still produce a
    // checksum and "0 sent".
    const Case cases[] = {
        {{"flood", "-n", "1000000"}, 1000000},
        {{"flood", "-n", "300000", "--pattern", "bytes"}, 300000},
        {{"flood", "-n", "250001", "--pattern", "random", "--seed", "42"}, 250001},
        {{"flood", "-n", "0"}, 0},
    };
    for (const Case& c : cases) {
        std::string err;
        std::string bytes = delivered(c.args, &err);
        // Index 2 is the byte count in these rows, so a new row needs at least three arguments in
        // this order.
        EXPECT_EQ(bytes.size(), c.count) << c.args[2];
        EXPECT_EQ(crc32_of(bytes), reported_crc(err)) << err;
        EXPECT_NE(err.find(std::to_string(c.count) + " sent"), std::string::npos) << err;
    }
}

TEST(SimFlood, PatternsHaveTheirDocumentedShape) {
    // Text: numbered 65-byte lines, so a lost or doubled byte shows in the numbers.
    std::string text = delivered({"flood", "-n", std::to_string(65 * 2000 + 10)});
    // Asserted first because substr throws when its start lies beyond the end of the string.
    ASSERT_EQ(text.size(), 65u * 2000 + 10);
    for (int i = 0; i < 2000; i += 499) {
        char expected[80];
        std::snprintf(expected, sizeof expected,
                      "%08d The quick brown fox jumps over the lazy dog 0123456789\r\n", i);
        EXPECT_EQ(text.substr(65 * static_cast<std::size_t>(i), 65), expected);
    }
    EXPECT_EQ(text.substr(std::size_t{65} * 2000), "00002000 T");

    std::string bytes = delivered({"flood", "-n", "600", "--pattern", "bytes"});
    ASSERT_EQ(bytes.size(), 600u);
    // 600 bytes are two full rounds of 256 and 88 bytes of a third, ending in 87. The cast matters
    // because plain char may be signed, and 200 would then compare as -56.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(bytes[i]), i % 256) << i;

    // Random: the same stream for the same seed, another for another seed.
    std::vector<std::string> seven = {"flood", "-n", "4096", "--pattern", "random", "--seed", "7"};
    std::vector<std::string> eight = seven;
    eight.back() = "8";
    std::string a = delivered(seven);
    EXPECT_EQ(a.size(), 4096u);
    EXPECT_EQ(delivered(seven), a);
    EXPECT_NE(delivered(eight), a);

    TempDir dir;
    dir.write("unit", "AB\r\n");
    // Ten bytes from a four-byte file are two whole copies and the first two bytes of a third.
    EXPECT_EQ(delivered({"flood", "-n", "10", "--pattern", "file", "--file", dir / "unit"}),
              "AB\r\nAB\r\nAB");
}

TEST(SimFlood, BaudRatePacesTheOutput) {
    // 1000 bytes at 9600 bit/s and 10 bits a byte cannot arrive in less than about 1.04 s.
    auto start = Clock::now();
    std::string bytes = delivered({"flood", "-n", "1000", "--baud", "9600"});
    auto took = Clock::now() - start;
    EXPECT_EQ(bytes.size(), 1000u);
    EXPECT_GE(took, 900ms);

    // The first bytes keep the pace however long the device took to make them (a large
    // flood queues 64 KiB at once): 6,000 bytes at 500,000 bit/s take 120 ms.
    SimProcess sim;
    ASSERT_TRUE(sim.start({"flood", "-n", "1000000", "--baud", "500000"}));
    auto opened = Clock::now();
    Fd line = open_line(sim.slave_path());
    std::string head;
    // Reading stops at 6,000 bytes, since the whole million would take 20 s at this rate. The
    // bound of 110 ms leaves 10 ms of slack below the calculated 120.
    EXPECT_TRUE(harness::read_until(line.get(), head,
                                    [](const std::string& s) { return s.size() >= 6000; }));
    EXPECT_GE(Clock::now() - opened, 110ms) << head.size() << " bytes";
}

TEST(SimReplay, SendsTheFileUnchanged) {
    TempDir dir;
    std::string capture;
    // Forty rounds of the 256 byte values make 10,240 bytes. They include NUL, CR, LF and the XON
    // and XOFF codes, which a terminal line that is not in raw mode would act on or alter.
    for (int round = 0; round < 40; ++round)
        for (int b = 0; b < 256; ++b)
            capture.push_back(static_cast<char>(b));
    dir.write("capture", capture);
    std::string err;
    EXPECT_EQ(delivered({"replay", dir / "capture"}, &err), capture);
    EXPECT_EQ(reported_crc(err), crc32_of(capture));
}

TEST(SimEcho, SendsBackAndRecordsWhatTheTerminalSent) {
    TempDir dir;
    SimProcess sim;
    ASSERT_TRUE(sim.start({"echo", "--record", dir / "sent"}));
    Fd line = open_line(sim.slave_path());
    // The s suffix keeps the length of the literal; built from a plain char pointer, the string
    // would end at the first NUL. It is 18 bytes long, with the last NUL counted.
    const std::string typed = "hello\r\n\x00\x01\xff binary\0"s;  // NULs included
    harness::write_all(line.get(), typed);
    std::string back;
    EXPECT_TRUE(harness::read_until(
        line.get(), back, [&](const std::string& s) { return s.size() >= typed.size(); }));
    EXPECT_EQ(back, typed);
    // The simulator is still running here, so what it echoed must already be in the record file
    // and not wait in a buffer for its exit.
    EXPECT_EQ(file_text(dir / "sent"), typed);
    line.reset();
    // The terminal closed the line for good: the simulator ends by itself.
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_NE(sim.err().find("the terminal closed the line"), std::string::npos) << sim.err();
}

TEST(SimConsole, BootsToAPromptAndAnswersCommands) {
    SimProcess sim;
    ASSERT_TRUE(sim.start({"console"}));
    Fd line = open_line(sim.slave_path());
    std::string seen;
    // Reading through the first prompt puts the session at a known point; the exact comparisons
    // below start right after it.
    ASSERT_TRUE(harness::read_until_contains(line.get(), seen, "\r\nsim> ")) << seen;
    EXPECT_NE(seen.find("Booting Linux"), std::string::npos);

    std::string block;
    for (int b = 0; b < 256; ++b)
        block.push_back(static_cast<char>(b));
    struct Case {
        std::string typed;
        std::string answer;  // what follows the echo, up to the next prompt
    };
    // The rows share one session, so stray output from one spoils the next. CR, LF and CR LF each
    // end a line once: a second prompt after "verx\bsion\r\n" would appear in front of the dump
    // answer. The echo of a backspace is "\b \b", which steps back, blanks the character and steps
    // back again.
    const Case cases[] = {
        {"version\r", "version\r\nkestro-sim console 1.0, firmware 2.1.0 (sim-a7)\r\nsim> "},
        {"  version  \n",
         "  version  \r\nkestro-sim console 1.0, firmware 2.1.0 (sim-a7)\r\nsim> "},
        {"verx\bsion\r\n",
         "verx\b \bsion\r\nkestro-sim console 1.0, firmware 2.1.0 (sim-a7)\r\nsim> "},
        {"dump\r", "dump\r\n256 bytes follow:\r\n" + block + "\r\nsim> "},
        {"frobnicate\r", "frobnicate\r\nfrobnicate: command not found\r\nsim> "},
        {"flood x\r", "flood x\r\nusage: flood BYTES (at most 1073741824)\r\nsim> "},
        {"\r", "\r\nsim> "},
    };
    for (const Case& c : cases) {
        harness::write_all(line.get(), c.typed);
        std::string got;
        // Stops at the expected length, so that a matching answer leaves nothing unread for the
        // following row.
        harness::read_until(line.get(), got,
                            [&](const std::string& s) { return s.size() >= c.answer.size(); });
        EXPECT_EQ(got, c.answer) << c.typed;
    }

    harness::write_all(line.get(), "flood 1000\r");
    std::string flood;
    harness::read_until_contains(line.get(), flood, "\r\nsim> ");
    const std::string head = "flood 1000\r\n";
    // The echo is 12 bytes, then come 1,000 of payload, 2 for the line break and 5 for the prompt,
    // 1,019 in all.
    ASSERT_EQ(flood.size(), head.size() + 1000 + 2 + 5);
    EXPECT_EQ(flood.substr(head.size(), 65),
              "00000000 The quick brown fox jumps over the lazy dog 0123456789\r\n");

    harness::write_all(line.get(), "uptime\r");
    std::string uptime;
    harness::read_until_contains(line.get(), uptime, "sim> ");
    // The pattern admits 0 to 9 seconds, so the steps above have to finish within ten seconds of
    // the console's start.
    EXPECT_TRUE(std::regex_search(uptime, std::regex("\r\nup 0:00:0[0-9]\r\n"))) << uptime;
}

TEST(SimConsole, PrintsAStatusLineWhileIdle) {
    SimProcess sim;
    ASSERT_TRUE(sim.start({"console", "--status-interval", "0.3"}));
    Fd line = open_line(sim.slave_path());
    std::string seen;
    // Nothing is typed in this test, so the status line has to come from the interval alone, and a
    // new prompt has to follow it.
    EXPECT_TRUE(harness::read_until_contains(line.get(), seen, "[status] up 0:00:0"));
    EXPECT_TRUE(harness::read_until_contains(line.get(), seen, "bytes\r\nsim> "));
}

TEST(SimLink, PointsAtTheSlaveAndGoesAwayOnEveryEnd) {
    TempDir dir;
    std::string link = dir / "ttySIM0";
    auto target = [&] {
        char buf[256];
        // readlink adds no terminator, so the string is built from the returned length. A failure
        // gives an empty string, which matches no slave path.
        ssize_t n = readlink(link.c_str(), buf, sizeof buf);
        return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
    };
    auto exists = [&] {
        struct stat st {};
        // lstat examines the link itself. A link left behind by an ended simulator would point at
        // a vanished slave, and stat would follow it and wrongly report that nothing is there.
        return lstat(link.c_str(), &st) == 0;
    };

    // All three signals must lead to an orderly exit with status 0 and the link removed, not to
    // death by the signal.
    for (int stop : {SIGTERM, SIGINT, SIGHUP}) {
        SimProcess sim;
        ASSERT_TRUE(sim.start({"--link", link, "echo"}));
        EXPECT_EQ(target(), sim.slave_path());
        sim.signal(stop);
        EXPECT_EQ(sim.wait(), 0) << stop;
        EXPECT_FALSE(exists()) << stop;
    }

    // A stale link (from a killed simulator) is replaced; the terminal leaving ends the run.
    ASSERT_EQ(symlink("/dev/pts/nonexistent", link.c_str()), 0);
    {
        SimProcess sim;
        ASSERT_TRUE(sim.start({"--link", link, "console"}));
        EXPECT_EQ(target(), sim.slave_path());
        open_line(link);  // opened and closed at once
        EXPECT_EQ(sim.wait(), 0);
        EXPECT_FALSE(exists());
    }
    {
        SimProcess sim;
        ASSERT_TRUE(sim.start({"--link", link, "flood", "-n", "10", "--hangup-at-end"}));
        Fd line = open_line(link);
        EXPECT_EQ(read_to_end(line.get()).size(), 10u);
        EXPECT_EQ(sim.wait(), 0);
        EXPECT_FALSE(exists());
    }

    // Anything that is not a symbolic link is left alone.
    dir.write("ttySIM0", "mine");
    SimProcess sim;
    EXPECT_FALSE(sim.start({"--link", link, "echo"}));
    EXPECT_EQ(sim.wait(), 1);
    EXPECT_EQ(sim.err(), "kestro-sim: --link " + link + ": exists and is not a symbolic link\n");
    EXPECT_EQ(file_text(link), "mine");
}

TEST(SimHangup, ClosesTheLineAfterTheGivenTime) {
    SimProcess sim;
    ASSERT_TRUE(sim.start({"console", "--hangup-after", "0.5"}));
    auto start = Clock::now();
    Fd line = open_line(sim.slave_path());
    std::string seen = read_to_end(line.get());
    // The clock starts after the simulator does, so part of the 0.5 s may already have passed; the
    // lower bound of 400 ms allows for that.
    EXPECT_GE(Clock::now() - start, 400ms);
    EXPECT_NE(seen.find("sim> "), std::string::npos);
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_NE(sim.err().find("hanging up after 0.5 s"), std::string::npos) << sim.err();
}

TEST(SimHangup, PersistKeepsPlayingAcrossReopens) {
    SimProcess sim;
    ASSERT_TRUE(sim.start({"echo", "--persist"}));
    // The second round is the real proof: the line was closed, stayed closed for 0.7 s, and must
    // still echo when opened again.
    for (int round = 0; round < 2; ++round) {
        Fd line = open_line(sim.slave_path());
        harness::write_all(line.get(), "ping");
        std::string back;
        EXPECT_TRUE(harness::read_until_contains(line.get(), back, "ping"));
        line.reset();
        usleep(700 * 1000);  // longer than the grace after which a closed line ends the run
        EXPECT_TRUE(sim.running());
    }
    // With --persist a closed line does not end the run, so the test ends it with a signal.
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
}

TEST(SimCommandLine, BadArgumentsAreNamedWithStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the first line of standard error
    };
    // Bad values are reported under the long option name even when the short one was typed, as -n
    // gives --count. The nan row matters because strtod accepts that word as a number.
    const Case cases[] = {
        {{"--frobnicate"}, "kestro-sim: unrecognized option '--frobnicate'"},
        {{"--link"}, "kestro-sim: option '--link' requires an argument"},
        {{"teleport"}, "kestro-sim: 'teleport' is not a scenario (console, echo, flood, replay)"},
        {{"replay"}, "kestro-sim: replay needs a FILE"},
        {{"echo", "extra"}, "kestro-sim: unexpected argument 'extra'"},
        {{"flood", "-n", "12k"}, "kestro-sim: --count: '12k' is not a number of bytes"},
        {{"flood", "-n", "-5"}, "kestro-sim: --count: '-5' is not a number of bytes"},
        {{"-b", "fast"}, "kestro-sim: --baud: 'fast' is not a rate in bit/s"},
        {{"--hangup-after", "-1"}, "kestro-sim: --hangup-after: '-1' is not a number of seconds"},
        {{"--status-interval", "nan"},
         "kestro-sim: --status-interval: 'nan' is not a number of seconds"},
        {{"flood", "--pattern", "zeros"},
         "kestro-sim: --pattern: 'zeros' is not one of text, bytes, random, file"},
        {{"flood", "--pattern", "file"}, "kestro-sim: --pattern file needs --file PATH"},
        {{"console", "--hangup-at-end"},
         "kestro-sim: --hangup-at-end is for flood and replay, not console"},
    };
    for (const Case& c : cases) {
        SimProcess sim;
        EXPECT_FALSE(sim.start(c.args));
        EXPECT_EQ(sim.wait(), 2) << c.message;
        // The whole of standard error is compared, so any extra line fails the row.
        EXPECT_EQ(sim.err(), c.message + "\nTry 'kestro-sim --help' for more information.\n");
    }

    // Files that cannot be read are set-up failures, found before any device exists.
    SimProcess missing;
    EXPECT_FALSE(missing.start({"replay", "/nonexistent/capture"}));
    // Status 1 separates a failed set-up from the status 2 of a bad command line, and the message
    // comes without the --help hint.
    EXPECT_EQ(missing.wait(), 1);
    EXPECT_EQ(missing.err(), "kestro-sim: replay /nonexistent/capture: " +
                                 std::string(std::strerror(ENOENT)) + "\n");
}
