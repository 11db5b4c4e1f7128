// SPDX-License-Identifier: MIT
// The full-screen interface: screen and pad, renderer, view position, keyboard loop, receive
// thread and shutdown. Two threads meet here; the state they share and its locks are listed
// first, then the operations in the order a received byte passes through them.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdint>

#include "cli/cli.h"

// The curses window type, without bringing curses (and its macros) into other folders.
struct _win_st;

namespace kestro {

// ---- Shared state (shared_state.cpp) ----

/// Set by a signal handler or by the receive thread after a port failure; never cleared.
extern SharedWord shutdown_requested;
/// Pad row shown on screen row 0; may be negative (shown as 0). Written by both threads.
extern SharedWord view_top;
/// The pad cursor's row as the receive thread last left it, for the keyboard's scroll keys.
extern SharedWord cursor_row;
/// screen_rows as the receive thread last laid the view out, for the keyboard's scroll keys.
extern SharedWord view_rows;
/// Why the receive thread ended the run, if it did: its message and errno, and whether a dump
/// it served before ending failed; written before the thread ends, read after it was joined.
extern const char* port_failure_message;
extern int port_failure_errno;
extern bool last_dump_failed;
/// The receive thread's handle, and the main thread's (which signals wake).
extern pthread_t receive_thread;
extern pthread_t main_thread;

/// ORs `bits` into the request flags under their lock.
void raise_request(std::uint32_t bits);
/// A snapshot of the request flags.
std::uint32_t take_requests();
/// Clears one served request bit.
void clear_request(std::uint32_t bit);
/// display_flags, read or stored under their lock.
std::int32_t copy_display_flags();
void store_display_flags(std::int32_t flags);

/// Holds the lock that serialises every curses call of both threads.
class CursesLock {
  public:
    CursesLock();
    ~CursesLock();
    CursesLock(const CursesLock&) = delete;
    CursesLock& operator=(const CursesLock&) = delete;
};

// ---- Screen and pad (screen.cpp) ----

/// Bytes colour-coded in the hexadecimal view; entry i is drawn in colour pair i + 1, black on
/// background colour i (magenta for CR, cyan for LF).
inline constexpr short COLOR_CODED_COUNT = 2;
inline constexpr unsigned char color_coded_bytes[COLOR_CODED_COUNT] = {0x0D, 0x0A};
inline constexpr std::int16_t color_coded_backgrounds[COLOR_CODED_COUNT] = {5, 6};

/// The pad: buffer_size rows by screen_columns columns; drawn into only by the receive thread.
extern _win_st* pad;
/// False while the terminal is too small to draw into; the receive thread's alone.
extern bool screen_drawable;

/// Makes the terminal library's calls available (a dynamic build opens the library): 0, or -1
/// with the reason in curses_load_error().
[[nodiscard]] int curses_load();
const char* curses_load_error();
/// Curses on, input modes, geometry, the pad and the two colour pairs: 0, or -1 with no pad.
[[nodiscard]] int screen_open();
/// Takes the terminal's new size from the standard screen (which the key read has resized):
/// screen_rows, screen_columns and the pad's width follow it, its rows stay. Sets
/// screen_drawable; nothing changes while the size is below 2 rows or 2 columns. Receive
/// thread only.
void resize_screen(const CursesLock& lock);
/// Deletes the pad and gives the terminal back; runs once, also after a failed screen_open.
void screen_close();

// ---- View position (view.cpp) ----

/// view_top that puts `cursor` on the last of `rows` screen rows.
constexpr std::int32_t view_bottom_of(std::int32_t cursor, std::int32_t rows) {
    return cursor - rows + 1;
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

void scroll_to_top();
void scroll_to_end();
void scroll_up(std::int32_t n);
void scroll_down(std::int32_t n);
/// Applies the follow rule for the cursor row `cursor`.
void follow_cursor(std::int32_t cursor);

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

// ---- Renderer (renderer.cpp) ----

// What draw_range reports.
inline constexpr int DRAW_LAST_ROW = 0x01;  // a byte left the cursor on the pad's last row
inline constexpr int DRAW_LOST = 0x02;      // a line break or wrap there found no row

/// Draws storage[start, end) into the pad in the view of `flags` (a copy of display_flags);
/// DRAW_ bits of what happened. Caller holds CursesLock.
int draw_range(std::int32_t start, std::int32_t end, std::int32_t flags);
/// Blanks the pad, cursor to its top; the next refresh repaints the whole terminal.
/// Caller holds CursesLock.
void clear_pad();
/// Copies the visible rows of the pad to the screen. Caller holds CursesLock.
void refresh_view();
/// draw_range, a reprint request when the pad is full, and one refresh (left out when it
/// could change nothing on the screen).
void render_range(std::int32_t start, std::int32_t end);

// ---- Receive thread (receive_thread.cpp) ----

/// What a failed dump shows, on the screen or, when the run ends with it, on standard error.
inline constexpr const char* DUMP_FAILED_TEXT = "Error dumping tty buffer to file!\n";

/// Starts receive_thread with every signal blocked in it, then blocks the ending signals in
/// the calling (main) thread; 0, or pthread_create's error.
int start_receive_thread();
/// Least time between two redraws for a new terminal size: a window being dragged sends a
/// burst of them.
inline constexpr int RESIZE_INTERVAL_MS = 200;
/// Body of receive_thread: reads the port, draws, serves requests until REQUEST_QUIT.
void* receive_loop(void* unused);

// ---- Keyboard loop (keyboard_loop.cpp) ----

/// The bytes a decoded special key sends, as an xterm would; empty for keys that send nothing.
struct KeySequence {
    const char* bytes;
    std::int32_t count;
};
KeySequence special_key_sequence(int key);
/// Reads keys and acts on them until the shutdown; never returns.
[[noreturn]] void keyboard_loop();

// ---- Interrupt and shutdown (shutdown.cpp) ----

/// The handler of every ending signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1,
/// SIGUSR2, SIGALRM), installed by install_screen_signals: sets shutdown_requested, which is
/// all a handler may do here.
void interrupt_handler(int signal_number);
/// Quit request, join the receive thread, restore the terminal; exit 0, or 1 after a port
/// failure (its messages written then).
[[noreturn]] void shutdown_program();

}  // namespace kestro
