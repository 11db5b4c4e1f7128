// SPDX-License-Identifier: MIT
// A paste into a board that takes bytes more slowly than they are typed, in both interfaces:
// every byte reaches the device, in order and with what was typed after it; memory stays
// bounded when the paste outruns the queue; and the user can still end the run at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "screen_harness.h"

using namespace harness;

namespace {

// What a 115200 bit/s line carries, 10 bits a byte.
constexpr long LINE_RATE = 11520;
// The output queue's bound in kestro.
constexpr long QUEUE_BYTES = 16 << 20;
// A paste of megabytes, as an S-record file pasted into a boot loader.
constexpr std::size_t LONG_PASTE = 3000000;
#ifdef __SANITIZE_THREAD__
constexpr bool THREAD_SANITIZER = true;
#else
constexpr bool THREAD_SANITIZER = false;
#endif

// Random printable bytes with a line break (CR, as a terminal sends Enter) about every 40.
std::string paste_text(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string text(size, ' ');
    for (char& c : text)
        c = random() % 40 == 0 ? '\r' : static_cast<char>(' ' + random() % 95);
    return text;
}

// What the device must get for `typed` under --tx-nl crlf: Enter reaches kestro as LF and goes
// out as CR LF.
std::string sent_for(const std::string& typed) {
    std::string out;
    for (char c : typed) {
        if (c == '\r') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

long resident_kib(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return -1;
    long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
    }
    std::fclose(f);
    return kib;
}

// Bytes typed on the terminal that kestro has not read yet.
int unread_keys(int terminal_slave) {
    int n = 0;
    return ioctl(terminal_slave, FIONREAD, &n) == 0 ? n : -1;
}

// One interface of kestro, its device a pty read at a pace the test sets.
struct Run {
    virtual ~Run() = default;
    // Starts kestro with `args` and waits until it reads keys.
    virtual bool start(const std::vector<std::string>& args) = 0;
    virtual void pace_device(long bytes_per_second) = 0;
    // Keeps the terminal drained and the device read for `ms`.
    virtual void pump(int ms) = 0;
    // What the device has read so far.
    virtual std::string& device_got() = 0;
    virtual Kestro& kestro() = 0;
    virtual int finish() = 0;
    virtual bool terminal_restored() = 0;
    // How the run ends after Ctrl-C or `signal`.
    virtual int status_after(int signal) = 0;
    virtual const char* name() = 0;

    // Pumps until the device has `count` bytes; false on a time-out.
    bool device_reads(std::size_t count, Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        while (device_got().size() < count) {
            if (Clock::now() >= deadline) return false;
            pump(10);
        }
        return true;
    }
};

struct LineRun : Run {
    Pty device;
    Kestro k;
    Pace pace;
    std::string got;

    bool start(const std::vector<std::string>& args) override {
        if (!device.open()) return false;
        std::vector<std::string> full = {"-s"};
        full.insert(full.end(), args.begin(), args.end());
        full.push_back(device.path);
        if (!k.start(full)) return false;
        return wait_for([&] {
            return attributes_of(device.slave.get()).c_iflag == IGNBRK &&
                   !(attributes_of(k.terminal_slave()).c_lflag & ICANON);
        });
    }
    void pace_device(long bytes_per_second) override { pace = Pace(bytes_per_second); }
    void pump(int ms) override {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        do {
            std::string shown;
            read_some(k.terminal(), shown, 0);
            pace.read(device.master.get(), got, std::min(10, remaining_ms(deadline)));
        } while (Clock::now() < deadline);
    }
    std::string& device_got() override { return got; }
    Kestro& kestro() override { return k; }
    int finish() override {
        const auto deadline = Clock::now() + 5s;
        while (k.running() && Clock::now() < deadline)
            pump(5);
        return k.wait(0s);
    }
    bool terminal_restored() override {
        const termios t = attributes_of(k.terminal_slave());
        return (t.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO) && (t.c_iflag & IXON);
    }
    int status_after(int signal) override { return 128 + signal; }
    const char* name() override { return "line mode"; }
};

struct ScreenRun : Run {
    screen_harness::Session s;
    std::string got;

    bool start(const std::vector<std::string>& args) override { return s.start(args); }
    void pace_device(long bytes_per_second) override { s.pace_device(bytes_per_second); }
    void pump(int ms) override {
        s.pump(std::chrono::milliseconds(ms));
        got += s.device_reads(SIZE_MAX, 0s);
    }
    std::string& device_got() override { return got; }
    Kestro& kestro() override { return s.process(); }
    int finish() override { return s.finish(5s); }
    bool terminal_restored() override {
        return s.terminal_state() ==
               "normal screen, cooked input, echo, normal cursor keys, left the alternate "
               "screen 1 time(s)";
    }
    int status_after(int) override { return 0; }
    const char* name() override { return "full screen"; }
};

std::unique_ptr<Run> make_run(bool screen) {
    if (screen) return std::make_unique<ScreenRun>();
    return std::make_unique<LineRun>();
}

// Types `text` on the terminal from a thread of its own, as a terminal pastes: as fast as
// kestro takes it, the rest held by the terminal meanwhile. The writes do not block, so that
// it stops also when kestro has ended and the terminal takes nothing more.
class Typist {
  public:
    Typist(int terminal, std::string text)
        : terminal_(terminal),
          flags_(fcntl(terminal, F_GETFL)),
          text_(std::move(text)),
          thread_([this] { type(); }) {}
    ~Typist() {
        stop_ = true;
        thread_.join();
        fcntl(terminal_, F_SETFL, flags_);
    }
    bool done() const { return done_; }
    std::size_t typed() const { return at_; }

  private:
    void type() {
        fcntl(terminal_, F_SETFL, flags_ | O_NONBLOCK);
        std::size_t at = 0;
        while (at < text_.size() && !stop_) {
            pollfd p{terminal_, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n =
                write(terminal_, text_.data() + at, std::min<std::size_t>(4096, text_.size() - at));
            if (n > 0) at_ = at += static_cast<std::size_t>(n);
        }
        done_ = at == text_.size();
    }
    int terminal_;
    int flags_;
    std::string text_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> at_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

std::size_t first_difference(const std::string& a, const std::string& b) {
    return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                                    a.begin());
}

}  // namespace

// The queue has no code of its own for any processor, and these runs last as long as their
// paced device does: under an emulator they would only repeat the native run, at the most
// wall time of any test.
#define SKIP_UNDER_EMULATION() \
    if (kestro_is_emulated()) GTEST_SKIP() << "paced runs are left to the native build"

TEST(Paste, ReachesADeviceAtLinePaceWholeWithTheKeysTypedAfterIt) {
    SKIP_UNDER_EMULATION();
    const std::string paste = paste_text(100000, 17);
    const std::string after = "typed after";
    const std::string expected = sent_for(paste + after);
    for (bool screen : {false, true}) {
        auto run = make_run(screen);
        SCOPED_TRACE(run->name());
        ASSERT_TRUE(run->start({"--tx-nl", "crlf"})) << run->kestro().stderr_text();
        run->pace_device(LINE_RATE);
        {
            Typist typist(run->kestro().terminal(), paste);
            ASSERT_TRUE(wait_for(
                [&] {
                    run->pump(10);
                    return typist.done();
                },
                30s));
        }
        // Still far behind: these keys meet a queue that holds most of the paste.
        write_all(run->kestro().terminal(), after);
        EXPECT_LT(run->device_got().size(), expected.size() / 2);
        ASSERT_TRUE(run->device_reads(expected.size(), 60s)) << run->device_got().size();
        EXPECT_TRUE(run->device_got() == expected)
            << run->device_got().size() << " bytes, first difference at "
            << first_difference(run->device_got(), expected);
    }
}

TEST(Paste, LongerThanTheQueueStopsTheKeyboardWithinItsBoundAndLosesNothing) {
    SKIP_UNDER_EMULATION();
    const std::string paste = paste_text(QUEUE_BYTES * 17 / 16, 29);
    const std::string expected = sent_for(paste);
    for (bool screen : {false, true}) {
        auto run = make_run(screen);
        SCOPED_TRACE(run->name());
        ASSERT_TRUE(run->start({"--tx-nl", "crlf"})) << run->kestro().stderr_text();
        // Flow control held off: the device takes nothing.
        run->pace_device(0);
        run->pump(100);
        const long before = resident_kib(run->kestro().pid());
        Typist typist(run->kestro().terminal(), paste);
        // kestro has stopped reading when the terminal takes no more after at least half the
        // queue's size (a typed byte sends at most two): the rest waits on the terminal.
        ASSERT_TRUE(wait_for(
            [&] {
                const std::size_t typed = typist.typed();
                run->pump(500);
                return typed >= QUEUE_BYTES / 2 && typist.typed() == typed;
            },
            60s))
            << typist.typed() << " bytes typed";
        EXPECT_FALSE(typist.done());
        const long grown = resident_kib(run->kestro().pid()) - before;
        // ThreadSanitizer's shadow grows with every page the queue touches, several times over.
        if (!THREAD_SANITIZER) {
            EXPECT_LE(grown, QUEUE_BYTES / 1024 + 256) << grown << " KiB";
        }
        run->pace_device(-1);
        ASSERT_TRUE(run->device_reads(expected.size(), 120s)) << run->device_got().size();
        EXPECT_TRUE(run->device_got() == expected)
            << run->device_got().size() << " bytes, first difference at "
            << first_difference(run->device_got(), expected);
        EXPECT_TRUE(typist.done());
    }
}

TEST(Paste, CtrlCAndEndingSignalsEndARunAtOnceWhileTheDeviceTakesNothing) {
    const std::string paste = paste_text(100000, 5);
    for (bool screen : {false, true}) {
        // ThreadSanitizer holds back a signal that line mode's untimed wait should take.
        if (!screen && THREAD_SANITIZER) continue;
        for (int signal : {0, SIGTERM}) {
            // Every try must end the run; the best of three counts for the half second, as a
            // loaded machine can stall any one of them.
            auto fastest = Clock::duration::max();
            for (int attempt = 0; attempt < 3 && fastest > 500ms; ++attempt) {
                auto run = make_run(screen);
                SCOPED_TRACE(std::string(run->name()) + (signal ? " SIGTERM" : " Ctrl-C"));
                ASSERT_TRUE(run->start({})) << run->kestro().stderr_text();
                run->pace_device(0);
                {
                    Typist typist(run->kestro().terminal(), paste);
                    ASSERT_TRUE(wait_for(
                        [&] {
                            run->pump(10);
                            return typist.done() &&
                                   unread_keys(run->kestro().terminal_slave()) == 0;
                        },
                        30s));
                }
                const auto asked = Clock::now();
                if (signal == 0) {
                    write_all(run->kestro().terminal(), "\x03");
                } else {
                    kill(run->kestro().pid(), signal);
                }
                ASSERT_TRUE(wait_for(
                    [&] {
                        run->pump(1);
                        return !run->kestro().running();
                    },
                    5s))
                    << "still running after 5 s";
                fastest = std::min(fastest, Clock::now() - asked);
                EXPECT_EQ(run->finish(), run->status_after(signal ? signal : SIGINT));
                EXPECT_TRUE(run->terminal_restored());
                EXPECT_EQ(run->kestro().stderr_text(), "");
                // What waited was dropped, in kestro and in the line: the device finds no more
                // than its side of the pty had taken in already (a line discipline's 4096
                // bytes).
                run->pace_device(-1);
                run->pump(300);
                EXPECT_LE(run->device_got().size(), 4096u);
            }
            EXPECT_LE(fastest, 500ms) << (signal ? "SIGTERM" : "Ctrl-C");
        }
    }
}

// Keys from a pipe end before a slow device has taken them: the run ends only once they are
// out, and a signal still ends it at once. More than the line itself holds (about 20 KiB), so
// most of it waits in kestro.
TEST(Paste, KeysFromAPipeReachASlowDeviceBeforeTheRunEnds) {
    std::string keys = paste_text(80000, 3);
    std::replace(keys.begin(), keys.end(), '\r', ' ');
    for (bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "interrupted" : "to the end");
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        Fd in(p[0]);
        ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, 128 * 1024), static_cast<int>(keys.size()));
        write_all(p[1], keys);
        close(p[1]);
        StartOptions options;
        options.stdin_fd = in.get();
        screen_harness::Session s;
        s.pace_device(interrupted ? 0 : 4 * LINE_RATE);
        ASSERT_TRUE(s.start({}, 24, 80, "", options)) << s.stderr_text();
        if (interrupted) {
            // Everything read, nothing taken: only a signal ends the wait now.
            s.pump(500ms);
            ASSERT_TRUE(s.process().running());
            kill(s.process().pid(), SIGTERM);
            EXPECT_EQ(s.finish(1s), 0);
            continue;
        }
        EXPECT_EQ(s.finish(30s), 0);
        s.pace_device(-1);
        EXPECT_EQ(s.device_drain(), keys);
        EXPECT_EQ(s.stderr_text(), "");
    }
}

// Ctrl-C right behind a paste of megabytes into a device that takes nothing: kestro reads the
// whole paste into its queue and so comes to the Ctrl-C, in line mode too, where the terminal
// sees it only once what was typed before it has been read.
TEST(Paste, CtrlCBehindMegabytesForADeviceThatNeverReadsEndsTheRunSoon) {
    SKIP_UNDER_EMULATION();
    const std::string paste = paste_text(LONG_PASTE, 41) + "\x03";
    for (bool screen : {false, true}) {
        auto run = make_run(screen);
        SCOPED_TRACE(run->name());
        ASSERT_TRUE(run->start({})) << run->kestro().stderr_text();
        run->pace_device(0);
        const auto started = Clock::now();
        {
            Typist typist(run->kestro().terminal(), paste);
            EXPECT_TRUE(wait_for(
                [&] {
                    run->pump(5);
                    return !run->kestro().running();
                },
                8s))
                << "still running after 8 s, " << typist.typed() << " bytes typed";
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::printf("%s: ended %.2f s after the paste's start\n", run->name(), seconds);
        EXPECT_EQ(run->finish(), run->status_after(SIGINT));
        EXPECT_TRUE(run->terminal_restored());
        EXPECT_EQ(run->kestro().stderr_text(), "");
        run->pace_device(-1);
        run->pump(300);
        EXPECT_LE(run->device_got().size(), 4096u);
    }
}

// Megabytes pasted into a device that reads at a line's pace wait in the queue, which takes
// no more memory than they need, and arrive whole. The device reads at ten times the pace of
// a 115200 bit/s line, so the test takes seconds, not minutes; the paste comes faster still,
// and the queue holds megabytes.
TEST(Paste, MegabytesForASlowDeviceArriveWholeInTheMemoryTheyNeed) {
    SKIP_UNDER_EMULATION();
    const std::string paste = paste_text(LONG_PASTE, 43);
    const std::string expected = sent_for(paste);
    for (bool screen : {false, true}) {
        auto run = make_run(screen);
        SCOPED_TRACE(run->name());
        ASSERT_TRUE(run->start({"--tx-nl", "crlf"})) << run->kestro().stderr_text();
        run->pace_device(10 * LINE_RATE);
        run->pump(100);
        const long before = resident_kib(run->kestro().pid());
        const auto started = Clock::now();
        {
            Typist typist(run->kestro().terminal(), paste);
            ASSERT_TRUE(wait_for(
                [&] {
                    run->pump(10);
                    return typist.done() && unread_keys(run->kestro().terminal_slave()) == 0;
                },
                30s))
                << typist.typed() << " bytes typed";
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const long grown = resident_kib(run->kestro().pid()) - before;
        std::printf(
            "%s: the paste read in %.2f s (%.1f MB/s); resident %ld KiB before, %ld KiB "
            "after\n",
            run->name(), seconds, static_cast<double>(paste.size()) / 1e6 / seconds, before,
            before + grown);
        EXPECT_LT(run->device_got().size(), expected.size() / 2);
        if (!THREAD_SANITIZER) {
            EXPECT_LE(grown, static_cast<long>(paste.size() / 1024) + 256) << grown << " KiB";
        }
        run->pace_device(-1);
        ASSERT_TRUE(run->device_reads(expected.size(), 60s)) << run->device_got().size();
        EXPECT_TRUE(run->device_got() == expected)
            << run->device_got().size() << " bytes, first difference at "
            << first_difference(run->device_got(), expected);
    }
}

// An ending signal while keys pour in, into a device that takes them all as fast: the run
// ends at once, not at the paste's next pause.
TEST(Paste, AnEndingSignalActsAtOnceWhileKeysPourIn) {
    SKIP_UNDER_EMULATION();
    const std::string paste = paste_text(LONG_PASTE, 47);
    for (bool screen : {false, true}) {
        // ThreadSanitizer holds back a signal that line mode's untimed wait should take.
        if (!screen && THREAD_SANITIZER) continue;
        // Every try must end the run while the paste goes on; the best of three counts for the
        // tenth of a second, as a loaded machine can stall any one of them.
        double fastest = 1e9;
        for (int attempt = 0; attempt < 3 && fastest > 0.1; ++attempt) {
            auto run = make_run(screen);
            SCOPED_TRACE(run->name());
            ASSERT_TRUE(run->start({})) << run->kestro().stderr_text();
            run->pace_device(-1);
            Typist typist(run->kestro().terminal(), paste);
            // A second into the paste, or sooner where the paste would be over by then.
            const auto started = Clock::now();
            ASSERT_TRUE(wait_for(
                [&] {
                    run->pump(5);
                    return Clock::now() - started >= 1s || typist.typed() >= paste.size() * 2 / 3;
                },
                5s));
            ASSERT_FALSE(typist.done());
            const auto asked = Clock::now();
            kill(run->kestro().pid(), SIGTERM);
            EXPECT_TRUE(wait_for(
                [&] {
                    run->pump(1);
                    return !run->kestro().running();
                },
                2s));
            const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
            std::printf("%s: ended %.3f s after SIGTERM, %zu bytes typed\n", run->name(), seconds,
                        typist.typed());
            fastest = std::min(fastest, seconds);
            EXPECT_FALSE(typist.done());
            EXPECT_EQ(run->finish(), run->status_after(SIGTERM));
            EXPECT_TRUE(run->terminal_restored());
        }
        EXPECT_LE(fastest, 0.1);
    }
}

// A key wait that fails for good (here: more descriptors asked for than the process may have)
// is no user's end: the message, the terminal given back, and a failing status.
TEST(Paste, AFailedKeyWaitEndsTheRunWithItsMessage) {
    // The emulator would need descriptors of its own, and so does the leak check at the end.
    SKIP_UNDER_EMULATION();
#ifdef __SANITIZE_ADDRESS__
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string kept = options ? options : "";
    setenv("ASAN_OPTIONS", (kept + ":detect_leaks=0").c_str(), 1);
    struct Restore {
        const std::string& kept;
        ~Restore() { setenv("ASAN_OPTIONS", kept.c_str(), 1); }
    } restore{kept};
#endif
    for (bool screen : {false, true}) {
        auto run = make_run(screen);
        SCOPED_TRACE(run->name());
        ASSERT_TRUE(run->start({})) << run->kestro().stderr_text();
        // Once keys are read, the limit; a key ends the wait that began before it, and the
        // next wait fails.
        write_all(run->kestro().terminal(), "a");
        ASSERT_TRUE(run->device_reads(1, 5s));
        const rlimit one{1, 1};
        ASSERT_EQ(prlimit(run->kestro().pid(), RLIMIT_NOFILE, &one, nullptr), 0);
        write_all(run->kestro().terminal(), "k");
        EXPECT_EQ(run->finish(), screen ? 1 : 255);
        EXPECT_EQ(run->kestro().stderr_text(),
                  "Error select() with stdin and serial port: " + error_text(EINVAL) + "\n");
        EXPECT_TRUE(run->terminal_restored());
    }
}

// Keys that the library decodes, pasted so that the reads cut some of their sequences: each is
// still one key (Shift-Up, which sends nothing), and none of its bytes reaches the device.
TEST(Paste, KeySequencesCutByTheReadsOfAPasteAreStillKeys) {
    // Eight bytes a key, which no read's size divides (a terminal's line holds 4095).
    std::string paste;
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        paste += "ab\x1b[1;2A";
        expected += "ab";
    }
    expected += "z";
    ScreenRun run;
    ASSERT_TRUE(run.start({})) << run.kestro().stderr_text();
    {
        Typist typist(run.kestro().terminal(), paste);
        ASSERT_TRUE(wait_for(
            [&] {
                run.pump(10);
                return typist.done() && unread_keys(run.kestro().terminal_slave()) == 0;
            },
            30s));
    }
    write_all(run.kestro().terminal(), "z");
    ASSERT_TRUE(run.device_reads(expected.size(), 10s)) << run.device_got().size();
    EXPECT_TRUE(run.device_got() == expected)
        << run.device_got().size() << " bytes, first difference at "
        << first_difference(run.device_got(), expected);
}
