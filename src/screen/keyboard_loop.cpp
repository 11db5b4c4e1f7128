// SPDX-License-Identifier: MIT
#include "screen/internal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "settings/settings.h"
#include "linemode/newline.h"
#include "serial/serial.h"
#include "signals/signals.h"

namespace kestro {

namespace {

// Not a key: standard input has ended (hang-up, closed terminal).
constexpr int INPUT_ENDED = -2;
// Not a key: the wait for keys failed, for the reason in errno.
constexpr int INPUT_FAILED = -3;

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

// ---- Reading keys ----
// The library reads one byte per call, far too slowly for a paste with a Ctrl-C behind it. So
// this loop reads the terminal itself, a batch at a time, and takes a byte as it is unless it
// may start a key the library decodes (an escape sequence, a Backspace that sends ^H, what a
// binding defines): such bytes, up to the next possible start, go into a pipe that has become
// the library's standard input, and the library has returned all it decodes from them when it
// reports ERR. It never reads the terminal, so nothing it holds can fall out of order.

// Bytes read from the terminal at once.
constexpr std::int32_t KEY_BATCH = 4096;
// At most this much goes to the library at once: more than any key's sequence.
constexpr std::int32_t SEQUENCE_ROOM = 64;
// How long the rest of a sequence may take to follow its start: a board's serial console
// delivers it a byte at a time. A lone Escape reaches the device this much later.
constexpr int SEQUENCE_WAIT_MS = 25;

struct Keyboard {
    int terminal = -1;       // where the keys come from: standard input as it was
    int library_input = -1;  // the write end of the library's standard input
    bool echo = false;       // the library echoes keys, so it is given every byte
    bool handed = false;     // the library may have keys to return
    bool decoded[256] = {};  // bytes that may start a key the library decodes
    unsigned char batch[KEY_BATCH];
    std::int32_t at = 0;
    std::int32_t end = 0;
    std::int32_t budget = 0;  // bytes that may still be read: each sends up to SEND_UNIT_MAX
    // What the keys of a batch send, queued as one unit: one write, not one a key.
    unsigned char out[KEY_BATCH];
    std::int32_t out_count = 0;
};
Keyboard keyboard;

int take_keyboard() {
    Keyboard& k = keyboard;
    k.terminal = fcntl(0, F_DUPFD_CLOEXEC, 3);
    int p[2];
    if (k.terminal < 0 || pipe2(p, O_CLOEXEC | O_NONBLOCK) < 0) return -1;
    if (dup2(p[0], 0) < 0) return -1;
    close(p[0]);
    k.library_input = p[1];
    k.echo = settings.display_flags & DISPLAY_ECHO;
    // A new size noted before the loop began is the library's to report first.
    k.handed = true;
    CursesLock lock;
    // The rest of a sequence is waited for here, on the terminal, SEQUENCE_WAIT_MS rather
    // than the library's default second; the pipe holds all there is, so the library waits
    // for nothing.
    lock->set_escdelay(0);
    for (int b = 1; b < 256; ++b) {
        const char key[2] = {static_cast<char>(b), '\0'};
        k.decoded[b] = lock->key_defined(key) != 0;
    }
    return 0;
}

void send_unit(const void* bytes, std::int32_t count) {
    Keyboard& k = keyboard;
    if (k.out_count + count > KEY_BATCH) {
        port_send(k.out, k.out_count);
        k.out_count = 0;
    }
    std::memcpy(k.out + k.out_count, bytes, static_cast<std::size_t>(count));
    k.out_count += count;
}

int library_key() {
    int key;
    {
        CursesLock lock;
        key = lock->wgetch(standard_screen);
        // The library has resized the standard screen, which touches it, and the next key
        // read would paint it, blank, over the view until the receive thread redraws.
        if (key == KEY_RESIZE) lock->untouchwin(standard_screen);
    }
    // 0x08 is Ctrl-H whatever the description calls it; only a DEL-sending Backspace (linux,
    // xterm, screen) is the key that sends DEL.
    if (key == KEY_BACKSPACE && backspace_is_ctrl_h) return 8;
    return key;
}

// Reads more of what waits on the terminal behind the batch, waiting up to `ms` for it;
// false if nothing came.
bool more_keys(int ms) {
    Keyboard& k = keyboard;
    std::memmove(k.batch, k.batch + k.at, static_cast<std::size_t>(k.end - k.at));
    k.end -= k.at;
    k.at = 0;
    const std::int32_t space = KEY_BATCH - k.end < k.budget ? KEY_BATCH - k.end : k.budget;
    pollfd in{k.terminal, POLLIN, 0};
    int waiting = 0;
    if (space <= 0 || poll(&in, 1, ms) <= 0 || ioctl(k.terminal, FIONREAD, &waiting) != 0 ||
        waiting <= 0) {
        return false;
    }
    const ssize_t n = read(k.terminal, k.batch + k.end,
                           static_cast<std::size_t>(waiting < space ? waiting : space));
    if (n <= 0) return false;
    k.end += static_cast<std::int32_t>(n);
    k.budget -= static_cast<std::int32_t>(n);
    return true;
}

// Where the bytes for the library end: at the next byte that may start a key (in echo mode
// the library takes every byte, so at the batch's end), or after SEQUENCE_ROOM.
std::int32_t hand_end() {
    const Keyboard& k = keyboard;
    if (k.echo) return k.end;
    const std::int32_t stop = k.end - k.at < SEQUENCE_ROOM ? k.end : k.at + SEQUENCE_ROOM;
    for (std::int32_t i = k.at + 1; i < stop; ++i) {
        if (k.decoded[k.batch[i]]) return i;
    }
    return stop;
}

// Whether the last key that may start in [start, stop) could still go on past `stop`.
bool key_goes_on(std::int32_t start, std::int32_t stop) {
    const Keyboard& k = keyboard;
    std::int32_t last = stop - 1;
    while (last > start && !k.decoded[k.batch[last]])
        --last;
    if (stop - last > SEQUENCE_ROOM) return false;
    char key[SEQUENCE_ROOM + 1];
    std::memcpy(key, k.batch + last, static_cast<std::size_t>(stop - last));
    key[stop - last] = '\0';
    CursesLock lock;
    return lock->key_defined(key) < 0;
}

int hand_to_library() {
    Keyboard& k = keyboard;
    std::int32_t stop = hand_end();
    while (stop == k.end && key_goes_on(k.at, stop) && more_keys(SEQUENCE_WAIT_MS))
        stop = hand_end();
    // The pipe is empty now and takes a batch at least: the write is whole.
    const std::int32_t count = stop - k.at;
    if (write(k.library_input, k.batch + k.at, static_cast<std::size_t>(count)) != count) return -1;
    k.at = stop;
    k.handed = true;
    return 0;
}

// The next batch from the terminal. Blocks in ppoll, never in the library, so the curses lock
// is free while it waits; the ending signals are unblocked only inside that wait, so none
// slips in after the flag test. An interrupted wait returns ERR for the loop to look at the
// flag: a stop and continue interrupts it too, and the loop then simply waits again. The same
// wait sends what the device has not taken yet; while the output queue is full no key is
// read, and the terminal holds the rest of a paste.
int next_batch() {
    Keyboard& k = keyboard;
    if (k.out_count > 0) {
        port_send(k.out, k.out_count);
        k.out_count = 0;
    }
    for (;;) {
        if (shutdown_requested.load(std::memory_order_relaxed)) return ERR;
        // A wait on a terminal that always has keys returns before a pending signal is taken:
        // this one, on nothing, takes it, so that none waits for a pause in a paste.
        constexpr timespec NOW{0, 0};
        const int signalled = ppoll(nullptr, 0, &NOW, key_wait_mask());
        const std::int32_t budget = port_room() / SEND_UNIT_MAX;
        pollfd fds[2] = {{budget > 0 ? k.terminal : -1, POLLIN, 0},
                         {port_pending() > 0 ? serial_fd : -1, POLLOUT, 0}};
        if (signalled < 0 || ppoll(fds, 2, nullptr, key_wait_mask()) < 0) {
            if (errno != EINTR) return INPUT_FAILED;
            // Perhaps SIGWINCH: the library has a new size to report.
            k.handed = true;
            return ERR;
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
        if (!(in & (POLLIN | POLLHUP))) continue;
        // Readable with nothing to read (a hung-up terminal, the end of a pipe or file), or
        // input that cannot even say how much it holds: the input has ended.
        int waiting = 0;
        if (ioctl(k.terminal, FIONREAD, &waiting) != 0 || waiting <= 0) return INPUT_ENDED;
        const std::int32_t want = budget < KEY_BATCH ? budget : KEY_BATCH;
        const ssize_t n =
            read(k.terminal, k.batch, static_cast<std::size_t>(waiting < want ? waiting : want));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return INPUT_ENDED;
        k.at = 0;
        k.end = static_cast<std::int32_t>(n);
        k.budget = budget - k.end;
        return 0;
    }
}

// The next key; ERR when there is none yet (a signal), INPUT_ENDED or INPUT_FAILED.
int read_key() {
    Keyboard& k = keyboard;
    for (;;) {
        if (k.handed) {
            const int key = library_key();
            if (key != ERR) return key;
            k.handed = false;
        }
        if (k.at < k.end) {
            const unsigned char b = k.batch[k.at];
            if (!k.decoded[b] && !k.echo) {
                ++k.at;
                // The library's newline translation, which it keeps on: the return key is LF.
                return b == '\r' ? '\n' : b;
            }
            if (hand_to_library() < 0) return INPUT_FAILED;
            continue;
        }
        const int batch = next_batch();
        if (batch != 0) return batch;
    }
}

void send_newline() {
    const TxBytes tx = translate_tx_newline(settings.tx_newline, LF);
    send_unit(tx.bytes, tx.count);
}

void send_key(int key) {
    if (key >= 0 && key <= 255) {
        const unsigned char b = static_cast<unsigned char>(key);
        send_unit(&b, 1);
        return;
    }
    const KeySequence sequence = special_key_sequence(key);
    if (sequence.count > 0) send_unit(sequence.bytes, sequence.count);
}

// The input has ended, as a script's keys from a pipe do: what the device has not taken yet
// still goes out while it keeps taking bytes, and the end waits for it. A signal ends the
// wait, and so does a device that takes nothing for OUTPUT_PATIENCE. -1 if the wait failed.
int drain_output() {
    constexpr timespec OUTPUT_PATIENCE{2, 0};
    while (port_pending() > 0 && !shutdown_requested.load(std::memory_order_relaxed)) {
        pollfd out{serial_fd, POLLOUT, 0};
        const int ready = ppoll(&out, 1, &OUTPUT_PATIENCE, key_wait_mask());
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -1;
        if (ready == 0 || (out.revents & (POLLERR | POLLHUP | POLLNVAL))) return 0;
        port_flush();
    }
    return 0;
}

// Ctrl-C, a signal or a lost device: what the device has not taken is dropped, here and in
// the line's own queue, or the exit would wait for a line held off by flow control.
[[noreturn]] void end_at_once() {
    port_discard();
    shutdown_program();
}

// A key loop that cannot go on is no user's end: the run ends with `message` and errno, after
// the terminal is given back, and status 1.
[[noreturn]] void end_with_failure(const char* message) {
    input_failure_message = message;
    input_failure_errno = errno;
    end_at_once();
}

}  // namespace

const char* input_failure_message = nullptr;
int input_failure_errno = 0;

void keyboard_loop() {
    if (take_keyboard() < 0) end_with_failure("Error reading standard input");
    for (;;) {
        if (shutdown_requested.load(std::memory_order_relaxed)) end_at_once();
        std::int32_t flags = copy_display_flags();
        const int key = read_key();
        if (shutdown_requested.load(std::memory_order_relaxed)) end_at_once();
        // The same wait, and so the same words, as line mode's.
        if (key == INPUT_FAILED) end_with_failure("Error select() with stdin and serial port");
        if (key == INPUT_ENDED) {
            if (drain_output() < 0) end_with_failure("Error select() with serial port");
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
