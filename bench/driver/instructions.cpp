// SPDX-License-Identifier: MIT
// Instructions per received byte, counted by callgrind (user space, every thread). Each case runs
// twice, with a stream of `short_bytes` and one of `long_bytes`, and the figure is the
// difference of the two totals over the difference of the two lengths: start-up, the wait for
// the first byte and the exit are the same in both runs and cancel out, without touching the
// product and whatever its functions are called. Under callgrind kestro is far slower than the
// writer, so every read finds a full block and the counts repeat from run to run.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <tuple>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench.h"

namespace bench {

namespace {

struct InstructionOptions {
    std::string kestro, baseline;  // no baseline: kestro alone
    std::string valgrind = "valgrind";
    std::string out;            // JSON records for report.py
    std::string check, record;  // figures to compare with, or to write
    std::string only, scratch;
    std::string profiles;  // where callgrind's files are kept; none: removed
    std::size_t short_bytes = 1 << 20, long_bytes = 2 << 20;
    double limit = 1.25;
    int jobs = 2;
};
// Below this many instructions per byte above its figure no stream fails, whatever the ratio:
// line mode's pass-through costs a few hundredths, all of it per read, and how many reads a
// stream takes depends on the machine's pace. Any work per byte costs more than this.
constexpr double CHECK_SLACK = 0.5;
constexpr double START_LIMIT = 60.0;  // valgrind and the screen's set-up
constexpr double EXIT_LIMIT = 60.0;   // callgrind writes its counts on the way out

// The streams. A repeated line leaves the refresh almost nothing to send; the others are the
// hard cases: every line different, lengths that vary, lines of one byte, any byte at all.
inline constexpr int STREAM_REPEATED = 0;  // one 62-character line and CR LF, repeated
inline constexpr int STREAM_VARIED = 1;    // the bench's numbered lines (make_line_stream)
inline constexpr int STREAM_DISTINCT = 2;  // 62 random printable bytes and CR LF a line
inline constexpr int STREAM_MIXED = 3;     // 0-200 random printable bytes and CR LF a line
inline constexpr int STREAM_ONE = 4;       // one random printable byte and LF a line
inline constexpr int STREAM_RANDOM = 5;    // random bytes, 0-255

struct Case {
    const char* name;
    const char* what;
    bool line_mode;
    bool raw;                          // line mode's output is the stream itself
    std::vector<std::string> options;  // before the device path
    int stream;
    bool checked;            // in the CI check (--check)
    double target_per_byte;  // -1: none of its own
    double target_ratio;     // to the baseline; -1: none
    int scale = 1;           // the streams are 1/scale the usual length (dear ones)
};

// With the options the bench's own programs use; 80x24 and the default buffer throughout.
const std::vector<Case>& cases() {
    static const std::vector<Case> list = {
        {"text-64",
         "full screen, text, one 64-byte line repeated",
         false,
         false,
         {},
         STREAM_REPEATED,
         true,
         60,
         -1},
        {"text-distinct",
         "full screen, text, 64-byte lines each different",
         false,
         false,
         {},
         STREAM_DISTINCT,
         true,
         -1,
         -1},
        {"text-mixed",
         "full screen, text, lines of 0-200 bytes",
         false,
         false,
         {},
         STREAM_MIXED,
         false,
         -1,
         -1},
        {"text-1",
         "full screen, text, 1-byte lines",
         false,
         false,
         {},
         STREAM_ONE,
         true,
         750,
         -1,
         4},
        {"text-random",
         "full screen, text, random bytes",
         false,
         false,
         {},
         STREAM_RANDOM,
         false,
         -1,
         -1},
        {"varied",
         "full screen, text, the bench's varied lines",
         false,
         false,
         {},
         STREAM_VARIED,
         true,
         -1,
         0.6},
        {"hex",
         "full screen, hex view, one 64-byte line repeated",
         false,
         false,
         {"-x"},
         STREAM_REPEATED,
         true,
         200,
         -1},
        {"hex-distinct",
         "full screen, hex view, 64-byte lines each different",
         false,
         false,
         {"-x"},
         STREAM_DISTINCT,
         false,
         -1,
         -1},
        {"hex-mixed",
         "full screen, hex view, lines of 0-200 bytes",
         false,
         false,
         {"-x"},
         STREAM_MIXED,
         false,
         -1,
         -1},
        {"hex-1",
         "full screen, hex view, 1-byte lines",
         false,
         false,
         {"-x"},
         STREAM_ONE,
         false,
         -1,
         -1},
        {"hex-random",
         "full screen, hex view, random bytes",
         false,
         false,
         {"-x"},
         STREAM_RANDOM,
         false,
         -1,
         -1},
        {"hex-color",
         "full screen, hex view, CR and LF colour-coded, one 64-byte line repeated",
         false,
         false,
         {"-x", "-c"},
         STREAM_REPEATED,
         true,
         200,
         -1},
        {"hex-color-distinct",
         "full screen, hex view, CR and LF colour-coded, 64-byte lines each different",
         false,
         false,
         {"-x", "-c"},
         STREAM_DISTINCT,
         false,
         -1,
         -1},
        {"hex-color-mixed",
         "full screen, hex view, CR and LF colour-coded, lines of 0-200 bytes",
         false,
         false,
         {"-x", "-c"},
         STREAM_MIXED,
         false,
         -1,
         -1},
        {"line",
         "line mode (--rx-nl raw), the bench's varied lines",
         true,
         true,
         {"--stdin", "--rx-nl", "raw"},
         STREAM_VARIED,
         true,
         -1,
         1.0},
        {"line-lf",
         "line mode, the default receive rule, the bench's varied lines",
         true,
         false,
         {"--stdin"},
         STREAM_VARIED,
         true,
         -1,
         1.0},
    };
    return list;
}

// The same 62 printable bytes and CR LF on every line, as a board's repeated log line: the
// screen's refresh costs little, so the figure is mostly the drawing into the pad.
std::string make_lines64(std::size_t bytes) {
    std::string line;
    for (int i = 0; i < 62; ++i)
        line += static_cast<char>('!' + (i * 7) % 94);
    line += "\r\n";
    std::string s;
    s.reserve(bytes + line.size());
    while (s.size() < bytes)
        s += line;
    return s;
}

// The same bytes on every run, so that the counts repeat.
struct Random {
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state >> 16);
    }
    char printable() { return static_cast<char>(' ' + next() % 95); }
};

std::string make_stream(int kind, std::size_t bytes) {
    if (kind == STREAM_REPEATED) return make_lines64(bytes);
    if (kind == STREAM_VARIED) return make_line_stream(bytes);
    Random r;
    std::string s;
    s.reserve(bytes + 256);
    while (s.size() < bytes) {
        if (kind == STREAM_RANDOM) {
            s += static_cast<char>(r.next() & 0xFF);
            continue;
        }
        const std::uint32_t n = kind == STREAM_DISTINCT ? 62
                                : kind == STREAM_MIXED  ? r.next() % 201
                                                        : 1;
        for (std::uint32_t i = 0; i < n; ++i)
            s += r.printable();
        s += kind == STREAM_ONE ? "\n" : "\r\n";
    }
    return s;
}

// Where the instructions ran: kestro's own code and the libraries it calls.
inline constexpr int OBJECT_KESTRO = 0;
inline constexpr int OBJECT_NCURSES = 1;
inline constexpr int OBJECT_TINFO = 2;
inline constexpr int OBJECT_LIBC = 3;
inline constexpr int OBJECT_OTHER = 4;  // the loader, valgrind's preloads
inline constexpr int OBJECT_COUNT = 5;
constexpr const char* OBJECT_NAMES[OBJECT_COUNT] = {"kestro", "libncurses", "libtinfo", "libc",
                                                    "other"};

int object_of(const std::string& path, const std::string& kestro) {
    const std::size_t slash = path.rfind('/');
    const std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (path == kestro || base == "kestro") return OBJECT_KESTRO;
    if (base.rfind("libncurses", 0) == 0) return OBJECT_NCURSES;
    if (base.rfind("libtinfo", 0) == 0) return OBJECT_TINFO;
    if (base.rfind("libc.so", 0) == 0) return OBJECT_LIBC;
    return OBJECT_OTHER;
}

// The self cost ("Ir") of each object in a callgrind file; false if it has none. A cost line
// after "calls=" is the call's inclusive cost, counted where it was spent.
bool callgrind_objects(const std::string& path, const std::string& kestro,
                       long long (&by_object)[OBJECT_COUNT]) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    std::fill(std::begin(by_object), std::end(by_object), 0);
    std::map<long, int> ids;  // the file's compressed object names
    int current = OBJECT_OTHER;
    bool after_call = false, any = false;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        const char c = line[0];
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '*') {
            if (after_call) {
                after_call = false;
                continue;
            }
            const char* at = line;
            while (*at && *at != ' ')
                ++at;
            by_object[current] += std::atoll(at);
            any = true;
        } else if (std::strncmp(line, "calls=", 6) == 0) {
            after_call = true;
        } else if (std::strncmp(line, "ob=", 3) == 0 || std::strncmp(line, "cob=", 4) == 0) {
            const bool own = line[0] == 'o';
            const char* name = line + (own ? 3 : 4);
            int object = OBJECT_OTHER;
            if (name[0] == '(') {
                const long id = std::strtol(name + 1, nullptr, 10);
                const char* close = std::strchr(name, ')');
                if (close && close[1] == ' ') {
                    std::string full = close + 2;
                    while (!full.empty() && full.back() == '\n')
                        full.pop_back();
                    ids[id] = object_of(full, kestro);
                }
                object = ids.count(id) ? ids[id] : OBJECT_OTHER;
            } else {
                std::string full = name;
                while (!full.empty() && full.back() == '\n')
                    full.pop_back();
                object = object_of(full, kestro);
            }
            if (own) current = object;
        }
    }
    std::fclose(f);
    return any;
}

// One run of one binary on one stream: the instructions of each object, false with a message on
// failure.
bool count_run(const InstructionOptions& o, const std::string& kestro, const Case& c,
               const std::string& stream, std::uint64_t& sent, const std::string& out_file,
               long long (&by_object)[OBJECT_COUNT]) {
    Program p;
    p.name = c.name;
    p.kind = c.line_mode ? KIND_PASS : KIND_FULL;
    p.argv = {o.valgrind, "--tool=callgrind", "-q", "--callgrind-out-file=" + out_file, kestro};
    p.argv.insert(p.argv.end(), c.options.begin(), c.options.end());
    p.argv.insert(p.argv.end(), {"-b", "115200", "{dev}"});
    // Where the last line fits on one row, it must show on the screen.
    p.shows_text =
        !c.line_mode && c.options.empty() && c.stream != STREAM_RANDOM && c.stream != STREAM_MIXED;
    Session s;
    if (session_open(s, p) < 0) return false;
    bool ok = true;
    if (!c.line_mode) {
        // Ready once the first screen has been drawn and has stayed unchanged a while.
        double start = now();
        while (s.output.empty() && !session_ended(s) && now() - start < START_LIMIT)
            read_terminal(s, 100);
        ok = !s.output.empty() && session_wait_ready(s, 0, 0.5, START_LIMIT) == 0;
    }
    // Line mode shows nothing before data: what is written before it reads waits in the pty.
    if (ok && c.line_mode) {
        PassResult r = run_pass_through(s, stream, 1e9);
        ok = r.ok && (r.damaged == 0 || !c.raw);  // other rules change the bytes
        sent = r.sent;
        if (ok) kill(s.pid, SIGTERM);  // it ends by the signal's default action
    } else if (ok) {
        FullResult r = run_full_screen(s, stream, 1e9);
        ok = r.ok && (!p.shows_text || r.last_line_seconds >= 0);
        sent = r.sent;
        if (ok && write(s.term_master, "\x03", 1) != 1) ok = false;  // Ctrl-C
    }
    double start = now();
    while (ok && !session_ended(s)) {
        read_terminal(s, 50);
        if (now() - start > EXIT_LIMIT) ok = false;
    }
    session_close(s);
    char real[4096];
    const std::string binary = realpath(kestro.c_str(), real) ? real : kestro;
    ok = ok && callgrind_objects(out_file, binary, by_object);
    if (!ok)
        std::fprintf(stderr, "bench: %s on %s: no instruction count\n", kestro.c_str(), c.name);
    if (o.profiles.empty()) unlink(out_file.c_str());
    return ok;
}

struct Job {
    const Case* c;
    std::string kestro;
    bool baseline;
    bool longer;
    pid_t pid = -1;
    std::string result;  // "bytes" and each object's instructions, once done
};

volatile pid_t workers[64];

void end_sessions(int) {
    kill_all_sessions();
    _exit(130);
}

void end_workers(int sig) {
    for (pid_t pid : workers)
        if (pid > 0) kill(pid, SIGTERM);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Every run in a process of its own, `jobs` at a time: callgrind is single-threaded.
int run_jobs(const InstructionOptions& o, std::vector<Job>& list) {
    // Made before the workers start: (stream, scale, longer) to its bytes.
    std::map<std::tuple<int, int, bool>, std::string> streams;
    for (const Job& j : list) {
        const std::size_t bytes = (j.longer ? o.long_bytes : o.short_bytes) / j.c->scale;
        auto key = std::make_tuple(j.c->stream, j.c->scale, j.longer);
        if (!streams.count(key)) streams[key] = make_stream(j.c->stream, bytes);
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        std::signal(sig, end_workers);
    std::string dir = o.scratch.empty() ? "/tmp" : o.scratch;
    std::size_t next = 0, running = 0, slot = 0;
    int failed = 0;
    std::map<pid_t, std::pair<std::size_t, std::string>> live;
    while (next < list.size() || running) {
        if (next < list.size() && running < static_cast<std::size_t>(o.jobs)) {
            Job& j = list[next];
            std::string result =
                dir + "/instructions." + std::to_string(getpid()) + "." + std::to_string(next);
            pid_t pid = fork();
            if (pid == 0) {
                for (int sig : {SIGINT, SIGTERM, SIGHUP})
                    std::signal(sig, end_sessions);
                prctl(PR_SET_PDEATHSIG, SIGTERM);
                const std::string& stream =
                    streams[std::make_tuple(j.c->stream, j.c->scale, j.longer)];
                std::uint64_t sent = 0;
                long long by_object[OBJECT_COUNT] = {};
                const std::string profile =
                    o.profiles.empty()
                        ? result + ".cg"
                        : o.profiles + "/" + j.c->name + (j.baseline ? ".baseline" : "") +
                              (j.longer ? ".long" : ".short") + ".callgrind";
                bool ok = count_run(o, j.kestro, *j.c, stream, sent, profile, by_object);
                FILE* f = ok ? std::fopen(result.c_str(), "w") : nullptr;
                if (f) {
                    std::fprintf(f, "%llu", static_cast<unsigned long long>(sent));
                    for (long long n : by_object)
                        std::fprintf(f, " %lld", n);
                    std::fputc('\n', f);
                    std::fclose(f);
                }
                _exit(ok ? 0 : 1);
            }
            if (pid < 0) {
                perror("bench: fork");
                return -1;
            }
            j.pid = pid;
            workers[slot++ % 64] = pid;
            live[pid] = {next, result};
            ++next, ++running;
            std::fprintf(stderr, "bench: instructions: %s, %s, %s stream\n", j.c->name,
                         j.baseline ? "baseline" : "kestro", j.longer ? "long" : "short");
            continue;
        }
        int status;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto at = live.find(pid);
        if (at == live.end()) continue;  // something a worker left behind
        --running;
        for (auto& w : workers)
            if (w == pid) w = 0;
        FILE* f = std::fopen(at->second.second.c_str(), "r");
        char buf[512] = "";
        if (f) {
            if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
            std::fclose(f);
            unlink(at->second.second.c_str());
        }
        list[at->second.first].result = buf;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        live.erase(at);
    }
    return failed ? -1 : 0;
}

// Instructions per byte, in all and by object; total < 0 if a run gave no count.
struct Figures {
    double total = -1;
    double by_object[OBJECT_COUNT] = {};
};

bool parse_result(const std::string& result, unsigned long long& bytes,
                  long long (&by_object)[OBJECT_COUNT]) {
    const char* at = result.c_str();
    char* end;
    bytes = std::strtoull(at, &end, 10);
    if (end == at) return false;
    for (long long& n : by_object) {
        at = end;
        n = std::strtoll(at, &end, 10);
        if (end == at) return false;
    }
    return true;
}

Figures per_byte(const Job& shorter, const Job& longer) {
    Figures f;
    unsigned long long b1 = 0, b2 = 0;
    long long n1[OBJECT_COUNT], n2[OBJECT_COUNT];
    if (!parse_result(shorter.result, b1, n1) || !parse_result(longer.result, b2, n2) || b2 <= b1)
        return f;
    const double bytes = static_cast<double>(b2 - b1);
    f.total = 0;
    for (int i = 0; i < OBJECT_COUNT; ++i) {
        f.by_object[i] = static_cast<double>(n2[i] - n1[i]) / bytes;
        f.total += f.by_object[i];
    }
    return f;
}

// "name figure" lines; '#' starts a comment.
std::map<std::string, double> read_figures(const std::string& path) {
    std::map<std::string, double> figures;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return figures;
    char line[512], name[128];
    double v;
    while (std::fgets(line, sizeof line, f))
        if (line[0] != '#' && std::sscanf(line, "%127s %lf", name, &v) == 2) figures[name] = v;
    std::fclose(f);
    return figures;
}

bool wanted(const InstructionOptions& o, const Case& c) {
    if (!o.only.empty())
        return ("," + o.only + ",").find(std::string(",") + c.name + ",") != std::string::npos;
    // The check keeps to the streams CI needs; a count or a record takes them all.
    return o.check.empty() || c.checked;
}

// Counts each stream's instructions per byte and prints them, by object (beside the
// baseline's, with the targets); 0 if every count was made and none is over the check's limit.
int run_instructions(const InstructionOptions& o) {
    std::vector<Job> list;
    for (const Case& c : cases()) {
        if (!wanted(o, c)) continue;
        for (int b = 0; b < (o.baseline.empty() ? 1 : 2); ++b)
            for (bool longer : {true, false})
                list.push_back({&c, b ? o.baseline : o.kestro, b == 1, longer, -1, {}});
    }
    // The dearest runs go first, so that the workers finish at about the same time.
    std::stable_sort(list.begin(), list.end(), [](const Job& x, const Job& y) {
        auto cost = [](const Job& j) { return j.c->stream == STREAM_ONE ? 2 : j.longer ? 1 : 0; };
        return cost(x) > cost(y);
    });
    bool ran = run_jobs(o, list) == 0;

    std::map<std::string, Figures> mine, base;
    for (const Case& c : cases()) {
        const Job* runs[2][2] = {};  // [baseline][longer]
        for (const Job& j : list)
            if (j.c == &c) runs[j.baseline][j.longer] = &j;
        for (int b = 0; b < 2; ++b)
            if (runs[b][0] && runs[b][1])
                (b ? base : mine)[c.name] = per_byte(*runs[b][0], *runs[b][1]);
    }

    std::fflush(stderr);
    FILE* out = o.out.empty() ? nullptr : std::fopen(o.out.c_str(), "w");
    std::printf(
        "Instructions per received byte (callgrind, user space, 80x24, %zu-%zu bytes;"
        " 1-byte lines a quarter of that)\n",
        o.short_bytes, o.long_bytes);
    std::printf("%-18s %9s %8s %10s %8s %8s %7s", "stream", "kestro", "own", "libncurses",
                "libtinfo", "libc", "other");
    if (!o.baseline.empty())
        std::printf(" %9s %7s  %s", "baseline", "ratio", "target (information)");
    std::printf("\n");
    for (const Case& c : cases()) {
        if (!mine.count(c.name)) continue;
        const Figures& f = mine[c.name];
        const double m = f.total, b = base.count(c.name) ? base[c.name].total : -1;
        std::string target;
        char buf[160];
        if (c.target_per_byte > 0) {
            std::snprintf(buf, sizeof buf, "<= %.0f per byte: %s", c.target_per_byte,
                          m <= c.target_per_byte ? "met" : "not met");
            target = buf;
        } else if (b > 0 && c.target_ratio == 1.0) {
            std::snprintf(buf, sizeof buf, "no dearer (<= 1.1x baseline): %s",
                          m <= 1.1 * b ? "met" : "not met");
            target = buf;
        } else if (b > 0 && c.target_ratio > 0) {
            std::snprintf(buf, sizeof buf, "<= %.1fx baseline: %s", c.target_ratio,
                          m <= c.target_ratio * b ? "met" : "not met");
            target = buf;
        }
        std::printf("%-18s %9.2f", c.name, m);
        for (int i = 0; i < OBJECT_COUNT; ++i)
            std::printf(" %*.2f",
                        i == OBJECT_NCURSES ? 10
                        : i == OBJECT_OTHER ? 7
                                            : 8,
                        f.by_object[i]);
        if (b > 0)
            std::printf(" %9.2f %6.2fx", b, m / b);
        else if (!o.baseline.empty())
            std::printf(" %9s %7s", "-", "-");
        std::printf("  %s\n", target.c_str());
        if (out) {
            std::fprintf(out,
                         "{\"instructions\":\"%s\",\"what\":\"%s\",\"checked\":%s,"
                         "\"per_byte\":%.2f",
                         c.name, c.what, c.checked ? "true" : "false", m);
            auto objects = [&](const char* key, const Figures& g) {
                std::fprintf(out, ",\"%s\":{", key);
                for (int i = 0; i < OBJECT_COUNT; ++i)
                    std::fprintf(out, "%s\"%s\":%.2f", i ? "," : "", OBJECT_NAMES[i],
                                 g.by_object[i]);
                std::fputc('}', out);
            };
            objects("objects", f);
            if (b > 0) {
                std::fprintf(out, ",\"baseline_per_byte\":%.2f", b);
                objects("baseline_objects", base[c.name]);
            }
            std::fputs("}\n", out);
        }
        if (m < 0 || (!o.baseline.empty() && b < 0)) ran = false;
    }
    if (out) std::fclose(out);
    if (!ran) return 1;

    if (!o.record.empty()) {
        // Figures of streams not counted this time stay as they were.
        std::map<std::string, double> figures = read_figures(o.record);
        for (const auto& [name, f] : mine)
            figures[name] = f.total;
        FILE* f = std::fopen(o.record.c_str(), "w");
        if (!f) return perror(o.record.c_str()), 1;
        std::fprintf(f,
                     "# Instructions per received byte of kestro, recorded by "
                     "`bench/run --instructions --record`.\n"
                     "# `bench/run --instructions --check` (CI) fails above %.2fx these and "
                     "%.1f more per byte.\n",
                     o.limit, CHECK_SLACK);
        for (const Case& c : cases())
            if (figures.count(c.name)) std::fprintf(f, "%-18s %.2f\n", c.name, figures[c.name]);
        std::fclose(f);
        std::printf("bench: figures recorded in %s\n", o.record.c_str());
    }
    if (!o.check.empty()) {
        std::map<std::string, double> recorded = read_figures(o.check);
        int over = 0;
        for (const Case& c : cases()) {
            if (!mine.count(c.name)) continue;
            std::string name = c.name;
            double m = mine[name].total;
            if (!recorded.count(name)) {
                std::printf("bench: %s: no recorded figure in %s\n", name.c_str(), o.check.c_str());
                ++over;
                continue;
            }
            double r = recorded[name];
            if (m > o.limit * r && m > r + CHECK_SLACK) {
                std::printf(
                    "bench: FAIL %s: %.2f instructions per byte, %.2fx the recorded "
                    "%.2f (limit %.2fx)\n",
                    name.c_str(), m, m / r, r, o.limit);
                ++over;
            } else if (m * o.limit < r && m < r - CHECK_SLACK) {
                std::printf(
                    "bench: %s: %.1f per byte, %.2fx the recorded %.1f: record the "
                    "new figures (bench/run --instructions --record)\n",
                    name.c_str(), m, m / r, r);
            }
        }
        if (over) return 1;
        std::printf("bench: instruction counts within %.2fx (or %.1f per byte) of %s\n", o.limit,
                    CHECK_SLACK, o.check.c_str());
    }
    return 0;
}

}  // namespace

int instructions_main(int argc, char** argv) {
    InstructionOptions o;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--kestro")
            o.kestro = value();
        else if (a == "--baseline")
            o.baseline = value();
        else if (a == "--valgrind")
            o.valgrind = value();
        else if (a == "--out")
            o.out = value();
        else if (a == "--check")
            o.check = value();
        else if (a == "--record")
            o.record = value();
        else if (a == "--only")
            o.only = value();
        else if (a == "--scratch")
            o.scratch = value();
        else if (a == "--profiles")
            o.profiles = value();
        else if (a == "--kib")  // the short stream; the long one is twice as long
            o.long_bytes = 2 * (o.short_bytes = std::strtoul(value().c_str(), nullptr, 10) << 10);
        else if (a == "--limit")
            o.limit = std::atof(value().c_str());
        else if (a == "--jobs")
            o.jobs = std::max(1, std::atoi(value().c_str()));
        else {
            std::fprintf(stderr,
                         "usage: %s --instructions --kestro PATH [--baseline PATH] [--out FILE]"
                         " [--check FILE | --record FILE] [--only a,b] [--kib N] [--limit X]"
                         " [--jobs N] [--valgrind PATH] [--scratch DIR] [--profiles DIR]\n",
                         argv[0]);
            return 2;
        }
    }
    if (o.kestro.empty()) {
        std::fprintf(stderr, "%s: --kestro PATH is needed\n", argv[0]);
        return 2;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);  // what a worker leaves behind comes to us
    return run_instructions(o);
}

}  // namespace bench
