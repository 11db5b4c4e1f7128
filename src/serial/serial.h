// SPDX-License-Identifier: MIT
// The serial line: opening, configuring and sending.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>
#include <termios.h>

#include <cstdint>

#include "serial/rfc2217.h"
#include "settings/settings.h"

namespace kestro {

/// Descriptor of the opened device; -1 before a successful open_port.
extern int serial_fd;

/// Opens `path` with exactly `flags` into serial_fd and locks it for this process alone (no lock
/// on a pty master, nor where locks are unsupported); 0, or -1 with errno set (EBUSY: another
/// holds the lock; the descriptor is then closed and serial_fd -1). A network address
/// (is_network_address) is connected by open_network_port instead, and `flags` do not apply.
[[nodiscard]] int open_port(const char* path, int flags);
/// Builds the line attributes from `s` on top of `t` (as read from the device); 0, or -2 to -6
/// for the first value rejected (speed, data bits, parity, stop bits, flow control).
[[nodiscard]] int settings_to_termios(const Settings& s, termios& t);
/// Reads, rebuilds and applies serial_fd's attributes from `settings`: 0, -1 (system error), or
/// the rejection code of settings_to_termios (nothing is applied then). A network port is set
/// by configure_network_port.
[[nodiscard]] int configure_port();

/// Bytes the output queue holds at most: a paste this long waits whole for a slow device.
inline constexpr std::int32_t OUTPUT_QUEUE_SIZE = 16 << 20;
/// The queue grows by this much at a time, only as far as the device falls behind.
inline constexpr std::int32_t OUTPUT_QUEUE_STEP = 1 << 20;
/// The longest unit a key sends (a special key's sequence); the keyboard is read only while
/// one more fits, and a typed byte never sends more.
inline constexpr std::int32_t SEND_UNIT_MAX = 8;
static_assert(SEND_UNIT_MAX <= OUTPUT_QUEUE_STEP && OUTPUT_QUEUE_SIZE % OUTPUT_QUEUE_STEP == 0);

/// An escaped unit's bound on a network port, where every 0xFF goes out doubled; the keyboard
/// is read there only while one fits, with room for the replies the server is owed.
inline constexpr std::int32_t NETWORK_UNIT_MAX = 2 * SEND_UNIT_MAX + TELNET_REPLY_MAX;
static_assert(NETWORK_UNIT_MAX <= OUTPUT_QUEUE_SIZE);

/// Sends `count` bytes as one unit: what the device does not take at once is queued, whole,
/// behind what waits already. 0, or -1 if the unit does not fit in the queue (nothing of it is
/// sent) or the write failed.
int port_send(const void* bytes, std::int32_t count);
/// port_send of the bytes as they are, on any port (a network port's already escaped).
int port_send_unit(const void* bytes, std::int32_t count);
/// Writes what waits in the queue, as much as the device takes, with one call; 0, or -1 if the
/// write failed, and the queue is then discarded.
int port_flush();
/// Bytes waiting in the output queue.
std::int32_t port_pending();
/// Bytes that still fit in the output queue.
std::int32_t port_room();
/// Whether a unit of SEND_UNIT_MAX bytes still fits in the output queue.
bool port_has_room();
/// Discards what waits, in the queue and in the device's own output queue, so that the end of
/// the process does not wait for a line that takes nothing. A signal handler may call it only
/// when the process ends next: tcflush is async-signal-safe, but a port_send it interrupted may
/// be changing the same counters, and nothing must read them after.
void port_discard();

// ---- Network ports (network.cpp): RFC 2217 over TCP, telnet's binary mode both ways ----
//
// serial_fd is then a non-blocking TCP socket. Reads decode telnet in place (rfc2217.h); the
// replies a read owes the server wait, whole, until the thread that writes the port sends them
// with its next write or flush (port_pending counts them, so every wait that sends also wakes
// for them): the receive thread never writes, so a reply cannot land between the two bytes of
// a doubled 0xFF that a short write left half sent.

/// Whether serial_fd is a network port; set by open_port before any second thread exists.
extern bool network_port;

/// Whether `path` is a network address: "rfc2217://HOST:PORT", HOST a name, an IPv4 address or
/// an IPv6 address in brackets.
bool is_network_address(const char* path);
/// Connects serial_fd to the address's server and negotiates binary mode and the
/// COM-PORT-OPTION, each wait bounded; 0, or -1 with errno: EINVAL (malformed address), ENXIO
/// (unknown host), EAGAIN (resolver unreachable), the connect's own (ECONNREFUSED, ETIMEDOUT,
/// ...), EBUSY (the server ended the connection saying the port is in use: it serves one
/// client), ECONNRESET (it ended the connection before negotiating, for another reason).
[[nodiscard]] int open_network_port(const char* address);
/// Checks `settings` as configure_port does (-2 to -6), then sends them as COM-PORT-OPTION
/// requests and compares the values the far port answers: 0, or -1 with errno ENOTTY (the
/// server refused the option), EINVAL (the far port took another value), ETIMEDOUT (no answer
/// in time) or EIO (the connection ended).
[[nodiscard]] int configure_network_port();
/// One read of the network port into `into`, decoded: the data bytes (0 when there are none),
/// or -1 on an error, the connection's end included as EIO.
ssize_t network_receive(unsigned char* into, std::int32_t room);
/// port_send on a network port: the unit escaped and queued whole (-1 if it does not fit),
/// after the replies that wait.
int network_send(const void* bytes, std::int32_t count);
/// Queues the replies that wait, whole, for the next write.
void network_queue_replies();
/// Reply bytes waiting to be queued.
std::int32_t network_replies_waiting();
/// write and writev on the network port: a connection the server has ended fails the call
/// rather than raising SIGPIPE, and the next read reports the end.
ssize_t network_write(const void* bytes, std::size_t count);
ssize_t network_writev(const iovec* parts, int count);

}  // namespace kestro
