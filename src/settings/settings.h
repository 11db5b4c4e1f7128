// SPDX-License-Identifier: MIT
// Settings, the shared constant sets and the command line: what every room reads.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>

namespace kestro {

// Parity codes.
inline constexpr std::int32_t PARITY_NONE = 0;
inline constexpr std::int32_t PARITY_ODD = 1;
inline constexpr std::int32_t PARITY_EVEN = 2;
inline constexpr std::int32_t PARITY_INVALID = -1;

// Flow-control codes.
inline constexpr std::int32_t FLOW_NONE = 0;
inline constexpr std::int32_t FLOW_RTSCTS = 1;
inline constexpr std::int32_t FLOW_XONXOFF = 2;
inline constexpr std::int32_t FLOW_INVALID = -1;

// Newline modes: the rules test single bits, never whole values.
inline constexpr std::int32_t NL_NONE = 0;
inline constexpr std::int32_t NL_CR = 1;
inline constexpr std::int32_t NL_LF = 2;
inline constexpr std::int32_t NL_CRORLF = 3;
inline constexpr std::int32_t NL_CRLF = 4;
inline constexpr std::int32_t NL_RAW = 8;
static_assert(NL_CRORLF == (NL_CR | NL_LF));

// Results of the receive newline rule.
inline constexpr std::int32_t RX_SHOW_BYTE = 0;
inline constexpr std::int32_t RX_SHOW_NEWLINE = 1;
inline constexpr std::int32_t RX_SHOW_NOTHING = 2;

// Display bits.
inline constexpr std::int32_t DISPLAY_STDIN = 0x01;
inline constexpr std::int32_t DISPLAY_ECHO = 0x02;
inline constexpr std::int32_t DISPLAY_HEX = 0x04;
inline constexpr std::int32_t DISPLAY_HEX_NEWLINES = 0x08;
inline constexpr std::int32_t DISPLAY_COLOR_NEWLINES = 0x10;

/// The digits of the hexadecimal view, line mode's and the full screen's alike.
inline constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// Requests to the receive thread.
inline constexpr std::uint32_t REQUEST_QUIT = 0x01;
inline constexpr std::uint32_t REQUEST_REPRINT = 0x02;
inline constexpr std::uint32_t REQUEST_CLEAR = 0x04;
inline constexpr std::uint32_t REQUEST_DUMP = 0x08;
inline constexpr std::uint32_t REQUEST_RESIZE = 0x10;  // the terminal changed its size

struct Settings {
    std::int32_t baud_rate = 9600;
    std::int32_t data_bits = 8;
    std::int32_t parity = PARITY_NONE;
    std::int32_t stop_bits = 1;
    std::int32_t flow_control = FLOW_NONE;
    std::int32_t tx_newline = NL_RAW;
    std::int32_t rx_newline = NL_LF;
    std::int32_t buffer_size = 4096;
    std::int32_t display_flags = 0;
};

/// Every value of the command line; written before a second thread exists, but for
/// display_flags, which the full screen's keys change later under their lock.
extern Settings settings;
/// Terminal size: the screen's, as its receive thread last laid the view out, or (columns only)
/// line mode's, read once.
extern std::int32_t screen_rows;
extern std::int32_t screen_columns;

// Outcomes of parse_options.
inline constexpr int PARSE_DONE = 0;        // options ended; optind indexes the rest
inline constexpr int PARSE_EXIT_OK = 1;     // -h, -k or -v: the text is written
inline constexpr int PARSE_EXIT_ERROR = 2;  // parser error: diagnostic and help written

/// The option loop over argv into `settings`; prints texts but never exits.
int parse_options(int argc, char** argv);
/// parse_options, ending the process on -h, -k, -v (status 0) and parser errors (status 1).
void read_command_line(int argc, char** argv);
/// Decimal conversion like atoi, but clamped to the 32-bit range instead of overflowing.
std::int32_t parse_number(const char* text);

/// The help text, with `name` in its first line.
void print_usage(std::FILE* stream, const char* name);
/// The key-command text.
void print_commands(std::FILE* stream);
/// The version text.
void print_version(std::FILE* stream);

/// A word shared between threads or with a signal handler, only ever loaded and stored whole,
/// lock-free on every target: byte atomics are not on RISC-V with GCC 12 nor on older ARM,
/// and where not even word atomics are (ARMv5, single-core only) an aligned sig_atomic_t is
/// loaded and stored by one instruction, which is what a handler may store to.
class SharedWord {
  public:
    explicit SharedWord(std::int32_t value) : value_(value) {}
    std::int32_t load(std::memory_order order = std::memory_order_relaxed) const;
    void store(std::int32_t value, std::memory_order order = std::memory_order_relaxed);

  private:
#if ATOMIC_INT_LOCK_FREE == 2
    static_assert(std::atomic<std::int32_t>::is_always_lock_free);
    std::atomic<std::int32_t> value_;
#else
    static_assert(sizeof(std::sig_atomic_t) == sizeof(std::int32_t));
    volatile std::sig_atomic_t value_;
#endif
};

#if ATOMIC_INT_LOCK_FREE == 2
inline std::int32_t SharedWord::load(std::memory_order order) const {
    return value_.load(order);
}
inline void SharedWord::store(std::int32_t value, std::memory_order order) {
    value_.store(value, order);
}
#else
inline std::int32_t SharedWord::load(std::memory_order) const {
    return value_;
}
inline void SharedWord::store(std::int32_t value, std::memory_order) {
    value_ = value;
}
#endif

}  // namespace kestro
