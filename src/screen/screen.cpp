// SPDX-License-Identifier: MIT
#include "screen/internal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "buffer/buffer.h"
#include "settings/settings.h"

namespace kestro {

WINDOW* pad = nullptr;
bool screen_drawable = true;
bool backspace_is_ctrl_h = false;
std::int64_t* row_first = nullptr;

namespace {

static_assert(color_coded_backgrounds[0] == COLOR_MAGENTA &&
              color_coded_backgrounds[1] == COLOR_CYAN);

bool screen_closed = false;

struct ScrollKeySequence {
    const char* bytes;
    int key;
};

// What desktop terminals, tmux, screen and the Linux console send for the page keys, Home and
// End, in either cursor mode. The vt100 family's descriptions name none of them, so there they
// would reach the device as plain bytes.
constexpr ScrollKeySequence scroll_key_sequences[] = {
    {"\033[5~", KEY_PPAGE}, {"\033[6~", KEY_NPAGE}, {"\033[1~", KEY_HOME}, {"\033[H", KEY_HOME},
    {"\033OH", KEY_HOME},   {"\033[4~", KEY_END},   {"\033[F", KEY_END},   {"\033OF", KEY_END},
};

// Only a sequence the description leaves free is bound: one it gives another key (vt220's
// Find and Select) keeps that key, and one that a longer key begins with would cut it short.
void bind_scroll_keys(const CursesLock& lock) {
    for (const ScrollKeySequence& k : scroll_key_sequences) {
        if (lock->key_defined(k.bytes) == 0) lock->define_key(k.bytes, k.key);
    }
}

// Until the screen has once been left and taken up again, the terminal library flushes its
// output after every cursor move: a write per changed row of every refresh, which costs a
// streaming view about a third of its speed. One leave and resume right after start-up ends
// that. It comes before the input modes are set, so the terminal stays in the mode it had,
// and the alternate-screen and keypad strings are held back, so the terminal sees no switch.
void settle_output(const CursesLock& lock) {
    // The capability names below read the library's current terminal through this name.
    TERMINAL* cur_term = *lock->cur_term;
    char** held[] = {&enter_ca_mode, &exit_ca_mode, &keypad_xmit, &keypad_local};
    char* kept[4];
    for (int i = 0; i < 4; ++i) {
        kept[i] = *held[i];
        *held[i] = nullptr;
    }
    lock->endwin();
    lock->refresh();
    for (int i = 0; i < 4; ++i)
        *held[i] = kept[i];
}

int open_screen(const CursesLock& lock) {
    // SIGTSTP is ignored by now (install_screen_signals): the library's handler would redraw
    // from signal context. SIGWINCH is at its default, so the library takes it: its handler only
    // notes it, and the key read then resizes the standard screen and returns KEY_RESIZE.
    standard_screen = lock->initscr();
    settle_output(lock);
    // Nothing is drawn on the standard screen but a dump failure; untouched, the key read's
    // implicit refresh of it cannot blank the pad's picture.
    lock->untouchwin(standard_screen);
    lock->noecho();
    lock->raw();
    lock->keypad(standard_screen, TRUE);
    // After keypad, which loads the description's keys: what is defined is known only then.
    bind_scroll_keys(lock);
    {
        // The capability name below reads the library's current terminal through this name.
        TERMINAL* cur_term = *lock->cur_term;
        backspace_is_ctrl_h =
            key_backspace != nullptr && key_backspace[0] == '\b' && key_backspace[1] == '\0';
    }
    // The key read waits in poll(), not in the library, so it never holds the curses lock
    // while blocked.
    lock->nodelay(standard_screen, TRUE);
    // Without this the library polls the keyboard and flushes its output every few rows of a
    // refresh, from the receive thread: many small writes instead of one.
    lock->typeahead(-1);
    if (settings.display_flags & DISPLAY_ECHO) lock->echo();
    screen_rows = lock->getmaxy(standard_screen);
    screen_columns = lock->getmaxx(standard_screen);
    errno = 0;
    pad = lock->newpad(receive_buffer.size, screen_columns);
    if (pad == nullptr) {
        // The library refuses sizes it cannot hold (rows beyond its 16-bit limit) without
        // saying why; "Success" would be no answer.
        if (errno == 0) errno = EINVAL;
        return -1;
    }
    row_first = static_cast<std::int64_t*>(
        std::calloc(static_cast<std::size_t>(receive_buffer.size), sizeof *row_first));
    if (row_first == nullptr) return -1;
    lock->start_color();
    // Normal cells keep the terminal's own colours instead of forced white on black.
    lock->use_default_colors();
    for (short i = 0; i < COLOR_CODED_COUNT; ++i) {
        lock->init_pair(static_cast<short>(i + 1), COLOR_BLACK, color_coded_backgrounds[i]);
    }
    view_top.store(0, std::memory_order_relaxed);
    cursor_row.store(0, std::memory_order_relaxed);
    view_rows.store(screen_rows, std::memory_order_relaxed);
    return 0;
}

}  // namespace

int screen_open() {
    int result;
    int error;
    {
        CursesLock lock;
        result = open_screen(lock);
        error = errno;
    }
    // Unlocking may change errno, which the caller reports.
    errno = error;
    return result;
}

void resize_screen(const CursesLock& lock) {
    const std::int32_t height = lock->getmaxy(standard_screen);
    const std::int32_t width = lock->getmaxx(standard_screen);
    screen_drawable = height >= 2 && width >= 2;
    if (!screen_drawable) return;
    // A pad that cannot take the new width keeps its old one, drawn only where it still fits.
    if (width != lock->getmaxx(pad)) lock->wresize(pad, receive_buffer.size, width);
    screen_rows = height;
    screen_columns = lock->getmaxx(pad);
    screen_drawable = screen_columns <= width;
    view_rows.store(screen_rows, std::memory_order_relaxed);
}

void screen_close() {
    // Runs after the receive thread has ended (or was never started); once only, so a second
    // path to the end cannot restore the terminal twice.
    if (screen_closed || standard_screen == nullptr) return;
    screen_closed = true;
    CursesLock lock;
    if (pad != nullptr) {
        lock->delwin(pad);
        pad = nullptr;
    }
    std::free(row_first);
    row_first = nullptr;
    lock->endwin();
}

}  // namespace kestro
