// SPDX-License-Identifier: MIT
// The receive buffer: a ring in the full-screen interface, a scratch area in line mode.
#pragma once

#include <cstdint>

namespace kestro {

struct ReceiveBuffer {
    unsigned char* storage = nullptr;
    std::int32_t size = 0;
    std::int32_t head = 0;
    std::int32_t wrapped = 0;
    // Full screen: first byte not drawn yet. Line mode: byte count of the last read.
    std::int32_t render_start = 0;
};

/// The one store of received bytes; only the receive thread touches it in the full screen.
extern ReceiveBuffer receive_buffer;

/// Zeroes the storage and empties the ring.
void buffer_reset();
/// One read at the ring head (wrapping first when full): 0 with or without data, -1 on a read
/// error, a hang-up (readable but 0 bytes) included as EIO.
int buffer_receive();
/// One read into the start of the storage, its count into render_start: 0, or -1 as above.
int port_receive_block();

/// Writes the buffer, oldest byte first, to the first free "kestro-dump-NN": 0 if written in full.
[[nodiscard]] int dump_buffer();

}  // namespace kestro
