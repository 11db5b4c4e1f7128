// SPDX-License-Identifier: MIT
#include "sim_process.h"

#include <fcntl.h>
#include <termios.h>

namespace simtest {

bool SimProcess::start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KESTRO_SIM_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!process_.start(argv, {}, true)) return false;
    std::string out;
    harness::read_until_contains(process_.output(), out, "\n");
    std::size_t end = out.find('\n');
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
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

}  // namespace simtest
