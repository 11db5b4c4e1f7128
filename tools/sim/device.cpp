// SPDX-License-Identifier: MIT
#include "sim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

using namespace std::chrono_literals;

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
// A peer that closes the line and opens it again within this time has not hung up
// (a terminal restarted, stty run on the line).
constexpr auto HANGUP_GRACE = 500ms;
// Without a peer the master reports POLLHUP at once, so presence is looked at this often.
constexpr auto PEER_POLL = 10ms;
// How long a hang-up at the end waits for the terminal to read what is still queued, and how
// long the line must stay empty before it counts as read: far longer than a read() takes,
// even on a loaded machine.
constexpr auto DRAIN_LIMIT = 10s;
constexpr auto DRAIN_QUIET = 100ms;

std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_stop_signal(int signal_number) {
    stop_signal.store(signal_number);
}

sigset_t wait_mask;  // the mask in effect inside ppoll: the stop signals unblocked

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : STOP_SIGNALS) {
        sigaction(s, &action, nullptr);
        sigaddset(&blocked, s);
    }
    // Blocked except inside the wait, so that none arrives between the check and the wait.
    sigprocmask(SIG_BLOCK, &blocked, &wait_mask);
    for (int s : STOP_SIGNALS)
        sigdelset(&wait_mask, s);
    signal(SIGPIPE, SIG_IGN);
}

// Waits on `fds` (possibly none) until `deadline`, a stop signal or an event.
void wait_until(pollfd* fds, nfds_t count, Clock::time_point deadline) {
    auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    left = std::min<Clock::duration>(left, 1s);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ppoll(fds, count, &timeout, &wait_mask);
}

// No slave descriptor is open: the master then reports POLLHUP.
bool peer_present(int master) {
    pollfd p{master, 0, 0};
    return poll(&p, 1, 0) == 1 ? !(p.revents & POLLHUP) : true;
}

std::chrono::duration<double> seconds(double s) {
    return std::chrono::duration<double>(s);
}

void record(Device& device, const char* bytes, std::size_t n) {
    device.received += n;
    if (device.record_fd < 0) return;
    while (n > 0) {
        ssize_t w = write(device.record_fd, bytes, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        bytes += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Reads what the terminal sent; false once the line has no peer.
bool read_input(Device& device, Scenario& scenario) {
    char chunk[65536];
    for (;;) {
        ssize_t n = read(device.master, chunk, sizeof chunk);
        if (n > 0) {
            record(device, chunk, static_cast<std::size_t>(n));
            scenario.receive(device, {chunk, static_cast<std::size_t>(n)}, Clock::now());
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

// How many queued bytes the baud rate lets out now; 0 sets `next` to when the next may go.
std::size_t pace_allowance(const Device& device, const Options& options, Clock::time_point now,
                           Clock::time_point& next) {
    if (options.baud <= 0) return device.queued();
    // `now` may predate the send that set the origin: producing the bytes takes time.
    double elapsed = std::max(std::chrono::duration<double>(now - device.pace_origin).count(), 0.0);
    // Ten bits a byte: start, eight data, stop. The first byte goes at once.
    auto due = static_cast<std::uint64_t>(elapsed * static_cast<double>(options.baud) / 10.0) + 1;
    if (due > device.paced) return std::min<std::size_t>(due - device.paced, device.queued());
    next = device.pace_origin +
           std::chrono::duration_cast<Clock::duration>(seconds(
               static_cast<double>(device.paced) * 10.0 / static_cast<double>(options.baud)));
    return 0;
}

void write_output(Device& device, std::size_t allowance) {
    std::size_t n = std::min<std::size_t>({allowance, device.queued(), 65536});
    ssize_t w = write(device.master, device.output.data() + device.output_start, n);
    if (w <= 0) return;
    device.output_start += static_cast<std::size_t>(w);
    device.sent += static_cast<std::uint64_t>(w);
    device.paced += static_cast<std::uint64_t>(w);
    if (device.output_start == device.output.size()) {
        device.output.clear();
        device.output_start = 0;
    } else if (device.output_start > (1u << 20)) {
        device.output.erase(0, device.output_start);
        device.output_start = 0;
    }
}

// Whether bytes written to the master wait in the line for the terminal; the slave is opened
// for a moment to ask. poll() first moves the bytes still on their way into the line
// discipline, whose count is all that FIONREAD reports. A line that cannot be opened (held
// with TIOCEXCL) cannot be asked, so it is taken to hold bytes still.
bool unread_by_peer(const Device& device) {
    int fd = open(device.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return true;
    pollfd p{fd, POLLIN, 0};
    int held = 0;
    bool unread = (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) ||
                  (ioctl(fd, FIONREAD, &held) == 0 && held > 0);
    close(fd);
    return unread;
}

// Waits until the terminal has read everything, has gone, or the limit passes. One empty look
// does not prove the first: while the terminal's read() empties the line discipline, the
// bytes behind them wait unseen until that read has finished and restarts their transfer.
void drain_to_peer(const Device& device) {
    auto limit = Clock::now() + DRAIN_LIMIT;
    auto empty_since = Clock::time_point::max();
    while (Clock::now() < limit && stop_signal.load() == 0 && peer_present(device.master)) {
        Clock::time_point now = Clock::now();
        if (unread_by_peer(device)) {
            empty_since = Clock::time_point::max();
        } else if (empty_since == Clock::time_point::max()) {
            empty_since = now;
        } else if (now - empty_since >= DRAIN_QUIET) {
            return;
        }
        wait_until(nullptr, 0, now + PEER_POLL);
    }
}

// Whether the terminal has opened the slave since the watch began.
bool was_opened(Device& device) {
    char events[4096];
    return device.open_watch >= 0 && read(device.open_watch, events, sizeof events) > 0;
}

int make_link(const Options& options, const std::string& target) {
    struct stat st {};
    if (lstat(options.link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "kestro-sim: --link %s: exists and is not a symbolic link\n",
                         options.link.c_str());
            return -1;
        }
        unlink(options.link.c_str());  // left behind by a simulator that was killed
    }
    if (symlink(target.c_str(), options.link.c_str()) < 0) {
        std::fprintf(stderr, "kestro-sim: --link %s: %s\n", options.link.c_str(),
                     std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

void Device::send(std::string_view bytes) {
    if (queued() == 0) {
        // A pause in the output earns no credit: pacing starts again with these bytes.
        pace_origin = Clock::now();
        paced = 0;
    }
    output.append(bytes);
}

int open_device(Device& device, const Options& options) {
    install_stop_handlers();
    device.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (device.master < 0 || grantpt(device.master) < 0 || unlockpt(device.master) < 0) {
        std::fprintf(stderr, "kestro-sim: cannot create a pseudo-terminal: %s\n",
                     std::strerror(errno));
        return -1;
    }
    device.slave_path = ptsname(device.master);
    fcntl(device.master, F_SETFL, fcntl(device.master, F_GETFL) | O_NONBLOCK);
    fcntl(device.master, F_SETFD, FD_CLOEXEC);

    // Raw from the start: bytes sent before the terminal configures the line must not be
    // echoed back or translated. The master's termios requests act on the slave.
    termios t{};
    tcgetattr(device.master, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(device.master, TCSANOW, &t);
    // A slave that was never opened reports no hang-up; one open and close makes the master
    // report POLLHUP until the terminal opens the line.
    int slave = open(device.slave_path.c_str(), O_RDWR | O_NOCTTY);
    if (slave >= 0) close(slave);
    // A terminal that opens the line and closes it again between two looks still counts:
    // the watch sees every open.
    device.open_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (device.open_watch >= 0 &&
        inotify_add_watch(device.open_watch, device.slave_path.c_str(), IN_OPEN) < 0) {
        close(device.open_watch);
        device.open_watch = -1;
    }

    if (!options.record.empty()) {
        device.record_fd =
            open(options.record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (device.record_fd < 0) {
            std::fprintf(stderr, "kestro-sim: --record %s: %s\n", options.record.c_str(),
                         std::strerror(errno));
            return -1;
        }
    }
    if (!options.link.empty() && make_link(options, device.slave_path) < 0) return -1;

    std::printf("%s\n", device.slave_path.c_str());
    std::fflush(stdout);
    return 0;
}

int run_device(Device& device, Scenario& scenario, const Options& options) {
    bool connected = false;
    Clock::time_point gone_since{};
    bool gone = false;
    Clock::time_point hangup_at = Clock::time_point::max();
    for (;;) {
        if (int s = stop_signal.load()) {
            std::fprintf(stderr, "kestro-sim: stopped by %s\n", strsignal(s));
            return 0;
        }
        Clock::time_point now = Clock::now();
        // One look a turn: a terminal that opens the line between two looks would otherwise
        // be played to before the scenario has started.
        bool present = peer_present(device.master);
        if (!connected && (was_opened(device) || present)) {
            connected = true;
            device.opened = now;
            scenario.start(device, now);
            if (options.hangup_after >= 0) {
                hangup_at = now + std::chrono::duration_cast<Clock::duration>(
                                      seconds(options.hangup_after));
            }
        }
        if (connected && options.hangup_after >= 0 && now >= hangup_at) {
            std::fprintf(stderr, "kestro-sim: hanging up after %g s\n", options.hangup_after);
            return 0;
        }
        if (!present) {
            if (connected && !gone) {
                gone = true;
                gone_since = now;
            }
            // What the terminal sent just before closing is still waiting on the master.
            read_input(device, scenario);
            if (gone && !options.persist && now - gone_since >= HANGUP_GRACE) {
                std::fprintf(stderr, "kestro-sim: the terminal closed the line\n");
                return 0;
            }
            pollfd watch{device.open_watch, POLLIN, 0};
            wait_until(&watch, connected ? 0 : 1, now + PEER_POLL);
            continue;
        }
        gone = false;

        Clock::time_point wake = scenario.tick(device, now);
        if (options.hangup_after >= 0) wake = std::min(wake, hangup_at);
        if (options.hangup_at_end && scenario.finished() && device.queued() == 0) {
            drain_to_peer(device);
            std::fprintf(stderr, "kestro-sim: hanging up at the end\n");
            return 0;
        }

        pollfd p{device.master, POLLIN, 0};
        if (device.queued() > 0) {
            Clock::time_point next = wake;
            if (std::size_t allowance = pace_allowance(device, options, now, next)) {
                write_output(device, allowance);
                // An emptied queue may be refilled, or end the scenario, at once.
                if (device.queued() == 0) wake = now;
            }
            // Room in the pty is waited for only while the pace would let bytes out.
            if (device.queued() > 0 && pace_allowance(device, options, Clock::now(), next) > 0) {
                p.events |= POLLOUT;
            }
            wake = std::min(wake, next);
        }
        wait_until(&p, 1, wake);
        if (p.revents & POLLIN) read_input(device, scenario);
    }
}

void close_device(Device& device, const Options& options) {
    if (device.master >= 0) close(device.master);
    device.master = -1;
    if (device.open_watch >= 0) close(device.open_watch);
    device.open_watch = -1;
    if (device.record_fd >= 0) close(device.record_fd);
    device.record_fd = -1;
    if (!options.link.empty()) {
        // Only our own link: another simulator may have taken the name since.
        char target[4096];
        ssize_t n = readlink(options.link.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string_view(target, static_cast<std::size_t>(n)) == device.slave_path) {
            unlink(options.link.c_str());
        }
    }
}

}  // namespace sim
