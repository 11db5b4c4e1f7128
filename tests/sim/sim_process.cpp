// SPDX-License-Identifier: MIT
#include "sim_process.h"

#include <fcntl.h>
#include <termios.h>
#include <zlib.h>

namespace simtest {

// Launches the simulator with both output streams on pipes, takes its first output line without
// the newline as the slave path, and helps tests open that line raw and check the bytes it
// carried.
bool SimProcess::start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KESTRO_SIM_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!process_.start(argv, {}, true)) return false;
    std::string out;
    harness::read_until_contains(process_.output(), out, "\n");
    std::size_t end = out.find('\n');
    // No newline came before the default time-out or the end of the output, so a partial path is
    // never stored.
    if (end == std::string::npos) return false;
    slave_path_ = out.substr(0, end);
    return true;
}

Fd open_line(const std::string& path) {
    Fd fd(open(path.c_str(), O_RDWR | O_NOCTTY));
    if (fd) {
        termios t{};
        tcgetattr(fd.get(), &t);
        cfmakeraw(&t);
        tcsetattr(fd.get(), TCSANOW, &t);
    }
    return fd;
}

std::uint32_t crc32_of(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

}  // namespace simtest
