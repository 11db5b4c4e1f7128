// SPDX-License-Identifier: MIT
#include "buffer/buffer.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "serial/serial.h"

namespace kestro {

ReceiveBuffer receive_buffer;

namespace {

// Reads only follow a readiness report, so 0 bytes means the device hung up (an unplugged
// adapter, a closed pty master); reporting it as EIO ends the run instead of spinning on it.
// EINTR is a read that found nothing yet, like EAGAIN.
ssize_t read_port(unsigned char* into, std::int32_t room) {
    if (network_port) return network_receive(into, room);
    ssize_t n = read(serial_fd, into, static_cast<std::size_t>(room));
    if (n == 0 && room > 0) {
        errno = EIO;
        return -1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return n;
}

}  // namespace

void buffer_reset() {
    std::memset(receive_buffer.storage, 0, static_cast<std::size_t>(receive_buffer.size));
    receive_buffer.wrapped = 0;
    receive_buffer.head = 0;
    receive_buffer.render_start = 0;
}

int buffer_receive() {
    ReceiveBuffer& b = receive_buffer;
    if (b.head == b.size) {
        b.wrapped = 1;
        b.head = 0;
    }
    b.render_start = b.head;
    ssize_t n = read_port(b.storage + b.head, b.size - b.head);
    if (n < 0) return -1;
    b.head += static_cast<std::int32_t>(n);
    return 0;
}

int port_receive_block() {
    ssize_t n = read_port(receive_buffer.storage, receive_buffer.size);
    if (n < 0) return -1;
    receive_buffer.render_start = static_cast<std::int32_t>(n);
    return 0;
}

}  // namespace kestro
