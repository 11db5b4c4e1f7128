// SPDX-License-Identifier: MIT
// Settings, the shared constant sets and the command line.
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

/// Where the effective user is not the real one (a setuid install), becomes the real user for
/// good, the group left as it is: 0, or -1 if that fails and the run must not go on.
[[nodiscard]] int drop_setuid_owner();
/// Where the real and effective user or group differ (a setuid or setgid install), drops to
/// the real ones for good: 0, or -1 if that fails and the run must not go on.
[[nodiscard]] int drop_privileges();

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

// ---- Signals (signals.cpp) ----
// Every change of a signal's disposition or of a signal mask is made here, by these rules:
// - The ending signals would end the process with its terminal still changed. A handler runs
//   with all the signals of its interface blocked, so it runs once however many arrive.
// - Full screen: the ending signals' handler only stores to shutdown_requested. The main
//   thread keeps them blocked except inside its key wait (key_wait_mask), so none slips in
//   between its test of the flag and the wait; the receive thread keeps every signal blocked.
//   No SA_RESTART: the key wait must return. SIGTSTP is ignored (Ctrl-Z is a key for the
//   device) before the terminal library starts, which handles only signals left at their
//   default; SIGWINCH is set to its default then, so the library's handler notes a resize
//   for the key read. SIGWINCH is blocked in the main thread like the ending signals.
// - Line mode: the ending signals' handler gives the terminal back and ends the process by the
//   signal's default action, so the exit status still tells which signal it was. SIGTSTP
//   gives the terminal back, stops by the default action and, once continued, takes line
//   mode's attributes again; SIGCONT (after any stop) takes them again. Line mode takes the
//   terminal only in the foreground, at start too: in the background the shell has it.
//   SIGCONT is blocked except inside the wait (line_wait_mask), so the wait ends and the next
//   one watches the terminal again. SA_RESTART, so that the reads and writes they interrupt
//   go on. SIGTTOU is blocked in the handlers: a terminal held is given back even from the
//   background.
// - Every wait and read retries on EINTR unless a signal is meant to end it: on Linux a stop
//   and continue (a debugger, strace -p or gcore attaching) interrupts epoll_wait even with
//   every signal blocked.

/// Signals that would end the process with the terminal left changed (Ctrl-C, Ctrl-\ and a
/// closed output pipe among them); both interfaces give the terminal back first.
inline constexpr int ENDING_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,
                                         SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};

/// Full screen, before the screen opens: `handler` for the ending signals; SIGTSTP ignored,
/// SIGWINCH at its default for the terminal library to take.
void install_screen_signals(void (*handler)(int));
/// Blocks every signal in the calling thread, the mask before into `before`: around the
/// creation of a thread that must take none.
void block_all_signals(sigset_t* before);
/// Sets the calling thread's mask to `mask`.
void set_signal_mask(const sigset_t* mask);
/// Blocks the ending signals and SIGWINCH in the calling thread (the full screen's main thread).
void block_ending_signals();
/// The mask for the full screen's key wait: the main thread's without the ending signals and
/// SIGWINCH.
const sigset_t* key_wait_mask();

/// Line mode: installs its handlers for the ending signals, SIGTSTP and SIGCONT, and blocks
/// SIGCONT. `give_back` restores the terminal if line mode holds it; `take` applies line
/// mode's attributes in the foreground. Both run in handlers: async-signal-safe calls only.
void install_line_mode_signals(void (*give_back)(), void (*take)());
/// The mask for line mode's wait: the one at install without SIGCONT.
const sigset_t* line_wait_mask();
/// Blocks every signal line mode handles, for its last restore.
void block_line_mode_signals();

}  // namespace kestro
