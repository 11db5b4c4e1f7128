// SPDX-License-Identifier: MIT
// The full-screen interface seen as a user sees it: kestro on a pty whose output feeds a libvterm
// terminal of a fixed size, its serial device on a second pty that the test drives.
#pragma once

#include <vterm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace screen_harness {

using harness::Clock;
using harness::TempDir;
using namespace std::chrono_literals;

/// The key Session::keys_taken types after the keys under test: kestro sends it on as typed,
/// so its arrival at the device shows that every key before it has been acted on. It must be
/// no command of the full screen (a command would never reach the device), which
/// ScreenKeys.TheKeyMarkerIsNoCommand holds against the keyboard loop and the help.
inline constexpr char KEY_MARKER = '\x01';  // Ctrl-A

/// A cell colour that no colour sequence chose (the terminal's own).
inline constexpr int DEFAULT_COLOR = -1;
/// A cell colour given as red, green and blue rather than a palette index.
inline constexpr int RGB_COLOR = -2;

/// What one screen cell shows.
struct Cell {
    std::string text = " ";  // the character, a blank when empty
    int fg = DEFAULT_COLOR;  // palette index, DEFAULT_COLOR or RGB_COLOR
    int bg = DEFAULT_COLOR;
    bool reverse = false;  // how xterm shows standout
    bool bold = false;
};

/// A libvterm terminal of a fixed size, fed with what a program writes to its terminal.
class Emulator {
  public:
    Emulator(int rows, int cols);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    void feed(const std::string& bytes);
    /// A new size, as a window resized by its user; what stays is kept at the top left.
    void resize(int rows, int cols);
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    Cell cell(int row, int col) const;
    /// The characters of a row, trailing blanks dropped.
    std::string row(int r) const;
    /// The first row that contains `needle`, or -1.
    int find(const std::string& needle) const;
    /// Every row, numbered, for failure messages.
    std::string picture() const;
    int cursor_row() const;
    int cursor_col() const;
    bool alternate_screen() const { return alternate_screen_; }
    /// The bytes this terminal sends for `key` in the modes the program has set.
    std::string key(VTermKey key, VTermModifier mod = VTERM_MOD_NONE);
    /// What the terminal answered to the program's queries since the last call.
    std::string take_replies();

  private:
    static int set_property(VTermProp prop, VTermValue* value, void* self);
    static void output(const char* bytes, std::size_t len, void* self);

    // libvterm 0.1.4 misplaces the cursor after a repeat (CSI n b) that ends one column before
    // the margin, which curses uses for runs of one character: repeats are written out here.
    std::string expand_repeats(const std::string& bytes);

    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    VTermScreenCallbacks callbacks_{};
    int rows_;
    int cols_;
    bool alternate_screen_ = false;
    std::string sent_;
    char last_graphic_ = ' ';
    std::string sequence_;  // an escape sequence not yet complete
};

/// kestro in a terminal of a fixed size, with a pty as its serial device.
class Session {
  public:
    Session() = default;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Starts kestro with `args` and the device's path, then waits until its full screen is up
    /// (so that keys typed from now on meet raw input); false if any of it fails or kestro
    /// ends first.
    bool start(const std::vector<std::string>& args, int rows = 24, int cols = 80,
               const std::string& cwd = "", const harness::StartOptions& options = {});
    Emulator& screen() { return *screen_; }
    harness::Kestro& process() { return kestro_; }
    /// Before start: kestro is given `serve(device's path)` instead of the path, a server that
    /// stands between the two (an empty answer fails the start).
    void serve_device(std::function<std::string(const std::string&)> serve) {
        serve_ = std::move(serve);
    }
    /// The device's side of the line, as a board holds it.
    harness::Pty& device() { return device_; }

    /// Feeds the screen and collects what reaches the device for `d`.
    void pump(Clock::duration d);
    /// Pumps until `ready` holds for the screen; false on a time-out.
    bool wait_for(const std::function<bool(const Emulator&)>& ready, Clock::duration timeout = 10s);
    /// wait_for the row to read exactly `text`.
    bool wait_row(int row, const std::string& text, Clock::duration timeout = 10s);

    /// Bytes typed on the terminal's keyboard, as they are.
    void type(const std::string& bytes);
    /// A key pressed on the terminal, encoded as the terminal encodes it.
    void press(VTermKey key, VTermModifier mod = VTERM_MOD_NONE);

    /// Types KEY_MARKER and waits until the device has it: every key typed before has then been
    /// acted on. Takes the device's bytes up to it; false on a time-out.
    bool keys_taken(std::string* sent_before = nullptr);

    /// The device sends `bytes` to kestro, the screen being fed meanwhile.
    void device_sends(const std::string& bytes);
    /// From now on the device reads at `pace` (harness::Pace), as a slow board would.
    void pace_device(long bytes_per_second) { pace_ = harness::Pace(bytes_per_second); }
    /// The next `count` bytes that kestro sent to the device; fewer on a time-out.
    std::string device_reads(std::size_t count, Clock::duration timeout = 10s);
    /// All that kestro sends to the device until it has been quiet for `quiet`.
    std::string device_drain(Clock::duration quiet = 300ms);
    /// Closes the device's side of the line, as an unplugged adapter does.
    void hang_up_device();
    /// Closes the terminal, as closing its window does; the screen is then no longer fed.
    void hang_up_terminal();
    /// Resizes the terminal as its user would: the screen first, then the pty (which signals
    /// SIGWINCH to kestro).
    void resize(int rows, int cols);

    /// Pumps until kestro exits and its last output is on the screen; the exit status as the
    /// shell shows it, -1 on a time-out.
    int finish(Clock::duration timeout = 15s);
    std::string stderr_text() { return kestro_.stderr_text(); }
    /// Everything kestro wrote to its terminal.
    const std::string& terminal_output() const { return output_; }
    /// How the terminal was left, for one comparison:
    /// "normal screen, cooked input, echo, normal cursor keys, left the alternate screen 1
    /// time(s)".
    std::string terminal_state();

  private:
    // One wait of at most `ms` on the terminal and the device; what came is taken in.
    void step(int ms);

    harness::Pty device_;
    std::function<std::string(const std::string&)> serve_;
    harness::Pace pace_;
    harness::Kestro kestro_;
    std::unique_ptr<Emulator> screen_;
    std::string output_;
    std::string from_kestro_;
};

/// The key's control character: ctrl('c') is 3.
inline std::string ctrl(char letter) {
    return std::string(1, static_cast<char>(letter & 0x1f));
}

}  // namespace screen_harness
