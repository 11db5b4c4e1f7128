// SPDX-License-Identifier: MIT
#include "buffer/buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kestro {

namespace {

constexpr const char* DUMP_PREFIX = "kestro-dump-";
constexpr int DUMP_NAMES = 100;

// The exclusive create takes a free name without a window in which a file or symlink put
// there meanwhile could be truncated or followed; a taken name moves on to the next number.
// open() rather than fopen's "x", which uClibc-ng ignores unless built with an option its
// default configuration leaves off.
int create_dump_file() {
    char name[32];
    for (int n = 0; n < DUMP_NAMES; ++n) {
        std::snprintf(name, sizeof name, "%s%02d", DUMP_PREFIX, n);
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

bool write_all(int fd, const unsigned char* bytes, std::int32_t count) {
    auto left = static_cast<std::size_t>(count);
    while (left > 0) {
        ssize_t n = write(fd, bytes, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int dump_buffer() {
    int fd = create_dump_file();
    if (fd < 0) return -1;
    const ReceiveBuffer& b = receive_buffer;
    bool complete = true;
    if (b.wrapped) complete = write_all(fd, b.storage + b.head, b.size - b.head);
    if (complete) complete = write_all(fd, b.storage, b.head);
    // Some file systems report a failed write only at the close. Linux releases the descriptor
    // even when close() is interrupted, so that is not a failure.
    if (close(fd) != 0 && errno != EINTR) complete = false;
    return complete ? 0 : -1;
}

}  // namespace kestro
