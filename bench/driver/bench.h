// SPDX-License-Identifier: MIT
// The benchmark driver: every program runs between two pseudo-terminals, one standing in for
// the serial device and one for the user's terminal; the driver plays both ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace bench {

// ---- clock and byte stream (stream.cpp)

/// Monotonic seconds.
double now();
/// Text lines "NNNNNNNN <printable run>\r\n", each unique by its number, to at least `bytes`.
std::string make_line_stream(std::size_t bytes);
/// The last line of a stream, without its newline.
std::string last_line(const std::string& stream);
/// Bytes of `sent` that did not arrive intact in `received` (lost, altered or out of order),
/// counted by whole numbered lines.
std::uint64_t damaged_bytes(const std::string& sent, const std::string& received);

// ---- programs and sessions (session.cpp)

inline constexpr int KIND_RAW_PTY = 0;    // no program: the driver reads the device end itself
inline constexpr int KIND_PASS = 1;       // writes device bytes to its terminal unchanged
inline constexpr int KIND_FULL = 2;       // full-screen: draws device bytes on an 80x24 screen
inline constexpr int KIND_IDLE_LOOP = 3;  // reference: a loop that wakes 100 times a second,
                                          // on a timer or waiting on the device

struct Program {
    std::string name;
    int kind = KIND_PASS;
    std::vector<std::string> argv;    // "{dev}" stands for the device path
    bool reads_keys = true;           // sends typed bytes to the device
    bool shows_text = true;           // the last received line can be found on the screen
    std::string screen_marker = "y";  // what a received 'y' looks like on the screen
};

struct Session {
    const Program* program = nullptr;
    int dev_master = -1;    // the device side: the driver writes what the "device" sends here
    int dev_slave = -1;     // held open by the driver for queue sizes and for KIND_RAW_PTY
    std::string dev_path;   // set before session_open: that device instead of a fresh pty
    std::string directory;  // set before session_open: where the program runs
    int term_master = -1;   // the user's side of the program's terminal
    pid_t pid = -1;
    std::string output;  // everything the program wrote to its terminal, from its start
    std::vector<std::pair<double, std::size_t>> chunks;  // (time read, output size after)
    int exit_status = -1;                                // set once the program has ended by itself
};

/// Makes the ptys and starts the program on the terminal one; -1 with a message on failure.
int session_open(Session& s, const Program& p);
/// Drains the terminal until it has been quiet for `quiet` s (at least `min`, at most `max`);
/// -1 if the program ended meanwhile.
int session_wait_ready(Session& s, double min, double quiet, double max);
/// Reads what the terminal has now (waits up to `timeout_ms` for the first byte); bytes read.
std::size_t read_terminal(Session& s, int timeout_ms);
/// Ends the program and every process it started, reaps them and closes the ptys.
void session_close(Session& s);
/// True once the program has ended by itself (sets exit_status).
bool session_ended(Session& s);
/// Kills every started process at once; safe in a signal handler.
void kill_all_sessions();

struct TreeStats {
    double cpu_seconds = 0;     // user + system, all threads of all processes
    double user_seconds = 0;    // user alone, in clock ticks (10 ms)
    std::int64_t switches = 0;  // context switches, voluntary and not
    std::int64_t hwm_kib = 0;   // peak resident size, summed over the processes
    std::int64_t syscalls = 0;  // read and write calls of every kind
    int processes = 0;
};
/// The figures of `root` and all its descendants.
TreeStats tree_stats(pid_t root);

// ---- measurements (measure.cpp)

struct PassResult {
    bool ok = false;
    double seconds = 0, cpu_seconds = 0;
    std::uint64_t sent = 0, damaged = 0;
    std::int64_t syscalls = 0;
    bool capped = false;  // the write time limit cut the transfer short
};
struct FullResult {
    bool ok = false;
    double consume_seconds = 0;     // first byte written to device queue empty
    double settle_seconds = -1;     // last byte written to last screen update
    double last_line_seconds = -1;  // last byte written to last line on the screen
    double cpu_seconds = 0;
    std::uint64_t sent = 0;
    std::int64_t syscalls = 0;
    bool capped = false;
};
struct IdleResult {
    double cpu_seconds = 0, wakeups_per_second = 0;
    std::uint64_t terminal_bytes = 0;
};

PassResult run_pass_through(Session& s, const std::string& stream, double write_limit);
FullResult run_full_screen(Session& s, const std::string& stream, double write_limit);
/// One typed byte to the device, one device byte to the screen: microseconds, -1 if there is
/// no such path or nothing arrived within a second.
double key_sample(Session& s);
double screen_sample(Session& s);
/// The median of the samples that arrived; -1 if none did.
double median_of(std::vector<double> v);
/// Idle figures of all sessions at once over `seconds`.
std::vector<IdleResult> run_idle(std::vector<Session*>& sessions, double seconds);

struct RateResult {
    double cpu_seconds = 0, user_seconds = 0, seconds = 0;
    std::int64_t syscalls = 0;
    std::uint64_t sent = 0;
};
/// All sessions at once fed `stream` at `bytes_per_second` in writes of `chunk` bytes, as a
/// serial line delivers it, for `seconds`: what each program spends keeping up.
std::vector<RateResult> run_line_rate(std::vector<Session*>& sessions, const std::string& stream,
                                      double bytes_per_second, std::size_t chunk, double seconds);

// ---- soak (soak.cpp)

struct SoakOptions {
    std::string kestro, sim;
    std::string out;             // the results as a markdown section
    double line_mib = 256;       // line mode: random bytes passed through
    double flood_seconds = 120;  // full screen: each flood's length
    std::vector<int> sizes = {1, 7, 4096, 32767};
};
/// Line mode and the full screen fed by kestro-sim for a long time; 0 if every byte arrived
/// and every dump held the last buffer-size bytes sent.
int run_soak(const SoakOptions& o);

// ---- instructions per received byte (instructions.cpp)

/// `kestro-bench --instructions ...`: counts each stream's instructions per byte under
/// callgrind, beside a baseline build, and compares them with recorded figures or records them.
int instructions_main(int argc, char** argv);

// ---- screen model (screen_model.cpp)

/// Replays the output into an 80x24 terminal; the first chunk time after which the screen
/// shows `line`, looking only at chunks read from `from` on; -1 if it never does.
double time_line_shown(const Session& s, const std::string& line, double from);

}  // namespace bench
