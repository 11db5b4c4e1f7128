// SPDX-License-Identifier: MIT
// A screen file's curses calls, with the lock and (each KESTRO_WITHOUT_ macro) without it. The
// build compiles it as it stands, so it is valid code; each variant without the lock must not
// compile.
#include "screen/curses_library.h"

namespace kestro {

int peek_key();
void draw_new_bytes(std::int32_t start, std::int32_t end);

int peek_key() {
#ifdef KESTRO_WITHOUT_LOCK_TABLE
    return curses.wgetch(standard_screen);
#else
    CursesLock lock;
    return lock->wgetch(standard_screen);
#endif
}

void draw_new_bytes(std::int32_t start, std::int32_t end) {
    const std::int32_t flags = copy_display_flags();
#ifdef KESTRO_WITHOUT_LOCK_DRAW
    draw_range(start, end, flags);
#else
    CursesLock lock;
    draw_range(lock, start, end, flags);
#endif
}

}  // namespace kestro
