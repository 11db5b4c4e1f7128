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

/// Bytes the output queue holds at most: a paste this long waits whole for a slow device.
inline constexpr std::int32_t OUTPUT_QUEUE_SIZE = 1 << 20;
/// The longest unit a key sends (a special key's sequence); the keyboard is read only while
/// one more fits.
inline constexpr std::int32_t SEND_UNIT_MAX = 8;
static_assert(SEND_UNIT_MAX <= OUTPUT_QUEUE_SIZE);

/// Sends `count` bytes as one unit: what the device does not take at once is queued, whole,
/// behind what waits already. 0, or -1 if the unit does not fit in the queue (nothing of it is
/// sent) or the write failed.
int port_send(const void* bytes, std::int32_t count);
/// Writes what waits in the queue, as much as the device takes, with one call; 0, or -1 if the
/// write failed, and the queue is then discarded.
int port_flush();
/// Bytes waiting in the output queue.
std::int32_t port_pending();
/// Whether a unit of SEND_UNIT_MAX bytes still fits in the output queue.
bool port_has_room();
/// Discards what waits, in the queue and in the device's own output queue, so that the end of
/// the process does not wait for a line that takes nothing. A signal handler may call it only
/// when the process ends next: tcflush is async-signal-safe, but a port_send it interrupted may
/// be changing the same counters, and nothing must read them after.
void port_discard();

}  // namespace kestro
