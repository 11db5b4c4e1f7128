// SPDX-License-Identifier: MIT
// Runs kestro-sim as a child process, its standard output and error on pipes of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace simtest {

using namespace std::chrono_literals;
using harness::Clock;
using harness::Fd;
using harness::file_text;
using harness::read_to_end;
using harness::TempDir;

class SimProcess {
  public:
    /// Starts kestro-sim with `args` and reads the slave path from its first line of output;
    /// false if it printed none (it may have ended: see wait and err).
    bool start(const std::vector<std::string>& args);
    /// The exit status (128 + signal when killed), -1 on a time-out (the process is killed).
    int wait(Clock::duration timeout = 10s) { return process_.wait(timeout); }
    /// Sends `signal_number` to the simulator.
    void signal(int signal_number) { process_.signal(signal_number); }
    bool running() { return process_.running(); }
    /// All of standard error that has arrived.
    const std::string& err() { return process_.err(); }
    const std::string& slave_path() const { return slave_path_; }

  private:
    harness::ChildProcess process_;
    std::string slave_path_;
};

/// Opens `path` as a terminal opens a serial line (raw, non-blocking off).
Fd open_line(const std::string& path);
/// The CRC-32 of `bytes`, as zlib and gzip compute it.
std::uint32_t crc32_of(const std::string& bytes);

}  // namespace simtest
