// SPDX-License-Identifier: MIT
// The line-mode formatter over several reads at any width from 0 to 65535: the text view
// against the newline reference; the hexadecimal view against its layout (a row ends after
// its share of pairs or after a pair that makes a newline), with no row wider than the
// terminal and the row's column carried from one read to the next.
#include <cstring>
#include <string>

#include "linemode/linemode.h"
#include "model.h"

namespace {

constexpr char HEX[] = "0123456789ABCDEF";

std::string run_formatter(const std::vector<std::uint8_t>& bytes) {
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    if (out == nullptr) fuzz::fail("open_memstream");
    kestro::write_received(out, {bytes.data(), bytes.size()});
    std::fclose(out);
    std::string result(text, length);
    std::free(text);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::int32_t width = in.u16();
    const std::uint8_t view = in.byte();
    const std::int32_t mode = fuzz::mode_from(in.byte());
    kestro::settings = kestro::Settings{};
    kestro::settings.rx_newline = mode;
    kestro::settings.display_flags = ((view & 1) ? kestro::DISPLAY_HEX : 0) |
                                     ((view & 2) ? kestro::DISPLAY_HEX_NEWLINES : 0) |
                                     kestro::DISPLAY_STDIN;
    const bool hex = view & 1;
    const bool hex_newlines = view & 2;
    kestro::screen_columns = width;
    kestro::hex_column = 0;

    // Pairs a row holds: the fewest whose columns reach the last but one.
    std::int32_t row_pairs = 1;
    while (3 * row_pairs < width - 1)
        ++row_pairs;
    std::int32_t pairs_in_row = 0;
    std::string all;

    while (!in.empty()) {
        const std::vector<std::uint8_t> read = in.take(in.byte());
        const std::string got = run_formatter(read);
        const std::vector<std::int32_t> rule =
            fuzz::expected_rx(mode, read.data(), read.size(), hex);
        std::string expected;
        for (std::size_t i = 0; i < read.size(); ++i) {
            const std::uint8_t b = read[i];
            if (!hex) {
                if (rule[i] == kestro::RX_SHOW_BYTE) expected += static_cast<char>(b);
                if (rule[i] == kestro::RX_SHOW_NEWLINE) expected += '\n';
                continue;
            }
            expected += HEX[b >> 4];
            expected += HEX[b & 15];
            ++pairs_in_row;
            if (hex_newlines && rule[i] == kestro::RX_SHOW_NEWLINE) {
                expected += '\n';
                pairs_in_row = 0;
                // At a width below 2 even an empty row is full.
                if (width < 2) expected += '\n';
            } else if (pairs_in_row >= row_pairs) {
                expected += '\n';
                pairs_in_row = 0;
            } else {
                expected += ' ';
            }
        }
        FUZZ_CHECK(got == expected);
        if (!hex) continue;
        FUZZ_CHECK(kestro::hex_column == 3 * pairs_in_row);
        all += got;
    }
    // No row, wherever the reads split it, is wider than the terminal; at a width below 2 a
    // row holds one pair.
    std::size_t row_start = 0;
    for (std::size_t i = 0; i <= all.size(); ++i) {
        if (i == all.size() || all[i] == '\n') {
            FUZZ_CHECK(static_cast<std::int32_t>(i - row_start) <= (width < 2 ? 2 : width));
            row_start = i + 1;
        }
    }
    return 0;
}
