// SPDX-License-Identifier: MIT
// kestro-bench: measures kestro and other serial terminals side by side on ptys and writes one
// JSON record per program and round; report.py turns them into the table and the plot.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

#include "bench.h"

using namespace bench;

namespace {

// Parses the command line, builds the list of programs, and in each round puts them through up to
// four measurements, appending one JSON object per line to the output file. The transfer step runs
// the programs one after another, while the latency, idle and line-rate steps each open their
// sessions together and close them before returning. A program's failure goes into its own record,
// and failures of names that begin with kestro in the transfer and idle steps also decide the exit
// status. The soak and instruction modes branch off before the output file is opened.
struct Options {
    std::string kestro, baseline, out = "results.jsonl", only;
    int rounds = 3, latency_samples = 200;
    double mib = 32, idle_seconds = 10, write_limit = 15;
    bool smoke = false;
    bool soak = false;
    double line_rate_seconds = 20;  // 0: no line-rate run
    std::size_t line_rate_chunk = 4;
    bool line_rate_only = false;
    SoakOptions soak_options;
};

// The kind selects the treatment: KIND_FULL entries are timed by run_full_screen, KIND_IDLE_LOOP
// entries take part in the idle step alone, and the rest are timed by run_pass_through.
std::vector<Program> programs(const Options& o) {
    const std::string& k = o.kestro;
    const std::string& b = o.baseline;  // the build before a change, run beside kestro
    std::vector<Program> p = {
        {"raw-pty", KIND_RAW_PTY, {}},
        {"cat", KIND_PASS, {"cat", "{dev}"}, false},
        {"kestro-line", KIND_PASS, {k, "--stdin", "--rx-nl", "raw", "-b", "115200", "{dev}"}},
        {"picocom", KIND_PASS, {"picocom", "-q", "--nolock", "-b", "115200", "{dev}"}},
        {"tio", KIND_PASS, {"tio", "-b", "115200", "{dev}"}},
        {"microcom", KIND_PASS, {"microcom", "-f", "-s", "115200", "-p", "{dev}"}},
        {"busybox-microcom", KIND_PASS, {"busybox", "microcom", "-s", "115200", "{dev}"}},
        {"socat", KIND_PASS, {"socat", "STDIO,raw,echo=0", "{dev},raw,echo=0,b115200"}},
        {"cu", KIND_PASS, {"cu", "--nostop", "-s", "115200", "-l", "{dev}"}},
        {"minicom", KIND_FULL, {"minicom", "-o", "-b", "115200", "-D", "{dev}"}},
        {"screen", KIND_FULL, {"screen", "{dev}", "115200"}},
        {"kestro-text", KIND_FULL, {k, "-b", "115200", "{dev}"}},
        {"kestro-hex", KIND_FULL, {k, "-x", "-b", "115200", "{dev}"}, true, false, ""},
        {"baseline-line", KIND_PASS, {b, "--stdin", "--rx-nl", "raw", "-b", "115200", "{dev}"}},
        {"baseline-text", KIND_FULL, {b, "-b", "115200", "{dev}"}},
        {"baseline-hex", KIND_FULL, {b, "-x", "-b", "115200", "{dev}"}, true, false, ""},
        {"idle-loop", KIND_IDLE_LOOP, {}, false, false},
        {"idle-loop-pty", KIND_IDLE_LOOP, {"{dev}"}, false, false},
    };
    std::vector<Program> chosen;
    for (Program& each : p) {
        // rfind with position 0 is a starts-with test. Without a baseline path these entries have
        // no command to run, so they are dropped even when --only names them.
        if (b.empty() && each.name.rfind("baseline-", 0) == 0) continue;
        // Both sides are wrapped in commas so that only whole names match: with --only socat the
        // text searched is ",socat,", which does not contain ",cat,".
        bool wanted =
            o.only.empty() || ("," + o.only + ",").find("," + each.name + ",") != std::string::npos;
        if (wanted) chosen.push_back(each);
    }
    return chosen;
}

std::string json_text(const std::string& s) {
    std::string out = "\"";
    // The bytes must be unsigned: as a negative char, 0xe9 would be widened with its sign and
    // print as eight hex digits, more than esc can hold.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            out += '\\', out += static_cast<char>(c);
        else if (c < 0x20 || c > 0x7e) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

const char* kind_name(int kind) {
    switch (kind) {
        case KIND_RAW_PTY:
            return "limit";
        case KIND_PASS:
            return "pass";
        case KIND_FULL:
            return "full";
        default:
            return "reference";
    }
}

// _exit does not flush stdio, so whatever is still in the output buffer is lost. The steps call
// fflush after their records, which keeps finished ones in the file. 130 is the shell's code for
// SIGINT (128 + 2), used here for all three signals.
void on_signal(int) {
    kill_all_sessions();
    _exit(130);
}

// One program in one round: transfer, latencies, memory. False if a smoke check failed.
bool measure(const Program& p, const Options& o, const std::string& stream, int round, FILE* out) {
    Session s;
    std::string failure;
    bool ok = session_open(s, p) == 0;
    // The raw pty has no program behind it, so there is no start-up to wait for.
    if (ok && p.kind != KIND_RAW_PTY) ok = session_wait_ready(s, 0.4, 0.3, 3.0) == 0;
    // The record is opened before success is known, so that a program that did not start still
    // gets a line, with an error field in place of the figures.
    std::fprintf(out, "{\"round\":%d,\"program\":\"%s\",\"kind\":\"%s\"", round, p.name.c_str(),
                 kind_name(p.kind));
    if (!ok) failure = "did not start";
    if (ok && p.kind != KIND_FULL) {
        PassResult r = run_pass_through(s, stream, o.write_limit);
        ok = r.ok;
        if (ok) {
            // Sizes are in MiB of what was really sent, not of the stream: if the write limit
            // stops a 32 MiB stream at 8 MiB after 16 s, the rate is 0.5 MiB/s.
            double mib = static_cast<double>(r.sent) / (1 << 20);
            std::fprintf(out,
                         ",\"sent\":%llu,\"seconds\":%.6f,\"mib_s\":%.3f,\"cpu_s\":%.6f,"
                         "\"cpu_s_per_mib\":%.6f,\"damaged\":%llu,\"capped\":%s,"
                         "\"syscalls_per_mib\":%.1f",
                         static_cast<unsigned long long>(r.sent), r.seconds, mib / r.seconds,
                         r.cpu_seconds, r.cpu_seconds / mib,
                         static_cast<unsigned long long>(r.damaged), r.capped ? "true" : "false",
                         static_cast<double>(r.syscalls) / mib);
            // Damage sets the failure text but leaves ok true, so the figures and the memory peak
            // are still recorded beside the error.
            if (r.damaged) failure = "bytes lost or altered";
        }
    } else if (ok) {
        FullResult r = run_full_screen(s, stream, o.write_limit);
        ok = r.ok;
        if (ok) {
            double mib = static_cast<double>(r.sent) / (1 << 20);
            std::fprintf(out,
                         ",\"sent\":%llu,\"consume_s\":%.6f,\"mib_s\":%.3f,\"cpu_s\":%.6f,"
                         "\"cpu_s_per_mib\":%.6f,\"settle_s\":%.6f,\"last_line_s\":%.6f,"
                         "\"capped\":%s,\"syscalls_per_mib\":%.1f",
                         static_cast<unsigned long long>(r.sent), r.consume_seconds,
                         mib / r.consume_seconds, r.cpu_seconds, r.cpu_seconds / mib,
                         r.settle_seconds, r.last_line_seconds, r.capped ? "true" : "false",
                         static_cast<double>(r.syscalls) / mib);
            // A negative time means the line was not found on the modelled screen. Programs
            // without shows_text are left out, because run_full_screen does not look for the line
            // there.
            if (p.shows_text && r.last_line_seconds < 0) failure = "the last line never showed";
        }
    }
    // The memory peak is read from the live process tree, so this has to come before
    // session_close.
    if (ok) {
        if (p.kind != KIND_RAW_PTY)
            std::fprintf(out, ",\"hwm_kib\":%lld",
                         static_cast<long long>(tree_stats(s.pid).hwm_kib));
    } else if (failure.empty()) {
        failure = "transfer failed";
    }
    if (!failure.empty()) {
        // Only the last 300 bytes are kept, where an error message is likely to stand: 1000 bytes
        // of output are cut from offset 700, while 120 bytes are kept whole.
        std::string tail = s.output.substr(s.output.size() > 300 ? s.output.size() - 300 : 0);
        std::fprintf(out, ",\"error\":%s,\"output\":%s", json_text(failure).c_str(),
                     json_text(tail).c_str());
        std::fprintf(stderr, "bench: %s: %s\n", p.name.c_str(), failure.c_str());
    }
    std::fputs("}\n", out);
    std::fflush(out);
    session_close(s);
    return failure.empty();
}

// Every program at once, sampled in turn, so that a slow stretch of the machine falls on all of
// them alike rather than on whichever ran then.
void measure_latency(const std::vector<Program>& list, const Options& o, int round, FILE* out) {
    // Sized once and not grown afterwards, because started holds pointers into it. A push_back
    // here could move the sessions and leave those pointers dangling.
    std::vector<Session> sessions(list.size());
    std::vector<Session*> started;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].kind == KIND_IDLE_LOOP) continue;
        // A program that fails to open is left out of this step and gets no latency record; the
        // transfer step has its own record for such a failure.
        if (session_open(sessions[i], list[i]) == 0) started.push_back(&sessions[i]);
    }
    // All sessions are opened first and waited for afterwards, so their start-up times overlap
    // instead of adding up.
    for (Session* s : started)
        if (s->program->kind != KIND_RAW_PTY) session_wait_ready(*s, 0.4, 0.3, 3.0);
    std::vector<std::vector<double>> key(started.size()), screen(started.size());
    // The pauses alone set a floor on the run time: 200 samples of 10 programs with two pauses of
    // 1 ms each take at least 4 s.
    for (int i = 0; i < o.latency_samples; ++i) {
        for (std::size_t j = 0; j < started.size(); ++j) {
            key[j].push_back(key_sample(*started[j]));
            usleep(1000);
            screen[j].push_back(screen_sample(*started[j]));
            usleep(1000);
        }
    }
    for (std::size_t j = 0; j < started.size(); ++j) {
        // Failed samples are -1 and median_of drops them, so a figure of -1.0 in the record means
        // that no sample succeeded.
        std::fprintf(out,
                     "{\"round\":%d,\"program\":\"%s\",\"kind\":\"%s\",\"key_us\":%.1f,"
                     "\"screen_us\":%.1f,\"latency_samples\":%d}\n",
                     round, started[j]->program->name.c_str(), kind_name(started[j]->program->kind),
                     median_of(key[j]), median_of(screen[j]), o.latency_samples);
    }
    std::fflush(out);
    for (Session* s : started)
        session_close(*s);
}

// Every program at once, started and then left alone.
bool measure_idle(const std::vector<Program>& list, const Options& o, int round, FILE* out) {
    std::vector<Session> sessions(list.size());
    std::vector<Session*> started;
    // Runs parallel to started: both are pushed together, so index i names the same program in
    // started, which and results even when an earlier one failed to open.
    std::vector<const Program*> which;
    bool all_ok = true;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The raw pty has no process whose CPU time or wakeups could be counted. The idle loops
        // stay in, as a reference for the others.
        if (list[i].kind == KIND_RAW_PTY) continue;
        if (session_open(sessions[i], list[i]) == 0) {
            started.push_back(&sessions[i]);
            which.push_back(&list[i]);
        }
    }
    for (Session* s : started)
        session_wait_ready(*s, 0.4, 0.3, 3.0);
    // Let start-up work (screen set-up, history files) finish before the window opens.
    double start = now();
    // The terminals are read during this second too, so that a program still drawing its screen is
    // not held up by a full pty and does not carry that work into the window.
    while (now() - start < 1.0)
        for (Session* s : started)
            read_terminal(*s, 1);
    std::vector<IdleResult> results = run_idle(started, o.idle_seconds);
    for (std::size_t i = 0; i < started.size(); ++i) {
        // Has to be asked before the sessions are closed, since closing would end the programs
        // anyway.
        bool ended = session_ended(*started[i]);
        std::fprintf(out,
                     "{\"round\":%d,\"program\":\"%s\",\"kind\":\"%s\",\"idle_cpu_ms\":%.3f,"
                     "\"wakeups_s\":%.2f,\"idle_terminal_bytes\":%llu,\"idle_seconds\":%.1f%s}\n",
                     round, which[i]->name.c_str(), kind_name(which[i]->kind),
                     results[i].cpu_seconds * 1e3, results[i].wakeups_per_second,
                     static_cast<unsigned long long>(results[i].terminal_bytes), o.idle_seconds,
                     ended ? ",\"error\":\"ended while idle\"" : "");
        // The prefix covers kestro-line, kestro-text and kestro-hex. A peer or a baseline build
        // that ends gets the error in its record but does not change the result.
        if (ended && which[i]->name.rfind("kestro", 0) == 0) all_ok = false;
    }
    std::fflush(out);
    for (Session* s : started)
        session_close(*s);
    return all_ok;
}

// A 115200 bit/s line with 8 data bits, no parity and one stop bit carries 11,520 bytes a
// second; its bytes reach the program a few at a time.
constexpr double LINE_RATE = 11520;

// A fixed choice by exact name, applied on top of --only: a program missing here is not run at the
// line rate even when it is asked for.
bool at_line_rate(const Program& p) {
    for (const char* name :
         {"kestro-text", "kestro-hex", "kestro-line", "minicom", "picocom", "tio"})
        if (p.name == name) return true;
    return false;
}

// Every program at once, fed at the line rate.
void measure_line_rate(const std::vector<Program>& list, const Options& o, int round, FILE* out) {
    std::vector<Session> sessions(list.size());
    std::vector<Session*> started;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!at_line_rate(list[i])) continue;
        if (session_open(sessions[i], list[i]) == 0) started.push_back(&sessions[i]);
    }
    for (Session* s : started)
        session_wait_ready(*s, 0.4, 0.3, 3.0);
    // 1 MiB lasts about 91 s at 11,520 bytes a second, and run_line_rate starts over at its
    // beginning when a run is longer.
    const std::string stream = make_line_stream(1 << 20);
    std::vector<RateResult> results =
        run_line_rate(started, stream, LINE_RATE, o.line_rate_chunk, o.line_rate_seconds);
    for (std::size_t i = 0; i < started.size(); ++i) {
        const RateResult& r = results[i];
        const bool ended = session_ended(*started[i]);
        // CPU time is scaled to a minute of line traffic so that windows of different length
        // compare: 0.1 s used over 20 s is reported as 0.3. Calls and bytes are per second of the
        // measured window, not of the requested one.
        std::fprintf(out,
                     "{\"round\":%d,\"program\":\"%s\",\"kind\":\"%s\",\"rate_cpu_s_per_min\":%.4f,"
                     "\"rate_user_s_per_min\":%.4f,"
                     "\"rate_calls_s\":%.1f,\"rate_bytes_s\":%.1f,\"rate_chunk\":%zu,"
                     "\"rate_seconds\":%.1f%s}\n",
                     round, started[i]->program->name.c_str(), kind_name(started[i]->program->kind),
                     r.cpu_seconds / r.seconds * 60, r.user_seconds / r.seconds * 60,
                     static_cast<double>(r.syscalls) / r.seconds,
                     static_cast<double>(r.sent) / r.seconds, o.line_rate_chunk, r.seconds,
                     ended ? ",\"error\":\"ended at the line rate\"" : "");
    }
    std::fflush(out);
    for (Session* s : started)
        session_close(*s);
}

}  // namespace

int main(int argc, char** argv) {
    // Instructions per byte under callgrind: a mode of its own, with options of its own.
    if (argc > 1 && std::strcmp(argv[1], "--instructions") == 0)
        return instructions_main(argc, argv);
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // A flag at the very end yields an empty string, which atoi and atof turn into 0.
        auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--kestro")
            o.kestro = value();
        else if (a == "--baseline")
            o.baseline = value();
        else if (a == "--out")
            o.out = value();
        else if (a == "--only")
            o.only = value();
        else if (a == "--rounds")
            o.rounds = std::atoi(value().c_str());
        else if (a == "--mib")
            o.mib = std::atof(value().c_str());
        else if (a == "--idle")
            o.idle_seconds = std::atof(value().c_str());
        else if (a == "--latency")
            o.latency_samples = std::atoi(value().c_str());
        else if (a == "--write-limit")
            o.write_limit = std::atof(value().c_str());
        else if (a == "--smoke")
            o.smoke = true;
        else if (a == "--line-rate")
            o.line_rate_seconds = std::atof(value().c_str());
        else if (a == "--line-rate-chunk")
            o.line_rate_chunk = static_cast<std::size_t>(std::max(1, std::atoi(value().c_str())));
        else if (a == "--line-rate-only")
            o.line_rate_only = true;
        else if (a == "--soak")
            o.soak = true;
        else if (a == "--sim")
            o.soak_options.sim = value();
        else if (a == "--line-mib")
            o.soak_options.line_mib = std::atof(value().c_str());
        else if (a == "--flood-seconds")
            o.soak_options.flood_seconds = std::atof(value().c_str());
        else if (a == "--sizes") {
            // The list replaces the default sizes instead of adding to them.
            o.soak_options.sizes.clear();
            // The added comma closes the last number, so the loop needs no special case for it.
            // "80,,120" becomes "80,,120,": the empty item fails comma > at and is skipped, and
            // atoi stops at each comma, giving 80 and 120.
            std::string list = value() + ",";
            for (std::size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos;
                 at = comma + 1)
                if (comma > at) o.soak_options.sizes.push_back(std::atoi(list.c_str() + at));
        } else {
            std::fprintf(stderr,
                         "usage: %s --kestro PATH [--out FILE] [--only a,b] [--rounds N]"
                         " [--mib N] [--idle S] [--latency N] [--write-limit S] [--baseline PATH]"
                         " [--smoke] [--line-rate S] [--line-rate-chunk N] [--line-rate-only] | "
                         "--soak --sim PATH [--line-mib N] [--flood-seconds S]"
                         " [--sizes a,b] [--out FILE] | --instructions ...\n",
                         argv[0]);
            // Status 2 stands for a run that could not begin; 1 is kept for a run in which kestro
            // failed.
            return 2;
        }
    }
    if (o.kestro.empty()) {
        std::fprintf(stderr, "%s: --kestro PATH is needed\n", argv[0]);
        return 2;
    }
    // Set before any session is opened, so that an interrupt at any later point ends the child
    // programs as well.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        std::signal(sig, on_signal);
    // Programs that detach (screen's server) are handed back to us, so we can end them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    if (o.soak) {
        if (o.soak_options.sim.empty()) {
            std::fprintf(stderr, "%s: --soak needs --sim PATH\n", argv[0]);
            return 2;
        }
        // The soak run gets the output path rather than an open file, so it has to branch off
        // before the fopen below truncates that file.
        o.soak_options.kestro = o.kestro;
        o.soak_options.out = o.out;
        return run_soak(o.soak_options);
    }
    FILE* out = std::fopen(o.out.c_str(), "w");
    if (!out) {
        perror(o.out.c_str());
        return 2;
    }
    std::vector<Program> list = programs(o);
    // Made once, so every program in every round is sent the same bytes. The default of 32 MiB is
    // 33,554,432 bytes.
    std::string stream = make_line_stream(static_cast<std::size_t>(o.mib * (1 << 20)));
    bool ok = true;
    for (int round = 0; round < o.rounds; ++round) {
        // The other three steps are skipped here, so ok stays true and the exit status is 0
        // whatever the records say.
        if (o.line_rate_only) {
            std::fprintf(stderr, "bench: round %d/%d: line rate, %.0f s\n", round + 1, o.rounds,
                         o.line_rate_seconds);
            measure_line_rate(list, o, round, out);
            continue;
        }
        // Each round starts one program further on, so no program always runs first.
        for (std::size_t i = 0; i < list.size(); ++i) {
            // With three programs, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0. An empty list
            // does not enter the loop, so the remainder is not taken by zero.
            const Program& p = list[(i + static_cast<std::size_t>(round)) % list.size()];
            if (p.kind == KIND_IDLE_LOOP) continue;
            std::fprintf(stderr, "bench: round %d/%d: %s\n", round + 1, o.rounds, p.name.c_str());
            // Only kestro's own failures fail the run; a peer's are in its record.
            if (!measure(p, o, stream, round, out) && p.name.rfind("kestro", 0) == 0) ok = false;
        }
        std::fprintf(stderr, "bench: round %d/%d: latency, %d samples each\n", round + 1, o.rounds,
                     o.latency_samples);
        measure_latency(list, o, round, out);
        std::fprintf(stderr, "bench: round %d/%d: idle, %.0f s\n", round + 1, o.rounds,
                     o.idle_seconds);
        // The call stands to the left of && on purpose: the other way round, an earlier failure
        // would skip the idle measurement and its records.
        ok = measure_idle(list, o, round, out) && ok;
        if (o.line_rate_seconds > 0 && !o.smoke) {
            std::fprintf(stderr, "bench: round %d/%d: line rate, %.0f s\n", round + 1, o.rounds,
                         o.line_rate_seconds);
            measure_line_rate(list, o, round, out);
        }
    }
    std::fclose(out);
    return ok ? 0 : 1;
}
