// SPDX-License-Identifier: MIT
#include "screen/internal.h"

#include <algorithm>

#include "buffer/buffer.h"
#include "settings/settings.h"
#include "linemode/newline.h"

namespace kestro {

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// The character filter of the text view: printable ASCII and the white-space bytes 9 to 13.
constexpr bool drawable(unsigned char b) {
    return (b >= 0x20 && b <= 0x7E) || (b >= 0x09 && b <= 0x0D);
}

// Control sequences hidden from the text view; carried across calls and the ring's wrap.
SequenceFilter text_filter;

// A character the pad could not take: a line break or a wrap on its last row, which does not
// scroll.
bool lost = false;

// What the screen was last refreshed from: whether the pad has changed since, and its top row.
bool pad_changed = true;
std::int32_t refreshed_top = -1;

void put(const CursesLock& lock, chtype c) {
    if (lock->waddch(pad, c) == ERR) lost = true;
}

// Pairs are two characters rather than a formatted print: the same cells, far less work.
void draw_pair(const CursesLock& lock, unsigned char b, std::int32_t flags) {
    short pair = 0;
    if (flags & DISPLAY_COLOR_NEWLINES) {
        for (short i = 0; i < COLOR_CODED_COUNT && pair == 0; ++i) {
            if (b == color_coded_bytes[i]) pair = static_cast<short>(i + 1);
        }
    }
    if (pair != 0) lock->wattr_on(pad, static_cast<attr_t>(lock->COLOR_PAIR(pair)), nullptr);
    put(lock, static_cast<chtype>(HEX_DIGITS[b >> 4]));
    put(lock, static_cast<chtype>(HEX_DIGITS[b & 0x0F]));
    if (pair != 0) lock->wattr_off(pad, static_cast<attr_t>(lock->COLOR_PAIR(pair)), nullptr);
}

}  // namespace

int draw_range(const CursesLock& lock, std::int32_t start, std::int32_t end, std::int32_t flags) {
    const std::int32_t mode = settings.rx_newline;
    const std::int32_t last_row = receive_buffer.size - 1;
    const unsigned char* storage = receive_buffer.storage;
    bool pending_cr = false;
    bool pad_full = false;
    lost = false;
    // A pair drawn in the hexadecimal view ends whatever sequence the text view was in.
    if (flags & DISPLAY_HEX) text_filter = SequenceFilter{};
    // Kept beside the filter so that plain text pays one test on values in registers.
    bool in_sequence = text_filter.state != SEQ_GROUND;
    for (std::int32_t i = start; i < end; ++i) {
        const unsigned char b = storage[i];
        if (flags & DISPLAY_HEX) {
            draw_pair(lock, b, flags);
            if ((flags & DISPLAY_HEX_NEWLINES) &&
                translate_rx_newline(mode, b, true, pending_cr) == RX_SHOW_NEWLINE) {
                put(lock, LF);
            }
            // From two columns before the edge a separator and another pair no longer fit.
            const int x = lock->getcurx(pad);
            if (x >= screen_columns - 2) {
                put(lock, LF);
            } else if (x != 0) {
                put(lock, ' ');
            }
        } else {
            switch (translate_rx_newline(mode, b, false, pending_cr)) {
                case RX_SHOW_NEWLINE:
                    text_filter = SequenceFilter{};
                    in_sequence = false;
                    put(lock, LF);
                    break;
                case RX_SHOW_BYTE:
                    if (b == 0x1B || in_sequence) {
                        const bool hidden = sequence_hides(text_filter, b);
                        in_sequence = text_filter.state != SEQ_GROUND;
                        if (hidden) break;
                    }
                    if (drawable(b)) put(lock, b);
                    break;
                default:
                    // A CR or LF that ends no line ends a sequence it cannot continue.
                    if (in_sequence) {
                        sequence_hides(text_filter, b);
                        in_sequence = text_filter.state != SEQ_GROUND;
                    }
                    break;
            }
        }
        const std::int32_t y = lock->getcury(pad);
        if (y == last_row) {
            pad_full = true;
        } else {
            follow_cursor(y);
        }
    }
    cursor_row.store(lock->getcury(pad), std::memory_order_relaxed);
    return (pad_full ? DRAW_LAST_ROW : 0) | (lost ? DRAW_LOST : 0);
}

void clear_pad(const CursesLock& lock) {
    lock->wclear(pad);
    text_filter = SequenceFilter{};
    pad_changed = true;
}

void refresh_view(const CursesLock& lock) {
    // The pad goes on taking what arrives; a window large enough again redraws it.
    if (!screen_drawable) return;
    const std::int32_t top = std::max(view_top.load(std::memory_order_relaxed), 0);
    lock->prefresh(pad, top, 0, 0, 0, screen_rows - 1, screen_columns - 1);
    pad_changed = false;
    refreshed_top = top;
}

void render_range(std::int32_t start, std::int32_t end) {
    // One copy per call: all bytes of a call show in one view, and the display lock is never
    // taken under the curses lock.
    const std::int32_t flags = copy_display_flags();
    int drawn;
    {
        CursesLock lock;
        drawn = draw_range(lock, start, end, flags);
        // An idle turn's refresh would send nothing and cost most of an idle turn's time.
        if (start < end || pad_changed ||
            refreshed_top != std::max(view_top.load(std::memory_order_relaxed), 0)) {
            refresh_view(lock);
        }
    }
    if (drawn & DRAW_LAST_ROW) raise_request(REQUEST_REPRINT);
}

}  // namespace kestro
