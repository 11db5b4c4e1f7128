// SPDX-License-Identifier: MIT
#include "screen_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace screen_harness {

using harness::remaining_ms;

namespace {

// Plays both ends of a full-screen run: one pty stands for the serial device, the other for the
// user's terminal, whose output a libvterm screen interprets. Session::step moves the data. What
// the run draws goes raw into output_ and through Emulator::feed to the screen, libvterm's replies
// go back to the run, and what reaches the device gathers in from_kestro_. The waiting methods
// loop over step, so both ptys keep being emptied while a test waits. Session::start creates the
// emulator, so it has to come before any call that uses the screen.
void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+2500, a line-drawing character, gives E2 94 80.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The default is tested first because libvterm marks it with a flag beside the colour's type: a
// default colour still looks indexed or RGB.
int colour_of(const VTermColor& c, bool is_default) {
    if (is_default) return DEFAULT_COLOR;
    if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
    return RGB_COLOR;
}

}  // namespace

// libvterm keeps `this` and the address of callbacks_, so the object must stay where it was built;
// Session holds it through a unique_ptr.
Emulator::Emulator(int rows, int cols) : rows_(rows), cols_(cols) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, output, this);
    screen_ = vterm_obtain_screen(vt_);
    callbacks_.settermprop = set_property;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    // Without its own buffer libvterm refuses the alternate screen, and set_property would not
    // hear of the switch.
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
}

Emulator::~Emulator() {
    // This frees the screen as well, which belongs to the terminal.
    vterm_free(vt_);
}

int Emulator::set_property(VTermProp prop, VTermValue* value, void* self) {
    if (prop == VTERM_PROP_ALTSCREEN) {
        static_cast<Emulator*>(self)->alternate_screen_ = value->boolean != 0;
    }
    return 1;
}

// Replies to the run's queries and the bytes of keys both arrive here and share sent_; key() has
// to keep them apart.
void Emulator::output(const char* bytes, std::size_t len, void* self) {
    static_cast<Emulator*>(self)->sent_.append(bytes, len);
}

// Rewrites ESC [ n b, "repeat the last character n times", as the characters themselves: "-"
// followed by ESC [ 4 b becomes five dashes. Other sequences pass unchanged. A sequence may be
// split between two reads, so the unfinished part and the last character are members and outlive
// the call.
std::string Emulator::expand_repeats(const std::string& bytes) {
    std::string out;
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (sequence_.empty()) {
            if (b == 0x1B) {
                sequence_ = ch;
                continue;
            }
            if (b >= 0x20 && b < 0x7F) last_graphic_ = ch;
            out += ch;
            continue;
        }
        sequence_ += ch;
        if (sequence_.size() == 2) {
            // ESC [ opens a control sequence; ESC with an intermediate waits for its final byte.
            if (b == '[' || (b >= 0x20 && b <= 0x2F)) continue;
        } else if (sequence_[1] == '[' ? (b < 0x40 || b > 0x7E) : (b >= 0x20 && b <= 0x2F)) {
            continue;
        }
        // The first non-digit after ESC [ must be the final b itself, so a sequence with a private
        // mark or several parameters is not taken for a repeat.
        const bool repeat = sequence_[1] == '[' && b == 'b' &&
                            sequence_.find_first_not_of("0123456789", 2) == sequence_.size() - 1;
        if (repeat) {
            // The size less ESC, [ and b: for ESC [ 12 b that is 5 - 3 = 2 digits. A missing or
            // zero count means one.
            const std::string digits = sequence_.substr(2, sequence_.size() - 3);
            const int count = digits.empty() ? 1 : std::max(1, std::stoi(digits));
            out.append(static_cast<std::size_t>(count), last_graphic_);
        } else {
            out += sequence_;
        }
        sequence_.clear();
    }
    return out;
}

void Emulator::feed(const std::string& raw) {
    const std::string bytes = expand_repeats(raw);
    vterm_input_write(vt_, bytes.data(), bytes.size());
    vterm_screen_flush_damage(screen_);
}

void Emulator::resize(int rows, int cols) {
    vterm_set_size(vt_, rows, cols);
    vterm_screen_flush_damage(screen_);
    rows_ = rows;
    cols_ = cols;
}

// A position off the screen gives a default Cell, and a cell never written keeps the default text.
// One cell may hold several code points, a base character and its combining marks.
Cell Emulator::cell(int row, int col) const {
    VTermScreenCell c{};
    Cell out;
    if (!vterm_screen_get_cell(screen_, VTermPos{row, col}, &c)) return out;
    if (c.chars[0] != 0) {
        out.text.clear();
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i)
            append_utf8(out.text, c.chars[i]);
    }
    out.fg = colour_of(c.fg, VTERM_COLOR_IS_DEFAULT_FG(&c.fg));
    out.bg = colour_of(c.bg, VTERM_COLOR_IS_DEFAULT_BG(&c.bg));
    out.reverse = c.attrs.reverse != 0;
    out.bold = c.attrs.bold != 0;
    return out;
}

std::string Emulator::row(int r) const {
    std::string text;
    for (int col = 0; col < cols_; ++col)
        text += cell(r, col).text;
    // On a blank row the search gives npos, and npos + 1 is 0, so the whole text goes.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// Gives the first matching row, or -1. Text that wraps onto a second row is not found.
int Emulator::find(const std::string& needle) const {
    for (int r = 0; r < rows_; ++r) {
        if (row(r).find(needle) != std::string::npos) return r;
    }
    return -1;
}

std::string Emulator::picture() const {
    std::ostringstream out;
    for (int r = 0; r < rows_; ++r) {
        out << (r < 10 ? " " : "") << r << "|" << row(r) << "\n";
    }
    out << "cursor " << cursor_row() << "," << cursor_col()
        << (alternate_screen_ ? ", alternate screen" : ", normal screen") << "\n";
    return out.str();
}

int Emulator::cursor_row() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.row;
}

int Emulator::cursor_col() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.col;
}

// Encodes a key as the terminal's present modes require, without sending it. Replies still waiting
// are set aside first and put back after, so they neither mix with the key's bytes nor get lost.
std::string Emulator::key(VTermKey key, VTermModifier mod) {
    std::string before = take_replies();
    vterm_keyboard_key(vt_, key, mod);
    std::string bytes = take_replies();
    sent_ = before;
    return bytes;
}

std::string Emulator::take_replies() {
    std::string out;
    out.swap(sent_);
    return out;
}

Session::~Session() = default;

bool Session::start(const std::vector<std::string>& args, int rows, int cols,
                    const std::string& cwd, const harness::StartOptions& options) {
    // The size must come from the terminal alone.
    unsetenv("LINES");
    unsetenv("COLUMNS");
    unsetenv("ESCDELAY");
    if (!device_.open()) return false;
    screen_ = std::make_unique<Emulator>(rows, cols);
    std::vector<std::string> full = args;
    // serve_, if set, turns the device's path into the argument to pass; an empty one fails the
    // start.
    full.push_back(serve_ ? serve_(device_.path) : device_.path);
    if (full.back().empty() || !kestro_.start(full, options, rows, cols, cwd)) return false;
    // Ready for keys once the alternate screen is up and the keypad's transmit mode is on
    // (kestro sets it at its first key read; keys pressed before it come in the terminal's
    // normal mode). A run whose input has already ended may be over before that is seen.
    // Descriptions without an alternate screen or a keypad mode (the vt100 family) show only
    // that the input has been made raw and the screen drawn.
    const bool xterm_like = std::string(options.term).rfind("xterm", 0) == 0;
    auto ready = [this, xterm_like] {
        if (!xterm_like) {
            termios t{};
            return !output_.empty() && tcgetattr(kestro_.terminal_slave(), &t) == 0 &&
                   !(t.c_lflag & ICANON);
        }
        // The later of the two switches counts: on at offset 40 and off at 12 means the mode is
        // on.
        const std::size_t on = output_.rfind("\x1b[?1h");
        const std::size_t off = output_.rfind("\x1b[?1l");
        return output_.find("\x1b[?1049h") != std::string::npos && on != std::string::npos &&
               (off == std::string::npos || off < on);
    };
    auto deadline = Clock::now() + 10s;
    while (!ready()) {
        if (!kestro_.running() || Clock::now() >= deadline) return false;
        // The wait is cut to 50 ms so that the exit of a silent run is noticed soon.
        step(std::min(50, remaining_ms(deadline)));
    }
    return true;
}

void Session::step(int ms) {
    // A device that may take nothing yet is looked at again within a millisecond.
    const bool device = pace_.allows();
    // poll ignores a negative descriptor, which leaves the device's bytes unread in the pty while
    // the pace forbids reading.
    pollfd fds[2] = {{kestro_.terminal(), POLLIN, 0},
                     {device ? device_.master.get() : -1, POLLIN, 0}};
    if (poll(fds, 2, device ? ms : std::min(ms, 1)) <= 0) return;
    if (fds[0].revents & POLLIN) {
        std::string shown;
        harness::read_some(fds[0].fd, shown, 0);
        // The raw bytes are kept too, since start and terminal_state search them for mode switches
        // that the screen does not record.
        output_ += shown;
        screen_->feed(shown);
        harness::write_all(kestro_.terminal(), screen_->take_replies());
    }
    if (fds[1].revents & POLLIN) pace_.read(fds[1].fd, from_kestro_, 0);
}

// Steps at least once, even for a zero duration.
void Session::pump(Clock::duration d) {
    auto deadline = Clock::now() + d;
    do {
        step(remaining_ms(deadline));
    } while (Clock::now() < deadline);
}

bool Session::wait_for(const std::function<bool(const Emulator&)>& ready, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    // The condition is tested before the deadline, so a state already reached succeeds whatever
    // the timeout.
    while (!ready(*screen_)) {
        if (Clock::now() >= deadline) return false;
        step(std::min(50, remaining_ms(deadline)));
    }
    return true;
}

bool Session::wait_row(int row, const std::string& text, Clock::duration timeout) {
    return wait_for([&](const Emulator& e) { return e.row(row) == text; }, timeout);
}

void Session::type(const std::string& bytes) {
    harness::write_all(kestro_.terminal(), bytes);
}

void Session::press(VTermKey key, VTermModifier mod) {
    type(screen_->key(key, mod));
}

// Types a marker after the earlier keys and waits until it reaches the device; keys are handled in
// order, so those before it have been dealt with. With "abc" ahead of it the marker is at 3: "abc"
// is handed back and four bytes are removed. The marker must not occur in what a test types.
bool Session::keys_taken(std::string* sent_before) {
    type(std::string(1, KEY_MARKER));
    auto deadline = Clock::now() + 10s;
    std::size_t at;
    while ((at = from_kestro_.find(KEY_MARKER)) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        step(std::min(50, remaining_ms(deadline)));
    }
    if (sent_before) *sent_before = from_kestro_.substr(0, at);
    from_kestro_.erase(0, at + 1);
    return true;
}

void Session::device_sends(const std::string& bytes) {
    const int fd = device_.master.get();
    // A blocking write on a full line would stop this thread, the one that must also empty the
    // terminal, and both sides would wait for ever.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // Any other error, such as a closed line, drops the rest without a report.
            return;
        } else {
            // The line is full until kestro reads, and kestro reads only while what it draws
            // can reach the terminal.
            step(10);
        }
    }
}

// Returns fewer bytes if the time runs out; bytes beyond `count` stay for the next call.
std::string Session::device_reads(std::size_t count, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (from_kestro_.size() < count && Clock::now() < deadline) {
        step(std::min(50, remaining_ms(deadline)));
    }
    std::string out = from_kestro_.substr(0, count);
    from_kestro_.erase(0, out.size());
    return out;
}

// Collects until nothing new comes for `quiet`; the 10 s limit ends it for a device stream that
// does not pause.
std::string Session::device_drain(Clock::duration quiet) {
    auto limit = Clock::now() + 10s;
    for (;;) {
        std::size_t before = from_kestro_.size();
        pump(quiet);
        if (from_kestro_.size() == before || Clock::now() >= limit) break;
    }
    std::string out;
    out.swap(from_kestro_);
    return out;
}

void Session::hang_up_device() {
    device_.master.reset();
}

void Session::resize(int rows, int cols) {
    // The emulator changes first, because the ioctl signals the run with SIGWINCH and its redraw
    // must meet a screen of the new size.
    screen_->resize(rows, cols);
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    ioctl(kestro_.terminal(), TIOCSWINSZ, &size);
}

void Session::hang_up_terminal() {
    kestro_.hang_up_terminal();
}

int Session::finish(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    // The terminal is emptied while waiting, or a run blocked on writing its last output could not
    // exit.
    while (kestro_.running() && Clock::now() < deadline) {
        step(10);
    }
    if (kestro_.running()) return kestro_.wait(0s);
    // The process has gone; what it wrote last is still in the pty.
    for (;;) {
        std::size_t before = output_.size();
        pump(100ms);
        if (output_.size() == before) break;
    }
    return kestro_.wait(1s);
}

// Sums up the terminal in one string for tests to compare. The input modes come from the pty, the
// screen from the emulator, and the cursor-key mode from what an Up key would send: ESC [ A is
// normal. The count shows whether the alternate screen was left more than once.
std::string Session::terminal_state() {
    termios t{};
    tcgetattr(kestro_.terminal_slave(), &t);
    const std::string marker = "\x1b[?1049l";
    int left = 0;
    for (std::size_t at = output_.find(marker); at != std::string::npos;
         at = output_.find(marker, at + 1)) {
        ++left;
    }
    std::ostringstream out;
    out << (screen_->alternate_screen() ? "alternate screen" : "normal screen") << ", "
        << ((t.c_lflag & ICANON) ? "cooked input" : "raw input") << ", "
        << ((t.c_lflag & ECHO) ? "echo" : "no echo") << ", "
        << (screen_->key(VTERM_KEY_UP) == "\x1b[A" ? "normal" : "application") << " cursor keys"
        << ", left the alternate screen " << left << " time(s)";
    return out.str();
}

}  // namespace screen_harness
