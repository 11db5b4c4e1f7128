// SPDX-License-Identifier: MIT
// What each signal does in each interface. Every change of a signal's disposition or of a
// signal mask is made in signals.cpp; the interfaces only call the steps below.
#pragma once

#include <csignal>

namespace kestro {

// Signal      Full screen                               Line mode
// ----------  ----------------------------------------  ----------------------------------------
// ending      interrupt_handler stores to               drops what the device has not taken,
// (below)     shutdown_requested; the key loop then     gives the terminal back, then ends the
//             drops what the device has not taken and   process by the signal's default action,
//             ends the run. No SA_RESTART: the main     so the exit status tells which signal
//             thread's waits must return                it was
// SIGTSTP     ignored: Ctrl-Z is a key for the device   gives the terminal back, stops by the
//                                                       default action; once continued, takes
//                                                       line mode's attributes again
// SIGCONT     default                                   takes line mode's attributes again
//                                                       (in the foreground only)
// SIGWINCH    the terminal library's (see below)        default
// SIGTTOU     default                                   blocked while a handler runs: a held
//                                                       terminal is given back even from the
//                                                       background
// others      default                                   default
//
// Masks. A handler runs with every signal of its interface blocked, so it runs once however
// many arrive. Full screen: the receive thread blocks every signal; the main thread blocks the
// ending signals and SIGWINCH except inside its waits (key_wait_mask: the key wait, and the
// wait for the device to take the last keys once the input has ended), so none slips in
// between its test of shutdown_requested and a wait; after a port failure the receive thread
// sends the main thread SIGINT to end the wait. Line mode: SIGCONT is blocked except
// inside the wait (line_wait_mask), so the wait ends and the next one watches the terminal
// again; its SIGTSTP and SIGCONT handlers have SA_RESTART, so the reads and writes they
// interrupt go on. Line mode takes the terminal only in the foreground, at start too: in the
// background the shell has it.
//
// SIGWINCH in the full screen, from the signal to the new view:
// 1. install_screen_signals leaves it at its default before screen_open (screen.cpp) starts the
//    terminal library, which puts its own handler only on signals left at their default; that
//    handler only notes the signal.
// 2. Blocked everywhere but in the main thread's key wait (keyboard_loop.cpp), it arrives there
//    and ends the ppoll with EINTR.
// 3. The next key read resizes the standard screen and returns KEY_RESIZE; the key loop leaves
//    the standard screen untouched and raises REQUEST_RESIZE.
// 4. The receive thread (receive_thread.cpp) serves it at most once per RESIZE_INTERVAL_MS:
//    resize_screen (screen.cpp) takes the new size, then the view is redrawn.
//
// Every wait and read retries on EINTR unless a signal is meant to end it: on Linux a stop and
// continue (a debugger, strace -p or gcore attaching) interrupts epoll_wait even with every
// signal blocked.

/// Signals that would end the process with the terminal left changed (Ctrl-C, Ctrl-\ and a
/// closed output pipe among them); both interfaces give the terminal back first.
inline constexpr int ENDING_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,
                                         SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};

// Each step returns 0, or -1 with errno set (the mask calls return their error instead): a
// handler that is not in place or a mask that is not set would leave the terminal changed at
// the end, so a failure ends the start-up.

// ---- Both interfaces ----

/// Blocks every signal in the calling thread, the mask before into `before`: around a step
/// that no handler may interrupt, or the creation of a thread that must take none.
[[nodiscard]] int block_all_signals(sigset_t* before);
/// Sets the calling thread's mask to `mask`.
[[nodiscard]] int set_signal_mask(const sigset_t* mask);

// ---- Full screen ----

/// Before the screen opens: `handler` for the ending signals; SIGTSTP ignored, SIGWINCH at its
/// default for the terminal library to take.
[[nodiscard]] int install_screen_signals(void (*handler)(int));
/// Blocks the ending signals and SIGWINCH in the calling thread (the full screen's main thread).
[[nodiscard]] int block_ending_signals();
/// The mask for the full screen's key wait: the main thread's without the ending signals and
/// SIGWINCH.
const sigset_t* key_wait_mask();

// ---- Line mode ----

/// Installs its handlers for the ending signals, SIGTSTP and SIGCONT, and blocks SIGCONT.
/// `give_back` restores the terminal if line mode holds it; `take` applies line mode's
/// attributes in the foreground. Both run in handlers: async-signal-safe calls only.
[[nodiscard]] int install_line_mode_signals(void (*give_back)(), void (*take)());
/// The mask for line mode's wait: the one at install without SIGCONT.
const sigset_t* line_wait_mask();
/// Blocks every signal line mode handles, for its last restore.
[[nodiscard]] int block_line_mode_signals();

}  // namespace kestro
