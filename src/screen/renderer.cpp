// SPDX-License-Identifier: MIT
#include "screen/internal.h"

#include <algorithm>

#include "buffer/buffer.h"
#include "settings/settings.h"
#include "linemode/newline.h"

namespace kestro {

namespace {

// The character filter of the text view: printable ASCII and the white-space bytes 9 to 13.
constexpr bool drawable(unsigned char b) {
    return (b >= 0x20 && b <= 0x7E) || (b >= 0x09 && b <= 0x0D);
}

// Control sequences hidden from the text view; carried across calls and the ring's wrap.
SequenceFilter text_filter;

// A character the pad could not take: a line break or a wrap on its last row, which does not
// scroll.
bool lost = false;

// Bytes handled since the pad was last cleared; row_first's entries count from the same clear.
std::int64_t pad_bytes = 0;

// The furthest place (row, then column) that a carriage return took the cursor back from since
// the pad was last cleared. Every cell written lies before the furthest place the cursor has
// been, and the cursor moves only forward but for those returns, so from the cursor on all is
// blank whenever it is at or past this place.
std::int32_t ahead_row = 0;
std::int32_t ahead_column = 0;

// What the screen was last refreshed from: whether the pad has changed since, and its top row.
bool pad_changed = true;
std::int32_t refreshed_top = -1;

// Cells of one run, written by one call; a longer run is written in several.
constexpr int RUN_CELLS = 256;
chtype cells[RUN_CELLS];

// The state of one call, and the steps each byte takes.
struct Drawing {
    const CursesLock& lock;
    const unsigned char* storage;
    std::int32_t flags;
    std::int32_t mode;
    std::int32_t last_row;
    // The ordinal (bytes handled since the clear) of storage index 0 in this call, and the row
    // whose first byte was recorded last.
    std::int64_t base;
    std::int32_t row;
    bool pending_cr = false;
    bool in_sequence = false;
    bool pad_full = false;
    // The row the follow rule was last applied for in this call. The rule gives the same view
    // however often it is applied for one row, so once stands for every byte on it.
    std::int32_t followed = -1;
    // The cursor as this call last put it, when `known`; when `moved` the library's cursor has
    // not been moved there yet. Reading the cursor back and moving it are calls of their own,
    // and a run's move is often followed by a line break's.
    int cy = 0, cx = 0;
    bool known = false;
    bool moved = false;

    int cursor_y() {
        if (!known) {
            cy = lock->getcury(pad);
            cx = lock->getcurx(pad);
            known = true;
        }
        return cy;
    }
    int cursor_x() {
        cursor_y();
        return cx;
    }
    void move_to(int y, int x) {
        cy = y;
        cx = x;
        known = moved = true;
    }
    // The library's cursor where this call put it, before a call that draws at it.
    void settle() {
        if (moved) lock->wmove(pad, cy, cx);
        moved = false;
    }

    void put(chtype c) {
        settle();
        if (lock->waddch(pad, c) == ERR) lost = true;
        known = false;
    }

    // A line break. The library's clears the rest of the row, which costs it more than all
    // else a short line does; where that rest is blank already a move to the next row leaves the
    // same pad (the move clears the wrap flag as the clear does). The last row keeps the
    // library's, which cannot move on and reports the loss. The cursor's row after it.
    std::int32_t end_line() {
        const int y = cursor_y();
        if (y < last_row && (y > ahead_row || (y == ahead_row && cx >= ahead_column))) {
            move_to(y + 1, 0);
            return y + 1;
        }
        put(LF);
        return cursor_y();
    }

    void put_return() {
        const int y = cursor_y(), x = cx;
        if (y > ahead_row) {
            ahead_row = y;
            ahead_column = x;
        } else if (y == ahead_row) {
            ahead_column = std::max(ahead_column, x);
        }
        put(CR);
    }

    // Pairs are two characters rather than a formatted print: the same cells, far less work.
    void draw_pair(unsigned char b) {
        short pair = 0;
        if (flags & DISPLAY_COLOR_NEWLINES) {
            for (short i = 0; i < COLOR_CODED_COUNT && pair == 0; ++i) {
                if (b == color_coded_bytes[i]) pair = static_cast<short>(i + 1);
            }
        }
        if (pair != 0) lock->wattr_on(pad, static_cast<attr_t>(lock->COLOR_PAIR(pair)), nullptr);
        put(static_cast<chtype>(HEX_DIGITS[b >> 4]));
        put(static_cast<chtype>(HEX_DIGITS[b & 0x0F]));
        if (pair != 0) lock->wattr_off(pad, static_cast<attr_t>(lock->COLOR_PAIR(pair)), nullptr);
    }

    // follow_cursor, written out: a call of its own for every line costs short lines dearly.
    void follow(std::int32_t y) {
        if (y == followed) return;
        const std::int32_t top = view_top.load(std::memory_order_relaxed);
        const std::int32_t next = followed_top(top, y, screen_rows);
        if (next != top) view_top.store(next, std::memory_order_relaxed);
        followed = y;
    }

    // After the byte before `next`, which left the cursor on row y: the pad-full check or the
    // follow rule, and `next` as the first byte of every row the cursor has come to.
    void after_byte(std::int32_t y, std::int32_t next) {
        if (y == last_row) {
            pad_full = true;
        } else {
            follow(y);
        }
        while (row < y)
            row_first[++row] = base + next;
    }

    // Writes cells[0, n) at (y, x) and leaves the cursor at (y, x + n). The move clears the
    // library's wrap flag, which it reads only on the pad's last row, where no run is drawn.
    void write_cells(int y, int x, int n) {
        settle();
        lock->waddchnstr(pad, cells, n);
        move_to(y, x + n);
    }

    void hex_byte(std::int32_t i) {
        const unsigned char b = storage[i];
        draw_pair(b);
        if ((flags & DISPLAY_HEX_NEWLINES) &&
            translate_rx_newline(mode, b, true, pending_cr) == RX_SHOW_NEWLINE) {
            end_line();
        }
        // From two columns before the edge a separator and another pair no longer fit.
        const int x = cursor_x();
        if (x >= screen_columns - 2) {
            end_line();
        } else if (x != 0) {
            put(' ');
        }
        after_byte(cursor_y(), i + 1);
    }

    void text_byte(std::int32_t i) {
        const unsigned char b = storage[i];
        switch (translate_rx_newline(mode, b, false, pending_cr)) {
            case RX_SHOW_NEWLINE:
                text_filter = SequenceFilter{};
                in_sequence = false;
                after_byte(end_line(), i + 1);
                return;
            case RX_SHOW_BYTE:
                if (b == 0x1B || in_sequence) {
                    const bool hidden = sequence_hides(text_filter, b);
                    in_sequence = text_filter.state != SEQ_GROUND;
                    if (hidden) break;
                }
                if (b == LF) {
                    end_line();
                } else if (b == CR) {
                    put_return();
                } else if (drawable(b)) {
                    put(b);
                }
                break;
            default:
                // A CR or LF that ends no line ends a sequence it cannot continue.
                if (in_sequence) {
                    sequence_hides(text_filter, b);
                    in_sequence = text_filter.state != SEQ_GROUND;
                }
                break;
        }
        after_byte(cursor_y(), i + 1);
    }

    // Printable bytes from `i` that land before the row's last column, as one run; the index
    // after them (i itself when there is no such run). The byte that reaches the last column
    // and everything on the pad's last row go byte by byte: the library's wrap there, and its
    // wrap flag, are its own to set.
    std::int32_t text_run(std::int32_t i, std::int32_t end) {
        // A line break, as often as not: no run, and no need to read the cursor.
        if (storage[i] < 0x20 || storage[i] > 0x7E || in_sequence) return i;
        const int y = cursor_y();
        if (y == last_row) return i;
        const int x = cx;
        const int room = std::min(screen_columns - 1 - x, RUN_CELLS);
        int n = 0;
        for (; n < room && i + n < end; ++n) {
            const unsigned char b = storage[i + n];
            if (b < 0x20 || b > 0x7E) break;
            cells[n] = b;
        }
        if (n == 0) return i;
        write_cells(y, x, n);
        pending_cr = false;
        // The cursor stays on its row through the run.
        follow(y);
        // The line break that ends most runs, without another turn of the caller's loop.
        const std::int32_t next = i + n;
        if (next < end && storage[next] == LF &&
            translate_rx_newline(mode, LF, false, pending_cr) == RX_SHOW_NEWLINE) {
            text_filter = SequenceFilter{};
            after_byte(end_line(), next + 1);
            return next + 1;
        }
        return next;
    }

    // Pairs from `i` that end before the row's last column, with their separators, as one run;
    // the index after them. A run ends at a line break (a hex newline, or no room for another
    // pair), which the library then adds. The pair that fills the row and everything on the
    // pad's last row go byte by byte, as in the text view.
    std::int32_t hex_run(std::int32_t i, std::int32_t end) {
        const int y = cursor_y();
        if (y == last_row) return i;
        const int x0 = cx;
        // Locals, which the stores into the cells cannot alias.
        const int width = screen_columns;
        const bool coloured = (flags & DISPLAY_COLOR_NEWLINES) != 0;
        const bool newlines = (flags & DISPLAY_HEX_NEWLINES) != 0;
        const std::int32_t stop = std::min(end, i + RUN_CELLS / 3);
        bool cr = pending_cr;
        chtype* out = cells;
        int x = x0;
        bool line_break = false;
        std::int32_t at = i;
        while (at < stop && x + 2 < width) {
            const unsigned char b = storage[at++];
            chtype colour = 0;
            if (coloured && (b == color_coded_bytes[0] || b == color_coded_bytes[1]))
                colour = lock->COLOR_PAIR(b == color_coded_bytes[0] ? 1 : 2);
            out[0] = static_cast<chtype>(HEX_DIGITS[b >> 4]) | colour;
            out[1] = static_cast<chtype>(HEX_DIGITS[b & 0x0F]) | colour;
            x += 2;
            if ((newlines && translate_rx_newline(mode, b, true, cr) == RX_SHOW_NEWLINE) ||
                x >= width - 2) {
                line_break = true;
                out += 2;
                break;
            }
            out[2] = ' ';
            out += 3;
            ++x;
        }
        pending_cr = cr;
        const int n = static_cast<int>(out - cells);
        if (at == i) return i;
        write_cells(y, x0, n);
        if (!line_break) {
            follow(y);
            return at;
        }
        // As in the text view, every byte but the last leaves the cursor on this row.
        if (at - i > 1) follow(y);
        after_byte(end_line(), at);
        return at;
    }
};

}  // namespace

int draw_range(const CursesLock& lock, std::int32_t start, std::int32_t end, std::int32_t flags) {
    Drawing d{lock,
              receive_buffer.storage,
              flags,
              settings.rx_newline,
              receive_buffer.size - 1,
              pad_bytes - start,
              lock->getcury(pad)};
    lost = false;
    // A pair drawn in the hexadecimal view ends whatever sequence the text view was in.
    if (flags & DISPLAY_HEX) text_filter = SequenceFilter{};
    // Kept beside the filter so that plain text pays one test on values in registers.
    d.in_sequence = text_filter.state != SEQ_GROUND;
    std::int32_t i = start;
    if (flags & DISPLAY_HEX) {
        while (i < end) {
            const std::int32_t next = d.hex_run(i, end);
            if (next == i) {
                d.hex_byte(i++);
            } else {
                i = next;
            }
        }
    } else {
        while (i < end) {
            const std::int32_t next = d.text_run(i, end);
            if (next == i) {
                d.text_byte(i++);
            } else {
                i = next;
            }
        }
    }
    d.settle();
    if (end > start) pad_bytes += end - start;
    cursor_row.store(lock->getcury(pad), std::memory_order_relaxed);
    return (d.pad_full ? DRAW_LAST_ROW : 0) | (lost ? DRAW_LOST : 0);
}

void clear_pad(const CursesLock& lock) {
    lock->wclear(pad);
    text_filter = SequenceFilter{};
    ahead_row = 0;
    ahead_column = 0;
    pad_bytes = 0;
    row_first[0] = 0;
    pad_changed = true;
}

std::int64_t bytes_on_pad() {
    return pad_bytes;
}

std::int32_t row_holding(const CursesLock& lock, std::int64_t ordinal) {
    // Rows start in the order of their bytes: the last that starts at or before it holds it.
    const std::int64_t* rows = row_first;
    const std::int64_t* after = std::upper_bound(rows, rows + lock->getcury(pad) + 1, ordinal);
    return after == rows ? 0 : static_cast<std::int32_t>(after - rows - 1);
}

void refresh_view(const CursesLock& lock) {
    // The pad goes on taking what arrives; a window large enough again redraws it.
    if (!screen_drawable) return;
    const std::int32_t top = shown_top(view_top.load(std::memory_order_relaxed),
                                       cursor_row.load(std::memory_order_relaxed), screen_rows);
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
            refreshed_top != shown_top(view_top.load(std::memory_order_relaxed),
                                       cursor_row.load(std::memory_order_relaxed), screen_rows)) {
            refresh_view(lock);
        }
    }
    if (drawn & DRAW_LAST_ROW) raise_request(REQUEST_REPRINT);
}

}  // namespace kestro
