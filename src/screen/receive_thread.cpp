// SPDX-License-Identifier: MIT
#include "screen/internal.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "buffer/buffer.h"
#include "settings/settings.h"
#include "serial/serial.h"
#include "signals/signals.h"

namespace kestro {

namespace {

constexpr int WAIT_MS = 10;

// Closes the wait set on every way out of the loop.
struct WaitSet {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    ~WaitSet() {
        if (fd >= 0) close(fd);
    }
};

// Draws the buffer's content, oldest byte first, from content index `skip` on; DRAW_ bits.
int draw_content(const CursesLock& lock, std::int32_t skip, std::int32_t flags) {
    const ReceiveBuffer& b = receive_buffer;
    if (!b.wrapped) return draw_range(lock, skip, b.head, flags);
    const std::int32_t first = b.head + skip;
    if (first >= b.size) return draw_range(lock, first - b.size, b.head, flags);
    const int drawn = draw_range(lock, first, b.size, flags);
    return drawn | draw_range(lock, 0, b.head, flags);
}

// Clears the pad and redraws what the buffer holds, from content index *skip on; the pad's
// cursor row after it. Content that needs more rows than the pad has is cut to its newest half
// until nothing is lost, and a redraw raises no request of its own, so a buffer full of line
// breaks cannot keep the thread reprinting instead of reading.
std::int32_t redraw(const CursesLock& lock, std::int32_t flags, std::int32_t* skip) {
    const ReceiveBuffer& b = receive_buffer;
    const std::int32_t count = b.wrapped ? b.size : b.head;
    *skip = 0;
    for (;;) {
        clear_pad(lock);
        if (!(draw_content(lock, *skip, flags) & DRAW_LOST) || *skip >= count) break;
        *skip += (count - *skip + 1) / 2;
    }
    return lock->getcury(pad);
}

void reprint() {
    const std::int32_t flags = copy_display_flags();
    CursesLock lock;
    std::int32_t skip;
    const std::int32_t c = redraw(lock, flags, &skip);
    if (view_top.load(std::memory_order_relaxed) > c - screen_rows) {
        view_top.store(view_bottom_of(c, screen_rows), std::memory_order_relaxed);
    }
    refresh_view(lock);
}

// The content index (oldest byte 0) of the byte that begins the pad row `row`; negative once
// the buffer no longer holds it. The pad's bytes are the content's, up to the bytes of the last
// read, which are not drawn yet.
std::int64_t content_index_of_row(std::int32_t row) {
    const ReceiveBuffer& b = receive_buffer;
    const std::int64_t drawn_end = (b.wrapped ? b.size : b.head) - (b.head - b.render_start);
    return drawn_end - (bytes_on_pad() - row_first[row]);
}

// The view at the terminal's new size, drawn as a reprint draws it: a view that followed the
// newest line still does; one scrolled back shows on its top row the row that holds the byte
// that was at its top left, as far as the new end allows.
void resize_view() {
    const std::int32_t flags = copy_display_flags();
    CursesLock lock;
    const std::int32_t top = view_top.load(std::memory_order_relaxed);
    const std::int32_t cursor = lock->getcury(pad);
    const bool following = top >= view_bottom_of(cursor, screen_rows) - 2;
    const std::int64_t top_byte = content_index_of_row(std::clamp(top, 0, cursor));
    resize_screen(lock);
    if (!screen_drawable) return;
    std::int32_t skip;
    const std::int32_t bottom = view_bottom_of(redraw(lock, flags, &skip), screen_rows);
    const std::int32_t row = row_holding(lock, top_byte - skip);
    view_top.store(following ? bottom : std::clamp(row, 0, std::max(bottom, 0)),
                   std::memory_order_relaxed);
    refresh_view(lock);
}

std::int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void clear_screen_buffer() {
    buffer_reset();
    {
        CursesLock lock;
        clear_pad(lock);
    }
    cursor_row.store(0, std::memory_order_relaxed);
    view_top.store(0, std::memory_order_relaxed);
}

void show_dump_failure() {
    CursesLock lock;
    lock->wattr_on(standard_screen, A_STANDOUT, nullptr);
    lock->waddstr(standard_screen, DUMP_FAILED_TEXT);
    lock->wattr_off(standard_screen, A_STANDOUT, nullptr);
    lock->wrefresh(standard_screen);
}

// A dump asked for just before the port failed is still served: every byte is in the buffer.
void serve_last_dump() {
    const std::uint32_t requests = copy_requests();
    if ((requests & REQUEST_QUIT) || !(requests & REQUEST_DUMP)) return;
    clear_request(REQUEST_DUMP);
    if (requests & REQUEST_CLEAR) buffer_reset();
    if (dump_buffer() < 0) last_dump_failed = true;
}

// The screen stays as it is: the main thread restores it once this thread has ended, and only
// then writes the messages, which the terminal's alternate screen would otherwise take away.
void* fail(const char* message) {
    port_failure_message = message;
    port_failure_errno = errno;
    serve_last_dump();
    shutdown_requested.store(true, std::memory_order_relaxed);
    pthread_kill(main_thread, SIGINT);
    return nullptr;
}

}  // namespace

int start_receive_thread() {
    main_thread = pthread_self();
    // The thread inherits a mask with every signal blocked, so none can break its wait; the
    // main thread keeps only the ending signals and SIGWINCH blocked, taking them in its key
    // wait.
    sigset_t before;
    if (block_ending_signals() < 0 || block_all_signals(&before) < 0) return -2;
    if (int error = pthread_create(&receive_thread, nullptr, receive_loop, nullptr); error != 0) {
        // The start-up ends here: signals left blocked only wait for the exit.
        static_cast<void>(set_signal_mask(&before));
        errno = error;
        return -1;
    }
    if (set_signal_mask(&before) < 0) {
        const int error = errno;
        raise_request(REQUEST_QUIT);
        pthread_join(receive_thread, nullptr);
        errno = error;
        return -2;
    }
    return 0;
}

void* receive_loop(void*) {
    ReceiveBuffer& b = receive_buffer;
    buffer_reset();
    // Made once, an epoll set leaves an idle turn's wait off the device: a poll would run the
    // device's own poll, wait-queue entry and all, a hundred times a second.
    // Its failures, and epoll_wait's below, keep the fixed text that names select(), which
    // users and scripts match.
    WaitSet set;
    epoll_event interest{EPOLLIN, {}};
    if (set.fd < 0 || epoll_ctl(set.fd, EPOLL_CTL_ADD, serial_fd, &interest) < 0)
        return fail("Error select() with serial port");
    std::int64_t resized_at = now_ms() - RESIZE_INTERVAL_MS;
    for (;;) {
        const std::uint32_t requests = copy_requests();
        if (requests & REQUEST_QUIT) return nullptr;
        if (requests & REQUEST_CLEAR) {
            clear_request(REQUEST_CLEAR);
            clear_screen_buffer();
        }
        // A size that comes too soon after the last one waits, while reading goes on, so that a
        // window being dragged redraws at most 20 times a second rather than at every step; the
        // view laid out for the old size is not drawn meanwhile.
        if (requests & REQUEST_RESIZE) {
            if (now_ms() - resized_at >= RESIZE_INTERVAL_MS) {
                clear_request(REQUEST_RESIZE | REQUEST_REPRINT);
                resize_view();
                resized_at = now_ms();
                b.render_start = b.head;
                continue;
            }
            screen_drawable = false;
        }
        if (requests & REQUEST_REPRINT) {
            clear_request(REQUEST_REPRINT);
            reprint();
            b.render_start = b.head;
            continue;
        }
        if (requests & REQUEST_DUMP) {
            clear_request(REQUEST_DUMP);
            if (dump_buffer() < 0) {
                show_dump_failure();
                sleep(1);
                raise_request(REQUEST_REPRINT);
                continue;
            }
        }
        render_range(b.render_start, b.head);
        b.render_start = b.head;

        // A hang-up or error counts as ready too (epoll always reports them): the read sees it.
        epoll_event event;
        int ready = epoll_wait(set.fd, &event, 1, WAIT_MS);
        if (ready < 0 && errno == EINTR) continue;  // a stop and continue, no port failure
        if (ready < 0) return fail("Error select() with serial port");
        if (ready > 0 && buffer_receive() < 0) return fail("Error reading");
    }
}

}  // namespace kestro
