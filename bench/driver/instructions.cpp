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
    std::size_t short_bytes = 1 << 20, long_bytes = 2 << 20;
    double limit = 1.25;
    int jobs = 2;
};
constexpr double START_LIMIT = 60.0;  // valgrind and the screen's set-up
constexpr double EXIT_LIMIT = 60.0;   // callgrind writes its counts on the way out

struct Case {
    const char* name;
    const char* what;
    bool line_mode;
    bool raw;                          // line mode's output is the stream itself
    std::vector<std::string> options;  // before the device path
    bool lines64;                      // the 64-byte text stream, else the varied one
    double target_per_byte;            // -1: none of its own
    double target_ratio;               // to the baseline; -1: none
};

// With the options the bench's own programs use; 80x24 and the default buffer throughout.
const std::vector<Case>& cases() {
    static const std::vector<Case> list = {
        {"text-64", "full screen, text, 64-byte lines", false, false, {}, true, 60, -1},
        {"varied", "full screen, text, the bench's varied lines", false, false, {}, false, -1, 0.6},
        {"hex", "full screen, hex view, 64-byte lines", false, false, {"-x"}, true, 200, -1},
        {"hex-color",
         "full screen, hex view, CR and LF colour-coded",
         false,
         false,
         {"-x", "-c"},
         true,
         200,
         -1},
        {"line",
         "line mode (--rx-nl raw), the bench's varied lines",
         true,
         true,
         {"--stdin", "--rx-nl", "raw"},
         false,
         -1,
         1.0},
        {"line-lf",
         "line mode, the default receive rule, the bench's varied lines",
         true,
         false,
         {"--stdin"},
         false,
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

// The total of callgrind's "Ir" events; -1 if the file has none.
long long callgrind_total(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    long long total = -1;
    char line[4096];
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "summary:", 8) == 0 || std::strncmp(line, "totals:", 7) == 0)
            total = std::atoll(line + (line[0] == 's' ? 8 : 7));
    std::fclose(f);
    return total;
}

// One run of one binary on one stream: the total instructions, -1 with a message on failure.
long long count_run(const InstructionOptions& o, const std::string& kestro, const Case& c,
                    const std::string& stream, std::uint64_t& sent, const std::string& out_file) {
    Program p;
    p.name = c.name;
    p.kind = c.line_mode ? KIND_PASS : KIND_FULL;
    p.argv = {o.valgrind, "--tool=callgrind", "-q", "--callgrind-out-file=" + out_file, kestro};
    p.argv.insert(p.argv.end(), c.options.begin(), c.options.end());
    p.argv.insert(p.argv.end(), {"-b", "115200", "{dev}"});
    p.shows_text = !c.line_mode && c.options.empty();
    Session s;
    if (session_open(s, p) < 0) return -1;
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
    long long total = ok ? callgrind_total(out_file) : -1;
    if (total < 0)
        std::fprintf(stderr, "bench: %s on %s: no instruction count\n", kestro.c_str(), c.name);
    unlink(out_file.c_str());
    return total;
}

struct Job {
    const Case* c;
    std::string kestro;
    bool baseline;
    bool longer;
    pid_t pid = -1;
    std::string result;  // "instructions bytes" once done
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
    const std::string s64 = make_lines64(o.short_bytes), l64 = make_lines64(o.long_bytes);
    const std::string sv = make_line_stream(o.short_bytes), lv = make_line_stream(o.long_bytes);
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
                    j.c->lines64 ? (j.longer ? l64 : s64) : (j.longer ? lv : sv);
                std::uint64_t sent = 0;
                long long n = count_run(o, j.kestro, *j.c, stream, sent, result + ".cg");
                FILE* f = std::fopen(result.c_str(), "w");
                if (f) {
                    std::fprintf(f, "%lld %llu\n", n, static_cast<unsigned long long>(sent));
                    std::fclose(f);
                }
                _exit(n < 0 ? 1 : 0);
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
        char buf[128] = "";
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

double per_byte(const Job& shorter, const Job& longer) {
    long long n1 = -1, n2 = -1;
    unsigned long long b1 = 0, b2 = 0;
    if (std::sscanf(shorter.result.c_str(), "%lld %llu", &n1, &b1) != 2 ||
        std::sscanf(longer.result.c_str(), "%lld %llu", &n2, &b2) != 2 || n1 < 0 || n2 < 0 ||
        b2 <= b1)
        return -1;
    return static_cast<double>(n2 - n1) / static_cast<double>(b2 - b1);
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

// Counts each stream's instructions per byte and prints them (beside the baseline's, with the
// targets); 0 if every count was made and none is over the check's limit.
int run_instructions(const InstructionOptions& o) {
    std::vector<Job> list;
    for (const Case& c : cases()) {
        if (!o.only.empty() &&
            ("," + o.only + ",").find(std::string(",") + c.name + ",") == std::string::npos)
            continue;
        for (int b = 0; b < (o.baseline.empty() ? 1 : 2); ++b)
            for (bool longer : {true, false})
                list.push_back({&c, b ? o.baseline : o.kestro, b == 1, longer, -1, {}});
    }
    // The long runs go first, so that two workers finish at about the same time.
    bool ran = run_jobs(o, list) == 0;

    std::map<std::string, double> mine, base;
    for (std::size_t i = 0; i + 1 < list.size(); i += 2)
        (list[i].baseline ? base : mine)[list[i].c->name] = per_byte(list[i + 1], list[i]);

    std::fflush(stderr);
    FILE* out = o.out.empty() ? nullptr : std::fopen(o.out.c_str(), "w");
    std::printf("Instructions per received byte (callgrind, user space, 80x24, %zu-%zu bytes)\n",
                o.short_bytes, o.long_bytes);
    if (o.baseline.empty())
        std::printf("%-10s %10s\n", "stream", "kestro");
    else
        std::printf("%-10s %10s %10s %7s  %s\n", "stream", "kestro", "baseline", "ratio",
                    "target (information)");
    for (const Case& c : cases()) {
        if (!mine.count(c.name)) continue;
        double m = mine[c.name], b = base.count(c.name) ? base[c.name] : -1;
        std::string target;
        char buf[160];
        if (b > 0 && c.target_per_byte > 0) {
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
        if (b > 0)
            std::printf("%-10s %10.2f %10.2f %6.2fx  %s\n", c.name, m, b, m / b, target.c_str());
        else
            std::printf("%-10s %10.2f\n", c.name, m);
        if (out) {
            std::fprintf(out, "{\"instructions\":\"%s\",\"what\":\"%s\",\"per_byte\":%.2f", c.name,
                         c.what, m);
            if (b > 0) std::fprintf(out, ",\"baseline_per_byte\":%.2f", b);
            std::fputs("}\n", out);
        }
        if (m < 0 || (!o.baseline.empty() && b < 0)) ran = false;
    }
    if (out) std::fclose(out);
    if (!o.baseline.empty())
        std::printf(
            "Also targeted (see the full bench run): full-screen throughput >= 1.4x the "
            "baseline's for text and >= 1.5x for hex, CPU per MiB down by as much; line "
            "mode throughput unchanged, its peak RSS <= picocom's.\n");
    if (!ran) return 1;

    if (!o.record.empty()) {
        FILE* f = std::fopen(o.record.c_str(), "w");
        if (!f) return perror(o.record.c_str()), 1;
        std::fprintf(f,
                     "# Instructions per received byte of kestro, recorded by "
                     "`bench/run --instructions --record`.\n"
                     "# `bench/run --instructions --check` (CI) fails above %.2fx these.\n",
                     o.limit);
        for (const Case& c : cases())
            if (mine.count(c.name)) std::fprintf(f, "%-10s %.2f\n", c.name, mine[c.name]);
        std::fclose(f);
        std::printf("bench: figures recorded in %s\n", o.record.c_str());
    }
    if (!o.check.empty()) {
        std::map<std::string, double> recorded = read_figures(o.check);
        int over = 0;
        for (const Case& c : cases()) {
            if (!mine.count(c.name)) continue;
            std::string name = c.name;
            double m = mine[name];
            if (!recorded.count(name)) {
                std::printf("bench: %s: no recorded figure in %s\n", name.c_str(), o.check.c_str());
                ++over;
                continue;
            }
            double r = recorded[name];
            if (m > o.limit * r) {
                std::printf(
                    "bench: FAIL %s: %.1f instructions per byte, %.2fx the recorded "
                    "%.1f (limit %.2fx)\n",
                    name.c_str(), m, m / r, r, o.limit);
                ++over;
            } else if (m * o.limit < r) {
                std::printf(
                    "bench: %s: %.1f per byte, %.2fx the recorded %.1f: record the "
                    "new figures (bench/run --instructions --record)\n",
                    name.c_str(), m, m / r, r);
            }
        }
        if (over) return 1;
        std::printf("bench: instruction counts within %.2fx of %s\n", o.limit, o.check.c_str());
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
                         " [--jobs N] [--valgrind PATH] [--scratch DIR]\n",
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
