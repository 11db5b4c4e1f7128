// SPDX-License-Identifier: MIT
#include "linemode/linemode.h"

#include "buffer/buffer.h"

namespace kestro {

std::int32_t hex_column = 0;

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

void write_hex(std::FILE* out, std::span<const unsigned char> bytes, bool hex_newlines) {
    bool pending_cr = false;
    for (unsigned char b : bytes) {
        putc_unlocked(HEX_DIGITS[b >> 4], out);
        putc_unlocked(HEX_DIGITS[b & 0x0F], out);
        hex_column += 3;
        if (hex_newlines &&
            translate_rx_newline(settings.rx_newline, b, true, pending_cr) == RX_SHOW_NEWLINE) {
            putc_unlocked(LF, out);
            hex_column = 0;
        }
        if (hex_column >= screen_columns - 1) {
            putc_unlocked(LF, out);
            hex_column = 0;
        } else if (hex_column != 0) {
            putc_unlocked(' ', out);
        }
    }
}

void write_text(std::FILE* out, std::span<const unsigned char> bytes) {
    const std::int32_t mode = settings.rx_newline;
    if (mode & NL_RAW) {
        // Every byte shows as itself: the block goes out as it came.
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        return;
    }
    bool pending_cr = false;
    for (unsigned char b : bytes) {
        switch (translate_rx_newline(mode, b, false, pending_cr)) {
            case RX_SHOW_BYTE:
                putc_unlocked(b, out);
                break;
            case RX_SHOW_NEWLINE:
                putc_unlocked(LF, out);
                break;
            default:
                break;
        }
    }
}

}  // namespace

void write_received(std::FILE* out, std::span<const unsigned char> bytes) {
    if (settings.display_flags & DISPLAY_HEX) {
        write_hex(out, bytes, settings.display_flags & DISPLAY_HEX_NEWLINES);
    } else {
        write_text(out, bytes);
    }
}

void print_received() {
    write_received(stdout,
                   {receive_buffer.storage, static_cast<std::size_t>(receive_buffer.render_start)});
    std::fflush(stdout);
}

}  // namespace kestro
