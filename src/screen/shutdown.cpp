// SPDX-License-Identifier: MIT
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "screen/screen.h"

namespace kestro {

void ending_signals(sigset_t* set) {
    sigemptyset(set);
    for (int s : ENDING_SIGNALS)
        sigaddset(set, s);
}

void interrupt_handler(int) {
    shutdown_requested.store(true, std::memory_order_relaxed);
}

void install_interrupt_handler() {
    // No SA_RESTART: the key wait must return when the signal arrives.
    struct sigaction action {};
    action.sa_handler = interrupt_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int s : ENDING_SIGNALS)
        sigaction(s, &action, nullptr);
}

void shutdown_program() {
    raise_request(REQUEST_QUIT);
    pthread_join(receive_thread, nullptr);
    // Only now, with no other thread left, may the pad go and the terminal be given back.
    screen_close();
    // A lost device is no success: a script or a supervisor must tell it from a user's end.
    if (port_failure_message != nullptr) {
        errno = port_failure_errno;
        perror(port_failure_message);
        std::exit(1);
    }
    std::exit(0);
}

}  // namespace kestro
