// SPDX-License-Identifier: MIT
// kestro: a small serial-port terminal.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "buffer/buffer.h"
#include "cli/privileges.h"
#include "linemode/linemode.h"
#include "screen/screen.h"
#include "serial/serial.h"
#include "settings/settings.h"
#include "signals/signals.h"

using namespace kestro;

namespace {

constexpr const char* CONFIGURE_MESSAGES[] = {
    nullptr,
    nullptr,  // -1 is reported with the system error
    "Invalid baudrate setting!\n",
    "Invalid data bits setting!\n",
    "Invalid parity setting!\n",
    "Invalid stop bits setting!\n",
    "Invalid flow control setting!\n",
};

// The terminal (if curses has taken it), the buffer and the port, given back before a
// full-screen start-up failure's message so that it appears on the restored terminal.
void release_full_screen() {
    screen_close();
    std::free(receive_buffer.storage);
    close(serial_fd);
}

int fail_full_screen(const char* message, int error) {
    release_full_screen();
    errno = error;
    perror(message);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A capability install lends nothing: the group is the one way to share the ports.
    if (drop_capabilities() < 0) {
        perror("Error dropping privileges");
        return 1;
    }
    // Nor does a setuid owner: the device opens with the user's own rights and, in a
    // setgid install, its group's, so every error is one the user could have seen.
    if (drop_setuid_owner() < 0) {
        perror("Error dropping privileges");
        return 1;
    }

    // The device must never open as a standard descriptor: a closed one gets /dev/null.
    if (open_standard_descriptors() < 0) {
        perror("Error opening /dev/null");
        return 1;
    }

    // Options into settings; -h, -k, -v and parser errors end here.
    read_command_line(argc, argv);

    // The command line checks that need no device.
    if (optind >= argc) {
        print_usage(stderr, argv[0]);
        return 1;
    }
    const bool full_screen = !(settings.display_flags & DISPLAY_STDIN);
    if (full_screen && (settings.rx_newline & NL_RAW)) {
        std::fputs(
            "Error: receive newline character option 'raw' unsupported in curses mode (CR "
            "characters will delete lines).\n",
            stderr);
        return 1;
    }
    // A zero-byte buffer could hold nothing and would make line mode spin on a readable port.
    if (settings.buffer_size <= 0) {
        std::fputs("Invalid buffer size!\n", stderr);
        return 1;
    }

    // The serial line.
    if (open_port(argv[optind], O_RDWR | O_NOCTTY | O_NONBLOCK) < 0) {
        perror("Error opening serial port");
        return 1;
    }
    // A setgid install needs its group for the device alone: nothing after this (the dump
    // files above all) may use it.
    if (drop_privileges() < 0) {
        perror("Error dropping privileges");
        close(serial_fd);
        return 1;
    }
    if (int result = configure_port(); result < 0) {
        if (result == -1) {
            perror("Error setting serial port options");
        } else {
            std::fputs(CONFIGURE_MESSAGES[-result], stderr);
        }
        close(serial_fd);
        return 1;
    }

    // The receive buffer; its contents are zeroed where the ring needs it.
    receive_buffer.size = settings.buffer_size;
    receive_buffer.storage =
        static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(settings.buffer_size)));
    if (receive_buffer.storage == nullptr) {
        perror("Error allocating memory for receive buffer");
        close(serial_fd);
        return 1;
    }

    // Line mode returns only when it ends: -1 becomes status 255; -2, signal handling that
    // could not be set up, is a start-up failure.
    if (!full_screen) return run_line_mode() == -2 ? 1 : -1;

    // Full screen: the terminal library is needed from here on only.
    if (curses_load() < 0) {
        release_full_screen();
        std::fprintf(stderr, "Error loading curses library: %s\n", curses_load_error());
        return 1;
    }
    // The ending signals only set a flag that the key loop acts on.
    if (install_screen_signals(interrupt_handler) < 0)
        return fail_full_screen("Error installing signal handlers", errno);
    if (screen_open() < 0) return fail_full_screen("Error creating curses screen", errno);
    if (int result = start_receive_thread(); result < 0) {
        return fail_full_screen(
            result == -1 ? "Error creating read pthread:" : "Error setting signal mask", errno);
    }
    // The key loop ends the process through the shutdown.
    keyboard_loop();
}
