// SPDX-License-Identifier: MIT
// A screen file's curses calls, with the lock and (each KESTRO_WITHOUT_LOCK_ macro) without it,
// written as a developer would slip. The build compiles it as it stands, so it is valid code;
// each variant without the lock must fail: BARE and DRAW do not compile, and QUALIFIED, which
// compiles, is refused by the check over the source (curses_calls.cmake).
#include "screen/internal.h"

namespace kestro {

int peek_key();
void draw_new_bytes(std::int32_t start, std::int32_t end);

int peek_key() {
#if defined(KESTRO_WITHOUT_LOCK_BARE)
    return wgetch(standard_screen);
#elif defined(KESTRO_WITHOUT_LOCK_QUALIFIED)
    return ::wgetch(standard_screen);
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
