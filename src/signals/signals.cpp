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

int install(int signal_number, void (*handler)(int), const sigset_t& blocked, int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = blocked;
    action.sa_flags = flags;
    return sigaction(signal_number, &action, nullptr);
}

// pthread_sigmask returns its error rather than setting errno.
int mask(int how, const sigset_t* set, sigset_t* before) {
    const int error = pthread_sigmask(how, set, before);
    if (error == 0) return 0;
    errno = error;
    return -1;
}

int change_one(int how, int signal_number) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    return mask(how, &only, nullptr);
}

// Called in a handler with `signal_number` blocked: the default action runs as the mask lets
// it through, so the signal that ends the process is the one that arrived. Where the default
// cannot be put back, the handler would only run again: the exit gives the status a shell
// shows for the signal.
[[noreturn]] void end_by_default_action(int signal_number) {
    sigset_t none;
    sigemptyset(&none);
    if (install(signal_number, SIG_DFL, none, 0) == 0) {
        raise(signal_number);
        change_one(SIG_UNBLOCK, signal_number);
    }
    _exit(128 + signal_number);
}

void end_line_mode(int signal_number) {
    // Output the device has not taken is dropped, or the exit would wait for it.
    port_discard();
    give_back_terminal();
    end_by_default_action(signal_number);
}

// A handler can report nothing, so each failure takes the nearest safe way: without the
// default action in place the run goes on unstopped (raising would only run this handler
// again); with the signal left blocked it stops as the handler returns, the terminal given
// back, and SIGCONT's handler takes it again. Once continued, a failure to block the signal or
// to put this handler back costs only the next Ctrl-Z's restore.
void suspend_line_mode(int signal_number) {
    const int saved_errno = errno;
    give_back_terminal();
    struct sigaction mine {};
    sigset_t none;
    sigemptyset(&none);
    if (sigaction(signal_number, nullptr, &mine) == 0 &&
        install(signal_number, SIG_DFL, none, 0) == 0) {
        raise(signal_number);
        if (change_one(SIG_UNBLOCK, signal_number) < 0) {  // else stopped here until continued
            errno = saved_errno;
            return;
        }
        if (change_one(SIG_BLOCK, signal_number) == 0) sigaction(signal_number, &mine, nullptr);
    }
    take_terminal();
    errno = saved_errno;
}

void continue_line_mode(int) {
    const int saved_errno = errno;
    take_terminal();
    errno = saved_errno;
}

}  // namespace

int install_screen_signals(void (*handler)(int)) {
    sigset_t ending;
    sigemptyset(&ending);
    add_ending_signals(&ending);
    for (int s : ENDING_SIGNALS)
        if (install(s, handler, ending, 0) < 0) return -1;
    // Before the terminal library starts: it puts handlers of its own only on signals left at
    // their default. Its SIGTSTP handler would redraw from signal context; its SIGWINCH
    // handler only notes the signal for the key read, which is what the resize needs.
    sigset_t none;
    sigemptyset(&none);
    if (install(SIGTSTP, SIG_IGN, none, 0) < 0) return -1;
    return install(SIGWINCH, SIG_DFL, none, 0);
}

int block_all_signals(sigset_t* before) {
    sigset_t all;
    sigfillset(&all);
    return mask(SIG_SETMASK, &all, before);
}

int set_signal_mask(const sigset_t* wanted) {
    return mask(SIG_SETMASK, wanted, nullptr);
}

int block_ending_signals() {
    sigset_t taken;
    sigemptyset(&taken);
    add_ending_signals(&taken);
    sigaddset(&taken, SIGWINCH);
    if (mask(SIG_BLOCK, &taken, &key_wait) < 0) return -1;
    for (int s : ENDING_SIGNALS)
        sigdelset(&key_wait, s);
    sigdelset(&key_wait, SIGWINCH);
    return 0;
}

const sigset_t* key_wait_mask() {
    return &key_wait;
}

int install_line_mode_signals(void (*give_back)(), void (*take)()) {
    give_back_terminal = give_back;
    take_terminal = take;
    sigset_t blocked;
    line_mode_signals(&blocked);
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    if (mask(SIG_BLOCK, &cont, &line_wait) < 0) return -1;
    sigdelset(&line_wait, SIGCONT);
    for (int s : ENDING_SIGNALS)
        if (install(s, end_line_mode, blocked, 0) < 0) return -1;
    if (install(SIGTSTP, suspend_line_mode, blocked, SA_RESTART) < 0) return -1;
    return install(SIGCONT, continue_line_mode, blocked, SA_RESTART);
}

const sigset_t* line_wait_mask() {
    return &line_wait;
}

int block_line_mode_signals() {
    sigset_t blocked;
    line_mode_signals(&blocked);
    return mask(SIG_BLOCK, &blocked, nullptr);
}

}  // namespace kestro
