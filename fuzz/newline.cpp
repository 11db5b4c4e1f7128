// SPDX-License-Identifier: MIT
// The newline rules: the receive rule over a batch against the look-back reference, the
// pending CR it leaves, and the transmit rule for every byte.
#include "linemode/newline.h"
#include "model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::int32_t mode = fuzz::mode_from(in.byte());
    const bool hex = in.byte() & 1;
    const std::vector<std::uint8_t> batch = in.take(in.left());

    const std::vector<std::int32_t> expected =
        fuzz::expected_rx(mode, batch.data(), batch.size(), hex);
    const bool pair_rule = (mode & kestro::NL_CRLF) && (hex || !(mode & kestro::NL_RAW));
    int last_not_lf = -1;
    bool pending_cr = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::int32_t got = kestro::translate_rx_newline(mode, batch[i], hex, pending_cr);
        FUZZ_CHECK(got == expected[i]);
        FUZZ_CHECK(!hex || got != kestro::RX_SHOW_BYTE);
        // The pending CR is set exactly while the last byte that was not an LF is a CR that the
        // pair rule took.
        if (batch[i] != 10) last_not_lf = batch[i];
        FUZZ_CHECK(pending_cr == (pair_rule && last_not_lf == 13));
    }

    for (std::uint8_t b : batch) {
        const kestro::TxBytes tx = kestro::translate_tx_newline(mode, b);
        if (b != 10) {
            FUZZ_CHECK(tx.count == 1 && tx.bytes[0] == b);
        } else if (mode & kestro::NL_CRLF) {
            FUZZ_CHECK(tx.count == 2 && tx.bytes[0] == 13 && tx.bytes[1] == 10);
        } else {
            FUZZ_CHECK(tx.count == 1 && tx.bytes[0] == ((mode & kestro::NL_CR) ? 13 : 10));
        }
    }
    return 0;
}
