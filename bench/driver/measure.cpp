// SPDX-License-Identifier: MIT
#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "bench.h"

namespace bench {

namespace {

// Times open sessions by writing to the device end of a pty and reading what comes out at the
// terminal end. The two bulk runs write from a Writer thread and read on the calling thread, and
// decide the end from the writer's progress and the time of the last output. The samplers send one
// byte and wait for its effect, while the idle and line-rate runs poll a whole set of sessions
// together. CPU, switch and call counts are differences between two tree_stats snapshots around
// the load. Callers open the sessions, wait until they are ready and close them afterwards.
constexpr std::size_t WRITE_CHUNK = 64 * 1024;
constexpr double LOSS_QUIET = 2.0;     // no more output for this long: the rest is lost
constexpr double SETTLE_QUIET = 1.0;   // a full screen this long unchanged has settled
constexpr double SETTLE_LIMIT = 60.0;  // give up waiting for a screen to settle
constexpr double STALL_LIMIT = 10.0;   // nothing moves at all

// Reads everything `fd` has now onto the end of `into`; bytes read.
std::size_t read_into(int fd, std::string& into) {
    std::size_t total = 0;
    char buf[65536];
    // Ends only when read returns 0 or an error, so the descriptor has to be non-blocking;
    // otherwise the read after the last byte would wait for more.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        into.append(buf, static_cast<std::size_t>(n));
        total += static_cast<std::size_t>(n);
    }
    return total;
}

void drain(int fd) {
    std::string junk;
    read_into(fd, junk);
}

// Writes the stream to the device from a thread of its own, as fast as the device end takes
// it, so that the reading side never waits for the writing side; past the time limit only up
// to the end of the current line, so that every transfer ends on a whole line.
class Writer {
  public:
    // The thread keeps a reference to the stream, so the string must outlive the Writer.
    Writer(int fd, const std::string& stream, double limit)
        : start(now()), thread_([this, fd, &stream, limit] { run(fd, stream, limit); }) {}
    // Destroying a thread that is still joinable terminates the process, so even an early return
    // has to pass through here.
    ~Writer() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool done() const { return done_.load(); }
    std::size_t written() const { return written_.load(); }
    bool capped() const { return capped_; }  // valid once done
    const double start;
    double done_at = 0;  // valid once done

  private:
    void run(int fd, const std::string& stream, double limit) {
        std::size_t target = stream.size(), at = 0;
        while (at < target) {
            pollfd p{fd, POLLOUT, 0};
            // The timeout brings the loop back at least every 100 ms to look at stopping_, even
            // while the device end takes nothing.
            if (poll(&p, 1, 100) < 0 && errno != EINTR) break;
            if (stopping_.load()) break;
            ssize_t w = write(fd, stream.data() + at, std::min(WRITE_CHUNK, target - at));
            if (w > 0) written_.store(at += static_cast<std::size_t>(w));
            if (target == stream.size() && now() - start > limit) {
                // If 100 bytes are out and the next newline is at offset 130, the target becomes
                // 131 and the line is finished before the loop ends.
                target = stream.find('\n', at) + 1;
                capped_ = target < stream.size();
            }
        }
        // done_at and capped_ are plain fields. They are set before done_ is stored, so a reader
        // that has seen done() return true may read them without a lock.
        done_at = now();
        done_.store(true);
    }
    std::atomic<bool> done_{false}, stopping_{false};
    std::atomic<std::size_t> written_{0};
    bool capped_ = false;
    // Declared after the fields that run() uses. Members are initialised in order of declaration,
    // so the thread cannot start before those fields exist.
    std::thread thread_;

  public:
    // Gives up the rest of the stream, unlike join(), which waits for all of it. The failure paths
    // call it so that they do not hang on a program that has stopped reading.
    void stop() {
        stopping_.store(true);
        join();
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Searches from an offset so that older output cannot match. An empty marker accepts any new byte.
bool contains(const std::string& s, std::size_t from, const std::string& marker) {
    return marker.empty() ? s.size() > from : s.find(marker, from) != std::string::npos;
}

}  // namespace

PassResult run_pass_through(Session& s, const std::string& stream, double write_limit) {
    PassResult r;
    const bool raw = s.program->kind == KIND_RAW_PTY;
    // For the raw pty the bench reads the device's slave side itself, in place of a program, which
    // gives the limit of the pty alone.
    const int in_fd = raw ? s.dev_slave : s.term_master;
    std::string raw_received;
    const std::size_t out_start = s.output.size();
    auto received = [&] { return raw ? raw_received.size() : s.output.size() - out_start; };

    // Taken before the Writer is constructed, because its thread starts sending at once.
    TreeStats before = raw ? TreeStats{} : tree_stats(s.pid);
    Writer w(s.dev_master, stream, write_limit);
    double last_data = w.start;
    for (;;) {
        pollfd fd{in_fd, POLLIN, 0};
        poll(&fd, 1, 20);
        if (fd.revents & POLLIN) {
            if (raw ? read_into(in_fd, raw_received) : read_terminal(s, 0)) last_data = now();
        }
        double t = now();
        // Read once, before written(): when it is true the count is final, so reaching it means
        // that everything has arrived.
        bool done = w.done();
        if (done && received() >= w.written()) break;
        // Bytes may be missing for good, so the wait ends after a quiet spell and damaged_bytes
        // counts the loss. The run still succeeds.
        if (done && t - last_data > LOSS_QUIET) break;
        if (!done && t - last_data > STALL_LIMIT) return w.stop(), r;
        if (!raw && session_ended(s)) return w.stop(), r;
    }
    w.join();
    r.ok = true;
    // Measured to the last data, so the quiet wait after a loss does not lower the rate.
    r.seconds = last_data - w.start;
    TreeStats after = raw ? TreeStats{} : tree_stats(s.pid);
    r.cpu_seconds = after.cpu_seconds - before.cpu_seconds;
    r.syscalls = after.syscalls - before.syscalls;
    r.sent = w.written();
    r.capped = w.capped();
    // Only the part that was written is compared, or a capped run would count the unsent rest as
    // lost.
    std::string sent = stream.substr(0, r.sent);
    r.damaged = damaged_bytes(sent, raw ? raw_received : s.output.substr(out_start));
    return r;
}

FullResult run_full_screen(Session& s, const std::string& stream, double write_limit) {
    FullResult r;
    TreeStats before = tree_stats(s.pid);
    double cpu0 = before.cpu_seconds, cpu_last = cpu0, cpu_last_at = 0;
    Writer w(s.dev_master, stream, write_limit);
    double last_output = w.start, empty_at = -1;
    bool output_since_sample = false;
    for (;;) {
        pollfd fd{s.term_master, POLLIN, 0};
        // Once the writer is done the wait drops to 1 ms, because the moment the queue runs empty
        // is found by polling and sets consume_seconds.
        poll(&fd, 1, w.done() ? 1 : 20);
        if ((fd.revents & POLLIN) && read_terminal(s, 0)) {
            last_output = now();
            output_since_sample = true;
        }
        double t = now();
        if (!w.done()) {
            if (t - last_output > STALL_LIMIT || session_ended(s)) return w.stop(), r;
            continue;
        }
        if (empty_at < 0) {
            // TIOCINQ gives the bytes that the program has not read yet. Starting from -1 keeps a
            // failed ioctl from passing for an empty queue.
            int queued = -1;
            ioctl(s.dev_slave, TIOCINQ, &queued);
            if (queued == 0) empty_at = t;
        }
        // The CPU figure is taken just after the last screen update, not after the quiet wait.
        if (output_since_sample && t - cpu_last_at > 0.02) {
            cpu_last = tree_stats(s.pid).cpu_seconds;
            cpu_last_at = t;
            output_since_sample = false;
        }
        // Also waits until the CPU sample covers the last output, or the work for the final update
        // would be missing from the figure.
        if (empty_at >= 0 && t - last_output > SETTLE_QUIET && !output_since_sample) break;
        if (t - w.done_at > SETTLE_LIMIT || session_ended(s)) return r;
    }
    r.ok = true;
    r.sent = w.written();
    r.capped = w.capped();
    r.consume_seconds = empty_at - w.start;
    // The last output can come before the writer's final byte, which would make the difference
    // negative; that counts as no delay.
    r.settle_seconds = std::max(0.0, last_output - w.done_at);
    r.cpu_seconds = cpu_last - cpu0;
    r.syscalls = tree_stats(s.pid).syscalls - before.syscalls;
    if (s.program->shows_text) {
        // The screen is replayed from the recorded chunks after the run, so the search costs the
        // measured program nothing.
        double shown = time_line_shown(s, last_line(stream.substr(0, r.sent)), w.done_at);
        if (shown >= 0) r.last_line_seconds = std::max(0.0, shown - w.done_at);
    }
    return r;
}

double key_sample(Session& s) {
    if (!s.program->reads_keys) return -1;
    const bool raw = s.program->kind == KIND_RAW_PTY;
    // Clears bytes left from earlier samples; an old x still waiting here would end the timing at
    // once.
    drain(s.dev_master);
    if (!raw) read_terminal(s, 0);
    double t1 = now();
    if (write(raw ? s.dev_slave : s.term_master, "x", 1) != 1) return -1;
    std::string got;
    pollfd fd{s.dev_master, POLLIN, 0};
    while (got.find('x') == std::string::npos && poll(&fd, 1, 1000) > 0)
        read_into(s.dev_master, got);
    return got.find('x') != std::string::npos ? (now() - t1) * 1e6 : -1;
}

double screen_sample(Session& s) {
    const bool raw = s.program->kind == KIND_RAW_PTY;
    const std::string& marker = s.program->screen_marker;
    std::string raw_got;
    if (raw) drain(s.dev_slave);
    while (!raw && read_terminal(s, 0) > 0) {
    }
    const std::string& got = raw ? raw_got : s.output;
    // Taken after the terminal has been emptied, so only output that follows the y can match.
    std::size_t from = got.size();
    double t1 = now();
    if (write(s.dev_master, "y", 1) != 1) return -1;
    pollfd fd{raw ? s.dev_slave : s.term_master, POLLIN, 0};
    while (now() - t1 < 1.0 && poll(&fd, 1, 1000) > 0) {
        if (raw)
            read_into(s.dev_slave, raw_got);
        else
            read_terminal(s, 0);
        if (contains(got, from, marker)) return (now() - t1) * 1e6;
    }
    return -1;
}

// Drops the -1 of failed samples before sorting, as they would pull the median down. For an even
// count the middle two are averaged: 1, 2, 3, 10 gives 2.5.
double median_of(std::vector<double> v) {
    v.erase(std::remove(v.begin(), v.end(), -1.0), v.end());
    return median(std::move(v));
}

std::vector<IdleResult> run_idle(std::vector<Session*>& sessions, double seconds) {
    std::vector<TreeStats> before;
    std::vector<std::size_t> out_before;
    for (Session* s : sessions) {
        before.push_back(tree_stats(s->pid));
        out_before.push_back(s->output.size());
    }
    double start = now();
    // The terminals are still read while idle, so that a program that redraws does not block on a
    // full pty and look quieter than it is.
    while (now() - start < seconds) {
        std::vector<pollfd> fds;
        for (Session* s : sessions)
            fds.push_back({s->term_master, POLLIN, 0});
        poll(fds.data(), fds.size(), 100);
        for (std::size_t i = 0; i < sessions.size(); ++i)
            if (fds[i].revents & POLLIN) read_terminal(*sessions[i], 0);
    }
    double elapsed = now() - start;
    std::vector<IdleResult> results;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        TreeStats after = tree_stats(sessions[i]->pid);
        IdleResult r;
        // The loop can overrun by up to one poll timeout, so CPU time is scaled back to the
        // requested window: 10.1 ms over 10.1 s is reported as 10 ms for 10 s.
        r.cpu_seconds = (after.cpu_seconds - before[i].cpu_seconds) * seconds / elapsed;
        r.wakeups_per_second = static_cast<double>(after.switches - before[i].switches) / elapsed;
        r.terminal_bytes = sessions[i]->output.size() - out_before[i];
        results.push_back(r);
    }
    return results;
}

std::vector<RateResult> run_line_rate(std::vector<Session*>& sessions, const std::string& stream,
                                      double bytes_per_second, std::size_t chunk, double seconds) {
    std::vector<TreeStats> before;
    for (Session* s : sessions)
        before.push_back(tree_stats(s->pid));
    // Belongs to the writer thread until it is joined; the main thread reads the counts only after
    // that.
    std::vector<std::uint64_t> sent(sessions.size(), 0);
    std::atomic<bool> stop{false};
    const double start = now();
    // Absolute deadlines, so that a late tick is made up and the rate holds over the window.
    std::thread writer([&] {
        const double interval = static_cast<double>(chunk) / bytes_per_second;
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (std::uint64_t tick = 0; !stop.load(); ++tick) {
            for (std::size_t i = 0; i < sessions.size(); ++i) {
                const std::size_t at = sent[i] % stream.size();
                // A chunk stops at the end of the stream and the next tick starts over: with 2
                // bytes left and a chunk of 4, only 2 are sent.
                const std::size_t n = std::min(chunk, stream.size() - at);
                ssize_t w = write(sessions[i]->dev_master, stream.data() + at, n);
                // After a failed write the count stays put, so the next tick offers the same bytes
                // again and sent holds only what was accepted.
                if (w > 0) sent[i] += static_cast<std::size_t>(w);
            }
            // 4 bytes at 11,520 bytes a second give 347,222 ns, or about 2,880 ticks a second.
            const long ns = static_cast<long>(interval * 1e9);
            next.tv_nsec += ns;
            while (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
            // clock_nanosleep returns the error itself instead of setting errno. Sleeping again to
            // the same absolute time adds no delay after a signal.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
        }
    });
    while (now() - start < seconds) {
        std::vector<pollfd> fds;
        for (Session* s : sessions)
            fds.push_back({s->term_master, POLLIN, 0});
        poll(fds.data(), fds.size(), 20);
        for (std::size_t i = 0; i < sessions.size(); ++i)
            if (fds[i].revents & POLLIN) read_terminal(*sessions[i], 0);
    }
    std::vector<RateResult> results;
    // The time and the snapshots are taken while the writer still runs, so the wait for its last
    // tick does not count as part of the window.
    const double elapsed = now() - start;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        TreeStats after = tree_stats(sessions[i]->pid);
        RateResult r;
        r.cpu_seconds = after.cpu_seconds - before[i].cpu_seconds;
        r.user_seconds = after.user_seconds - before[i].user_seconds;
        r.syscalls = after.syscalls - before[i].syscalls;
        r.seconds = elapsed;
        results.push_back(r);
    }
    stop.store(true);
    writer.join();
    for (std::size_t i = 0; i < sessions.size(); ++i)
        results[i].sent = sent[i];
    return results;
}

}  // namespace bench
