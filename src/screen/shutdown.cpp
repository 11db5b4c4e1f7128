// SPDX-License-Identifier: MIT
#include "screen/internal.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "settings/settings.h"

namespace kestro {

void interrupt_handler(int) {
    shutdown_requested.store(true, std::memory_order_relaxed);
}

void shutdown_program() {
    raise_request(REQUEST_QUIT);
    pthread_join(receive_thread, nullptr);
    // Only now, with no other thread left, may the pad go and the terminal be given back.
    screen_close();
    if (last_dump_failed) std::fputs(DUMP_FAILED_TEXT, stderr);
    // A lost device is no success: a script or a supervisor must tell it from a user's end.
    if (port_failure_message != nullptr) {
        errno = port_failure_errno;
        perror(port_failure_message);
    }
    if (input_failure_message != nullptr) {
        errno = input_failure_errno;
        perror(input_failure_message);
    }
    if (port_failure_message != nullptr || input_failure_message != nullptr) std::exit(1);
    std::exit(0);
}

}  // namespace kestro
