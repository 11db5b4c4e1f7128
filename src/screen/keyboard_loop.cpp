// SPDX-License-Identifier: MIT
#include "screen/internal.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "settings/settings.h"
#include "linemode/newline.h"
#include "serial/serial.h"
#include "signals/signals.h"

namespace kestro {

namespace {

// Not a key: standard input has ended (hang-up, closed terminal).
constexpr int INPUT_ENDED = -2;

struct SpecialKey {
    int code;
    const char* bytes;
};

// What an xterm sends for the keys that are no command, so that a device's shell or editor
// sees the key the user pressed rather than the low byte of a curses code.
constexpr SpecialKey special_keys[] = {
    {KEY_LEFT, "\033[D"},     {KEY_RIGHT, "\033[C"},     {KEY_BACKSPACE, "\177"},
    {KEY_IC, "\033[2~"},      {KEY_DC, "\033[3~"},       {KEY_BTAB, "\033[Z"},
    {KEY_SLEFT, "\033[1;2D"}, {KEY_SRIGHT, "\033[1;2C"}, {KEY_F(1), "\033OP"},
    {KEY_F(2), "\033OQ"},     {KEY_F(3), "\033OR"},      {KEY_F(4), "\033OS"},
    {KEY_F(5), "\033[15~"},   {KEY_F(6), "\033[17~"},    {KEY_F(7), "\033[18~"},
    {KEY_F(8), "\033[19~"},   {KEY_F(9), "\033[20~"},    {KEY_F(10), "\033[21~"},
    {KEY_F(11), "\033[23~"},  {KEY_F(12), "\033[24~"},   {KEY_A1, "\033Ow"},
    {KEY_A3, "\033Oy"},       {KEY_B2, "\033Ou"},        {KEY_C1, "\033Oq"},
    {KEY_C3, "\033Os"},
};

constexpr std::int32_t length(const char* s) {
    std::int32_t n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

// A key is queued whole or not at all, and the keyboard is read only while the longest fits.
constexpr bool every_sequence_fits() {
    for (const SpecialKey& k : special_keys) {
        if (length(k.bytes) > SEND_UNIT_MAX) return false;
    }
    return true;
}
static_assert(every_sequence_fits());

// The bytes a decoded special key sends, as an xterm would; empty for keys that send nothing.
struct KeySequence {
    const char* bytes;
    std::int32_t count;
};

KeySequence special_key_sequence(int key) {
    for (const SpecialKey& k : special_keys) {
        if (k.code == key) return {k.bytes, length(k.bytes)};
    }
    return {nullptr, 0};
}

// Blocks in ppoll, never in the library, so the curses lock is free while it waits; the
// ending signals are unblocked only inside that wait, so none slips in after the flag test.
// An interrupted wait returns ERR for the loop to look at the flag: a stop and continue
// interrupts it too, and the loop then simply waits again. The same wait sends what the
// device has not taken yet; while the output queue is full no key is read, and the terminal
// holds the rest of a paste.
int read_key() {
    for (;;) {
        const bool room = port_has_room();
        if (room) {
            int key;
            {
                CursesLock lock;
                key = lock->wgetch(standard_screen);
                // The library has resized the standard screen, which touches it, and the next
                // key read would paint it, blank, over the view until the receive thread
                // redraws.
                if (key == KEY_RESIZE) lock->untouchwin(standard_screen);
            }
            // 0x08 is Ctrl-H whatever the description calls it; only a DEL-sending Backspace
            // (linux, xterm, screen) is the key that sends DEL.
            if (key == KEY_BACKSPACE && backspace_is_ctrl_h) return 8;
            if (key != ERR) return key;
        }
        if (shutdown_requested.load(std::memory_order_relaxed)) return ERR;
        pollfd fds[2] = {{room ? 0 : -1, POLLIN, 0},
                         {port_pending() > 0 ? serial_fd : -1, POLLOUT, 0}};
        if (ppoll(fds, 2, nullptr, key_wait_mask()) < 0) {
            if (errno == EINTR) return ERR;
            return INPUT_ENDED;
        }
        // A device gone for good: the receive thread reports it, and what waits is dropped so
        // that this wait does not turn into a busy loop meanwhile.
        if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            port_discard();
        } else if (fds[1].revents & POLLOUT) {
            port_flush();
        }
        const short in = fds[0].revents;
        if (in & (POLLERR | POLLNVAL)) return INPUT_ENDED;
        // Readable with nothing to read (a hung-up terminal, the end of a pipe or file), or
        // input that cannot even say how much it holds: the input has ended.
        int waiting = 0;
        if ((in & (POLLIN | POLLHUP)) && (ioctl(0, FIONREAD, &waiting) != 0 || waiting == 0)) {
            return INPUT_ENDED;
        }
    }
}

void send_newline() {
    const TxBytes tx = translate_tx_newline(settings.tx_newline, LF);
    port_send(tx.bytes, tx.count);
}

void send_key(int key) {
    if (key >= 0 && key <= 255) {
        const unsigned char b = static_cast<unsigned char>(key);
        port_send(&b, 1);
        return;
    }
    const KeySequence sequence = special_key_sequence(key);
    if (sequence.count > 0) port_send(sequence.bytes, sequence.count);
}

// The input has ended, as a script's keys from a pipe do: what the device has not taken yet
// still goes out while it keeps taking bytes, and the end waits for it. A signal ends the
// wait, and so does a device that takes nothing for OUTPUT_PATIENCE.
void drain_output() {
    constexpr timespec OUTPUT_PATIENCE{2, 0};
    while (port_pending() > 0 && !shutdown_requested.load(std::memory_order_relaxed)) {
        pollfd out{serial_fd, POLLOUT, 0};
        const int ready = ppoll(&out, 1, &OUTPUT_PATIENCE, key_wait_mask());
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (out.revents & (POLLERR | POLLHUP | POLLNVAL))) return;
        port_flush();
    }
}

// Ctrl-C, a signal or a lost device: what the device has not taken is dropped, here and in
// the line's own queue, or the exit would wait for a line held off by flow control.
[[noreturn]] void end_at_once() {
    port_discard();
    shutdown_program();
}

}  // namespace

void keyboard_loop() {
    for (;;) {
        if (shutdown_requested.load(std::memory_order_relaxed)) end_at_once();
        std::int32_t flags = copy_display_flags();
        const int key = read_key();
        if (shutdown_requested.load(std::memory_order_relaxed)) end_at_once();
        if (key == INPUT_ENDED) {
            drain_output();
            if (shutdown_requested.load(std::memory_order_relaxed)) end_at_once();
            shutdown_program();
        }
        switch (key) {
            case ERR:
                break;
            case 3:  // Ctrl-C
                end_at_once();
            case 4:  // Ctrl-D
                raise_request(REQUEST_DUMP);
                break;
            case 8:  // Ctrl-H
                flags ^= DISPLAY_HEX;
                break;
            case 10:  // Enter
            case KEY_ENTER:
                send_newline();
                break;
            case 12:  // Ctrl-L
                raise_request(REQUEST_CLEAR);
                break;
            case 14:  // Ctrl-N
                flags ^= DISPLAY_HEX_NEWLINES;
                break;
            case 15:  // Ctrl-O
                flags ^= DISPLAY_COLOR_NEWLINES;
                break;
            case 18:  // Ctrl-R
                raise_request(REQUEST_REPRINT);
                break;
            case KEY_DOWN:
                scroll_down(1);
                break;
            case KEY_UP:
                scroll_up(1);
                break;
            case KEY_HOME:
            case KEY_FIND:  // vt220's name for what tmux, screen and the Linux console send
                scroll_to_top();
                break;
            case KEY_NPAGE:
                scroll_down(5);
                break;
            case KEY_PPAGE:
                scroll_up(5);
                break;
            case KEY_END:
            case KEY_SELECT:
                scroll_to_end();
                break;
            case KEY_RESIZE:
                raise_request(REQUEST_RESIZE);
                break;
            default:
                send_key(key);
                break;
        }
        store_display_flags(flags);
    }
}

}  // namespace kestro
