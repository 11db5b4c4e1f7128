// SPDX-License-Identifier: MIT
#include "screen/internal.h"

namespace kestro {

SharedWord shutdown_requested{0};
SharedWord view_top{0};
SharedWord cursor_row{0};
SharedWord view_rows{0};
const char* port_failure_message = nullptr;
int port_failure_errno = 0;
bool last_dump_failed = false;
pthread_t receive_thread;
pthread_t main_thread;

namespace {

// The request and display locks are taken only here, each around one read or one
// read-modify-write, so they are never held together nor across a wait, a read or a write.
// The curses lock is held around curses calls only, and no other lock is taken under it.
std::uint32_t request_flags = 0;
pthread_mutex_t request_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t display_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t curses_lock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

void raise_request(std::uint32_t bits) {
    MutexGuard g(request_lock);
    request_flags |= bits;
}

std::uint32_t copy_requests() {
    MutexGuard g(request_lock);
    return request_flags;
}

void clear_request(std::uint32_t bit) {
    MutexGuard g(request_lock);
    request_flags &= ~bit;
}

std::int32_t copy_display_flags() {
    MutexGuard g(display_lock);
    return settings.display_flags;
}

void store_display_flags(std::int32_t flags) {
    MutexGuard g(display_lock);
    settings.display_flags = flags;
}

CursesLock::CursesLock() : guard_(curses_lock) {}

}  // namespace kestro
