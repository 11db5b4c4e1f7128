// SPDX-License-Identifier: MIT
// Runs the real kestro binary with pseudo-terminals as its terminal and its serial device.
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

/// A pseudo-terminal pair; the slave stays open so the line keeps its settings.
struct Pty {
    Fd master;
    Fd slave;
    std::string path;  // the slave's name
    /// Opens a pair with a raw slave of `rows` x `cols`; false if no pty can be had.
    bool open(int rows = 24, int cols = 80);
};

/// Reads what `fd` offers until `until` holds for the collected text or `timeout` passes.
bool read_until(int fd, std::string& into, const std::function<bool(const std::string&)>& until,
                Clock::duration timeout = 5s);
/// read_until the collected text contains `needle`.
bool read_until_contains(int fd, std::string& into, const std::string& needle,
                         Clock::duration timeout = 5s);
/// Everything `fd` delivers within `quiet` of silence (or until it closes).
std::string drain(int fd, Clock::duration quiet = 200ms, Clock::duration limit = 5s);
/// Writes all of `bytes` to `fd`.
void write_all(int fd, const std::string& bytes);

/// Polls `condition` until it holds or `timeout` passes; its last answer.
bool wait_for(const std::function<bool()>& condition, Clock::duration timeout = 10s);

/// An argument that start() replaces by the path of kestro's own terminal.
inline constexpr const char* TERMINAL_PATH = "@terminal";

/// How a kestro process is set up beyond its arguments.
struct StartOptions {
    /// The terminal pty as cfmakeraw leaves it (no output processing, no signal keys), rather
    /// than as a shell leaves it.
    bool raw_terminal = false;
    /// Off: the terminal is only standard input and output, so its hang-up sends no SIGHUP.
    bool controlling_terminal = true;
    /// If set, standard input instead of the terminal (the terminal stays standard output).
    int stdin_fd = -1;
};

/// A kestro process: standard input and output on a terminal pty (its controlling terminal),
/// standard error on a pipe of its own.
class Kestro {
  public:
    /// Starts kestro with `args`; the terminal is `rows` x `cols`; `cwd` empty keeps ours.
    bool start(const std::vector<std::string>& args, int rows = 24, int cols = 80,
               const std::string& cwd = "", bool raw_terminal = false);
    bool start(const std::vector<std::string>& args, const StartOptions& options, int rows = 24,
               int cols = 80, const std::string& cwd = "");
    ~Kestro();
    /// Waits for the exit; the status as the shell shows it (128 + signal when killed),
    /// -1 on a time-out (the process is then killed).
    int wait(Clock::duration timeout = 10s);
    /// All of standard error that has arrived (read up to the exit).
    std::string& stderr_text();
    int terminal() const { return terminal_.master.get(); }
    /// Closes the terminal's master side: the terminal hangs up.
    void hang_up_terminal() { terminal_.master.reset(); }
    int stderr_fd() const { return err_.get(); }
    int terminal_slave() const { return terminal_.slave.get(); }
    pid_t pid() const { return pid_; }
    bool running();

  private:
    Pty terminal_;
    Fd err_;
    std::string err_text_;
    pid_t pid_ = -1;
    int status_ = -2;
};

/// Runs kestro to its end with no terminal interaction; returns the status, fills stderr.
int run_to_end(const std::vector<std::string>& args, std::string* err, std::string* out = nullptr,
               const std::string& cwd = "");

}  // namespace harness
