// SPDX-License-Identifier: MIT
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace harness {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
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
    fcntl(m, F_SETFD, FD_CLOEXEC);
    fcntl(s, F_SETFD, FD_CLOEXEC);
    return true;
}

namespace {

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// One read of what is there within `ms`; false at end of file or error.
bool read_some(int fd, std::string& into, int ms) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r <= 0) return r == 0;
    char chunk[65536];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

bool read_until(int fd, std::string& into, const std::function<bool(const std::string&)>& until,
                Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (!until(into)) {
        if (Clock::now() >= deadline) return false;
        if (!read_some(fd, into, remaining_ms(deadline))) return until(into);
    }
    return true;
}

bool read_until_contains(int fd, std::string& into, const std::string& needle,
                         Clock::duration timeout) {
    return read_until(
        fd, into, [&](const std::string& s) { return s.find(needle) != std::string::npos; },
        timeout);
}

std::string drain(int fd, Clock::duration quiet, Clock::duration limit) {
    std::string out;
    auto deadline = Clock::now() + limit;
    int quiet_ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count());
    while (Clock::now() < deadline) {
        std::size_t before = out.size();
        if (!read_some(fd, out, std::min(quiet_ms, remaining_ms(deadline)))) break;
        if (out.size() == before) break;
    }
    return out;
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

bool wait_for(const std::function<bool()>& condition, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) return condition();
        poll(nullptr, 0, 5);
    }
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
        t.c_iflag |= ICRNL | IXON;
        t.c_oflag |= OPOST | ONLCR;
        t.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
        t.c_cflag |= CS8 | CREAD;
        tcsetattr(terminal_.slave.get(), TCSANOW, &t);
    }
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) < 0) return false;
    std::vector<std::string> full = {KESTRO_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    for (std::string& a : full) {
        if (a == TERMINAL_PATH) a = terminal_.path;
    }
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        setsid();
        int tty = terminal_.slave.get();
        if (options.controlling_terminal) ioctl(tty, TIOCSCTTY, 0);
        dup2(options.stdin_fd >= 0 ? options.stdin_fd : tty, 0);
        dup2(tty, 1);
        // A signal that dumps core (SIGQUIT) must not leave core files behind.
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        dup2(err_pipe[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) < 0) _exit(126);
        std::vector<char*> argv;
        for (std::string& a : full)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        setenv("TERM", "xterm-256color", 1);
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(err_pipe[1]);
    err_.reset(err_pipe[0]);
    return true;
}

Kestro::~Kestro() {
    if (pid_ > 0 && status_ == -2) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Kestro::running() {
    if (status_ != -2) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

int Kestro::wait(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            status_ = -1;
            break;
        }
        // Keep both outputs flowing so the process cannot block on a full pty or pipe.
        std::string ignored;
        read_some(terminal_.master.get(), ignored, 0);
        read_some(err_.get(), err_text_, 10);
    }
    return status_;
}

std::string& Kestro::stderr_text() {
    while (err_ && read_some(err_.get(), err_text_, status_ == -2 ? 0 : 50)) {
        if (status_ == -2) break;
        std::size_t before = err_text_.size();
        read_some(err_.get(), err_text_, 50);
        if (err_text_.size() == before) break;
    }
    return err_text_;
}

int run_to_end(const std::vector<std::string>& args, std::string* err, std::string* out,
               const std::string& cwd) {
    Kestro k;
    if (!k.start(args, 24, 80, cwd)) return -3;
    std::string terminal_output;
    int status = -1;
    auto deadline = Clock::now() + 10s;
    while (k.running() && Clock::now() < deadline) {
        read_some(k.terminal(), terminal_output, 10);
    }
    status = k.wait(1s);
    terminal_output += drain(k.terminal(), 50ms, 1s);
    if (err) *err = k.stderr_text();
    if (out) *out = terminal_output;
    return status;
}

}  // namespace harness
