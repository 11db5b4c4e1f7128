// SPDX-License-Identifier: MIT
// The full-screen interface as the start-up and the tests see it: the steps main takes, in
// their order, and the pure rules of the view and the control-sequence filter. What only the
// screen's own files share (the terminal library, its lock, the pad, the two threads' state
// and steps) is in internal.h, the room's private index.
#pragma once

#include <cstdint>

namespace kestro {

// ---- Start-up and shutdown ----

/// Makes the terminal library's calls available (a dynamic build opens the library): 0, or -1
/// with the reason in curses_load_error().
[[nodiscard]] int curses_load();
const char* curses_load_error();
/// The handler of every ending signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1,
/// SIGUSR2, SIGALRM), installed by install_screen_signals: sets shutdown_requested, which is
/// all a handler may do here.
void interrupt_handler(int signal_number);
/// Curses on, input modes, geometry, the pad and the two colour pairs: 0, or -1 with no pad.
[[nodiscard]] int screen_open();
/// Blocks the ending signals in the calling (main) thread and starts the receive thread with
/// every signal blocked in it: 0; -1 if the thread cannot be made, -2 if a signal mask cannot be
/// set (no thread left running), errno set either way.
[[nodiscard]] int start_receive_thread();
/// Reads keys and acts on them until the shutdown, which ends the process; never returns.
[[noreturn]] void keyboard_loop();
/// Deletes the pad and gives the terminal back; runs once, also after a failed screen_open.
void screen_close();

// ---- View position (view.cpp) ----

/// view_top that puts `cursor` on the last of `rows` screen rows.
constexpr std::int32_t view_bottom_of(std::int32_t cursor, std::int32_t rows) {
    return cursor - rows + 1;
}
/// view_top at the bottom position wherever the cursor is when the view is drawn. The keys see
/// the cursor's row only as the receive thread last published it: a bottom computed from that
/// can lie rows above the real one, past the follow rule's reach, and the view stops there.
inline constexpr std::int32_t VIEW_END = INT32_MAX;
/// `top` as a pad row while the cursor is on `cursor`: VIEW_END is the bottom position then.
constexpr std::int32_t resolved_top(std::int32_t top, std::int32_t cursor, std::int32_t rows) {
    return top == VIEW_END ? view_bottom_of(cursor, rows) : top;
}
/// The pad row drawn on screen row 0.
constexpr std::int32_t shown_top(std::int32_t top, std::int32_t cursor, std::int32_t rows) {
    const std::int32_t resolved = resolved_top(top, cursor, rows);
    return resolved < 0 ? 0 : resolved;
}
/// The follow rule: `top` after a byte left the cursor on `cursor`.
constexpr std::int32_t followed_top(std::int32_t top, std::int32_t cursor, std::int32_t rows) {
    if (top < cursor - rows - 1) return top;
    if (cursor - top >= rows - 1) return view_bottom_of(cursor, rows);
    return top;
}
/// `top` scrolled down by `n`, never past the bottom position.
constexpr std::int32_t scrolled_down(std::int32_t top, std::int32_t n, std::int32_t cursor,
                                     std::int32_t rows) {
    std::int32_t bottom = view_bottom_of(cursor, rows);
    return top + n > bottom ? bottom : top + n;
}
/// `top` scrolled up by `n`, never above row 0.
constexpr std::int32_t scrolled_up(std::int32_t top, std::int32_t n) {
    return top - n < 0 ? 0 : top - n;
}

// ---- Control-sequence filter of the text view (sequence_filter.cpp) ----

// Where the filter stands between two bytes.
inline constexpr std::int32_t SEQ_GROUND = 0;               // in no sequence
inline constexpr std::int32_t SEQ_ESCAPE = 1;               // after ESC
inline constexpr std::int32_t SEQ_ESCAPE_INTERMEDIATE = 2;  // ESC and bytes 0x20-0x2F
inline constexpr std::int32_t SEQ_CSI_PARAMETER = 3;        // ESC [ and bytes 0x30-0x3F
inline constexpr std::int32_t SEQ_CSI_INTERMEDIATE = 4;     // then bytes 0x20-0x2F
inline constexpr std::int32_t SEQ_STRING = 5;               // ESC ] P X ^ _, up to BEL or ST
inline constexpr std::int32_t SEQ_STRING_ESCAPE = 6;        // an ESC inside the string
/// Bytes after its ESC that a sequence may hide; the next one is drawn as usual.
inline constexpr std::int32_t SEQ_LIMIT = 256;

struct SequenceFilter {
    std::int32_t state = SEQ_GROUND;
    std::int32_t length = 0;  // bytes taken since the ESC
};

/// Takes the next byte of the text view: true if it is part of a control sequence (its ESC
/// included) and draws nothing, false if it is handled as usual. A byte that cannot go on
/// with a sequence ends it and is handled as usual. Line breaks are the caller's: it resets
/// the filter on each, since a received line break always ends a sequence.
bool sequence_hides(SequenceFilter& filter, unsigned char b);

}  // namespace kestro
