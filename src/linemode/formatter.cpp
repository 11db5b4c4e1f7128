// SPDX-License-Identifier: MIT
#include "linemode/linemode.h"

#include <unistd.h>

#include <cerrno>

#include "buffer/buffer.h"

namespace kestro {

std::int32_t hex_column = 0;

namespace {

// A received byte becomes at most its pair, a newline for it and one for the row's end; as
// text, itself or a newline.
constexpr std::size_t MOST_PER_HEX_BYTE = 4;

// Where a block is formatted before its one write. Line mode's own, not standard output's
// stream: the C library's buffered output is code that line mode's pages need not hold.
char output[64 * 1024];

// Formats from the front of `bytes` as much as surely fits in `out`, and drops it from
// `bytes`; the length written. `pending_cr` is the batch's.
std::size_t format_some(std::span<const unsigned char>& bytes, bool& pending_cr, char* out,
                        std::size_t capacity) {
    const bool hex = settings.display_flags & DISPLAY_HEX;
    const std::size_t fits = hex ? capacity / MOST_PER_HEX_BYTE : capacity;
    const std::size_t taken = bytes.size() < fits ? bytes.size() : fits;
    char* p = out;
    const std::int32_t mode = settings.rx_newline;
    if (hex) {
        const bool hex_newlines = settings.display_flags & DISPLAY_HEX_NEWLINES;
        for (unsigned char b : bytes.first(taken)) {
            *p++ = HEX_DIGITS[b >> 4];
            *p++ = HEX_DIGITS[b & 0x0F];
            hex_column += 3;
            if (hex_newlines &&
                translate_rx_newline(mode, b, true, pending_cr) == RX_SHOW_NEWLINE) {
                *p++ = LF;
                hex_column = 0;
            }
            if (hex_column >= screen_columns - 1) {
                *p++ = LF;
                hex_column = 0;
            } else if (hex_column != 0) {
                *p++ = ' ';
            }
        }
    } else {
        for (unsigned char b : bytes.first(taken)) {
            switch (translate_rx_newline(mode, b, false, pending_cr)) {
                case RX_SHOW_BYTE:
                    *p++ = static_cast<char>(b);
                    break;
                case RX_SHOW_NEWLINE:
                    *p++ = LF;
                    break;
                default:
                    break;
            }
        }
    }
    bytes = bytes.subspan(taken);
    return static_cast<std::size_t>(p - out);
}

void write_out(const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = write(1, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void write_received(std::FILE* out, std::span<const unsigned char> bytes) {
    bool pending_cr = false;
    while (!bytes.empty())
        std::fwrite(output, 1, format_some(bytes, pending_cr, output, sizeof output), out);
}

void print_received() {
    std::span<const unsigned char> bytes{receive_buffer.storage,
                                         static_cast<std::size_t>(receive_buffer.render_start)};
    // Every byte shows as itself: the block goes out as it came.
    if (!(settings.display_flags & DISPLAY_HEX) && (settings.rx_newline & NL_RAW)) {
        write_out(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
    }
    bool pending_cr = false;
    while (!bytes.empty())
        write_out(output, format_some(bytes, pending_cr, output, sizeof output));
}

}  // namespace kestro
