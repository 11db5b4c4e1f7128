// SPDX-License-Identifier: MIT
#include "serial/serial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace kestro {

int serial_fd = -1;

namespace {

struct Speed {
    std::int32_t rate;
    speed_t constant;
};

constexpr Speed speeds[] = {
    {50, B50},       {75, B75},         {110, B110},   {134, B134},     {150, B150},
    {200, B200},     {300, B300},       {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200},
};

// Two readers of one line each get only part of what arrives, so one program holds the line:
// the advisory lock other Linux serial terminals take as well. 0, or -1 when another holds it.
int lock_port(int fd) {
    // Every open of a pseudo-terminal multiplexer makes a terminal of its own, yet all of them
    // share the multiplexer's lock.
    unsigned int pty_number;
    if (ioctl(fd, TIOCGPTN, &pty_number) == 0) return 0;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    // A file system or device without locks (ENOLCK, EINVAL, EOPNOTSUPP) leaves it unlocked.
    return errno == EWOULDBLOCK ? -1 : 0;
}

}  // namespace

int open_port(const char* path, int flags) {
    if (is_network_address(path)) return open_network_port(path);
    serial_fd = open(path, flags);
    if (serial_fd < 0) return -1;
    if (lock_port(serial_fd) < 0) {
        close(serial_fd);
        serial_fd = -1;
        errno = EBUSY;
        return -1;
    }
    return 0;
}

int settings_to_termios(const Settings& s, termios& t) {
    const Speed* speed = nullptr;
    for (const Speed& candidate : speeds) {
        if (candidate.rate == s.baud_rate) speed = &candidate;
    }
    if (speed == nullptr) return -2;

    t.c_cflag = 0;
    if (cfsetispeed(&t, speed->constant) < 0 || cfsetospeed(&t, speed->constant) < 0) return -2;

    switch (s.data_bits) {
        case 5:
            t.c_cflag |= CS5;
            break;
        case 6:
            t.c_cflag |= CS6;
            break;
        case 7:
            t.c_cflag |= CS7;
            break;
        case 8:
            t.c_cflag |= CS8;
            break;
        default:
            return -3;
    }
    switch (s.parity) {
        case PARITY_NONE:
            break;
        case PARITY_ODD:
            t.c_cflag |= PARENB | PARODD;
            break;
        case PARITY_EVEN:
            t.c_cflag |= PARENB;
            break;
        default:
            return -4;
    }
    switch (s.stop_bits) {
        case 1:
            break;
        case 2:
            t.c_cflag |= CSTOPB;
            break;
        default:
            return -5;
    }
    switch (s.flow_control) {
        case FLOW_NONE:
            break;
        case FLOW_RTSCTS:
            t.c_cflag |= CRTSCTS;
            break;
        case FLOW_XONXOFF:
            break;  // input flags, below
        default:
            return -6;
    }
    t.c_cflag |= CREAD | CLOCAL;

    t.c_iflag = IGNBRK;
    if (s.parity != PARITY_NONE) t.c_iflag |= INPCK | ISTRIP;
    if (s.flow_control == FLOW_XONXOFF) t.c_iflag |= IXON | IXANY | IXOFF;
    t.c_lflag = 0;
    t.c_oflag = 0;
    // c_line and c_cc (VMIN, VTIME included) stay as the device had them.
    return 0;
}

int configure_port() {
    if (network_port) return configure_network_port();
    termios t{};
    if (tcgetattr(serial_fd, &t) < 0) return -1;
    int result = settings_to_termios(settings, t);
    if (result < 0) return result;
    if (tcsetattr(serial_fd, TCSANOW, &t) < 0) return -1;
    return 0;
}

}  // namespace kestro
