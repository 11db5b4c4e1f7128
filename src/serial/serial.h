// SPDX-License-Identifier: MIT
// The serial line: opening, configuring and sending.
#pragma once

#include <cstdint>
#include <termios.h>

#include "cli/cli.h"

namespace kestro {

/// Descriptor of the opened device; -1 before a successful open_port.
extern int serial_fd;

/// Opens `path` with exactly `flags` into serial_fd; 0 if valid, -1 with errno left as set.
[[nodiscard]] int open_port(const char* path, int flags);
/// Builds the line attributes from `s` on top of `t` (as read from the device); 0, or -2 to -6
/// for the first value rejected (speed, data bits, parity, stop bits, flow control).
[[nodiscard]] int settings_to_termios(const Settings& s, termios& t);
/// Reads, rebuilds and applies serial_fd's attributes from `settings`: 0, -1 (system error), or
/// the rejection code of settings_to_termios (nothing is applied then).
[[nodiscard]] int configure_port();

/// One write() to serial_fd; 0 if the call succeeded (short writes count), -1 otherwise.
int port_send(const void* bytes, std::int32_t count);

}  // namespace kestro
