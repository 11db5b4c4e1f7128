// SPDX-License-Identifier: MIT
#include "buffer/buffer.h"

#include <cerrno>
#include <cstdio>

namespace kestro {

namespace {

constexpr const char* DUMP_PREFIX = "kestro-dump-";
constexpr int DUMP_NAMES = 100;

// The exclusive create takes a free name without a window in which a file or symlink put
// there meanwhile could be truncated or followed; a taken name moves on to the next number.
std::FILE* create_dump_file() {
    char name[32];
    for (int n = 0; n < DUMP_NAMES; ++n) {
        std::snprintf(name, sizeof name, "%s%02d", DUMP_PREFIX, n);
        std::FILE* file = std::fopen(name, "wx");
        if (file != nullptr) return file;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

bool write_all(std::FILE* file, const unsigned char* bytes, std::int32_t count) {
    return std::fwrite(bytes, 1, static_cast<std::size_t>(count), file) ==
           static_cast<std::size_t>(count);
}

}  // namespace

int dump_buffer() {
    std::FILE* file = create_dump_file();
    if (file == nullptr) return -1;
    const ReceiveBuffer& b = receive_buffer;
    bool complete = true;
    if (b.wrapped) complete = write_all(file, b.storage + b.head, b.size - b.head);
    if (complete) complete = write_all(file, b.storage, b.head);
    // Buffered bytes reach the disk only at the close; a failure there is a failed dump too.
    if (std::fclose(file) != 0) complete = false;
    return complete ? 0 : -1;
}

}  // namespace kestro
