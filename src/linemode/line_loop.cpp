// SPDX-License-Identifier: MIT
#include "linemode/linemode.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "buffer/buffer.h"
#include "serial/serial.h"

namespace kestro {

namespace {

constexpr short READY = POLLIN | POLLHUP | POLLERR | POLLNVAL;
// Output is flushed once per block: a full buffer keeps a terminal's line buffering from
// turning each received line into a write of its own, and it is ours because the C library
// would pick the terminal's 1 KiB block size and split every block into three writes.
char stdout_buffer[64 * 1024];

termios original_stdin;

// Gives the terminal back and lets the signal's default action end the process, so the exit
// status still tells which signal it was. tcsetattr and raise are async-signal-safe.
void restore_and_die(int signal_number) {
    tcsetattr(0, TCSANOW, &original_stdin);
    raise(signal_number);
}

void install_restore_handlers() {
    struct sigaction action {};
    action.sa_handler = restore_and_die;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int s : ENDING_SIGNALS)
        sigaction(s, &action, nullptr);
}

void restore_stdin() {
    for (int s : ENDING_SIGNALS)
        signal(s, SIG_DFL);
    tcsetattr(0, TCSANOW, &original_stdin);
}

// One typed byte through the transmit rule; -1 when standard input has ended or failed.
int send_typed_byte() {
    unsigned char b;
    ssize_t n = read(0, &b, 1);
    if (n == 1) {
        TxBytes tx = translate_tx_newline(settings.tx_newline, b);
        port_send(tx.bytes, tx.count);
        return 0;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    if (n < 0) perror("Error reading standard input");
    return -1;
}

int serve_port() {
    if (port_receive_block() < 0) {
        perror("Error reading");
        return -1;
    }
    if (receive_buffer.render_start > 0) print_received();
    return 0;
}

}  // namespace

std::int32_t console_width(std::int32_t reported, const char* columns) {
    constexpr std::int32_t UNKNOWN_WIDTH = 80;
    if (reported > 0) return reported;
    if (columns == nullptr || *columns == '\0') return UNKNOWN_WIDTH;
    std::int64_t width = 0;
    for (const char* c = columns; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return UNKNOWN_WIDTH;
        width = width * 10 + (*c - '0');
        if (width > INT32_MAX) return UNKNOWN_WIDTH;
    }
    return width > 0 ? static_cast<std::int32_t>(width) : UNKNOWN_WIDTH;
}

int run_line_mode() {
    winsize size{};
    if (ioctl(0, TIOCGWINSZ, &size) < 0) {
        perror("Error getting console window size");
        return -1;
    }
    screen_columns = console_width(size.ws_col, std::getenv("COLUMNS"));
    if (tcgetattr(0, &original_stdin) < 0) {
        perror("Error getting stdin tty options");
        return -1;
    }
    termios raw = original_stdin;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXANY | IXOFF);
    if (settings.display_flags & DISPLAY_ECHO) raw.c_lflag |= ECHO;
    install_restore_handlers();
    if (tcsetattr(0, TCSANOW, &raw) < 0) {
        perror("Error setting stdin tty options");
        restore_stdin();
        return -1;
    }
    std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);

    pollfd fds[2] = {{0, POLLIN, 0}, {serial_fd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            perror("Error select() with stdin and serial port");
            break;
        }
        if ((fds[0].revents & READY) && send_typed_byte() < 0) break;
        if ((fds[1].revents & READY) && serve_port() < 0) break;
    }
    restore_stdin();
    return -1;
}

}  // namespace kestro
