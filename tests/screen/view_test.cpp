// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "screen/internal.h"
#include "screen/screen.h"

using namespace kestro;

// 24 screen rows throughout, as on an 80x24 terminal.
constexpr std::int32_t ROWS = 24;

TEST(View, ScrollingAgainstTheBottomPosition) {
    // Cursor on pad row 100: the bottom position is 77.
    EXPECT_EQ(view_bottom_of(100, ROWS), 77);
    EXPECT_EQ(scrolled_up(77, 5), 72);
    EXPECT_EQ(scrolled_down(72, 1, 100, ROWS), 73);
    EXPECT_EQ(scrolled_down(73, 5, 100, ROWS), 77);
    EXPECT_EQ(scrolled_up(77, 100), 0);
    EXPECT_EQ(scrolled_up(0, 5), 0);

    // Content shorter than the screen: the bottom position is below zero, and down moves there
    // even from the top; up from it comes back to 0.
    EXPECT_EQ(view_bottom_of(3, ROWS), -20);
    EXPECT_EQ(scrolled_down(0, 1, 3, ROWS), -20);
    EXPECT_EQ(scrolled_up(-20, 1), 0);
    // Clear then reprint: cursor on row 0.
    EXPECT_EQ(view_bottom_of(0, ROWS), 1 - ROWS);
}

TEST(View, FollowRuleKeepsAViewWithinTwoRowsOfTheBottom) {
    struct Case {
        std::int32_t top, cursor, expected;
    } cases[] = {
        {77, 101, 78},  // following: a new row pulls the view along
        {76, 100, 77},  // one Up: the next byte pulls it back
        {75, 100, 77},  // two Ups: still pulled back
        {74, 100, 74},  // three Ups: stays
        {72, 100, 72},  // Page Up: stays
        {0, 10, 0},     // content shorter than the screen: stays at the top
        {0, 23, 0},     // cursor on the last screen row: the bottom position is 0
        {0, 24, 1},     // one row more: following begins
        {0, 25, 2},     // two rows above the bottom position still follows
        {0, 26, 0},     // three rows above it stays
        {77, 102, 79},  // one byte moved the cursor down two rows (hex pair then a newline)
        {-20, 3, -20},  // End on short content, then a byte on the same row
    };
    for (const Case& c : cases) {
        EXPECT_EQ(followed_top(c.top, c.cursor, ROWS), c.expected)
            << "top " << c.top << ", cursor " << c.cursor;
    }
}

// The keys read the cursor's row as the receive thread last published it. Here it published
// row 100, then drew five more rows while the view was scrolled back (the follow rule let
// them pass), and the key's store came last: the drawn view still has row 105 at its bottom.
TEST(View, TheKeysThatReachTheBottomFollowWhereverTheCursorHasGotTo) {
    struct Case {
        const char* keys;
        std::int32_t top_before;
        void (*press)();
        std::int32_t shown;  // the top row drawn with the cursor on row 105
    } cases[] = {
        {"End", 0, [] { scroll_to_end(); }, 82},
        {"Page Down onto the bottom", 74, [] { scroll_down(5); }, 82},
        {"Down onto the bottom", 76, [] { scroll_down(1); }, 82},
        {"Down short of it", 40, [] { scroll_down(1); }, 41},
        {"Down at the end", VIEW_END, [] { scroll_down(1); }, 82},
        // From the end the keys count from the bottom they know of.
        {"End, then Page Up", VIEW_END, [] { scroll_up(5); }, 72},
        {"End, then Up", VIEW_END, [] { scroll_up(1); }, 76},
        {"Home", VIEW_END, [] { scroll_to_top(); }, 0},
    };
    view_rows.store(ROWS);
    for (const Case& c : cases) {
        view_top.store(c.top_before);
        cursor_row.store(100);
        c.press();
        EXPECT_EQ(shown_top(view_top.load(), 105, ROWS), c.shown) << c.keys;
        // Following then: each row drawn after it keeps the view at the bottom.
        if (c.shown == 82) {
            EXPECT_EQ(shown_top(followed_top(view_top.load(), 106, ROWS), 106, ROWS), 83) << c.keys;
        }
    }
    // Short content: the end shows from row 0.
    cursor_row.store(3);
    scroll_to_end();
    EXPECT_EQ(shown_top(view_top.load(), 3, ROWS), 0);
    view_top.store(0);
    cursor_row.store(0);
}
