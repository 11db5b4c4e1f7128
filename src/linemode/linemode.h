// SPDX-License-Identifier: MIT
// Newline rules shared by both interfaces, and the line-mode interface.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "settings/settings.h"
#include "linemode/newline.h"

namespace kestro {

/// Columns used on the current hexadecimal output row; carries over between reads.
extern std::int32_t hex_column;

/// Writes `bytes` to `out` as text or hexadecimal rows under `settings` and `screen_columns`.
void write_received(std::FILE* out, std::span<const unsigned char> bytes);
/// The bytes of the last port_receive_block to standard output: one write for a block of up
/// to 16 KiB (64 KiB as text).
void print_received();

/// The width for hexadecimal rows: `reported`, or where the console reports 0 (unknown, as a
/// board's own serial console does) `columns` (COLUMNS) if it holds a positive number, else 80.
std::int32_t console_width(std::int32_t reported, const char* columns);
/// The line-mode interface; returns -1, and only after a failure or the end of input, or -2
/// if its signal handling cannot be set up (the terminal as it was; the message written).
int run_line_mode();

}  // namespace kestro
