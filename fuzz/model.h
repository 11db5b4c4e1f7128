// SPDX-License-Identifier: MIT
// What the fuzz targets share: a reader of the fuzzer's bytes, and the receive newline rule
// written a second way, as the targets' reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "settings/settings.h"

namespace fuzz {

/// Takes values off the front of the fuzzer's input; zeros once it runs out.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return size_ == 0; }
    std::size_t left() const { return size_; }
    std::uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    std::int32_t i32() {
        std::uint32_t v = u16();
        return static_cast<std::int32_t>(v | static_cast<std::uint32_t>(u16()) << 16);
    }
    /// Up to `n` bytes, fewer at the end of the input.
    std::vector<std::uint8_t> take(std::size_t n) {
        if (n > size_) n = size_;
        std::vector<std::uint8_t> out(data_, data_ + n);
        data_ += n;
        size_ -= n;
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

/// Fails the run with a message on descriptor 2 (a target may have sent stderr elsewhere);
/// libFuzzer then saves the input.
[[noreturn]] inline void fail(const char* what) {
    dprintf(2, "property violated: %s\n", what);
    std::abort();
}
#define FUZZ_CHECK(condition)                       \
    do {                                            \
        if (!(condition)) ::fuzz::fail(#condition); \
    } while (0)

/// The receive rule's result for every byte of one batch. Instead of carrying a pending CR
/// from byte to byte, a pair-mode LF looks back: it ends a line when a CR stands before it
/// with nothing but CRs and LFs in between, within the batch.
inline std::vector<std::int32_t> expected_rx(std::int32_t mode, const std::uint8_t* batch,
                                             std::size_t n, bool hex) {
    std::vector<std::int32_t> out(n);
    // Index + 1 of the last byte before i that is not an LF; 0 if none.
    std::size_t last_not_lf = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = batch[i];
        std::int32_t r;
        if (!hex && (mode & kestro::NL_RAW)) {
            r = kestro::RX_SHOW_BYTE;
        } else if (b == 13) {
            r = (!(mode & kestro::NL_CRLF) && (mode & kestro::NL_CR)) ? kestro::RX_SHOW_NEWLINE
                                                                      : kestro::RX_SHOW_NOTHING;
        } else if (b == 10) {
            if (mode & kestro::NL_CRLF) {
                r = (last_not_lf > 0 && batch[last_not_lf - 1] == 13) ? kestro::RX_SHOW_NEWLINE
                                                                      : kestro::RX_SHOW_NOTHING;
            } else {
                r = (mode & kestro::NL_LF) ? kestro::RX_SHOW_NEWLINE : kestro::RX_SHOW_NOTHING;
            }
        } else {
            r = hex ? kestro::RX_SHOW_NOTHING : kestro::RX_SHOW_BYTE;
        }
        out[i] = r;
        if (b != 10) last_not_lf = i + 1;
    }
    return out;
}

/// The six receive modes the command line can give.
inline constexpr std::int32_t MODES[] = {kestro::NL_NONE,   kestro::NL_CR,   kestro::NL_LF,
                                         kestro::NL_CRORLF, kestro::NL_CRLF, kestro::NL_RAW};

/// A mode from a byte: mostly one of the six, sometimes any bit set.
inline std::int32_t mode_from(std::uint8_t b) {
    return (b & 0x80) ? (b & 0x0F) : MODES[b % 6];
}

}  // namespace fuzz
