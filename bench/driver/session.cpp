// SPDX-License-Identifier: MIT
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "bench.h"

namespace bench {

namespace {

// Runs a program on its own pseudo-terminal beside a device line, records what it draws, measures
// its process tree from /proc and tears it all down. session_open makes the device pty unless the
// Session already names a line, then forks the program and remembers its pid in live_roots.
// read_terminal drains the output and session_wait_ready loops over it until it settles.
// session_ended collects the exit status once, and session_close kills the tree. live_roots tells
// session_close which children to spare and kill_all_sessions which to kill.
constexpr int MAX_LIVE = 64;
volatile pid_t live_roots[MAX_LIVE];

// A slot holding 0 is free. When all 64 are taken, the pid is not recorded.
void remember(pid_t pid) {
    for (auto& slot : live_roots)
        if (slot == 0) {
            slot = pid;
            return;
        }
}

void forget(pid_t pid) {
    for (auto& slot : live_roots)
        if (slot == pid) slot = 0;
}

bool is_root(pid_t pid) {
    for (pid_t slot : live_roots)
        if (slot == pid) return true;
    return false;
}

// Every process on the machine with its parent.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> result;
    DIR* proc = opendir("/proc");
    if (!proc) return result;
    while (dirent* e = readdir(proc)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        char path[64], buf[512];
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
        int fd = open(path, O_RDONLY);
        if (fd < 0) continue;
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n <= 0) continue;
        buf[n] = 0;
        const char* close_paren = std::strrchr(buf, ')');  // the name may hold anything
        char state;
        int ppid;
        // Scanning starts after the last parenthesis, so "12 (a) b) S 7" still yields state S and
        // parent 7.
        if (close_paren && std::sscanf(close_paren + 1, " %c %d", &state, &ppid) == 2)
            result[pid] = ppid;
    }
    closedir(proc);
    return result;
}

// Breadth first over one snapshot: with root 10, 20 a child of 10 and 30 a child of 20, the result
// is 10, 20, 30. The root is in it even if it has ended.
std::vector<pid_t> tree_of(pid_t root) {
    std::map<pid_t, pid_t> all = parents();
    std::vector<pid_t> tree{root};
    // By index, because push_back inside the loop may move the vector's storage.
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (auto [pid, ppid] : all)
            if (ppid == tree[i]) tree.push_back(pid);
    return tree;
}

std::string read_file(const std::string& path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return s;
}

// The number after the first occurrence of name. A missing name or an empty text gives 0, so a
// process that vanished adds nothing to a sum.
std::int64_t field(const std::string& status, const char* name) {
    std::size_t at = status.find(name);
    return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + std::strlen(name));
}

int open_pty(int& master, int& slave, std::string& path) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) return -1;
    path = ptsname(master);
    slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave < 0) return -1;
    // Raw from the start, as a device line and as a terminal whose output is not post-processed:
    // `cat DEV` configures nothing, and every program should be judged by its own bytes.
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(slave, TCSANOW, &t);
    // The read loops on the master end when it runs dry; a blocking master would hang them there.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fchmod(slave, 0666);  // cu opens the line as its own user
    return 0;
}

void reap_children() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace

// Returns 0, or -1 after printing the error. Only a pointer to p is kept, so p must outlive any
// use of s.program.
int session_open(Session& s, const Program& p) {
    s.program = &p;
    if (s.dev_path.empty() && open_pty(s.dev_master, s.dev_slave, s.dev_path) < 0) {
        perror("bench: device pty");
        return -1;
    }
    if (p.kind == KIND_RAW_PTY) return 0;
    int term_slave;
    std::string term_path;
    if (open_pty(s.term_master, term_slave, term_path) < 0) {
        perror("bench: terminal pty");
        return -1;
    }
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    // Set before the fork, so the program finds 24 by 80 from its first query.
    ioctl(term_slave, TIOCSWINSZ, &size);

    std::vector<std::string> args;
    for (std::string a : p.argv) {
        // Works on a copy and replaces the first {dev} of an argument: with /dev/pts/5, "-l{dev}"
        // becomes "-l/dev/pts/5".
        if (std::size_t at = a.find("{dev}"); at != std::string::npos) a.replace(at, 5, s.dev_path);
        args.push_back(a);
    }
    s.pid = fork();
    if (s.pid < 0) {
        perror("bench: fork");
        return -1;
    }
    if (s.pid == 0) {
        // Only a session leader can take a controlling terminal, so this precedes TIOCSCTTY. It
        // also makes the pid a process group id, which kill_all_sessions relies on.
        setsid();
        ioctl(term_slave, TIOCSCTTY, 0);
        // Duplicated descriptors share their status flags, so clearing the flag here gives the
        // program blocking standard streams.
        fcntl(term_slave, F_SETFL, fcntl(term_slave, F_GETFL) & ~O_NONBLOCK);
        for (int fd = 0; fd < 3; ++fd)
            dup2(term_slave, fd);
        if (!s.directory.empty() && chdir(s.directory.c_str()) < 0) _exit(127);
        if (p.kind == KIND_IDLE_LOOP) {
            // With a device named, the wait is on it, as a terminal's receive wait is.
            int fd = args.empty() ? -1 : open(args[0].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            for (;;) {
                // select may change both the timeout and the set, so both are rebuilt on each
                // pass. Without a device it is a plain 10 ms sleep.
                timeval tv{0, 10000};
                fd_set set;
                FD_ZERO(&set);
                if (fd >= 0) FD_SET(fd, &set);
                select(fd + 1, fd >= 0 ? &set : nullptr, nullptr, nullptr, &tv);
            }
        }
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Standard error is the pty by now, so this message arrives in s.output. _exit then leaves
        // alone the stdio buffers copied from the parent.
        std::fprintf(stderr, "bench: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    remember(s.pid);
    close(term_slave);
    return 0;
}

bool session_ended(Session& s) {
    if (s.pid <= 0) return false;
    if (s.exit_status >= 0) return true;
    int status;
    if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
        // A signal is reported as a shell does: SIGKILL, 9, gives 137. A status of 0 or more also
        // marks the child as reaped, so it is not waited for again.
        s.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        forget(s.pid);
        return true;
    }
    return false;
}

std::size_t read_terminal(Session& s, int timeout_ms) {
    if (s.term_master < 0) return 0;
    pollfd fd{s.term_master, POLLIN, 0};
    if (poll(&fd, 1, timeout_ms) <= 0) return 0;
    std::size_t total = 0;
    static char buf[1 << 16];
    for (ssize_t n; (n = read(s.term_master, buf, sizeof buf)) > 0;) {
        // Room for a full read is made ahead, more than doubling each time: 1 MiB held leads to a
        // reserve of 3 MiB, so long output is seldom copied.
        if (s.output.capacity() - s.output.size() < sizeof buf)
            s.output.reserve(s.output.size() * 2 + (1 << 20));
        s.output.append(buf, static_cast<std::size_t>(n));
        total += static_cast<std::size_t>(n);
        // Each entry pairs a read's time with the output's size after it, so a chunk begins where
        // the previous one ended.
        s.chunks.emplace_back(now(), s.output.size());
    }
    return total;
}

// Ready once min has passed and output has been still for quiet, or at max regardless. With 0.5,
// 0.2 and 5, output that stops at 0.8 s gives about 1.0 s. Returns -1 if the program ends first.
int session_wait_ready(Session& s, double min, double quiet, double max) {
    double start = now(), last = start;
    for (;;) {
        if (read_terminal(s, 10) > 0) last = now();
        if (session_ended(s)) return -1;
        double t = now();
        if (t - start >= max || (t - start >= min && t - last >= quiet)) return 0;
    }
}

TreeStats tree_stats(pid_t root) {
    TreeStats stats;
    if (root <= 0) return stats;
    for (pid_t pid : tree_of(root)) {
        std::string base = "/proc/" + std::to_string(pid);
        // A sum of each process's own peak; the peaks need not have coincided.
        stats.hwm_kib += field(read_file(base + "/status"), "VmHWM:");
        std::string io = read_file(base + "/io");
        stats.syscalls += field(io, "syscr:") + field(io, "syscw:");
        ++stats.processes;
        // utime and stime, fields 14 and 15, after the command in parentheses.
        const std::string stat = read_file(base + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close != std::string::npos) {
            unsigned long long utime = 0, stime = 0;
            // Suppressed conversions are not counted in the result, so 2 means both times were
            // read.
            if (std::sscanf(stat.c_str() + close + 1,
                            " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                            &stime) == 2)
                stats.user_seconds +=
                    static_cast<double>(utime) / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
        DIR* tasks = opendir((base + "/task").c_str());
        if (!tasks) continue;
        while (dirent* e = readdir(tasks)) {
            if (e->d_name[0] == '.') continue;
            std::string task = base + "/task/" + e->d_name;
            // The first figure is nanoseconds on the CPU: 2500000000 adds 2.5 s.
            stats.cpu_seconds += std::atof(read_file(task + "/schedstat").c_str()) * 1e-9;
            std::string status = read_file(task + "/status");
            // The first name is also part of the second; the search finds the right line because
            // the kernel prints the voluntary count first.
            stats.switches += field(status, "voluntary_ctxt_switches:") +
                              field(status, "nonvoluntary_ctxt_switches:");
        }
        closedir(tasks);
    }
    return stats;
}

void session_close(Session& s) {
    if (s.pid > 0 && !session_ended(s)) {
        // Taken before any signal: once a parent dies its children get a new one, and a walk from
        // the root would miss them.
        std::vector<pid_t> tree = tree_of(s.pid);
        for (pid_t pid : tree)
            kill(pid, SIGTERM);
        for (int i = 0; i < 50 && !session_ended(s); ++i) {
            read_terminal(s, 10);  // a program may block on a full terminal while it exits
            reap_children();
        }
        for (pid_t pid : tree)
            kill(pid, SIGKILL);
        waitpid(s.pid, nullptr, 0);
        forget(s.pid);
    }
    // Whatever the program left behind was handed to us (we are the subreaper).
    for (auto [pid, ppid] : parents())
        if (ppid == getpid() && !is_root(pid)) kill(pid, SIGKILL);
    reap_children();
    // Lock files that killed peers left for the device; the next pty may get the same name.
    if (!s.dev_path.empty() && s.dev_master >= 0) {
        // For /dev/pts/5 this is /var/lock/LCK..5.
        std::string lock = "/var/lock/LCK.." + s.dev_path.substr(s.dev_path.rfind('/') + 1);
        unlink(lock.c_str());
    }
    for (int* fd : {&s.dev_master, &s.dev_slave, &s.term_master})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    // From here session_ended returns false, so a caller must ask it before closing.
    s.pid = -1;
}

void kill_all_sessions() {
    // Free slots must be skipped: kill with pid 0 would signal the caller's own process group.
    for (pid_t pid : live_roots)
        if (pid > 0) {
            kill(-pid, SIGKILL);  // its process group: each program leads its own session
            kill(pid, SIGKILL);
        }
}

}  // namespace bench
