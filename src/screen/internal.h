// SPDX-License-Identifier: MIT
// The screen's private index: the full screen's internals, shared by src/screen's files only
// (and the renderer's fuzz target). Two threads meet here: the
// terminal library and the lock that every call of it needs come first, then the state the
// threads share and its locks, then the steps in the order a received byte passes through
// them. A dynamic build opens the terminal library only on the way into the full screen, so
// line mode neither needs it on the board nor maps, relocates and keeps it resident.
#pragma once

#define NCURSES_NOMACROS
#include <curses.h>
#include <term.h>

#include <pthread.h>

#include <cstdint>

#include "settings/settings.h"
#include "screen/screen.h"

namespace kestro {

// ---- The terminal library and its lock (curses_library.cpp, shared_state.cpp) ----

// clang-format off
#define KESTRO_CURSES_CALLS(X) \
    X(initscr) X(endwin) X(refresh) X(untouchwin) X(noecho) X(echo) X(raw) X(keypad) \
    X(nodelay) X(typeahead) X(set_escdelay) X(getmaxy) X(getmaxx) X(getcury) X(getcurx) \
    X(newpad) X(wresize) X(delwin) X(start_color) X(use_default_colors) X(init_pair) X(waddch) \
    X(waddchnstr) X(wmove) X(waddstr) X(wattr_on) X(wattr_off) X(wclear) X(prefresh) \
    X(wrefresh) X(wgetch) X(COLOR_PAIR) X(key_defined) X(define_key)
// clang-format on

/// The library's calls, filled by curses_load.
struct CursesLibrary {
// A member's name, which cannot take the parentheses an expression would.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define KESTRO_CURSES_MEMBER(name) decltype(&::name) name;
    KESTRO_CURSES_CALLS(KESTRO_CURSES_MEMBER)
#undef KESTRO_CURSES_MEMBER
    /// The library's current terminal, whose capability strings the start-up holds back.
    TERMINAL** cur_term;
};

/// Holds a statically initialised mutex for as long as it lives.
class MutexGuard {
  public:
    explicit MutexGuard(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~MutexGuard() { pthread_mutex_unlock(&m_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

  private:
    pthread_mutex_t& m_;
};

/// In namespace kestro each name of the call list is an object that cannot be called, so a
/// bare `wgetch(standard_screen)` in a screen file does not compile; an object, not a
/// function, so that lookup by the argument's type does not bring the library's back. A
/// qualified `::wgetch(` is refused by a check over the source, and a build that opens the
/// library (the default) does not link a call of it that bypasses the table.
struct CursesNeedsTheLock {};
#define KESTRO_CURSES_HIDDEN(name) inline constexpr CursesNeedsTheLock name{};
KESTRO_CURSES_CALLS(KESTRO_CURSES_HIDDEN)
#undef KESTRO_CURSES_HIDDEN

/// Holds the lock that serialises every curses call of both threads. The library is reached
/// only through a held lock (`lock->wgetch(...)`), and every function that calls it takes
/// one, so a call without the lock does not compile.
class CursesLock {
  public:
    CursesLock();
    const CursesLibrary* operator->() const { return &library_; }

  private:
    friend int curses_load();
    static CursesLibrary library_;
    MutexGuard guard_;
};

/// The standard screen, as initscr returned it.
extern WINDOW* standard_screen;

// ---- Shared state (shared_state.cpp) ----

/// Set by a signal handler or by the receive thread after a port failure; never cleared.
extern SharedWord shutdown_requested;
/// Pad row shown on screen row 0; may be negative (shown as 0), or VIEW_END. Written by both
/// threads.
extern SharedWord view_top;
/// The pad cursor's row as the receive thread last left it, for the scroll keys and the refresh.
extern SharedWord cursor_row;
/// screen_rows as the receive thread last laid the view out, for the keyboard's scroll keys.
extern SharedWord view_rows;
/// Why the receive thread ended the run, if it did: its message and errno, and whether a dump
/// it served before ending failed; written before the thread ends, read after it was joined.
extern const char* port_failure_message;
extern int port_failure_errno;
extern bool last_dump_failed;
/// Why the key loop ended the run, if it did: its message and errno; the main thread's own.
extern const char* input_failure_message;
extern int input_failure_errno;
/// The receive thread's handle, and the main thread's (which signals wake).
extern pthread_t receive_thread;
extern pthread_t main_thread;

/// ORs `bits` into the request flags under their lock.
void raise_request(std::uint32_t bits);
/// A copy of the request flags; they stay set until cleared.
std::uint32_t copy_requests();
/// Clears one served request bit.
void clear_request(std::uint32_t bit);
/// display_flags, read or stored under their lock.
std::int32_t copy_display_flags();
void store_display_flags(std::int32_t flags);

// ---- Screen and pad (screen.cpp) ----

/// Bytes colour-coded in the hexadecimal view; entry i is drawn in colour pair i + 1, black on
/// background colour i (magenta for CR, cyan for LF).
inline constexpr short COLOR_CODED_COUNT = 2;
inline constexpr unsigned char color_coded_bytes[COLOR_CODED_COUNT] = {0x0D, 0x0A};
inline constexpr std::int16_t color_coded_backgrounds[COLOR_CODED_COUNT] = {5, 6};

/// The pad: receive_buffer.size rows by screen_columns columns; drawn into only by the receive
/// thread.
extern WINDOW* pad;
/// False while the terminal is too small to draw into; the receive thread's alone.
extern bool screen_drawable;
/// The terminal's description says its Backspace key sends ^H (the vt100 family), so the
/// library reports the byte 0x08 as KEY_BACKSPACE; set at open, read by the key read.
extern bool backspace_is_ctrl_h;
/// For each of the pad's receive_buffer.size rows, how many bytes the renderer had handled
/// since the pad's last clear when the cursor came to it: its first byte's ordinal. The receive
/// thread's.
extern std::int64_t* row_first;

/// Takes the terminal's new size from the standard screen (which the key read has resized):
/// screen_rows, screen_columns and the pad's width follow it, its rows stay. Sets
/// screen_drawable; nothing changes while the size is below 2 rows or 2 columns. Receive
/// thread only.
void resize_screen(const CursesLock& lock);

// ---- View position (view.cpp) ----

void scroll_to_top();
void scroll_to_end();
void scroll_up(std::int32_t n);
void scroll_down(std::int32_t n);
/// Applies the follow rule for the cursor row `cursor`.
void follow_cursor(std::int32_t cursor);

// ---- Renderer (renderer.cpp) ----

// What draw_range reports.
inline constexpr int DRAW_LAST_ROW = 0x01;  // a byte left the cursor on the pad's last row
inline constexpr int DRAW_LOST = 0x02;      // a line break or wrap there found no row

/// Draws storage[start, end) into the pad in the view of `flags` (a copy of display_flags);
/// DRAW_ bits of what happened.
int draw_range(const CursesLock& lock, std::int32_t start, std::int32_t end, std::int32_t flags);
/// Blanks the pad, cursor to its top; the next refresh repaints the whole terminal.
void clear_pad(const CursesLock& lock);
/// Bytes handled since the pad was last cleared.
std::int64_t bytes_on_pad();
/// The pad row on which the byte of that ordinal was handled; 0 for a negative one.
std::int32_t row_holding(const CursesLock& lock, std::int64_t ordinal);
/// Copies the visible rows of the pad to the screen.
void refresh_view(const CursesLock& lock);
/// draw_range, a reprint request when the pad is full, and one refresh (left out when it
/// could change nothing on the screen), under a lock of its own.
void render_range(std::int32_t start, std::int32_t end);

// ---- Receive thread (receive_thread.cpp) ----

/// What a failed dump shows, on the screen or, when the run ends with it, on standard error.
inline constexpr const char* DUMP_FAILED_TEXT = "Error dumping tty buffer to file!\n";

/// Least time between two redraws for a new terminal size: a window being dragged sends a
/// burst of them. It bounds how long the last size of a burst waits for its picture.
inline constexpr int RESIZE_INTERVAL_MS = 50;
/// Body of receive_thread: reads the port, draws, serves requests until REQUEST_QUIT.
void* receive_loop(void* unused);

// ---- Interrupt and shutdown (shutdown.cpp) ----

/// Quit request, join the receive thread, restore the terminal; exit 0, or 1 after a port or
/// key loop failure (its messages written then).
[[noreturn]] void shutdown_program();

}  // namespace kestro
