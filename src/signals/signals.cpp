// SPDX-License-Identifier: MIT
// The rules these follow are the table in signals.h.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "serial/serial.h"
#include "signals/signals.h"

namespace kestro {

namespace {

sigset_t key_wait;
sigset_t line_wait;
void (*give_back_terminal)() = nullptr;
void (*take_terminal)() = nullptr;

void add_ending_signals(sigset_t* set) {
    for (int s : ENDING_SIGNALS)
        sigaddset(set, s);
}

// What line mode's handlers block while they run. SIGTTOU too: a terminal that line mode
// holds is given back even by a process that has just been put in the background.
void line_mode_signals(sigset_t* set) {
    sigemptyset(set);
    add_ending_signals(set);
    sigaddset(set, SIGTSTP);
    sigaddset(set, SIGCONT);
    sigaddset(set, SIGTTOU);
}

void install(int signal_number, void (*handler)(int), const sigset_t& blocked, int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = blocked;
    action.sa_flags = flags;
    sigaction(signal_number, &action, nullptr);
}

void unblock(int signal_number) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// Called in a handler with `signal_number` blocked: the default action runs as the mask lets
// it through, so the signal that ends the process is the one that arrived.
[[noreturn]] void end_by_default_action(int signal_number) {
    sigset_t none;
    sigemptyset(&none);
    install(signal_number, SIG_DFL, none, 0);
    raise(signal_number);
    unblock(signal_number);
    _exit(128 + signal_number);  // not reached
}

void end_line_mode(int signal_number) {
    // Output the device has not taken is dropped, or the exit would wait for it.
    port_discard();
    give_back_terminal();
    end_by_default_action(signal_number);
}

void suspend_line_mode(int signal_number) {
    const int saved_errno = errno;
    give_back_terminal();
    struct sigaction mine {};
    sigset_t none;
    sigemptyset(&none);
    sigaction(signal_number, nullptr, &mine);
    install(signal_number, SIG_DFL, none, 0);
    raise(signal_number);
    unblock(signal_number);  // stopped here until continued
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_BLOCK, &only, nullptr);
    sigaction(signal_number, &mine, nullptr);
    take_terminal();
    errno = saved_errno;
}

void continue_line_mode(int) {
    const int saved_errno = errno;
    take_terminal();
    errno = saved_errno;
}

}  // namespace

void install_screen_signals(void (*handler)(int)) {
    sigset_t ending;
    sigemptyset(&ending);
    add_ending_signals(&ending);
    for (int s : ENDING_SIGNALS)
        install(s, handler, ending, 0);
    // Before the terminal library starts: it puts handlers of its own only on signals left at
    // their default. Its SIGTSTP handler would redraw from signal context; its SIGWINCH
    // handler only notes the signal for the key read, which is what the resize needs.
    sigset_t none;
    sigemptyset(&none);
    install(SIGTSTP, SIG_IGN, none, 0);
    install(SIGWINCH, SIG_DFL, none, 0);
}

void block_all_signals(sigset_t* before) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, before);
}

void set_signal_mask(const sigset_t* mask) {
    pthread_sigmask(SIG_SETMASK, mask, nullptr);
}

void block_ending_signals() {
    sigset_t taken;
    sigemptyset(&taken);
    add_ending_signals(&taken);
    sigaddset(&taken, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &taken, &key_wait);
    for (int s : ENDING_SIGNALS)
        sigdelset(&key_wait, s);
    sigdelset(&key_wait, SIGWINCH);
}

const sigset_t* key_wait_mask() {
    return &key_wait;
}

void install_line_mode_signals(void (*give_back)(), void (*take)()) {
    give_back_terminal = give_back;
    take_terminal = take;
    sigset_t blocked;
    line_mode_signals(&blocked);
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &cont, &line_wait);
    sigdelset(&line_wait, SIGCONT);
    for (int s : ENDING_SIGNALS)
        install(s, end_line_mode, blocked, 0);
    install(SIGTSTP, suspend_line_mode, blocked, SA_RESTART);
    install(SIGCONT, continue_line_mode, blocked, SA_RESTART);
}

const sigset_t* line_wait_mask() {
    return &line_wait;
}

void block_line_mode_signals() {
    sigset_t blocked;
    line_mode_signals(&blocked);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

}  // namespace kestro
