// SPDX-License-Identifier: MIT
// Line mode under what a shell and other processes do to it: suspend and resume, signal
// storms, a closed output pipe, and stop and continue.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

// Line mode's attributes are on the terminal.
bool taken(int slave) {
    return !(attributes_of(slave).c_lflag & ICANON);
}

// The terminal as a shell had it: what line mode turns off is on again.
bool restored(int slave) {
    const termios t = attributes_of(slave);
    return (t.c_lflag & (ICANON | ECHO | ECHOE)) == (ICANON | ECHO | ECHOE) && (t.c_iflag & IXON);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Processor time (user and system, in clock ticks) a process has used.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n >= 14) ticks += std::stol(field);
    }
    return ticks;
}

void write_text(int fd, const char* text) {
    ssize_t ignored = write(fd, text, std::strlen(text));
    (void)ignored;
}

// A terminal with a job-control shell reduced to one job, as dash or busybox ash keep it (no
// terminal modes of their own): the shell leads the terminal's session, runs kestro as the
// foreground job in a process group of its own, takes the terminal back when the job stops
// and continues it in the foreground or background when asked.
class JobShell {
  public:
    struct Options {
        std::string program = kestro_binary();
        int stdout_fd = -1;       // the terminal if -1
        bool background = false;  // started with &
    };

    ~JobShell() {
        if (job_ > 0) kill(job_, SIGKILL);
        commands_.reset();
        if (shell_ > 0) waitpid(shell_, nullptr, 0);
    }

    bool start(std::vector<std::string> args) { return start(std::move(args), Options()); }
    bool start(std::vector<std::string> args, const Options& options) {
        if (!terminal_.open()) return false;
        termios t = attributes_of(terminal_.slave.get());
        t.c_iflag |= ICRNL | IXON;
        t.c_oflag |= OPOST | ONLCR;
        t.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
        tcsetattr(terminal_.slave.get(), TCSANOW, &t);
        int events[2], commands[2], err[2];
        if (pipe2(events, O_CLOEXEC) < 0 || pipe2(commands, O_CLOEXEC) < 0 ||
            pipe2(err, O_CLOEXEC) < 0)
            return false;
        args.insert(args.begin(), options.program);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        shell_ = fork();
        if (shell_ < 0) return false;
        if (shell_ == 0) {
            run_shell(terminal_.slave.get(), events[1], commands[0], err[1], argv.data(), options);
        }
        close(events[1]);
        close(commands[0]);
        close(err[1]);
        events_.reset(events[0]);
        commands_.reset(commands[1]);
        err_.reset(err[0]);
        const std::string first = next_event();
        if (first.rfind("job ", 0) != 0) return false;
        job_ = std::stoi(first.substr(4));
        return true;
    }

    int terminal() const { return terminal_.master.get(); }
    int terminal_slave() const { return terminal_.slave.get(); }
    pid_t job() const { return job_; }
    void fg() { write_text(commands_.get(), "f"); }
    void bg() { write_text(commands_.get(), "b"); }

    /// The shell's next report: "stopped", "continued", or "exited N" (N as a shell shows it);
    /// empty on a time-out.
    std::string next_event(Clock::duration timeout = 10s) {
        read_until_contains(events_.get(), pending_, "\n", timeout);
        const std::size_t end = pending_.find('\n');
        if (end == std::string::npos) return "";
        std::string event = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (event.rfind("exited", 0) == 0) job_ = -1;
        return event;
    }
    std::string stderr_text() { return drain(err_.get(), 50ms); }

  private:
    [[noreturn]] static void run_shell(int tty, int events, int commands, int err, char** argv,
                                       const Options& o) {
        // Nothing of the test's but these descriptors reaches the shell or its job.
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != tty && fd != events && fd != commands && fd != err && fd != o.stdout_fd)
                close(fd);
        }
        setsid();
        ioctl(tty, TIOCSCTTY, 0);
        const int job_signals[] = {SIGTTOU, SIGTTIN, SIGTSTP, SIGINT, SIGQUIT};
        for (int s : job_signals)
            signal(s, SIG_IGN);
        int go[2];
        if (pipe(go) < 0) _exit(1);
        const pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            for (int s : job_signals)
                signal(s, SIG_DFL);
            char c;
            if (read(go[0], &c, 1) != 1) _exit(126);  // in its place first
            dup2(tty, 0);
            dup2(o.stdout_fd >= 0 ? o.stdout_fd : tty, 1);
            dup2(err, 2);
            rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            execv(argv[0], argv);
            _exit(127);
        }
        setpgid(job, job);
        if (!o.background) tcsetpgrp(tty, job);
        write_text(go[1], "g");
        char line[64];
        std::snprintf(line, sizeof line, "job %d\n", static_cast<int>(job));
        write_text(events, line);
        for (;;) {
            int st = 0;
            if (waitpid(job, &st, WNOHANG | WUNTRACED | WCONTINUED) == job) {
                if (WIFSTOPPED(st)) {
                    tcsetpgrp(tty, getpgrp());
                    write_text(events, "stopped\n");
                } else if (WIFCONTINUED(st)) {
                    write_text(events, "continued\n");
                } else {
                    const int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                    std::snprintf(line, sizeof line, "exited %d\n", status);
                    write_text(events, line);
                    _exit(0);
                }
            }
            pollfd p{commands, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            char c;
            if (read(commands, &c, 1) != 1) {
                kill(-job, SIGKILL);
                waitpid(job, nullptr, 0);
                _exit(0);
            }
            if (c == 'f') tcsetpgrp(tty, job);
            kill(-job, SIGCONT);
        }
    }

    Pty terminal_;
    Fd events_, commands_, err_;
    std::string pending_;
    pid_t shell_ = -1;
    pid_t job_ = -1;
};

struct LineModeSignals : ::testing::Test {
    Pty device;

    void SetUp() override {
        if (!device.open()) GTEST_SKIP() << "no pty";
    }
    std::string device_receives(const std::string& expected) {
        std::string got;
        read_until_contains(device.master.get(), got, expected, 10s);
        return got;
    }
};

}  // namespace

TEST_F(LineModeSignals, SuspendGivesTheTerminalBackAndResumeTakesItAgain) {
    JobShell shell;
    ASSERT_TRUE(shell.start({"-s", device.path}));
    ASSERT_TRUE(wait_for([&] { return taken(shell.terminal_slave()); })) << shell.stderr_text();
    write_all(shell.terminal(), "a");
    EXPECT_EQ(device_receives("a"), "a");

    write_all(shell.terminal(), "\x1a");  // Ctrl-Z
    ASSERT_EQ(shell.next_event(), "stopped");
    EXPECT_TRUE(restored(shell.terminal_slave()));
    // What arrives and what is typed while it is stopped waits in the kernel's queues.
    write_all(device.master.get(), "while stopped\n");
    write_all(shell.terminal(), "q");

    shell.fg();
    EXPECT_EQ(shell.next_event(), "continued");
    EXPECT_TRUE(wait_for([&] { return taken(shell.terminal_slave()); }));
    std::string shown;
    read_until_contains(shell.terminal(), shown, "while stopped\r\n", 10s);
    // Each key goes out as it is typed again, neither held until Enter nor echoed.
    write_all(shell.terminal(), "b");
    EXPECT_EQ(device_receives("qb"), "qb");
    shown += drain(shell.terminal(), 100ms);
    EXPECT_EQ(count_of(shown, "while stopped"), 1u) << shown;
    EXPECT_EQ(count_of(shown, "b"), 0u) << shown;

    // Stopped and continued by others while the shell changed the modes meanwhile.
    kill(shell.job(), SIGSTOP);
    ASSERT_EQ(shell.next_event(), "stopped");
    termios cooked = attributes_of(shell.terminal_slave());
    cooked.c_lflag |= ICANON | ECHO;
    tcsetattr(shell.terminal_slave(), TCSANOW, &cooked);
    shell.fg();
    EXPECT_EQ(shell.next_event(), "continued");
    EXPECT_TRUE(wait_for([&] { return taken(shell.terminal_slave()); }));
    write_all(shell.terminal(), "c");
    EXPECT_EQ(device_receives("c"), "c");

    write_all(shell.terminal(), "\x03");
    EXPECT_EQ(shell.next_event(), "exited 130");
    EXPECT_TRUE(restored(shell.terminal_slave()));
    EXPECT_EQ(shell.stderr_text(), "");
}

TEST_F(LineModeSignals, AResumeInTheBackgroundNeitherSpinsNorEndsNorTakesTheTerminal) {
    JobShell shell;
    ASSERT_TRUE(shell.start({"-s", device.path}));
    ASSERT_TRUE(wait_for([&] { return taken(shell.terminal_slave()); })) << shell.stderr_text();
    write_all(shell.terminal(), "\x1a");
    ASSERT_EQ(shell.next_event(), "stopped");
    shell.bg();
    ASSERT_EQ(shell.next_event(), "continued");

    const long before = cpu_ticks(shell.job());
    std::string shown;
    read_until_contains(shell.terminal(), shown, "never", 500ms);  // half a second idle
    // A spinning loop would use about 50 ticks in that time.
    EXPECT_LE(cpu_ticks(shell.job()) - before, 5);
    EXPECT_TRUE(restored(shell.terminal_slave()));
    // Typed input is left in the terminal's queue, not read from the background; received
    // data is still shown.
    write_all(shell.terminal(), "for the shell\r");
    write_all(device.master.get(), "in the background\n");
    EXPECT_TRUE(read_until_contains(shell.terminal(), shown, "in the background\r\n", 10s))
        << shown;
    EXPECT_EQ(drain(device.master.get(), 100ms), "");

    // fg of a running job: the terminal handed over, then SIGCONT.
    shell.fg();
    EXPECT_TRUE(wait_for([&] { return taken(shell.terminal_slave()); }));
    write_all(shell.terminal(), "x");
    EXPECT_EQ(device_receives("x"), "for the shell\nx");
    kill(shell.job(), SIGTERM);
    EXPECT_EQ(shell.next_event(), "exited 143");
    EXPECT_TRUE(restored(shell.terminal_slave()));
}

TEST_F(LineModeSignals, AStartInTheBackgroundLeavesTheTerminalUntilTheForeground) {
    JobShell::Options options;
    options.background = true;
    JobShell shell;
    ASSERT_TRUE(shell.start({"-s", device.path}, options));
    write_all(device.master.get(), "started\n");
    std::string shown;
    EXPECT_TRUE(read_until_contains(shell.terminal(), shown, "started\r\n", 10s)) << shown;
    EXPECT_TRUE(restored(shell.terminal_slave()));
    shell.fg();
    EXPECT_TRUE(wait_for([&] { return taken(shell.terminal_slave()); }));
    write_all(shell.terminal(), "x");
    EXPECT_EQ(device_receives("x"), "x");
    kill(shell.job(), SIGINT);
    EXPECT_EQ(shell.next_event(), "exited 130");
    EXPECT_TRUE(restored(shell.terminal_slave()));
}

TEST_F(LineModeSignals, AClosedOutputPipeEndsByItsSignalWithTheTerminalGivenBack) {
    // kestro --stdin DEVICE | head -c 1
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    Fd reader(out[0]);
    JobShell::Options options;
    options.stdout_fd = out[1];
    JobShell shell;
    ASSERT_TRUE(shell.start({"-s", device.path}, options));
    close(out[1]);
    ASSERT_TRUE(wait_for([&] { return taken(shell.terminal_slave()); })) << shell.stderr_text();
    write_all(device.master.get(), "hello\n");
    std::string got;
    read_until(
        reader.get(), got, [](const std::string& s) { return !s.empty(); }, 10s);
    EXPECT_EQ(got.substr(0, 1), "h");
    reader.reset();
    write_all(device.master.get(), "more\n");
    EXPECT_EQ(shell.next_event(), "exited " + std::to_string(128 + SIGPIPE));
    EXPECT_TRUE(restored(shell.terminal_slave()));
}

// Repeated runs, each hit by a storm of ending signals while line mode holds the terminal;
// KESTRO_STORM_RUNS sets the count (a few hundred for a long check).
TEST_F(LineModeSignals, AStormOfEndingSignalsRestoresTheTerminalEveryTime) {
    const char* wanted = std::getenv("KESTRO_STORM_RUNS");
    const int runs = wanted ? std::atoi(wanted) : 200;
    // A suspend among them too: without a job-control shell it does not stop (an orphaned
    // process group), but its handler gives the terminal back and takes it again.
    const int storms[][2] = {
        {SIGINT, SIGINT}, {SIGINT, SIGTERM}, {SIGHUP, SIGQUIT}, {SIGTSTP, SIGINT}};
    int left_raw = 0, wrong_status = 0;
    for (int run = 0; run < runs; ++run) {
        const int* storm = storms[run % 4];
        Pty line;
        ASSERT_TRUE(line.open());
        Kestro kestro;
        ASSERT_TRUE(kestro.start({"-s", line.path}));
        ASSERT_TRUE(wait_for([&] { return taken(kestro.terminal_slave()); }))
            << kestro.stderr_text();
        for (int n = 0; n < 1000; ++n)
            kill(kestro.pid(), storm[n % 2]);
        const int status = kestro.wait();
        if (status != 128 + storm[0] && status != 128 + storm[1]) ++wrong_status;
        if (!restored(kestro.terminal_slave())) ++left_raw;
    }
    std::printf("storm runs %d, terminal left raw %d, other end %d\n", runs, left_raw,
                wrong_status);
    EXPECT_EQ(left_raw, 0) << "of " << runs << " runs";
    EXPECT_EQ(wrong_status, 0) << "of " << runs << " runs";
}
