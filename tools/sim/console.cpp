// SPDX-License-Identifier: MIT
#include "sim.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

using namespace std::chrono_literals;

// Plays a device console that boots, prompts and answers typed commands. tick() queues the boot
// lines as they fall due, then the first prompt and, if asked for, status lines, and returns when
// it next needs a turn. receive() echoes and edits the input and passes each finished line to
// run(). Replies join the device's output queue, which the device loop empties at its own pace.
// boot_line_ tells both paths whether booting is over; line_ and last_activity_ hold status lines
// back while someone types.
constexpr const char* BOOT_LOG[] = {
    "",
    "SimBoot 2.1 (kestro-sim) - SoC: sim-a7 @ 800 MHz, DRAM: 256 MiB",
    "Loading kernel from flash at 0x00200000 ... OK",
    "Starting kernel ...",
    "",
    "[    0.000000] Booting Linux on physical CPU 0x0",
    "[    0.000000] Linux version 6.1.0-sim (builder@kestro-sim) #1 SMP PREEMPT",
    "[    0.000000] Machine model: kestro-sim evaluation board",
    "[    0.000000] Memory: 249852K/262144K available",
    "[    0.012430] console [ttyS0] enabled",
    "[    0.140311] serial8250: ttyS0 at MMIO 0x1c28000 (irq = 32) is a 16550A",
    "[    0.201877] eth0: link down",
    "[    0.480562] EXT4-fs (mmcblk0p2): mounted filesystem with ordered data mode",
    "[    0.512004] Freeing unused kernel memory: 1024K",
    "[    0.689310] eth0: link up, 100 Mbps, full duplex",
    "",
    "Starting services: syslogd klogd sensord ... done",
    "",
    "kestro-sim console ready. Type 'help' for the commands.",
};
// Lines come one by one, as from a device that is really starting.
constexpr auto BOOT_LINE_GAP = 20ms;
constexpr const char* PROMPT = "sim> ";
constexpr std::size_t MAX_LINE = 256;
// Equals 1073741824, the number spelled out in the usage text of flood; change both together.
constexpr std::uint64_t MAX_FLOOD = 1ull << 30;

constexpr const char* HELP =
    "Commands:\r\n"
    "  help       this list\r\n"
    "  version    firmware version\r\n"
    "  uptime     time since the line was opened\r\n"
    "  dump       a 256-byte binary block (bytes 00 to FF), for the hexadecimal view\r\n"
    "  flood N    N bytes of numbered text lines\r\n";

class Console : public Scenario {
  public:
    // The options are copied so that the pattern can be set to text here, whatever was chosen for
    // the scenario.
    explicit Console(const Options& options) : options_(options) { options_.pattern = "text"; }

    void start(Device&, Clock::time_point now) override {
        next_boot_line_ = now;
        last_activity_ = now;
    }

    Clock::time_point tick(Device& device, Clock::time_point now) override {
        if (boot_line_ < std::size(BOOT_LOG)) {
            // Catches up after a late call, because the due time advances from the schedule and
            // not from now: called first 50 ms after the start, it sends the lines due at 0, 20
            // and 40 ms and asks for a turn at 60 ms.
            while (boot_line_ < std::size(BOOT_LOG) && now >= next_boot_line_) {
                device.send(BOOT_LOG[boot_line_++]);
                device.send("\r\n");
                next_boot_line_ += BOOT_LINE_GAP;
            }
            if (boot_line_ < std::size(BOOT_LOG)) return next_boot_line_;
            // Reached in the one turn that sends the last boot line; later turns skip the whole
            // block.
            device.send(PROMPT);
            last_activity_ = now;
        }
        // Without an interval there is nothing left to do on time, so max() leaves the wake-up to
        // input or other deadlines.
        if (options_.status_interval <= 0) return Clock::time_point::max();
        auto interval = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(options_.status_interval));
        Clock::time_point due = last_activity_ + interval;
        if (now < due) return due;
        // Only while idle: a status line in the middle of a typed line would break it.
        if (!line_.empty() || device.queued() > 0) return now + 100ms;
        status_line(device, now);
        last_activity_ = now;
        // Input in the meantime moves last_activity_, and the next turn then returns a later due
        // time instead of sending.
        return now + interval;
    }

    void receive(Device& device, std::string_view bytes, Clock::time_point now) override {
        last_activity_ = now;
        for (char c : bytes) {
            // The flag is a member because CR and LF may come in separate reads; the LF must be
            // swallowed then too.
            bool after_cr = last_was_cr_;
            last_was_cr_ = c == '\r';
            if (c == '\n' && after_cr) continue;  // CR LF is one Enter
            if (c == '\r' || c == '\n') {
                device.send("\r\n");
                run(device, now);
                line_.clear();
                // During boot the prompt is left to tick(), which sends it after the last boot
                // line.
                if (boot_line_ >= std::size(BOOT_LOG)) device.send(PROMPT);
            } else if (c == '\b' || c == 0x7F) {
                // Nothing is echoed for an empty line, otherwise Backspace would eat into the
                // prompt.
                if (!line_.empty()) {
                    line_.pop_back();
                    // Steps back, overwrites the character with a space and steps back again.
                    device.send("\b \b");
                }
            } else if (c == 0x03) {
                device.send("^C\r\n");
                line_.clear();
                device.send(PROMPT);
            } else if (line_.size() < MAX_LINE) {
                // Other bytes, escape sequences included, are stored and echoed as they come.
                // Beyond MAX_LINE they are dropped without an echo, so the screen still matches
                // what will run.
                line_.push_back(c);
                device.send(std::string_view(&c, 1));
            }
        }
    }

  private:
    // Splits the trimmed line at its first space: "  flood 500 " gives the command "flood" and the
    // argument "500". The views point into line_, which the caller clears only afterwards.
    void run(Device& device, Clock::time_point now) {
        std::string_view line = line_;
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        while (!line.empty() && line.back() == ' ')
            line.remove_suffix(1);
        std::string_view command = line.substr(0, line.find(' '));
        // Without a space the command is the whole line, and a substr past its end would throw,
        // hence the size check.
        std::string_view argument =
            command.size() < line.size() ? line.substr(command.size() + 1) : std::string_view{};
        if (command.empty()) return;
        if (command == "help") {
            device.send(HELP);
        } else if (command == "version") {
            device.send("kestro-sim console 1.0, firmware 2.1.0 (sim-a7)\r\n");
        } else if (command == "uptime") {
            char text[64];
            std::snprintf(text, sizeof text, "up %s\r\n", elapsed(device, now).c_str());
            device.send(text);
        } else if (command == "dump") {
            device.send("256 bytes follow:\r\n");
            std::string block;
            for (int b = 0; b < 256; ++b)
                block.push_back(static_cast<char>(b));
            // Sent as a std::string with its length; as a C string the block would end at its
            // first byte, 00.
            device.send(block);
            device.send("\r\n");
        } else if (command == "flood") {
            flood(device, argument);
        } else {
            device.send(std::string(command) + ": command not found\r\n");
        }
    }

    void flood(Device& device, std::string_view argument) {
        std::string text(argument);
        char* end = nullptr;
        unsigned long long n = std::strtoull(text.c_str(), &end, 10);
        // Text after the digits, as in "10k", leaves end short of the terminator. strtoull would
        // wrap a negative number around, so a leading minus is refused; a number too large for it
        // comes back as the maximum and fails the limit.
        if (text.empty() || *end != '\0' || text[0] == '-' || n > MAX_FLOOD) {
            device.send("usage: flood BYTES (at most 1073741824)\r\n");
            return;
        }
        Pattern pattern;
        if (pattern.init(options_) < 0) return;
        std::string bytes;
        pattern.produce(bytes, static_cast<std::size_t>(n));
        // The flood is queued in one piece, so memory use grows with N while the line takes the
        // bytes bit by bit.
        device.send(bytes);
        device.send("\r\n");
    }

    void status_line(Device& device, Clock::time_point now) {
        char text[160];
        // Starts with a line break to leave the waiting prompt's line; a new prompt follows. The
        // tx count covers bytes already written to the line, so this status line is not in it.
        std::snprintf(text, sizeof text,
                      "\r\n[status] up %s, temperature 41.5 C, rx %llu bytes, tx %llu bytes\r\n",
                      elapsed(device, now).c_str(),
                      static_cast<unsigned long long>(device.received),
                      static_cast<unsigned long long>(device.sent));
        device.send(text);
        device.send(PROMPT);
    }

    static std::string elapsed(const Device& device, Clock::time_point now) {
        auto s = std::chrono::duration_cast<std::chrono::seconds>(now - device.opened).count();
        char text[32];
        // Hours are not wrapped into days: 3725 s prints as 1:02:05 and 90000 s as 25:00:00.
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
        return text;
    }

    Options options_;
    // Index of the next boot line to send; once it equals the size of BOOT_LOG, booting is over.
    std::size_t boot_line_ = 0;
    Clock::time_point next_boot_line_;
    Clock::time_point last_activity_;
    std::string line_;
    bool last_was_cr_ = false;
};

}  // namespace

std::unique_ptr<Scenario> make_console(const Options& options) {
    return std::make_unique<Console>(options);
}

}  // namespace sim
