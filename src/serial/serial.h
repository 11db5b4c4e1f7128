// SPDX-License-Identifier: MIT
// The serial line: opening, configuring and sending.
#pragma once

#include <cstdint>
#include <termios.h>

#include "settings/settings.h"

namespace kestro {

/// Descriptor of the opened device; -1 before a successful open_port.
extern int serial_fd;

/// Opens `path` with exactly `flags` into serial_fd and locks it for this process alone (no lock
/// on a pty master, nor where locks are unsupported); 0, or -1 with errno set (EBUSY: another
/// holds the lock; the descriptor is then closed and serial_fd -1).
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
