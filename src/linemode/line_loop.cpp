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
#include "signals/signals.h"

namespace kestro {

namespace {

constexpr short READY = POLLIN | POLLHUP | POLLERR | POLLNVAL;

termios original_stdin;
termios line_attributes;
// Whether line_attributes may be on the terminal: set before they are applied and cleared
// once the original ones are back, so a signal in between still gives the terminal back.
volatile std::sig_atomic_t terminal_held = 0;

// This and take_terminal also run in signal handlers: tcsetattr, tcgetpgrp and getpgrp are
// async-signal-safe.
void give_terminal_back() {
    if (!terminal_held) return;
    tcsetattr(0, TCSANOW, &original_stdin);
    terminal_held = 0;
}

// Only in the foreground, or on a terminal that is not the controlling one (it has no
// foreground to ask): in the background the shell has the terminal, and the next SIGCONT
// comes when it is handed back.
int take_terminal() {
    const pid_t foreground = tcgetpgrp(0);
    if (foreground > 0 && foreground != getpgrp()) return 0;
    terminal_held = 1;
    return tcsetattr(0, TCSANOW, &line_attributes);
}

void take_terminal_again() {
    take_terminal();
}

// What was typed, read at once and sent through the transmit rule as one unit: a paste goes
// out, and a Ctrl-C behind it comes to the terminal's notice, at the pace of the reads rather
// than a byte a turn. No more is read than the queue takes. -1 when standard input has ended
// or failed.
int send_typed_bytes() {
    static_assert(sizeof(TxBytes::bytes) <= SEND_UNIT_MAX);
    constexpr std::int32_t TYPED_MAX = 4096;
    unsigned char typed[TYPED_MAX];
    const std::int32_t room = port_room() / SEND_UNIT_MAX;
    const ssize_t n = read(0, typed, static_cast<std::size_t>(room < TYPED_MAX ? room : TYPED_MAX));
    if (n > 0) {
        unsigned char out[2 * TYPED_MAX];
        std::int32_t count = 0;
        for (ssize_t i = 0; i < n; ++i) {
            const TxBytes tx = translate_tx_newline(settings.tx_newline, typed[i]);
            for (std::int32_t j = 0; j < tx.count; ++j)
                out[count++] = tx.bytes[j];
        }
        port_send(out, count);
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
    line_attributes = original_stdin;
    line_attributes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE);
    line_attributes.c_iflag &= ~static_cast<tcflag_t>(IXON | IXANY | IXOFF);
    if (settings.display_flags & DISPLAY_ECHO) line_attributes.c_lflag |= ECHO;
    if (install_line_mode_signals(give_terminal_back, take_terminal_again) < 0) {
        perror("Error installing signal handlers");
        return -2;
    }
    // No handler may run between the flag and the attributes it stands for.
    sigset_t unblocked;
    if (block_all_signals(&unblocked) < 0) {
        perror("Error setting signal mask");
        return -2;
    }
    if (take_terminal() < 0) {
        perror("Error setting stdin tty options");
        give_terminal_back();
        return -1;
    }
    if (set_signal_mask(&unblocked) < 0) {
        const int error = errno;
        give_terminal_back();
        errno = error;
        perror("Error setting signal mask");
        return -2;
    }

    for (;;) {
        // The terminal is not watched while the shell has it: a read from the background
        // would stop the run. SIGCONT, which takes it again, gets through only inside this
        // wait, so the wait ends and the next one watches the terminal. Nor while the output
        // queue is full: the terminal holds the rest of a paste until the device catches up.
        const bool reading = terminal_held && port_has_room();
        const short port_events = port_pending() > 0 ? POLLIN | POLLOUT : POLLIN;
        pollfd fds[2] = {{reading ? 0 : -1, POLLIN, 0}, {serial_fd, port_events, 0}};
        if (ppoll(fds, 2, nullptr, line_wait_mask()) < 0) {
            if (errno == EINTR) continue;
            // A fixed text that users and scripts match: it names select() although the
            // wait is ppoll.
            perror("Error select() with stdin and serial port");
            break;
        }
        if (fds[1].revents & POLLOUT) port_flush();
        if ((fds[0].revents & READY) && terminal_held && send_typed_bytes() < 0) break;
        if ((fds[1].revents & READY) && serve_port() < 0) break;
    }
    if (block_line_mode_signals() < 0) perror("Error setting signal mask");
    give_terminal_back();
    return -1;
}

}  // namespace kestro
