// SPDX-License-Identifier: MIT
#include "serial/serial.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestro {

namespace {

// A ring of the bytes the device has not taken yet, oldest first. Address space for the
// whole bound is reserved only when the device first falls behind, and made usable a step at
// a time as the backlog outgrows the ring, which wraps at what is usable: only as many pages
// are ever touched as the longest backlog needed, and growing moves at most the ring's older
// part, never the whole. It starts again at its beginning whenever it empties.
unsigned char* queue = nullptr;
std::int32_t queue_capacity = 0;
std::int32_t queue_start = 0;
std::int32_t queue_count = 0;

// Room for `count` more bytes, whole steps at a time; -1 if the memory cannot be had.
int make_room(std::int32_t count) {
    const std::int32_t needed = queue_count + count;
    if (needed <= queue_capacity) return 0;
    if (queue == nullptr) {
        // Reserved, not committed: no page counts against the system until it is usable.
        void* reserved = mmap(nullptr, OUTPUT_QUEUE_SIZE, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (reserved == MAP_FAILED) return -1;
        queue = static_cast<unsigned char*>(reserved);
    }
    const std::int32_t capacity =
        (needed + OUTPUT_QUEUE_STEP - 1) / OUTPUT_QUEUE_STEP * OUTPUT_QUEUE_STEP;
    if (mprotect(queue, static_cast<std::size_t>(capacity), PROT_READ | PROT_WRITE) < 0) return -1;
    // A wrapped ring's older part moves up to the new end, so that the bytes stay in order.
    if (queue_start + queue_count > queue_capacity) {
        const std::int32_t older = queue_capacity - queue_start;
        std::memmove(queue + capacity - older, queue + queue_start,
                     static_cast<std::size_t>(older));
        queue_start = capacity - older;
    }
    queue_capacity = capacity;
    return 0;
}

void append(const unsigned char* bytes, std::int32_t count) {
    // No run-time division: on 32-bit ARM it would bring in the compiler's shared library.
    std::int32_t end = queue_start + queue_count;
    if (end >= queue_capacity) end -= queue_capacity;
    const std::int32_t first = count < queue_capacity - end ? count : queue_capacity - end;
    std::memcpy(queue + end, bytes, static_cast<std::size_t>(first));
    std::memcpy(queue, bytes + first, static_cast<std::size_t>(count - first));
    queue_count += count;
}

void take(std::int32_t count) {
    queue_count -= count;
    queue_start += count;
    if (queue_count == 0) {
        queue_start = 0;
    } else if (queue_start >= queue_capacity) {
        queue_start -= queue_capacity;
    }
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
        if (make_room(count) < 0) return -1;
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
    const std::int32_t rest = count - static_cast<std::int32_t>(written);
    if (make_room(rest) < 0) return -1;
    append(b + written, rest);
    return 0;
}

int port_flush() {
    if (network_port) network_queue_replies();
    if (queue_count == 0) return 0;
    const std::int32_t first =
        queue_count < queue_capacity - queue_start ? queue_count : queue_capacity - queue_start;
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

std::int32_t port_room() {
    return OUTPUT_QUEUE_SIZE - queue_count;
}

bool port_has_room() {
    return port_room() >= (network_port ? NETWORK_UNIT_MAX : SEND_UNIT_MAX);
}

void port_discard() {
    // The close that ends the process would wait for the device to take its own output
    // queue, up to half a minute on a serial line held off by flow control.
    tcflush(serial_fd, TCOFLUSH);
    queue_count = 0;
    queue_start = 0;
}

}  // namespace kestro
