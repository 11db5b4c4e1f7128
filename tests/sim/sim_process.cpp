// SPDX-License-Identifier: MIT
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace simtest {

namespace {

// Appends what `fd` offers within `ms`; false at end of file or error.
bool read_some(int fd, std::string& into, int ms) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r <= 0) return r == 0;
    char chunk[65536];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

bool SimProcess::start(const std::vector<std::string>& args) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) < 0 || pipe2(err_pipe, O_CLOEXEC) < 0) return false;
    std::vector<std::string> full = {KESTRO_SIM_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        std::vector<char*> argv;
        for (std::string& a : full)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_.reset(out_pipe[0]);
    err_.reset(err_pipe[0]);
    auto deadline = Clock::now() + 5s;
    while (out_text_.find('\n') == std::string::npos && Clock::now() < deadline) {
        if (!read_some(out_.get(), out_text_, 50)) break;
    }
    std::size_t end = out_text_.find('\n');
    if (end == std::string::npos) return false;
    slave_path_ = out_text_.substr(0, end);
    return true;
}

SimProcess::~SimProcess() {
    if (pid_ > 0 && status_ == -2) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool SimProcess::running() {
    if (status_ != -2) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

int SimProcess::wait(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            status_ = -1;
            break;
        }
        read_some(err_.get(), err_text_, 10);
    }
    return status_;
}

void SimProcess::signal(int signal_number) {
    if (status_ == -2) kill(pid_, signal_number);
}

const std::string& SimProcess::err() {
    while (err_ && read_some(err_.get(), err_text_, status_ == -2 ? 0 : 50)) {
        if (status_ == -2) break;
        std::size_t before = err_text_.size();
        read_some(err_.get(), err_text_, 50);
        if (err_text_.size() == before) break;
    }
    return err_text_;
}

Fd open_line(const std::string& path) {
    Fd fd(open(path.c_str(), O_RDWR | O_NOCTTY));
    if (fd) {
        termios t{};
        tcgetattr(fd.get(), &t);
        cfmakeraw(&t);
        tcsetattr(fd.get(), TCSANOW, &t);
    }
    return fd;
}

std::string read_to_end(int fd, Clock::duration limit) {
    std::string out;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[65536];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

std::uint32_t crc32_of(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string temp_dir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestro-sim-test-XXXXXX";
    char* made = mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace simtest
