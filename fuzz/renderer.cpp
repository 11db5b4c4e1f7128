// SPDX-License-Identifier: MIT
// The pad renderer, drawing for real into curses pads on a terminal that is /dev/null. The
// input chooses the geometry, the receive mode, the view of every call, the user's scrolling
// and the bytes; the calls run over the buffer like the receive thread's. The renderer draws in
// runs; after every call its pad, cursor, wrap flag, view position, pad-full report and the
// first byte it recorded for each row are exactly those of a renderer that draws byte by byte. The
// cursor is inside the pad and never moved up, the pad-full report is right, and the view followed
// the newest row or stayed where the user scrolled it. When all calls share one view, the pad must
// also hold exactly what that view shows: in text, what curses makes of the bytes that the newline
// rule, the control-sequence filter and the character filter let through; in hexadecimal, every
// byte's pair at the place the row layout gives it, in its colour.
#include <algorithm>
#include <string>

#include "buffer/buffer.h"
#include "linemode/newline.h"
#include "model.h"
// The screen's private header: the pad, the renderer's steps and the lock they take. The
// target's own curses calls (its terminal, the reference pad, reading cells back) go to the
// linked library directly.
#include "screen/internal.h"

namespace {

constexpr char HEX[] = "0123456789ABCDEF";

bool drawable(std::uint8_t b) {
    return (b >= 0x20 && b <= 0x7E) || (b >= 0x09 && b <= 0x0D);
}

// The text view's control-sequence grammar: ESC, then a final byte (0x30-0x7E) after any
// intermediates (0x20-0x2F); ESC [ parameters (0x30-0x3F), intermediates and a final
// (0x40-0x7E); ESC ] P X ^ or _ and a string up to BEL or ESC \. A byte that fits nowhere ends
// the sequence and counts as an ordinary one; no sequence hides more than 256 bytes after its
// ESC; a line break ends any sequence.
class Sequences {
  public:
    void reset() { kind_ = OUTSIDE; }
    /// Whether `b` belongs to a sequence and draws nothing.
    bool hides(std::uint8_t b) {
        if (kind_ != OUTSIDE && after_ < 256) {
            ++after_;
            if (continues(b)) return true;
        }
        kind_ = OUTSIDE;
        if (b != 0x1B) return false;
        kind_ = ESCAPE;
        after_ = 0;
        return true;
    }

  private:
    enum Kind { OUTSIDE, ESCAPE, ESCAPE_MORE, CSI, CSI_MORE, STRING, STRING_ESCAPE };
    static bool in(std::uint8_t b, int low, int high) { return b >= low && b <= high; }
    bool opens(std::uint8_t b) {
        if (b == '[') return kind_ = CSI, true;
        if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') return kind_ = STRING, true;
        if (in(b, 0x20, 0x2F)) return kind_ = ESCAPE_MORE, true;
        if (in(b, 0x30, 0x7E)) return kind_ = OUTSIDE, true;
        return false;
    }
    bool continues(std::uint8_t b) {
        switch (kind_) {
            case ESCAPE:
                return opens(b);
            case ESCAPE_MORE:
                if (in(b, 0x30, 0x7E)) kind_ = OUTSIDE;
                return in(b, 0x20, 0x7E);
            case CSI:
            case CSI_MORE:
                if (kind_ == CSI && in(b, 0x30, 0x3F)) return true;
                if (in(b, 0x20, 0x2F)) return kind_ = CSI_MORE, true;
                if (in(b, 0x40, 0x7E)) return kind_ = OUTSIDE, true;
                return false;
            case STRING:
                if (b == 0x07) kind_ = OUTSIDE;
                if (b == 0x1B) kind_ = STRING_ESCAPE;
                return true;
            case STRING_ESCAPE:
                if (b == '\\') return kind_ = OUTSIDE, true;
                // The ESC opened a sequence of its own, of which this is the first byte.
                kind_ = ESCAPE;
                after_ = 1;
                return opens(b);
            default:
                return false;
        }
    }
    Kind kind_ = OUTSIDE;
    int after_ = 0;  // bytes taken since the ESC
};

// Rows [from, to] of both pads hold the same characters with the same attributes.
bool same_rows(WINDOW* a, WINDOW* b, int from, int to, int width) {
    std::vector<chtype> ra(static_cast<std::size_t>(width) + 1), rb(ra.size());
    const int ay = getcury(a), ax = getcurx(a), by = getcury(b), bx = getcurx(b);
    bool same = true;
    for (int y = from; y <= to && same; ++y) {
        mvwinchnstr(a, y, 0, ra.data(), width);
        mvwinchnstr(b, y, 0, rb.data(), width);
        same = std::equal(ra.begin(), ra.begin() + width, rb.begin());
        if (!same) {
            std::string pa, pb;
            for (int i = 0; i < width; ++i) {
                pa += static_cast<char>(ra[i] & A_CHARTEXT);
                pb += static_cast<char>(rb[i] & A_CHARTEXT);
            }
            std::fprintf(stderr, "row %d: drawn [%s], expected [%s]\n", y, pa.c_str(), pb.c_str());
        }
    }
    wmove(a, ay, ax);
    wmove(b, by, bx);
    return same;
}

// Where the hexadecimal layout puts the next pair.
struct HexLayout {
    int row = 0, column = 0, pairs = 0;
};

// The renderer as it was first written, one byte at a time and every step a library call of
// its own, into a pad of its own and with a view position of its own: what the renderer's runs
// must match exactly, wrap flag and all. Its line breaks are the library's, which clear the rest
// of the row: where the renderer moves to the next row instead, that rest must be blank already
// (the seeds raw-returns, text drawn over after carriage returns, and short-lines).
class PerByte {
  public:
    PerByte(WINDOW* pad, int rows, std::int32_t mode, std::int32_t top)
        : pad_(pad),
          rows_(rows),
          last_row_(getmaxy(pad) - 1),
          mode_(mode),
          top_(top),
          row_first_(static_cast<std::size_t>(getmaxy(pad)), 0) {}
    std::int32_t top() const { return top_; }
    /// Each row's first byte, counted from the pad's clear, as the renderer records it.
    const std::vector<std::int64_t>& row_first() const { return row_first_; }
    void scroll_to(std::int32_t top) { top_ = top; }
    /// DRAW_ bits, as draw_range reports them.
    int draw(const unsigned char* storage, std::int32_t start, std::int32_t end,
             std::int32_t flags) {
        bool pending_cr = false;
        int drawn = 0;
        if (flags & kestro::DISPLAY_HEX) filter_ = kestro::SequenceFilter{};
        for (std::int32_t i = start; i < end; ++i) {
            const unsigned char b = storage[i];
            if (flags & kestro::DISPLAY_HEX) {
                int pair = 0;
                if (flags & kestro::DISPLAY_COLOR_NEWLINES) {
                    if (b == kestro::color_coded_bytes[0])
                        pair = 1;
                    else if (b == kestro::color_coded_bytes[1])
                        pair = 2;
                }
                if (pair) wattr_on(pad_, COLOR_PAIR(pair), nullptr);
                drawn |= put(HEX[b >> 4]) | put(HEX[b & 15]);
                if (pair) wattr_off(pad_, COLOR_PAIR(pair), nullptr);
                if ((flags & kestro::DISPLAY_HEX_NEWLINES) &&
                    kestro::translate_rx_newline(mode_, b, true, pending_cr) ==
                        kestro::RX_SHOW_NEWLINE) {
                    drawn |= put('\n');
                }
                const int x = getcurx(pad_);
                if (x >= getmaxx(pad_) - 2) {
                    drawn |= put('\n');
                } else if (x != 0) {
                    drawn |= put(' ');
                }
            } else {
                const std::int32_t r = kestro::translate_rx_newline(mode_, b, false, pending_cr);
                if (r == kestro::RX_SHOW_NEWLINE) {
                    filter_ = kestro::SequenceFilter{};
                    drawn |= put('\n');
                } else if (r == kestro::RX_SHOW_BYTE) {
                    if (!kestro::sequence_hides(filter_, b) && drawable(b)) drawn |= put(b);
                } else {
                    kestro::sequence_hides(filter_, b);
                }
            }
            const int y = getcury(pad_);
            if (y == last_row_) {
                drawn |= kestro::DRAW_LAST_ROW;
            } else {
                top_ = kestro::followed_top(top_, y, rows_);
            }
            ++handled_;
            for (; row_ < y; ++row_)
                row_first_[static_cast<std::size_t>(row_) + 1] = handled_;
        }
        return drawn;
    }

  private:
    int put(chtype c) { return waddch(pad_, c) == ERR ? kestro::DRAW_LOST : 0; }
    WINDOW* pad_;
    int rows_, last_row_;
    std::int32_t mode_;
    std::int32_t top_;
    kestro::SequenceFilter filter_;
    std::vector<std::int64_t> row_first_;
    std::int64_t handled_ = 0;
    int row_ = 0;
};

bool wrap_pending(WINDOW* w) {
    return (w->_flags & _WRAPPED) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::FILE* out = std::fopen("/dev/null", "w");
    std::FILE* in = std::fopen("/dev/null", "r");
    if (newterm("xterm", out, in) == nullptr) fuzz::fail("newterm");
    start_color();
    for (short i = 0; i < kestro::COLOR_CODED_COUNT; ++i)
        init_pair(static_cast<short>(i + 1), COLOR_BLACK, kestro::color_coded_backgrounds[i]);
    if (kestro::curses_load() != 0) fuzz::fail("curses_load");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    // Mostly pads that the input can fill; now and then one as tall as a buffer can be, made
    // narrower as it is taller, which keeps a run's memory in bounds.
    const std::uint8_t size_kind = in.byte();
    const std::uint16_t size_choice = in.u16();
    const int pad_rows =
        (size_kind & 0xF0) == 0xF0 ? 1 + size_choice % 32767 : 1 + size_choice % 300;
    const int widest = std::clamp((1 << 21) / pad_rows, 2, 300);
    const int width = 1 + in.u16() % widest;
    const int rows = 1 + in.byte() % 50;
    const std::int32_t mode = fuzz::mode_from(in.byte());
    const std::uint8_t views = in.byte();
    const bool one_view = views & 0x80;
    const std::int32_t first_flags = views & (kestro::DISPLAY_HEX | kestro::DISPLAY_HEX_NEWLINES |
                                              kestro::DISPLAY_COLOR_NEWLINES);
    const std::int32_t first_top = static_cast<std::int32_t>(in.byte() % 64) - rows - 8;

    // The bytes, repeated to fill a buffer longer than the input; the rest of the input says
    // how the calls split them.
    std::vector<unsigned char> storage(static_cast<std::size_t>(pad_rows), 0);
    const std::vector<std::uint8_t> bytes = in.take(std::min(storage.size(), in.left() * 3 / 4));
    for (std::size_t i = 0; !bytes.empty() && i < storage.size(); ++i)
        storage[i] = bytes[i % bytes.size()];

    kestro::settings = kestro::Settings{};
    kestro::settings.rx_newline = mode;
    kestro::screen_columns = width;
    kestro::screen_rows = rows;
    kestro::receive_buffer = kestro::ReceiveBuffer{storage.data(), pad_rows, 0, 0, 0};
    kestro::view_top.store(first_top);
    kestro::cursor_row.store(0);
    kestro::pad = newpad(pad_rows, width);
    std::vector<std::int64_t> row_first(static_cast<std::size_t>(pad_rows), -1);
    kestro::row_first = row_first.data();
    WINDOW* per_byte_pad = newpad(pad_rows, width);
    WINDOW* reference = one_view ? newpad(pad_rows, width) : nullptr;
    if (kestro::pad == nullptr || per_byte_pad == nullptr || (one_view && reference == nullptr))
        fuzz::fail("newpad");
    // As after a clear: the text view is in no sequence.
    kestro::clear_pad(kestro::CursesLock{});
    PerByte per_byte(per_byte_pad, rows, mode, first_top);
    Sequences sequences;

    const bool check_text = one_view && !(first_flags & kestro::DISPLAY_HEX);
    const bool check_hex = one_view && (first_flags & kestro::DISPLAY_HEX) && width >= 2;
    const int last_row = pad_rows - 1;
    const int row_pairs = (width + 1) / 3;
    HexLayout hex;
    std::int32_t at = 0;
    std::int64_t at_total = 0;
    while (!in.empty()) {
        const std::int32_t start = at;
        const std::uint8_t length = in.byte();
        const std::int32_t end = std::min<std::int32_t>(
            pad_rows, start + ((length & 0x80) ? (length & 0x7F) * 64 : length));
        const std::uint8_t call = in.byte();
        const std::int32_t flags = one_view ? first_flags : call & 0x1C;
        // Now and then the user has scrolled since the last call.
        if (call & 0x01) {
            const std::int32_t top = static_cast<std::int32_t>(in.byte()) - 128 +
                                     kestro::view_bottom_of(getcury(kestro::pad), rows);
            kestro::view_top.store(top);
            per_byte.scroll_to(top);
        }
        const bool last_call = in.empty();
        const int y0 = getcury(kestro::pad);
        const std::int32_t top0 = kestro::view_top.load();

        int drawn;
        if (last_call) {
            // The whole path of a turn once: the flags copied under their lock, the refresh
            // of the real screen, the reprint request.
            kestro::store_display_flags(flags);
            kestro::render_range(start, end);
            drawn = (kestro::copy_requests() & kestro::REQUEST_REPRINT) ? kestro::DRAW_LAST_ROW : 0;
            kestro::clear_request(kestro::REQUEST_REPRINT);
        } else {
            drawn = kestro::draw_range(kestro::CursesLock{}, start, end, flags);
        }
        const int expected = per_byte.draw(storage.data(), start, end, flags);

        const int y = getcury(kestro::pad), x = getcurx(kestro::pad);
        FUZZ_CHECK(y == getcury(per_byte_pad) && x == getcurx(per_byte_pad));
        // The library reads its wrap flag only where a line break cannot move the cursor, on
        // the last row: elsewhere the next line break clears it unread, the next wrap sets it.
        if (y == last_row) FUZZ_CHECK(wrap_pending(kestro::pad) == wrap_pending(per_byte_pad));
        FUZZ_CHECK(kestro::view_top.load() == per_byte.top());
        FUZZ_CHECK((drawn & kestro::DRAW_LAST_ROW) == (expected & kestro::DRAW_LAST_ROW));
        if (!last_call) FUZZ_CHECK(drawn == expected);
        FUZZ_CHECK(same_rows(kestro::pad, per_byte_pad, y0, y, width));
        FUZZ_CHECK(
            std::equal(row_first.begin(), row_first.begin() + y + 1, per_byte.row_first().begin()));
        FUZZ_CHECK(kestro::bytes_on_pad() == static_cast<std::int64_t>(at_total += end - start));
        for (int r = y0; r <= y; ++r) {
            // The row holding a row's first byte is that row, or the last of rows that start
            // with the same byte (those that a wrap and a line break passed over).
            const int held = kestro::row_holding(kestro::CursesLock{}, row_first[r]);
            FUZZ_CHECK(held >= r && row_first[held] == row_first[r]);
            FUZZ_CHECK(held == y || row_first[held + 1] > row_first[r]);
        }

        FUZZ_CHECK(0 <= y && y < pad_rows && 0 <= x && x < width);
        FUZZ_CHECK(y >= y0);
        FUZZ_CHECK(kestro::cursor_row.load() == y);
        FUZZ_CHECK(((drawn & kestro::DRAW_LAST_ROW) != 0) == (end > start && y == last_row));
        const std::int32_t top = kestro::view_top.load();
        if (end > start && !(drawn & kestro::DRAW_LAST_ROW)) {
            const std::int32_t bottom0 = kestro::view_bottom_of(y0, rows);
            // A byte moves the cursor at most two rows (from 3 columns on), so a view at or
            // below the bottom keeps following, and one scrolled further up than the follow
            // band stays put.
            if (top0 >= bottom0 && width >= 3)
                FUZZ_CHECK(top == std::max(top0, kestro::view_bottom_of(y, rows)));
            if (top0 < bottom0 - 2) FUZZ_CHECK(top == top0);
        } else if (end == start) {
            FUZZ_CHECK(top == top0);
        }

        const std::vector<std::int32_t> rule =
            fuzz::expected_rx(mode, storage.data() + start, static_cast<std::size_t>(end - start),
                              flags & kestro::DISPLAY_HEX);
        if (check_text) {
            for (std::int32_t i = start; i < end; ++i) {
                const std::int32_t r = rule[static_cast<std::size_t>(i - start)];
                if (r == kestro::RX_SHOW_NEWLINE) {
                    sequences.reset();
                    waddch(reference, '\n');
                } else if (!sequences.hides(storage[i]) && r == kestro::RX_SHOW_BYTE &&
                           drawable(storage[i])) {
                    waddch(reference, storage[i]);
                }
            }
            FUZZ_CHECK(getcury(reference) == y && getcurx(reference) == x);
            FUZZ_CHECK(same_rows(kestro::pad, reference, y0, y, width));
        }
        if (check_hex) {
            for (std::int32_t i = start; i < end; ++i) {
                const std::uint8_t b = storage[i];
                chtype colour = 0;
                if (flags & kestro::DISPLAY_COLOR_NEWLINES) {
                    if (b == kestro::color_coded_bytes[0]) colour = COLOR_PAIR(1);
                    if (b == kestro::color_coded_bytes[1]) colour = COLOR_PAIR(2);
                }
                if (hex.row < pad_rows) {
                    mvwaddch(reference, hex.row, hex.column, HEX[b >> 4] | colour);
                    mvwaddch(reference, hex.row, hex.column + 1, HEX[b & 15] | colour);
                }
                hex.column += 2;
                ++hex.pairs;
                const bool ends_row =
                    (flags & kestro::DISPLAY_HEX_NEWLINES) &&
                    rule[static_cast<std::size_t>(i - start)] == kestro::RX_SHOW_NEWLINE;
                if (ends_row) {
                    // A pair that filled the row took the cursor on by itself: an empty row.
                    hex.row += hex.column == width ? 2 : 1;
                    hex.column = 0;
                    hex.pairs = 0;
                } else if (hex.pairs == row_pairs) {
                    ++hex.row;
                    hex.column = 0;
                    hex.pairs = 0;
                } else {
                    ++hex.column;  // the separator
                }
                // Two columns leave no room for a separator from column 0 on: a line break.
                if (width == 2) ++hex.row;
            }
            // Once the layout reaches the last row, what lands there is not kept.
            if (hex.row < last_row) {
                FUZZ_CHECK(y == hex.row && x == hex.column);
                FUZZ_CHECK(same_rows(kestro::pad, reference, y0, y, width));
            } else {
                FUZZ_CHECK(y == last_row);
                FUZZ_CHECK(same_rows(kestro::pad, reference, y0, last_row - 1, width));
            }
        }
        at = end == pad_rows ? 0 : end;
    }
    if (check_text) FUZZ_CHECK(same_rows(kestro::pad, reference, 0, last_row, width));
    FUZZ_CHECK(same_rows(kestro::pad, per_byte_pad, 0, last_row, width));
    if (reference != nullptr) delwin(reference);
    delwin(per_byte_pad);
    delwin(kestro::pad);
    kestro::pad = nullptr;
    kestro::row_first = nullptr;
    return 0;
}
