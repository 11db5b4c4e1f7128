// SPDX-License-Identifier: MIT
// The newline rules that both interfaces share; inline because they run for every byte.
#pragma once

#include <cstdint>

#include "settings/settings.h"

namespace kestro {

inline constexpr unsigned char CR = 13;
inline constexpr unsigned char LF = 10;

/// The one or two bytes that a typed byte sends, in sending order.
struct TxBytes {
    unsigned char bytes[2];
    std::int32_t count;
};

/// Transmit rule: LF becomes CR LF (pair bit), CR (CR bit) or stays LF; other bytes unchanged.
constexpr TxBytes translate_tx_newline(std::int32_t mode, unsigned char b) {
    if (b != LF) return {{b, 0}, 1};
    if (mode & NL_CRLF) return {{CR, LF}, 2};
    if (mode & NL_CR) return {{CR, 0}, 1};
    return {{LF, 0}, 1};
}

/// Receive rule for one byte: RX_SHOW_BYTE, RX_SHOW_NEWLINE or RX_SHOW_NOTHING. The hex variant
/// runs after the byte's pair is written, ignores the raw bit and never gives RX_SHOW_BYTE.
/// `pending_cr` belongs to the caller's batch.
constexpr std::int32_t translate_rx_newline(std::int32_t mode, unsigned char b, bool hex,
                                            bool& pending_cr) {
    if (!hex && (mode & NL_RAW)) {
        pending_cr = false;
        return RX_SHOW_BYTE;
    }
    if (b == CR) {
        if (mode & NL_CRLF) {
            pending_cr = true;
            return RX_SHOW_NOTHING;
        }
        return (mode & NL_CR) ? RX_SHOW_NEWLINE : RX_SHOW_NOTHING;
    }
    if (b == LF) {
        if (mode & NL_CRLF) return pending_cr ? RX_SHOW_NEWLINE : RX_SHOW_NOTHING;
        return (mode & NL_LF) ? RX_SHOW_NEWLINE : RX_SHOW_NOTHING;
    }
    pending_cr = false;
    return hex ? RX_SHOW_NOTHING : RX_SHOW_BYTE;
}

}  // namespace kestro
