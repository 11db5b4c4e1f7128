// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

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
