// SPDX-License-Identifier: MIT
#include "serial/serial.h"

#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestro {

namespace {

// A ring of the bytes the device has not taken yet, oldest first. It is made only when the
// device first falls behind, and starts again at its beginning whenever it empties, so that
// only as many of its pages are ever touched as the longest backlog needed.
unsigned char* queue = nullptr;
std::int32_t queue_start = 0;
std::int32_t queue_count = 0;

void append(const unsigned char* bytes, std::int32_t count) {
    const std::int32_t end = (queue_start + queue_count) % OUTPUT_QUEUE_SIZE;
    const std::int32_t first = count < OUTPUT_QUEUE_SIZE - end ? count : OUTPUT_QUEUE_SIZE - end;
    std::memcpy(queue + end, bytes, static_cast<std::size_t>(first));
    std::memcpy(queue, bytes + first, static_cast<std::size_t>(count - first));
    queue_count += count;
}

void take(std::int32_t count) {
    queue_count -= count;
    queue_start = queue_count == 0 ? 0 : (queue_start + count) % OUTPUT_QUEUE_SIZE;
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

int port_send(const void* bytes, std::int32_t count) {
    if (network_port) return network_send(bytes, count);
    return port_send_unit(bytes, count);
}

int port_send_unit(const void* bytes, std::int32_t count) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    if (count < 0 || count > OUTPUT_QUEUE_SIZE - queue_count) return -1;
    // Behind what waits already, or the device would see the bytes out of order.
    if (queue_count > 0) {
        append(b, count);
        return port_flush();
    }
    ssize_t written = network_port ? network_write(b, static_cast<std::size_t>(count))
                                   : write(serial_fd, b, static_cast<std::size_t>(count));
    if (written < 0) {
        if (!would_block(errno)) return -1;
        written = 0;
    }
    if (written == count) return 0;
    if (queue == nullptr) {
        queue = static_cast<unsigned char*>(std::malloc(OUTPUT_QUEUE_SIZE));
        if (queue == nullptr) return -1;
    }
    append(b + written, count - static_cast<std::int32_t>(written));
    return 0;
}

int port_flush() {
    if (network_port) network_queue_replies();
    if (queue_count == 0) return 0;
    const std::int32_t first = queue_count < OUTPUT_QUEUE_SIZE - queue_start
                                   ? queue_count
                                   : OUTPUT_QUEUE_SIZE - queue_start;
    iovec parts[2] = {{queue + queue_start, static_cast<std::size_t>(first)},
                      {queue, static_cast<std::size_t>(queue_count - first)}};
    const int part_count = first < queue_count ? 2 : 1;
    const ssize_t written =
        network_port ? network_writev(parts, part_count) : writev(serial_fd, parts, part_count);
    if (written < 0) {
        if (would_block(errno)) return 0;
        // A device that refuses for good would keep the wait for it busy.
        take(queue_count);
        return -1;
    }
    take(static_cast<std::int32_t>(written));
    return 0;
}

std::int32_t port_pending() {
    return network_port ? queue_count + network_replies_waiting() : queue_count;
}

bool port_has_room() {
    return queue_count <= OUTPUT_QUEUE_SIZE - (network_port ? NETWORK_UNIT_MAX : SEND_UNIT_MAX);
}

void port_discard() {
    // The close that ends the process would wait for the device to take its own output
    // queue, up to half a minute on a serial line held off by flow control.
    tcflush(serial_fd, TCOFLUSH);
    queue_count = 0;
    queue_start = 0;
}

}  // namespace kestro
