// SPDX-License-Identifier: MIT
// The soak: kestro fed by kestro-sim's random flood for a long time. Line mode must pass every
// byte unchanged; the full screen floods at full speed and at 115200 bit/s pacing at each
// buffer size, and at several points of each flood the device is held, Ctrl-D dumps the
// buffer, and the dump must hold exactly the last buffer-size bytes sent so far. Memory and
// descriptors are watched all along: a run fails if its RSS grows by more than RSS_GROWTH_KIB
// after the warm-up, or its count of open descriptors changes.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "bench.h"

namespace bench {

namespace {

constexpr std::uint64_t SEED = 20261224;
constexpr double DRAIN_QUIET = 0.2;  // nothing read by kestro and nothing waiting, this long
constexpr double DRAIN_LIMIT = 120;
constexpr double STALL_LIMIT = 15;  // line mode: no output at all for this long
// The warm-up, after which the figures must hold: the first half second of a flood, or the
// first MiB through line mode, which passes it within a fraction of that.
constexpr double WARM_UP = 0.5;
constexpr std::uint64_t WARM_UP_BYTES = 1 << 20;
// What RSS may grow by after the warm-up. Nothing kestro keeps grows with the bytes that pass
// (the buffer and the pad are made at the start); this leaves room for the allocator's own
// bookkeeping, while a leak of a page per read crosses it within a few hundred reads.
constexpr std::int64_t RSS_GROWTH_KIB = 256;
constexpr int CHECKPOINTS = 8;          // dumps in each full-screen flood, the last at its end
constexpr double CHECKPOINT_MIN = 0.5;  // seconds between them at the least

// The sim's random pattern (splitmix64, eight bytes a word, low byte first), at any position.
std::uint8_t random_byte(std::uint64_t position) {
    std::uint64_t z = SEED + (position / 8 + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<std::uint8_t>(z >> (8 * (position % 8)));
}

std::string slurp(const std::string& path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return s;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return s;
}

std::int64_t proc_field(pid_t pid, const char* file, const char* name) {
    std::string text = slurp("/proc/" + std::to_string(pid) + "/" + file);
    std::size_t at = text.find(name);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + std::strlen(name));
}

int open_descriptors(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

struct Figures {
    std::int64_t rss_kib = -1;
    int descriptors = -1;
};
Figures figures(pid_t pid) {
    return {proc_field(pid, "status", "VmRSS:"), open_descriptors(pid)};
}

// The figures of a run: those after its warm-up, and the worst seen since.
struct Watch {
    Figures start;
    std::int64_t rss_peak_kib = -1;
    int descriptors_other = -1;  // a count other than the start's, if one was seen
    bool started() const { return start.rss_kib >= 0; }
    void begin(pid_t pid) {
        start = figures(pid);
        rss_peak_kib = start.rss_kib;
    }
    // Only where kestro holds no dump file open.
    void sample(pid_t pid) {
        if (!started()) return;
        const Figures f = figures(pid);
        if (f.rss_kib < 0) return;  // ended meanwhile
        rss_peak_kib = std::max(rss_peak_kib, f.rss_kib);
        if (f.descriptors >= 0 && f.descriptors != start.descriptors)
            descriptors_other = f.descriptors;
    }
    std::int64_t growth_kib() const { return rss_peak_kib - start.rss_kib; }
    // Why the figures fail the run; empty if they do not.
    std::string failure() const {
        if (!started()) return "no figures after the warm-up";
        if (growth_kib() > RSS_GROWTH_KIB)
            return "RSS grew by " + std::to_string(growth_kib()) + " KiB after the warm-up (" +
                   std::to_string(start.rss_kib) + " to " + std::to_string(rss_peak_kib) +
                   " KiB; at most " + std::to_string(RSS_GROWTH_KIB) + " KiB)";
        if (descriptors_other >= 0)
            return "open descriptors changed from " + std::to_string(start.descriptors) + " to " +
                   std::to_string(descriptors_other);
        return "";
    }
};

char state_of(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

struct Sim {
    pid_t pid = -1;
    std::string line;       // the slave path it printed
    std::string log;        // its standard error
    std::int64_t base = 0;  // bytes it had written before the flood began
    int out = -1;
};

int start_sim(Sim& sim, const std::string& path, const std::vector<std::string>& args,
              const std::string& log) {
    int pipe_fds[2];
    if (pipe(pipe_fds) < 0) return -1;
    sim.log = log;
    sim.pid = fork();
    if (sim.pid < 0) return -1;
    if (sim.pid == 0) {
        dup2(pipe_fds[1], 1);
        int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
        close(pipe_fds[0]);
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    sim.out = pipe_fds[0];
    char c;
    while (read(sim.out, &c, 1) == 1 && c != '\n')
        sim.line += c;
    if (sim.line.empty()) return -1;
    // Nothing is sent before a terminal opens the line.
    sim.base = proc_field(sim.pid, "io", "wchar:");
    return 0;
}

std::string end_sim(Sim& sim) {
    if (sim.pid > 0) {
        kill(sim.pid, SIGTERM);
        kill(sim.pid, SIGCONT);
        waitpid(sim.pid, nullptr, 0);
        sim.pid = -1;
    }
    if (sim.out >= 0) close(sim.out);
    sim.out = -1;
    std::string log = slurp(sim.log);
    while (!log.empty() && log.back() == '\n')
        log.pop_back();
    std::size_t last = log.rfind('\n');
    return last == std::string::npos ? log : log.substr(last + 1);
}

// Reads and drops what kestro drew; keeps the tail for a failure's report.
void drain_terminal(Session& s, int timeout_ms) {
    pollfd p{s.term_master, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[65536];
    for (ssize_t n; (n = read(s.term_master, buf, sizeof buf)) > 0;) {
        s.output.append(buf, static_cast<std::size_t>(n));
        if (s.output.size() > (1 << 16)) s.output.erase(0, s.output.size() - 4096);
    }
}

// Whether bytes wait in the line for kestro; poll() first moves those still on their way
// into the line discipline, whose count is all that FIONREAD reports.
bool line_holds_bytes(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;  // a line held exclusively: kestro's reads alone tell
    pollfd p{fd, POLLIN, 0};
    int held = 0;
    bool holds = (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) ||
                 (ioctl(fd, FIONREAD, &held) == 0 && held > 0);
    close(fd);
    return holds;
}

std::string scratch_dir(const char* what) {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                       "/kestro-soak-" + what + ".XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

void remove_dir(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

struct Row {
    std::string what;
    double seconds = 0;
    std::uint64_t bytes = 0;
    Watch watch;
    int dumps = 0;  // dumps compared with what was sent
    std::string result;
    bool ok = false;
};

void print_row(const Row& r) {
    std::printf("soak: %-38s %6.1f s %12llu bytes  RSS %.2f MiB %+lld KiB  fds %d%s  %s\n",
                r.what.c_str(), r.seconds, static_cast<unsigned long long>(r.bytes),
                static_cast<double>(r.watch.start.rss_kib) / 1024,
                static_cast<long long>(r.watch.growth_kib()), r.watch.start.descriptors,
                r.watch.descriptors_other >= 0
                    ? (" then " + std::to_string(r.watch.descriptors_other)).c_str()
                    : "",
                r.result.c_str());
    std::fflush(stdout);
}

// The run's verdict: its own failure first, then what its figures say.
void conclude(Row& row, const std::string& failure, const std::string& success) {
    const std::string figures = row.watch.failure();
    row.ok = failure.empty() && figures.empty();
    row.result = !failure.empty() ? failure : !figures.empty() ? figures : success;
}

Row soak_line_mode(const SoakOptions& o) {
    Row row;
    row.what = "line mode, --rx-nl raw";
    const std::uint64_t total = static_cast<std::uint64_t>(o.line_mib * (1 << 20));
    std::string dir = scratch_dir("line");
    Sim sim;
    if (start_sim(sim, o.sim,
                  {"--pattern", "random", "--seed", std::to_string(SEED), "--count",
                   std::to_string(total), "flood"},
                  dir + "/sim.log") < 0) {
        row.result = "kestro-sim did not start";
        return row;
    }
    Program p{
        "kestro-line", KIND_PASS, {o.kestro, "--stdin", "--rx-nl", "raw", "-b", "115200", "{dev}"}};
    Session s;
    s.dev_path = sim.line;
    s.directory = dir;
    if (session_open(s, p) < 0) {
        row.result = "kestro did not start";
        end_sim(sim);
        return row;
    }
    const double start = now();
    double last_output = start;
    std::uint64_t matched = 0;
    std::string failure;
    char buf[65536];
    while (matched < total && failure.empty()) {
        pollfd fd{s.term_master, POLLIN, 0};
        poll(&fd, 1, 100);
        for (ssize_t n; failure.empty() && (n = read(s.term_master, buf, sizeof buf)) > 0;) {
            for (ssize_t i = 0; i < n; ++i, ++matched) {
                if (matched >= total || static_cast<std::uint8_t>(buf[i]) != random_byte(matched)) {
                    failure = "byte " + std::to_string(matched) + " differs";
                    break;
                }
            }
            last_output = now();
        }
        if (!row.watch.started() && matched >= WARM_UP_BYTES) row.watch.begin(s.pid);
        row.watch.sample(s.pid);
        if (session_ended(s))
            failure = "kestro ended (status " + std::to_string(s.exit_status) + ")";
        if (now() - last_output > STALL_LIMIT) failure = "output stopped";
    }
    row.seconds = now() - start;
    row.bytes = matched;
    if (!session_ended(s)) row.watch.sample(s.pid);
    session_close(s);
    end_sim(sim);
    if (failure.empty() && matched != total)
        failure = "output ended after " + std::to_string(matched) + " bytes";
    else if (!failure.empty())
        failure += " after " + std::to_string(matched) + " bytes";
    conclude(row, failure, "byte-identical");
    remove_dir(dir);
    return row;
}

// Holds the device, lets kestro read what was sent, dumps with Ctrl-D and compares the dump
// with the last `size` bytes sent; the device goes on afterwards. Empty, or what went wrong.
std::string checkpoint(Session& s, Sim& sim, const std::string& dir, int size, Row& row) {
    kill(sim.pid, SIGSTOP);
    while (state_of(sim.pid) != 'T')
        usleep(1000);
    const std::int64_t sent = proc_field(sim.pid, "io", "wchar:") - sim.base;
    row.bytes = static_cast<std::uint64_t>(sent);
    // Until kestro has read everything: its reads stand still and the line is empty.
    double quiet_since = now(), drain_start = now();
    std::int64_t reads = -1;
    while (now() - quiet_since < DRAIN_QUIET) {
        drain_terminal(s, 20);
        std::int64_t r = proc_field(s.pid, "io", "rchar:");
        if (r != reads || line_holds_bytes(sim.line)) quiet_since = now();
        reads = r;
        if (now() - drain_start > DRAIN_LIMIT) return "kestro did not read what was sent";
    }
    if (!row.watch.started()) row.watch.begin(s.pid);
    row.watch.sample(s.pid);

    // Ctrl-D, then the file: complete once it holds the whole buffer and kestro has closed it.
    write(s.term_master, "\x04", 1);
    const std::string dump = dir + "/kestro-dump-00";
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(sent, size));
    const double asked = now();
    struct stat st {};
    while ((stat(dump.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) < want ||
            open_descriptors(s.pid) != row.watch.start.descriptors) &&
           now() - asked < 10)
        drain_terminal(s, 10);
    std::string content = slurp(dump);
    unlink(dump.c_str());  // the next dump takes the same name
    std::string expected;
    for (std::int64_t i = sent - static_cast<std::int64_t>(want); i < sent; ++i)
        expected += static_cast<char>(random_byte(static_cast<std::uint64_t>(i)));
    const std::string at = " (dump " + std::to_string(row.dumps + 1) + ", after " +
                           std::to_string(sent) + " bytes sent)";
    if (content.size() != want)
        return "dump of " + std::to_string(content.size()) + " bytes, " + std::to_string(want) +
               " expected" + at;
    if (content != expected) return "dump differs from the last bytes sent" + at;
    ++row.dumps;
    row.watch.sample(s.pid);
    kill(sim.pid, SIGCONT);
    return "";
}

Row soak_full_screen(const SoakOptions& o, int size, bool paced) {
    Row row;
    row.what =
        "full screen, buffer " + std::to_string(size) + (paced ? ", 115200 bit/s" : ", full speed");
    std::string dir = scratch_dir("screen");
    Sim sim;
    std::vector<std::string> sim_args = {
        "--pattern", "random",           "--seed", std::to_string(SEED),
        "--count",   "1000000000000000", "flood"};
    if (paced) sim_args.insert(sim_args.begin(), {"--baud", "115200"});
    std::string failure;
    if (start_sim(sim, o.sim, sim_args, dir + "/sim.log") < 0) failure = "kestro-sim did not start";
    Program p{"kestro-text",
              KIND_FULL,
              {o.kestro, "--buffer-size", std::to_string(size), "-b", "115200", "{dev}"}};
    Session s;
    s.dev_path = sim.line;
    s.directory = dir;
    if (failure.empty() && session_open(s, p) < 0) failure = "kestro did not start";

    // The flood's time, without the checkpoints' holds.
    const double interval = std::max(o.flood_seconds / CHECKPOINTS, CHECKPOINT_MIN);
    double flooded = 0, since = now();
    while (failure.empty() && flooded + (now() - since) < o.flood_seconds) {
        drain_terminal(s, 50);
        const double t = flooded + (now() - since);
        if (!row.watch.started() && t >= WARM_UP) row.watch.begin(s.pid);
        row.watch.sample(s.pid);
        if (session_ended(s)) {
            failure = "kestro ended (status " + std::to_string(s.exit_status) + ")";
        } else if (t >= interval * (row.dumps + 1) && t < o.flood_seconds) {
            flooded = t;
            failure = checkpoint(s, sim, dir, size, row);
            since = now();
        }
    }
    row.seconds = flooded + (now() - since);
    if (failure.empty()) failure = checkpoint(s, sim, dir, size, row);
    if (failure.empty()) {
        // Ctrl-C ends the run with status 0.
        write(s.term_master, "\x03", 1);
        const double quit = now();
        while (!session_ended(s) && now() - quit < 10)
            drain_terminal(s, 10);
        if (!(session_ended(s) && s.exit_status == 0))
            failure = "Ctrl-C did not end the run with status 0";
    }
    session_close(s);
    end_sim(sim);
    conclude(
        row, failure,
        std::to_string(row.dumps) + " dumps = last " +
            std::to_string(std::min<std::uint64_t>(row.bytes, static_cast<std::uint64_t>(size))) +
            " bytes sent");
    remove_dir(dir);
    return row;
}

}  // namespace

int run_soak(const SoakOptions& o) {
    std::vector<Row> rows;
    rows.push_back(soak_line_mode(o));
    print_row(rows.back());
    for (bool paced : {false, true}) {
        for (int size : o.sizes) {
            rows.push_back(soak_full_screen(o, size, paced));
            print_row(rows.back());
        }
    }
    bool ok = true;
    for (const Row& r : rows)
        ok = ok && r.ok;
    if (!o.out.empty()) {
        FILE* f = std::fopen(o.out.c_str(), "w");
        if (!f) {
            perror(o.out.c_str());
            return 1;
        }
        std::fprintf(f,
                     "| Run | Seconds | Bytes sent | KiB/s | RSS after warm-up | RSS growth | "
                     "fds | Result |\n"
                     "|---|---|---|---|---|---|---|---|\n");
        for (const Row& r : rows)
            std::fprintf(f, "| %s | %.0f | %llu | %.0f | %.2f MiB | %lld KiB | %d%s | %s%s |\n",
                         r.what.c_str(), r.seconds, static_cast<unsigned long long>(r.bytes),
                         r.seconds > 0 ? static_cast<double>(r.bytes) / 1024 / r.seconds : 0.0,
                         static_cast<double>(r.watch.start.rss_kib) / 1024,
                         static_cast<long long>(r.watch.growth_kib()), r.watch.start.descriptors,
                         r.watch.descriptors_other >= 0
                             ? (" then " + std::to_string(r.watch.descriptors_other)).c_str()
                             : "",
                         r.ok ? "" : "**failed:** ", r.result.c_str());
        std::fclose(f);
    }
    if (!ok) std::printf("soak: failed\n");
    return ok ? 0 : 1;
}

}  // namespace bench
