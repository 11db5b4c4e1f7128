// SPDX-License-Identifier: MIT
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

namespace harness {

termios attributes_of(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    return t;
}

Pace::Pace(long bytes_per_second) : rate_(bytes_per_second) {}

// Refills the bucket for the time since the last call, up to 10 ms' worth. At 1000 bytes per
// second it holds at most 10, and 5 ms after being emptied it holds 5. A negative rate skips the
// bucket altogether.
bool Pace::allows() {
    if (rate_ < 0) return true;
    const Clock::time_point now = Clock::now();
    const double full = static_cast<double>(rate_) / 100;
    bucket_ = std::min(full, bucket_ + static_cast<double>(rate_) *
                                           std::chrono::duration<double>(now - last_).count());
    last_ = now;
    return bucket_ >= 1;
}

bool Pace::read(int fd, std::string& into, int ms) {
    // Sleeps for at most 1 ms and reports the line as still open, so the caller can loop and ask
    // again.
    if (!allows()) {
        poll(nullptr, 0, std::min(ms, 1));
        return true;
    }
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, ms);
    // A time-out or an interrupting signal is not the end of the line; other poll failures are.
    if (r <= 0) return r == 0 || errno == EINTR;
    char chunk[65536];
    std::size_t want = sizeof chunk;
    // Rounds down, so 7.9 in the bucket asks for 7 bytes. allows() has ensured at least 1; a
    // request for 0 would return 0 and look like the end of the line.
    if (rate_ >= 0) want = std::min(want, static_cast<std::size_t>(bucket_));
    const ssize_t n = ::read(fd, chunk, want);
    if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
    // Without a limit this falls below zero, which does no harm because allows() returns before
    // using it.
    bucket_ -= static_cast<double>(n);
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
}

bool Pty::open(int rows, int cols) {
    int m = -1, s = -1;
    char name[128];
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    if (openpty(&m, &s, name, nullptr, &ws) < 0) return false;
    master.reset(m);
    slave.reset(s);
    path = name;
    termios t{};
    tcgetattr(s, &t);
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    // Keeps these descriptors out of executed programs. A child holding a copy of the master would
    // keep the terminal from hanging up when ours is closed.
    fcntl(m, F_SETFD, FD_CLOEXEC);
    fcntl(s, F_SETFD, FD_CLOEXEC);
    return true;
}

bool Kestro::start(const std::vector<std::string>& args, int rows, int cols, const std::string& cwd,
                   bool raw_terminal) {
    StartOptions options;
    options.raw_terminal = raw_terminal;
    return start(args, options, rows, cols, cwd);
}

bool Kestro::start(const std::vector<std::string>& args, const StartOptions& options, int rows,
                   int cols, const std::string& cwd) {
    if (!terminal_.open(rows, cols)) return false;
    if (!options.raw_terminal) {
        // A terminal as a shell leaves it: canonical, echoing, signals on.
        termios t{};
        tcgetattr(terminal_.slave.get(), &t);
        // Pty::open() left the slave raw, so the flags that cfmakeraw cleared are set again here.
        t.c_iflag |= ICRNL | IXON;
        t.c_oflag |= OPOST | ONLCR;
        t.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
        t.c_cflag |= CS8 | CREAD;
        tcsetattr(terminal_.slave.get(), TCSANOW, &t);
    }
    std::vector<std::string> argv = {kestro_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    for (std::string& a : argv) {
        // The path exists only once the pty is open, so the placeholder is replaced here.
        if (a == TERMINAL_PATH) a = terminal_.path;
    }
    const int tty = terminal_.slave.get();
    return process_.start(argv, [&] {
        // Must come before TIOCSCTTY, since only a session leader without a controlling terminal
        // can acquire one.
        setsid();
        if (options.controlling_terminal) ioctl(tty, TIOCSCTTY, 0);
        // The copies made by dup2 do not inherit close-on-exec, so standard input and output
        // survive the exec while the original descriptors close.
        dup2(options.stdin_fd >= 0 ? options.stdin_fd : tty, 0);
        dup2(tty, 1);
        if (!cwd.empty() && chdir(cwd.c_str()) < 0) _exit(126);
        setenv("TERM", options.term, 1);
        // Runs after TERM is set, so the hook can still override the environment.
        if (options.in_child) options.in_child();
    });
}

const std::string& kestro_binary() {
    // Read once: later changes to the variable have no effect. An empty value counts as unset.
    static const std::string path = [] {
        const char* other = std::getenv("KESTRO_E2E_BINARY");
        return std::string(other != nullptr && *other != '\0' ? other : KESTRO_BINARY);
    }();
    return path;
}

namespace {

// The ELF machine field of an executable, empty if it cannot be read.
std::string elf_machine(const std::string& path) {
    // The machine field is bytes 18 and 19 of the ELF header, so 20 bytes are enough. The two
    // bytes are only compared, so their byte order does not matter.
    std::ifstream in(path, std::ios::binary);
    char header[20] = {};
    if (!in.read(header, sizeof header)) return "";
    return std::string(header + 18, 2);
}

}  // namespace

bool kestro_is_emulated() {
    // The system shell stands for this machine's own CPU.
    static const bool emulated = elf_machine(kestro_binary()) != elf_machine("/bin/sh");
    return emulated;
}

std::string error_text(int code) {
    const char* other = std::getenv("KESTRO_E2E_BINARY");
    if (other == nullptr || *other == '\0') return std::strerror(code);
    const char* helper = std::getenv("KESTRO_E2E_STRERROR");
    if (helper == nullptr || *helper == '\0') {
        // Without it, a message compared with this C library's text would fail for no fault.
        std::fprintf(stderr, "KESTRO_E2E_BINARY needs KESTRO_E2E_STRERROR\n");
        std::abort();
    }
    // The helper may run under emulation: its answers are kept.
    static std::map<int, std::string> known;
    if (auto found = known.find(code); found != known.end()) return found->second;
    std::string command = std::string(helper) + " " + std::to_string(code);
    std::string text;
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char chunk[256];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;)
            text.append(chunk, n);
        // A failed helper ends up like one that could not be started: with no text, which aborts
        // below.
        if (pclose(p) != 0) text.clear();
    }
    if (text.empty() || text.back() != '\n') {
        std::fprintf(stderr, "%s printed no error text\n", helper);
        std::abort();
    }
    // The newline proves that the message arrived whole and is not part of it.
    text.pop_back();
    known[code] = text;
    return text;
}

int run_to_end(const std::vector<std::string>& args, std::string* err, std::string* out,
               const std::string& cwd) {
    Kestro k;
    // Distinct from the -1 of a time-out and from exit statuses, which are not negative.
    if (!k.start(args, 24, 80, cwd)) return -3;
    std::string terminal_output;
    auto deadline = Clock::now() + 10s;
    // The terminal must be read while kestro runs: once the pty's buffer is full, kestro would
    // block on writing and never exit.
    while (k.running() && Clock::now() < deadline) {
        read_some(k.terminal(), terminal_output, 10);
    }
    const int status = k.wait(1s);
    // Collects what was written between the last read and the exit.
    terminal_output += drain(k.terminal(), 50ms, 1s);
    if (err) *err = k.stderr_text();
    if (out) *out = terminal_output;
    return status;
}

}  // namespace harness
