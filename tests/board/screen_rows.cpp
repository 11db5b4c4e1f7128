// SPDX-License-Identifier: MIT
// What a terminal of ROWS x COLS shows after a program wrote standard input to it: one line a
// row, trailing blanks dropped. The board test renders the board's console with it.
//   screen_rows ROWS COLS < BYTES
#include <vterm.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("Usage: screen_rows ROWS COLS < BYTES\n", stderr);
        return 2;
    }
    const int rows = std::atoi(argv[1]);
    const int cols = std::atoi(argv[2]);
    if (rows < 1 || cols < 1 || cols > 1024) return 2;
    VTerm* vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 0);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0)
        vterm_input_write(vt, chunk, n);
    for (int r = 0; r < rows; ++r) {
        char line[1025];
        int end = 0;
        for (int c = 0; c < cols; ++c) {
            VTermScreenCell cell;
            VTermPos pos = {r, c};
            vterm_screen_get_cell(screen, pos, &cell);
            const uint32_t ch = cell.chars[0];
            line[c] = ch >= 0x20 && ch < 0x7f ? static_cast<char>(ch) : ' ';
            if (line[c] != ' ') end = c + 1;
        }
        line[end] = '\0';
        std::puts(line);
    }
    vterm_free(vt);
    return 0;
}
