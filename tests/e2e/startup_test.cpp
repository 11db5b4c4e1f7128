// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "../settings/help_texts.h"
#include "harness.h"

using namespace harness;

namespace {

// Its directory does not exist, so opening it fails with ENOENT. A case that passes it yet expects
// another message also shows that the program gave up before the open.
constexpr const char* MISSING = "/nonexistent/ttyS9";
// Built from the binary's own path, the same text the parser's diagnostics begin with.
const std::string USAGE = help_text(kestro_binary());
const std::string RAW_REFUSED =
    "Error: receive newline character option 'raw' unsupported in curses mode (CR characters "
    "will delete lines).\n";
const std::string OPEN_FAILED = "Error opening serial port: " + error_text(ENOENT) + "\n";
const std::string NOT_A_TTY = "Error setting serial port options: " + error_text(ENOTTY) + "\n";

// Labels a failed expectation with its arguments, each followed by a space; an empty list gives an
// empty label.
std::string shown(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args)
        s += a + " ";
    return s;
}

// "@dev" in an argument list stands for a pty slave, "@file" for a regular file.
struct Devices {
    Pty device;
    TempDir dir;
    // Initialised from dir, so it must stay declared after it: members are built in declaration
    // order.
    const std::string file = dir / "file";

    Devices() {
        // The result is not checked here; a test that needs the device looks at device.master and
        // skips.
        device.open();
        dir.write("file", "");
    }
    // Works on its own copy, so the case tables keep their placeholders. Only a whole argument is
    // replaced, not one like "--x=@dev".
    std::vector<std::string> resolve(std::vector<std::string> args) const {
        for (std::string& a : args) {
            if (a == "@dev") a = device.path;
            if (a == "@file") a = file;
        }
        return args;
    }
};

// In the child: `options` added to the sanitizer's own, `name` (ASAN_OPTIONS, TSAN_OPTIONS).
void add_sanitizer_options(const char* name, const std::string& options) {
    const char* before = std::getenv(name);
    setenv(name, ((before != nullptr ? std::string(before) + ":" : "") + options).c_str(), 1);
}

// A sanitizer's notes ("==PID==WARNING: ...") taken out of standard error.
std::string without_sanitizer_lines(const std::string& err) {
    std::string kept;
    for (std::size_t at = 0; at < err.size();) {
        const std::size_t end = std::min(err.find('\n', at), err.size() - 1) + 1;
        if (err.compare(at, 2, "==") != 0) kept += err.substr(at, end - at);
        at = end;
    }
    return kept;
}

}  // namespace

TEST(Startup, TextRequestsAndCommandLineErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    // A missing device is an error with status 1 even beside a valid option, while a request for
    // help wins over a bad parity value. With both -v and -h, the version is printed. All of it
    // goes to stderr, and stdout stays empty.
    const Case cases[] = {
        {{}, USAGE, 1},
        {{"-b", "300"}, USAGE, 1},
        {{"-h"}, USAGE, 0},
        {{"--help", MISSING}, USAGE, 0},
        {{"-p", "bogus", "-h", MISSING}, USAGE, 0},
        {{"-k"}, commands_text(), 0},
        {{"-v"}, version_text(), 0},
        {{"-v", "-h"}, version_text(), 0},
    };
    for (const Case& c : cases) {
        std::string err, out;
        EXPECT_EQ(run_to_end(c.args, &err, &out), c.status) << shown(c.args);
        EXPECT_EQ(err, c.err) << shown(c.args);
        EXPECT_EQ(out, "") << shown(c.args);
    }
}

TEST(Startup, ParserErrorsGiveTheDiagnosticAndTheHelpWithStatusOne) {
    // These fail in the parser itself: unknown names, a -b with no value after it, a value given
    // to --hex, and shortened names such as --he, which begins both --help and --hex-nl.
    const std::vector<std::string> cases[] = {
        {"--bogus", MISSING},    {"-z", MISSING},      {MISSING, "-b"},
        {"--he", MISSING},       {"--hex=1", MISSING}, {"--flow_control", "none", MISSING},
        {"--rx", "cr", MISSING},
    };
    for (const auto& args : cases) {
        std::string err;
        EXPECT_EQ(run_to_end(args, &err), 1) << shown(args);
        // The diagnostic's wording is left open: the first line need only begin with the program's
        // path, and everything after its newline must be exactly the help.
        std::size_t end = err.find('\n');
        ASSERT_NE(end, std::string::npos) << shown(args);
        EXPECT_EQ(err.rfind(kestro_binary() + ": ", 0), 0u) << err;
        EXPECT_EQ(err.substr(end + 1), USAGE) << shown(args);
    }
}

TEST(Startup, EachFailureHasItsMessageAndStatusOne) {
    Devices d;
    if (!d.device.master) GTEST_SKIP() << "no pty";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Rows with several bad values pin the order of the checks: baud rate, data bits, parity, stop
    // bits, flow control. "-b 0" on a regular file still reports ENOTTY, so the terminal check
    // comes before them all. Two numbers guard against 32-bit wrapping: -2147483649 would become
    // 2147483647, a positive size, and 4294976896 would become 9600, a usual rate.
    const Case cases[] = {
        // Checked before the device is opened, so a missing device is not what is reported.
        {{"--rx-nl", "raw", MISSING}, RAW_REFUSED},
        {{"--rx-nl", "RAW", "--buffer-size", "-1", MISSING}, RAW_REFUSED},
        {{"--buffer-size", "-1", MISSING}, "Invalid buffer size!\n"},
        {{"--buffer-size", "0", MISSING}, "Invalid buffer size!\n"},
        {{"-s", "--buffer-size=0", MISSING}, "Invalid buffer size!\n"},
        {{"--buffer-size", "-2147483649", MISSING}, "Invalid buffer size!\n"},
        // Line mode allows raw receive newlines; the flow-control spelling of the help works.
        {{"-s", "--rx-nl", "raw", MISSING}, OPEN_FAILED},
        {{"--flow-control", "rtscts", MISSING}, OPEN_FAILED},
        {{MISSING}, OPEN_FAILED},
        {{"@file"}, NOT_A_TTY},
        {{"-b", "0", "@file"}, NOT_A_TTY},
        {{"-b", "0", "@dev"}, "Invalid baudrate setting!\n"},
        {{"-b", "fast", "-p", "bogus", "-t", "3", "@dev"}, "Invalid baudrate setting!\n"},
        {{"-b", "4294976896", "@dev"}, "Invalid baudrate setting!\n"},  // 2^32 + 9600
        {{"-b", "230400", "@dev"}, "Invalid baudrate setting!\n"},
        {{"-d", "9", "-p", "bogus", "@dev"}, "Invalid data bits setting!\n"},
        {{"-p", "mark", "-t", "3", "@dev"}, "Invalid parity setting!\n"},
        {{"-t", "3", "-f", "hw", "@dev"}, "Invalid stop bits setting!\n"},
        {{"-f", "hw", "@dev"}, "Invalid flow control setting!\n"},
        {{"--flow-control", "bogus", "@dev"}, "Invalid flow control setting!\n"},
        // Every spelling reaches the same option on every C library.
        {{"--flow", "bogus", "@dev"}, "Invalid flow control setting!\n"},
        {{"--flow-c=bogus", "@dev"}, "Invalid flow control setting!\n"},
        {{"--flowc", "bogus", "@dev"}, "Invalid flow control setting!\n"},
        // The terminal library holds at most 32767 pad rows, and says nothing about why.
        {{"--buffer-size", "32768", "@dev"},
         "Error creating curses screen: " + error_text(EINVAL) + "\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = d.resolve(c.args);
        std::string err;
        EXPECT_EQ(run_to_end(args, &err), 1) << shown(args);
        EXPECT_EQ(err, c.err) << shown(args);
    }
}

// Two readers of one line would each get only part of what arrives.
TEST(Startup, OneProgramPerLine) {
    Pty device;
    if (!device.open()) GTEST_SKIP() << "no pty";
    const std::string busy = "Error opening serial port: " + error_text(EBUSY) + "\n";
    // Terminal settings belong to the device, not to a descriptor, so the test's own slave shows
    // what the program set. Input flags of exactly IGNBRK mark a configured port; a failed read
    // leaves zeros and counts as not yet.
    auto configured = [&] {
        termios t{};
        tcgetattr(device.slave.get(), &t);
        return t.c_iflag == IGNBRK;
    };
    {
        Kestro first;
        ASSERT_TRUE(first.start({device.path}));
        // Without this wait the second run could reach the device before the first one holds it.
        ASSERT_TRUE(wait_for(configured)) << first.stderr_text();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{device.path}, {"-s", device.path}}) {
            std::string err;
            EXPECT_EQ(run_to_end(args, &err), 1) << shown(args);
            EXPECT_EQ(err, busy) << shown(args);
        }
        // The refused runs must not have disturbed the holder.
        EXPECT_TRUE(first.running());
    }
    // The lock went with the first run; another program's lock keeps kestro out the same way.
    const int other = open(device.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // A flock lock belongs to one open of the file, so this one conflicts with the program's own
    // open of the same path. LOCK_NB makes it fail at once if the first run still held the line.
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    std::string err;
    EXPECT_EQ(run_to_end({"-s", device.path}, &err), 1);
    EXPECT_EQ(err, busy);
    close(other);
    termios t{};
    tcgetattr(device.slave.get(), &t);
    // Clears the mark that configured() looks for, so settings left by the first run cannot pass
    // for those of the next.
    t.c_iflag = ICRNL;
    tcsetattr(device.slave.get(), TCSANOW, &t);
    Kestro after;
    ASSERT_TRUE(after.start({"-s", device.path}));
    // Stops on an early exit too, so a refused start is reported at once with its stderr instead
    // of running into the timeout.
    EXPECT_TRUE(wait_for([&] { return !after.running() || configured(); }));
    EXPECT_TRUE(after.running()) << after.stderr_text();
}

// A buffer that cannot be had: the message with the system's reason, and the port is closed
// before the end, as on the failure paths beside it (seen in a system call trace).
TEST(Startup, ABufferThatCannotBeAllocatedGivesBackThePort) {
    if (kestro_is_emulated()) GTEST_SKIP() << "the trace would show the emulator's calls";
    if (std::system("strace -o /dev/null true 2>/dev/null") != 0)
        GTEST_SKIP() << "no strace, or no tracing allowed here";
    Pty device;
    if (!device.open()) GTEST_SKIP() << "no pty";
    TempDir dir;
    const std::string trace = dir / "trace";
    ChildProcess kestro;
    ASSERT_TRUE(kestro.start(
        {"/usr/bin/strace", "-f", "-qq", "-e", "trace=openat,open,close", "-o", trace,
         kestro_binary(), "-s", "--buffer-size", "1500000000", device.path},
        [] {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
            // The sanitizers' allocator, which reserves far more address space than any limit
            // would let it, refuses the size itself; the leak check cannot run under a tracer.
            const char* limits = "allocator_may_return_null=1:max_allocation_size_mb=512";
            add_sanitizer_options("TSAN_OPTIONS", limits);
            add_sanitizer_options("ASAN_OPTIONS", limits);
            add_sanitizer_options("ASAN_OPTIONS", "detect_leaks=0");
#else
            const rlimit space{1u << 30, 1u << 30};
            setrlimit(RLIMIT_AS, &space);
#endif
        }));
    EXPECT_EQ(kestro.wait(20s), 1);
    EXPECT_EQ(without_sanitizer_lines(kestro.err()),
              "Error allocating memory for receive buffer: " + error_text(ENOMEM) + "\n");
    // The port's descriptor, from the open of the device, and its close.
    const std::string calls = file_text(trace);
    const std::size_t open = calls.find("\"" + device.path + "\"");
    ASSERT_NE(open, std::string::npos) << calls;
    const std::size_t end = calls.find('\n', open);
    const std::size_t result = calls.rfind("= ", end) + 2;
    const std::string fd = calls.substr(result, end - result);
    EXPECT_NE(calls.find("close(" + fd + ")", end), std::string::npos) << calls;
}

namespace {

// In the child: the system call `call` fails with EINVAL whenever its first argument is
// `first`, as a sandbox's filter would make it; status 77 where no filter can be set.
void fail_call(int call, unsigned first) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 3),
        // The low half of the argument, on a little-endian machine.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, first, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{sizeof program / sizeof *program, program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) < 0)
        _exit(77);
}

}  // namespace

// A handler that is not in place or a mask that is not set would leave the terminal changed at
// a later Ctrl-C: the start-up ends there, its message in the system-error form, status 1, the
// terminal as it was.
TEST(Startup, SignalHandlingThatCannotBeSetUpEndsTheStartUp) {
    if (kestro_is_emulated()) GTEST_SKIP() << "the filter would see the emulator's calls";
    struct Case {
        std::vector<std::string> args;
        int call;
        unsigned first;  // the signal, or how the mask changes
        const char* message;
    };
    const Case cases[] = {
        {{}, SYS_rt_sigaction, SIGTERM, "Error installing signal handlers"},
        {{"-s"}, SYS_rt_sigaction, SIGTERM, "Error installing signal handlers"},
        {{"-s"}, SYS_rt_sigaction, SIGCONT, "Error installing signal handlers"},
        {{}, SYS_rt_sigprocmask, SIG_BLOCK, "Error setting signal mask"},
        {{"-s"}, SYS_rt_sigprocmask, SIG_SETMASK, "Error setting signal mask"},
    };
    for (const Case& c : cases) {
        Pty device;
        if (!device.open()) GTEST_SKIP() << "no pty";
        std::vector<std::string> args = c.args;
        args.push_back(device.path);
        const std::string name =
            shown(args) + std::to_string(c.call) + " " + std::to_string(c.first);
        Kestro kestro;
        StartOptions options;
        options.in_child = [&c] {
            // The leak check stops the threads with the very calls that fail here.
            add_sanitizer_options("ASAN_OPTIONS", "detect_leaks=0");
            fail_call(c.call, c.first);
        };
        ASSERT_TRUE(kestro.start(args, options));
        const int status = kestro.wait(10s);
        if (status == 77) GTEST_SKIP() << "no system call filter here";
        EXPECT_EQ(status, 1) << name;
        EXPECT_EQ(kestro.stderr_text(), std::string(c.message) + ": " + error_text(EINVAL) + "\n")
            << name;
        // As the harness left it, a shell's terminal.
        const termios after = attributes_of(kestro.terminal_slave());
        EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), tcflag_t{ICANON | ECHO | ISIG}) << name;
        EXPECT_EQ(after.c_iflag & (ICRNL | IXON), tcflag_t{ICRNL | IXON}) << name;
        EXPECT_EQ(after.c_oflag & (OPOST | ONLCR), tcflag_t{OPOST | ONLCR}) << name;
    }
}
