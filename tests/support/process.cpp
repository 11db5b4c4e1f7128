// SPDX-License-Identifier: MIT
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace harness {

// Bounds the waiting on descriptors and child processes by deadlines on the steady clock.
// read_some does one poll and at most one read; read_until and drain repeat it and differ in what
// ends the loop. ChildProcess needs start() first, since that makes the pipes which wait() and
// err() read. Its status stays -2 until running() reaps the child or wait() kills it, and the
// destructor, signal() and err() go by that value.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Rounds down to whole milliseconds: with 0.9 ms left the result is 0, and a poll given it
    // returns at once.
    return std::max<int>(0, static_cast<int>(left.count()));
}

bool read_some(int fd, std::string& into, int ms) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    // A time-out or an interrupted poll returns true with nothing appended, so true does not mean
    // that bytes came; a caller that needs to know compares sizes.
    if (r <= 0) return r == 0 || errno == EINTR;
    char chunk[65536];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
}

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
        // No growth means the line stayed silent for the wait, or the read was interrupted; either
        // ends the drain.
        if (out.size() == before) break;
    }
    return out;
}

std::string read_to_end(int fd, Clock::duration limit) {
    std::string out;
    read_until(
        fd, out, [](const std::string&) { return false; }, limit);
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
                // A full non-blocking descriptor is given up to 100 ms to make room before the
                // same remainder is tried again.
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
        // Asked once more after the deadline, so a condition that came true during the last pause
        // still counts.
        if (Clock::now() >= deadline) return condition();
        poll(nullptr, 0, 5);
    }
    return true;
}

bool ChildProcess::start(const std::vector<std::string>& argv,
                         const std::function<void()>& in_child, bool pipe_output) {
    int out_pipe[2] = {-1, -1};
    int err_pipe[2];
    // Close-on-exec keeps these descriptors out of the new program; it gets only the copies dup2
    // makes, which do not carry the flag.
    if (pipe2(err_pipe, O_CLOEXEC) < 0) return false;
    err_.reset(err_pipe[0]);
    // Closes the parent's copy of the write end when start() returns; while that stayed open,
    // reading the pipe would never reach end of file.
    Fd err_end(err_pipe[1]);
    if (pipe_output) {
        if (pipe2(out_pipe, O_CLOEXEC) < 0) return false;
        out_.reset(out_pipe[0]);
    }
    Fd out_end(out_pipe[1]);
    // execv wants writable strings, so the words are copied; the copy must not change once the
    // pointers into it are taken.
    std::vector<std::string> words = argv;
    std::vector<char*> pointers;
    for (std::string& w : words)
        pointers.push_back(w.data());
    pointers.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        dup2(err_end.get(), 2);
        if (out_end) dup2(out_end.get(), 1);
        if (in_child) in_child();
        // A signal that dumps core (SIGQUIT) must not leave core files behind.
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        ::signal(SIGPIPE, SIG_DFL);
        execv(pointers[0], pointers.data());
        // Reached only if execv failed. _exit skips the destructors and buffered output inherited
        // from the parent.
        _exit(127);
    }
    return true;
}

ChildProcess::~ChildProcess() {
    // A child that has not been reaped keeps its pid, so the kill cannot hit another process that
    // was given the same number.
    if (pid_ > 0 && status_ == -2) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool ChildProcess::running() {
    if (pid_ <= 0 || status_ != -2) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // A normal exit with 3 gives 3; an end by SIGTERM (15) gives 143.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

int ChildProcess::wait(Clock::duration timeout, int also_drain) {
    auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            status_ = -1;
            break;
        }
        if (also_drain >= 0) {
            std::string ignored;
            read_some(also_drain, ignored, 0);
        }
        // While the pipe is quiet, this wait of 10 ms also sets the pace at which running() is
        // asked again.
        read_some(err_.get(), err_text_, 10);
    }
    return status_;
}

void ChildProcess::signal(int signal_number) {
    if (pid_ > 0 && status_ == -2) kill(pid_, signal_number);
}

std::string& ChildProcess::err() {
    // A running child gets one read without waiting. After its end the loop goes on until end of
    // file or 50 ms without new text, so it finishes even if another process still holds the write
    // end.
    while (err_ && read_some(err_.get(), err_text_, status_ == -2 ? 0 : 50)) {
        if (status_ == -2) break;
        std::size_t before = err_text_.size();
        read_some(err_.get(), err_text_, 50);
        if (err_text_.size() == before) break;
    }
    return err_text_;
}

}  // namespace harness
