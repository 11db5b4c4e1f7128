// SPDX-License-Identifier: MIT
// The terminal library's calls, reached through one table. A dynamic build opens the library
// only on the way into the full screen, so line mode neither needs it on the board nor maps,
// relocates and keeps it resident. Only src/screen includes this.
#pragma once

#define NCURSES_NOMACROS
#include <curses.h>
#include <term.h>

namespace kestro {

// clang-format off
#define KESTRO_CURSES_CALLS(X) \
    X(initscr) X(endwin) X(refresh) X(untouchwin) X(noecho) X(echo) X(raw) X(keypad) \
    X(nodelay) X(typeahead) X(set_escdelay) X(getmaxy) X(getmaxx) X(getcury) X(getcurx) \
    X(newpad) X(wresize) X(delwin) X(start_color) X(use_default_colors) X(init_pair) X(waddch) \
    X(waddstr) X(wattr_on) X(wattr_off) X(wclear) X(prefresh) X(wrefresh) X(wgetch) \
    X(COLOR_PAIR)
// clang-format on

struct CursesLibrary {
#define KESTRO_CURSES_MEMBER(name) decltype(&::name) name;
    KESTRO_CURSES_CALLS(KESTRO_CURSES_MEMBER)
#undef KESTRO_CURSES_MEMBER
    /// The library's current terminal, whose capability strings the start-up holds back.
    TERMINAL** cur_term;
};

/// Filled by curses_load; every curses call of the program goes through it.
extern CursesLibrary curses;
/// The standard screen, as initscr returned it.
extern WINDOW* standard_screen;

}  // namespace kestro
