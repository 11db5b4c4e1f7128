// SPDX-License-Identifier: MIT
// Runs kestro-sim as a child process, its standard output and error on pipes of their own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "harness.h"

namespace simtest {

using namespace std::chrono_literals;
using harness::Clock;
using harness::Fd;

class SimProcess {
  public:
    /// Starts kestro-sim with `args` and reads the slave path from its first line of output;
    /// false if it printed none (it may have ended: see wait and err).
    bool start(const std::vector<std::string>& args);
    ~SimProcess();
    /// The exit status (128 + signal when killed), -1 on a time-out (the process is killed).
    int wait(Clock::duration timeout = 10s);
    /// Sends `signal_number` to the simulator.
    void signal(int signal_number);
    bool running();
    /// All of standard error that has arrived.
    const std::string& err();
    const std::string& slave_path() const { return slave_path_; }

  private:
    pid_t pid_ = -1;
    int status_ = -2;
    Fd out_;
    Fd err_;
    std::string out_text_;
    std::string err_text_;
    std::string slave_path_;
};

/// Opens `path` as a terminal opens a serial line (raw, non-blocking off).
Fd open_line(const std::string& path);
/// Reads `fd` until it ends (end of file or the EIO of a hung-up pty) or `limit` passes.
std::string read_to_end(int fd, Clock::duration limit = 20s);
/// The CRC-32 of zlib, computed here independently of the simulator's.
std::uint32_t crc32_of(const std::string& bytes);
/// A fresh empty directory under the test temporary directory.
std::string temp_dir();
/// The whole content of a file ("" if it cannot be read).
std::string file_text(const std::string& path);

}  // namespace simtest
