// SPDX-License-Identifier: MIT
#include "screen/internal.h"

#include "settings/settings.h"

namespace kestro {

// Each access to view_top is one relaxed load or store: a scroll key and the follow rule may
// meet, the later store stands and the next key or byte corrects it. The keys run in the main
// thread and read the geometry through view_rows; screen_rows is the receive thread's.

void scroll_to_top() {
    view_top.store(0, std::memory_order_relaxed);
}

void scroll_to_end() {
    view_top.store(VIEW_END, std::memory_order_relaxed);
}

void scroll_up(std::int32_t n) {
    const std::int32_t top = resolved_top(view_top.load(std::memory_order_relaxed),
                                          cursor_row.load(std::memory_order_relaxed),
                                          view_rows.load(std::memory_order_relaxed));
    view_top.store(scrolled_up(top, n), std::memory_order_relaxed);
}

// Reaching the bottom is following, as End is.
void scroll_down(std::int32_t n) {
    const std::int32_t top = view_top.load(std::memory_order_relaxed);
    if (top == VIEW_END) return;
    const std::int32_t cursor = cursor_row.load(std::memory_order_relaxed);
    const std::int32_t rows = view_rows.load(std::memory_order_relaxed);
    const std::int32_t next = scrolled_down(top, n, cursor, rows);
    view_top.store(next == view_bottom_of(cursor, rows) ? VIEW_END : next,
                   std::memory_order_relaxed);
}

void follow_cursor(std::int32_t cursor) {
    std::int32_t top = view_top.load(std::memory_order_relaxed);
    std::int32_t followed = followed_top(top, cursor, screen_rows);
    if (followed != top) view_top.store(followed, std::memory_order_relaxed);
}

}  // namespace kestro
