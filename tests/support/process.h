// SPDX-License-Identifier: MIT
// What the end-to-end tests share: descriptors that close themselves, reads that wait for a
// condition instead of sleeping, and a child process with its standard error on a pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace harness {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// A file descriptor that closes itself.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

/// The milliseconds left until `deadline`, 0 once it has passed.
int remaining_ms(Clock::time_point deadline);
/// Appends what `fd` offers within `ms` (one read); false at end of file or on an error.
bool read_some(int fd, std::string& into, int ms);
/// Reads what `fd` offers until `until` holds for the collected text or `timeout` passes.
bool read_until(int fd, std::string& into, const std::function<bool(const std::string&)>& until,
                Clock::duration timeout = 5s);
/// read_until the collected text contains `needle`.
bool read_until_contains(int fd, std::string& into, const std::string& needle,
                         Clock::duration timeout = 5s);
/// Everything `fd` delivers within `quiet` of silence (or until it closes).
std::string drain(int fd, Clock::duration quiet = 200ms, Clock::duration limit = 5s);
/// Everything `fd` delivers until it ends (end of file, or the EIO of a hung-up pty) or `limit`
/// passes.
std::string read_to_end(int fd, Clock::duration limit = 20s);
/// Writes all of `bytes` to `fd`.
void write_all(int fd, const std::string& bytes);

/// Polls `condition` until it holds or `timeout` passes; its last answer.
bool wait_for(const std::function<bool()>& condition, Clock::duration timeout = 10s);

/// A program run as a child process, its standard error (and if asked its standard output) on
/// a pipe of ours. Killed and reaped if it still runs when this object goes.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();
    /// Runs `argv` (its first word the program's path); `in_child` runs in the new process just
    /// before the program, to set up its other descriptors. False if no process could be made.
    bool start(const std::vector<std::string>& argv, const std::function<void()>& in_child = {},
               bool pipe_output = false);
    /// False once it has ended (and then it has been reaped).
    bool running();
    /// Waits for the exit; the status as the shell shows it (128 + signal when killed), -1 on a
    /// time-out (the process is then killed). Standard error, and `also_drain` if given, are
    /// read meanwhile, so the process cannot block on a full pipe or pty.
    int wait(Clock::duration timeout = 10s, int also_drain = -1);
    /// Sends `signal_number`, unless it has ended.
    void signal(int signal_number);
    /// All of standard error that has arrived (read to its end once the process has ended).
    std::string& err();
    /// Standard output's pipe, if asked for.
    int output() const { return out_.get(); }
    int err_fd() const { return err_.get(); }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int status_ = -2;  // -2 while it runs
    Fd out_;
    Fd err_;
    std::string err_text_;
};

}  // namespace harness
