// SPDX-License-Identifier: MIT
// Ctrl-D from the full screen: the dump files, and a dump that cannot be written.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "screen_harness.h"

using namespace screen_harness;

namespace {

// The text is 33 characters long, a length the standout check further down repeats as a plain
// number, so the two change together. It is looked for both in single rows of the emulated screen
// and in the raw terminal output.
const char* const FAILURE = "Error dumping tty buffer to file!";

// Numbers are padded to two digits, so 3 gives kestro-dump-03 and the names run from 00 to 99.
std::string dump_name(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "kestro-dump-%02d", n);
    return name;
}

// Pumps until the file holds `content`.
bool wait_file(Session& s, const TempDir& dir, const std::string& name,
               const std::string& content) {
    // The session is pumped between looks at the file, so kestro's drawing keeps being read while
    // the test waits.
    auto deadline = Clock::now() + 10s;
    for (;;) {
        bool exists = false;
        // An empty dump and a file not there yet must not be confused, so the flag has to be set
        // as well as the content equal. A half-written file merely compares unequal and is read
        // again.
        if (dir.read(name, &exists) == content && exists) return true;
        if (Clock::now() >= deadline) return false;
        s.pump(20ms);
    }
}

// With 00 to 99 all taken a dump finds no free name and must fail. The known content lets a test
// show afterwards that none was overwritten.
void fill_every_name(const TempDir& dir) {
    for (int n = 0; n < 100; ++n)
        dir.write(dump_name(n), "old");
}

}  // namespace

TEST(ScreenDump, WritesTheBufferOldestFirstToTheNextFreeName) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // With 0 and 2 taken, the dumps below should fill the gap at 1 first, then go to 3 and 4.
    dir.write(dump_name(0), "zero");
    dir.write(dump_name(2), "two");
    Session s;
    ASSERT_TRUE(s.start({"--buffer-size", "16"}, 24, 80, dir.path())) << s.stderr_text();
    // Twenty bytes into a buffer of 16 push out the first four, "0123". Waiting for the row makes
    // sure they have all arrived before the dump is asked for.
    s.device_sends("0123456789abcdefghij");
    ASSERT_TRUE(s.wait_row(0, "0123456789abcdefghij")) << s.screen().picture();

    // The ring holds the newest 16 bytes.
    s.type(ctrl('d'));
    // Each file is waited for before the next Ctrl-D, so two requests cannot run together and the
    // order of names is fixed.
    EXPECT_TRUE(wait_file(s, dir, dump_name(1), "456789abcdefghij"));
    s.type(ctrl('d'));
    EXPECT_TRUE(wait_file(s, dir, dump_name(3), "456789abcdefghij"));
    // A cleared buffer dumps as an empty file.
    s.type(ctrl('l') + ctrl('d'));
    EXPECT_TRUE(wait_file(s, dir, dump_name(4), ""));

    EXPECT_EQ(dir.read(dump_name(0)), "zero");
    EXPECT_EQ(dir.read(dump_name(2)), "two");
    // The two files written at the start and the three dumps, with no stray or temporary file
    // beside them.
    EXPECT_EQ(dir.names().size(), 5u);
    EXPECT_EQ(s.screen().find(FAILURE), -1) << s.screen().picture();
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.stderr_text(), "");
}

TEST(ScreenDump, FailureShowsInStandoutForAWhileAndTheRunGoesOn) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    fill_every_name(dir);
    Session s;
    ASSERT_TRUE(s.start({}, 24, 80, dir.path())) << s.stderr_text();
    s.device_sends("visible");
    ASSERT_TRUE(s.wait_row(0, "visible")) << s.screen().picture();

    s.type(ctrl('d'));
    ASSERT_TRUE(s.wait_for([](const Emulator& e) { return e.find(FAILURE) >= 0; }))
        << s.screen().picture();
    // Kept for later: the second failure is expected relative to this row.
    const int row = s.screen().find(FAILURE);
    // An offset in the row's text serves as a column as long as each cell before it holds one
    // single-byte character.
    const int col = static_cast<int>(s.screen().row(row).find(FAILURE));
    for (int c = col; c < col + 33; ++c)
        EXPECT_TRUE(s.screen().cell(row, c).reverse) << "column " << c;
    // Keys still go out while the message stands.
    s.type("k");
    EXPECT_EQ(s.device_reads(1), "k");

    // Then the view comes back, and new bytes are read and shown.
    ASSERT_TRUE(s.wait_for([](const Emulator& e) {
        // Both halves are needed: the message must be gone and the row it may have disturbed must
        // be drawn again.
        return e.find(FAILURE) < 0 && e.row(0) == "visible";
    })) << s.screen().picture();
    // The standout attribute must not stick to the text drawn after the message.
    EXPECT_FALSE(s.screen().cell(0, 0).reverse);
    s.device_sends(" more");
    EXPECT_TRUE(s.wait_row(0, "visible more")) << s.screen().picture();

    // The next failure shows one row lower.
    s.type(ctrl('d'));
    EXPECT_TRUE(s.wait_for([&](const Emulator& e) {
        return e.row(row + 1).find(FAILURE) != std::string::npos;
    })) << s.screen().picture();
    // The view has to recover from the second failure too, with the bytes that came in between.
    ASSERT_TRUE(s.wait_row(0, "visible more")) << s.screen().picture();

    for (int n = 0; n < 100; ++n)
        EXPECT_EQ(dir.read(dump_name(n)), "old") << n;
    EXPECT_EQ(dir.names().size(), 100u);
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.stderr_text(), "");
}

TEST(ScreenDump, CtrlCDuringTheFailurePauseEndsTheRunAfterIt) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    fill_every_name(dir);
    Session s;
    ASSERT_TRUE(s.start({}, 24, 80, dir.path())) << s.stderr_text();
    s.type(ctrl('d'));
    ASSERT_TRUE(s.wait_for([](const Emulator& e) { return e.find(FAILURE) >= 0; }))
        << s.screen().picture();
    // Typed while the message is still up, so the key waits out the pause; the run must then end
    // as cleanly as at any other time.
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.stderr_text(), "");
    EXPECT_EQ(s.terminal_state(),
              "normal screen, cooked input, echo, normal cursor keys, left the alternate screen 1 "
              "time(s)");
}

// Ctrl-D, and the device unplugged before the receive thread's next turn.
TEST(ScreenDump, ADumpAskedForJustBeforeAnUnplugIsServedFirst) {
    const std::string READ_FAILED = "Error reading: " + harness::error_text(EIO) + "\n";
    for (bool writable : {true, false}) {
        // Whether the dump or the hang-up is noticed first is a race, so each case is run ten
        // times, with a fresh directory so that name 00 starts out free or taken as the case
        // needs.
        for (int run = 0; run < 10; ++run) {
            SCOPED_TRACE(std::string(writable ? "written" : "failed") + " run " +
                         std::to_string(run));
            TempDir dir;
            ASSERT_FALSE(dir.path().empty());
            if (!writable) fill_every_name(dir);
            Session s;
            ASSERT_TRUE(s.start({}, 24, 80, dir.path())) << s.stderr_text();
            s.device_sends("kept\n");
            ASSERT_TRUE(s.wait_row(0, "kept")) << s.screen().picture();
            s.type(ctrl('d'));
            // The marker key typed here follows Ctrl-D, so once it reaches the device, Ctrl-D has
            // been handled.
            ASSERT_TRUE(s.keys_taken());  // the request is raised
            s.hang_up_device();
            EXPECT_NE(s.finish(), -1);
            if (writable) {
                // The dump holds the bytes received, line feed included, not the text of the
                // screen's rows.
                EXPECT_EQ(dir.read(dump_name(0)), "kept\n");
                EXPECT_EQ(s.stderr_text(), READ_FAILED);
            } else {
                // Served in time, the failure is shown on the screen; otherwise it is told
                // with the read error.
                const bool shown = s.terminal_output().find(FAILURE) != std::string::npos;
                // The whole raw output decides which text is expected, because by now the full
                // screen has been left and the message is no longer on it.
                EXPECT_EQ(s.stderr_text(),
                          shown ? READ_FAILED : FAILURE + std::string("\n") + READ_FAILED);
            }
        }
    }
}
