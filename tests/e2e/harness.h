// SPDX-License-Identifier: MIT
// Runs the real kestro binary with pseudo-terminals as its terminal and its serial device.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace harness {

/// A pseudo-terminal pair; the slave stays open so the line keeps its settings.
struct Pty {
    Fd master;
    Fd slave;
    std::string path;  // the slave's name
    /// Opens a pair with a raw slave of `rows` x `cols`; false if no pty can be had.
    bool open(int rows = 24, int cols = 80);
};

/// The line attributes of the terminal `fd` (zeroed if it has none).
termios attributes_of(int fd);

/// How fast the device's side of a line is read, as a board takes what it is sent at its
/// line's pace: a bucket of bytes that fills at the rate, holding at most 10 ms' worth.
class Pace {
  public:
    /// `bytes_per_second`: -1 as fast as the bytes come, 0 not at all.
    explicit Pace(long bytes_per_second = -1);
    /// Whether a read may take a byte now.
    bool allows();
    /// Reads what `fd` offers, no more than the pace allows, waiting at most `ms` for it (or,
    /// when the pace allows nothing yet, as long as that lasts); false at its end or on an
    /// error.
    bool read(int fd, std::string& into, int ms);

  private:
    long rate_;
    double bucket_ = 0;
    Clock::time_point last_ = Clock::now();
};

/// The kestro under test: $KESTRO_E2E_BINARY if set (another build's, for another C library or
/// CPU), else this build's.
const std::string& kestro_binary();
/// Whether kestro is for another CPU than this machine's and so runs under an emulator, whose
/// own memory and set-ID rules then stand for kestro's.
bool kestro_is_emulated();
/// The text kestro prints for the error number `code`: strerror() of the C library kestro is
/// linked with. With $KESTRO_E2E_BINARY set, $KESTRO_E2E_STRERROR names that build's
/// kestro_strerror, which prints it; otherwise kestro shares this build's C library.
std::string error_text(int code);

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
    /// The terminal description kestro is started with (TERM).
    const char* term = "xterm-256color";
    /// If set, runs in the new process last, just before kestro.
    std::function<void()> in_child;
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
    /// Waits for the exit; the status as the shell shows it (128 + signal when killed),
    /// -1 on a time-out (the process is then killed).
    int wait(Clock::duration timeout = 10s) { return process_.wait(timeout, terminal()); }
    /// All of standard error that has arrived (read up to the exit).
    std::string& stderr_text() { return process_.err(); }
    int terminal() const { return terminal_.master.get(); }
    /// Closes the terminal's master side: the terminal hangs up.
    void hang_up_terminal() { terminal_.master.reset(); }
    int stderr_fd() const { return process_.err_fd(); }
    int terminal_slave() const { return terminal_.slave.get(); }
    pid_t pid() const { return process_.pid(); }
    bool running() { return process_.running(); }

  private:
    Pty terminal_;
    ChildProcess process_;
};

/// Runs kestro to its end with no terminal interaction; returns the status, fills stderr.
int run_to_end(const std::vector<std::string>& args, std::string* err, std::string* out = nullptr,
               const std::string& cwd = "");

}  // namespace harness
