// SPDX-License-Identifier: MIT
// kestro-sim: a serial device played on the master side of a pseudo-terminal, so that kestro
// can be tried, tested and measured without hardware. Shares nothing with the product.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sim {

using Clock = std::chrono::steady_clock;

/// Everything the command line sets.
struct Options {
    std::string scenario = "console";
    std::string replay_file;
    std::string link;       // empty: no symlink
    std::string record;     // empty: nothing recorded
    std::int64_t baud = 0;  // 0: as fast as the pty takes bytes
    std::int64_t count = 1 << 20;
    std::string pattern = "text";
    std::string pattern_file;
    std::uint64_t seed = 1;
    double hangup_after = -1;  // seconds after the terminal opened the line; negative: never
    bool hangup_at_end = false;
    bool persist = false;
    double status_interval = 10;  // console only; 0: never
};

/// The device side of the line, as a scenario sees it.
struct Device {
    int master = -1;
    std::string slave_path;
    int record_fd = -1;
    int open_watch = -1;       // inotify on the slave, until the terminal first opens it
    Clock::time_point opened;  // when the terminal first opened the line
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::string output;  // bytes not yet taken by the pty, from output_start on
    std::size_t output_start = 0;
    Clock::time_point pace_origin;
    std::uint64_t paced = 0;  // bytes sent since pace_origin

    /// Queues bytes for the terminal.
    void send(std::string_view bytes);
    std::size_t queued() const { return output.size() - output_start; }
};

/// What the device says: the hooks the loop calls.
class Scenario {
  public:
    virtual ~Scenario() = default;
    /// The terminal has opened the line.
    virtual void start(Device&, Clock::time_point) {}
    /// Bytes the terminal sent.
    virtual void receive(Device&, std::string_view, Clock::time_point) {}
    /// A turn without input: may queue output; returns when it wants the next one.
    virtual Clock::time_point tick(Device&, Clock::time_point) { return Clock::time_point::max(); }
    /// Nothing more will be sent unless the terminal asks.
    virtual bool finished() const { return false; }
    /// A line for standard error when the run ends; empty for none.
    virtual std::string summary(const Device&) const { return {}; }
};

// ---- device.cpp: the pty, the link, the record and the loop that moves the bytes.

/// Creates the pty (raw, 8 bits), the link and the record file; prints the slave path.
/// 0, or -1 after printing why.
int open_device(Device& device, const Options& options);
/// Plays `scenario` until a stop signal, a hang-up or the scenario's end; the exit status.
int run_device(Device& device, Scenario& scenario, const Options& options);
/// Closes the master (an unplugged adapter, as the terminal sees it) and removes the link.
void close_device(Device& device, const Options& options);

// ---- console.cpp, scenarios.cpp: the scenarios and their patterns.

/// The boot log, prompt and commands of a small embedded board.
std::unique_ptr<Scenario> make_console(const Options& options);
/// Loopback.
std::unique_ptr<Scenario> make_echo();
/// `bytes` of the pattern of `options`; nullptr after printing why.
std::unique_ptr<Scenario> make_flood(const Options& options, std::uint64_t bytes);
/// The bytes of a file; nullptr after printing why.
std::unique_ptr<Scenario> make_replay(const Options& options);

/// A generator of flood bytes: "text", "bytes", "random" (from a seed) or "file".
class Pattern {
  public:
    /// 0, or -1 after printing why (unknown kind, unreadable or empty file).
    int init(const Options& options);
    /// Appends the next `n` bytes to `out`.
    void produce(std::string& out, std::size_t n);

  private:
    std::string kind_;
    std::string file_;
    std::uint64_t position_ = 0;
    std::uint64_t state_ = 0;
    std::uint64_t word_ = 0;
};

}  // namespace sim
