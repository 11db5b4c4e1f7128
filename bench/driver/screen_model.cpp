// SPDX-License-Identifier: MIT
#include <vterm.h>

#include "bench.h"

namespace bench {

namespace {

constexpr int ROWS = 24;
constexpr int COLUMNS = 80;

// The screen's text has no trailing blanks, so the line is looked for without them.
bool screen_shows(VTermScreen* screen, std::string line) {
    line.erase(line.find_last_not_of(' ') + 1);
    char text[ROWS * (COLUMNS + 1) * 4];
    for (int row = 0; row < ROWS; ++row) {
        VTermRect rect{row, row + 1, 0, COLUMNS};
        std::size_t n = vterm_screen_get_text(screen, text, sizeof text, rect);
        if (std::string_view(text, n).find(line) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

double time_line_shown(const Session& s, const std::string& line, double from) {
    VTerm* vt = vterm_new(ROWS, COLUMNS);
    vterm_set_utf8(vt, 0);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    double shown = -1, last = from;
    std::size_t fed = 0;
    for (auto [time, end] : s.chunks) {
        vterm_input_write(vt, s.output.data() + fed, end - fed);
        fed = end;
        last = time;
        // Only the tail can show the line; looking earlier would only cost time.
        if (time >= from - 0.01 && screen_shows(screen, line)) {
            shown = time;
            break;
        }
    }
    // Everything came out before the last byte was written: it showed as soon as it could.
    if (shown < 0 && last < from && screen_shows(screen, line)) shown = from;
    vterm_free(vt);
    return shown;
}

}  // namespace bench
