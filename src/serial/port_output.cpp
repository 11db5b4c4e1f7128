// SPDX-License-Identifier: MIT
#include "serial/serial.h"

#include <unistd.h>

namespace kestro {

int port_send(const void* bytes, std::int32_t count) {
    return write(serial_fd, bytes, static_cast<std::size_t>(count)) < 0 ? -1 : 0;
}

}  // namespace kestro
