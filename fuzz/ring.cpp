// SPDX-License-Identifier: MIT
// The receive ring and its dump. The input is a buffer size and a run of steps: bytes that
// arrive on the line (a pipe stands in for it) and are read until none wait, empty reads,
// resets, a hang-up, dumps with some names already taken, and a dump with every name taken.
// After each read the ring keeps its invariants and its newest read; every dump holds exactly
// what was received since the last reset, or its last `size` bytes, under the first free name.
// A second mode reads the line-mode way, into the start of the storage.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "buffer/buffer.h"
#include "model.h"
#include "serial/serial.h"

namespace {

constexpr int DUMP_NAMES = 100;
std::string base_dir;
std::string work_dir;  // empty before each dump, and after it
std::string full_dir;  // every dump name taken
int line_in = -1;      // the device end of the pipe that stands in for the line
int start_dir = -1;    // where libFuzzer was started: its corpus paths may be relative to it

std::string dump_name(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "kestro-dump-%02d", n);
    return name;
}

std::string read_file(const std::string& path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "(missing)";
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return s;
}

void write_file(const std::string& path, const std::string& content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        fuzz::fail("cannot prepare a dump name");
    close(fd);
}

int entries(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

void open_line() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK) < 0) fuzz::fail("pipe");
    kestro::serial_fd = fds[0];
    line_in = fds[1];
}

int waiting() {
    int n = 0;
    ioctl(kestro::serial_fd, FIONREAD, &n);
    return n;
}

// The ring's content, oldest first, as the dump must write it.
std::string expected_content(const std::string& received, std::int32_t size) {
    const std::size_t keep = std::min(received.size(), static_cast<std::size_t>(size));
    return received.substr(received.size() - keep);
}

// The two directories go when the run ends; a run that fails leaves them for a look.
void remove_directories() {
    for (const std::string& dir : {work_dir, full_dir}) {
        for (int n = 0; n < DUMP_NAMES; ++n)
            unlink((dir + "/" + dump_name(n)).c_str());
        rmdir(dir.c_str());
    }
    rmdir(base_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    base_dir = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/kestro-fuzz-ring.XXXXXX";
    if (mkdtemp(base_dir.data()) == nullptr) fuzz::fail("mkdtemp");
    work_dir = base_dir + "/work";
    full_dir = base_dir + "/full";
    mkdir(work_dir.c_str(), 0700);
    mkdir(full_dir.c_str(), 0700);
    for (int n = 0; n < DUMP_NAMES; ++n)
        write_file(full_dir + "/" + dump_name(n), "taken");
    std::atexit(remove_directories);
    start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (start_dir < 0) fuzz::fail("open .");
    open_line();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t kind = in.byte();
    const std::int32_t buffer_size = 1 + in.u16() % 5000;
    std::vector<unsigned char> storage(static_cast<std::size_t>(buffer_size), 0xAA);
    kestro::ReceiveBuffer& rb = kestro::receive_buffer;
    rb = kestro::ReceiveBuffer{};
    rb.storage = storage.data();
    rb.size = buffer_size;
    // Bytes left on the line by the last input would not be in this one's record.
    while (waiting() > 0) {
        char junk[4096];
        if (read(kestro::serial_fd, junk, sizeof junk) <= 0) break;
    }

    if (kind & 1) {
        // Line mode: each read overwrites the start of the storage with what waited, up to size.
        while (!in.empty()) {
            const std::vector<std::uint8_t> bytes = in.take(1 + in.byte() % 200);
            if (write(line_in, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
                fuzz::fail("write to the line");
            std::size_t at = 0;
            while (at < bytes.size()) {
                FUZZ_CHECK(kestro::port_receive_block() == 0);
                const std::size_t n = static_cast<std::size_t>(rb.render_start);
                FUZZ_CHECK(n == std::min(bytes.size() - at, static_cast<std::size_t>(buffer_size)));
                FUZZ_CHECK(std::memcmp(rb.storage, bytes.data() + at, n) == 0);
                FUZZ_CHECK(rb.head == 0 && rb.wrapped == 0);
                at += n;
            }
            FUZZ_CHECK(kestro::port_receive_block() == 0 && rb.render_start == 0);
        }
        return 0;
    }

    kestro::buffer_reset();
    std::string received;  // everything read since the last reset, in order
    while (!in.empty()) {
        const std::uint8_t step = in.byte();
        switch (step % 8) {
            case 0:
            case 1:
            case 2: {
                const std::vector<std::uint8_t> bytes = in.take(1 + in.byte() * 16u % 9000);
                if (write(line_in, bytes.data(), bytes.size()) !=
                    static_cast<ssize_t>(bytes.size()))
                    fuzz::fail("write to the line");
                std::size_t at = 0;
                while (at < bytes.size()) {
                    const std::int32_t head_before = rb.head;
                    FUZZ_CHECK(kestro::buffer_receive() == 0);
                    FUZZ_CHECK(0 <= rb.render_start && rb.render_start <= rb.head &&
                               rb.head <= rb.size);
                    // One read never goes on at index 0: it took the room up to the end.
                    const std::size_t n = static_cast<std::size_t>(rb.head - rb.render_start);
                    const std::size_t room = static_cast<std::size_t>(
                        head_before == rb.size ? rb.size : rb.size - head_before);
                    FUZZ_CHECK(n == std::min(bytes.size() - at, room));
                    FUZZ_CHECK(std::memcmp(rb.storage + rb.render_start, bytes.data() + at, n) ==
                               0);
                    if (head_before == rb.size) FUZZ_CHECK(rb.wrapped == 1 && rb.render_start == 0);
                    received.append(reinterpret_cast<const char*>(bytes.data() + at), n);
                    at += n;
                }
                break;
            }
            case 3: {
                // Nothing waits: the read finds none, but a full ring wraps all the same.
                const bool was_full = rb.head == rb.size;
                const std::int32_t wrapped = rb.wrapped;
                FUZZ_CHECK(kestro::buffer_receive() == 0);
                FUZZ_CHECK(rb.render_start == rb.head);
                FUZZ_CHECK(was_full ? (rb.head == 0 && rb.wrapped == 1) : rb.wrapped == wrapped);
                break;
            }
            case 4: {
                kestro::buffer_reset();
                received.clear();
                FUZZ_CHECK(rb.head == 0 && rb.wrapped == 0 && rb.render_start == 0);
                for (std::int32_t i = 0; i < rb.size; ++i)
                    FUZZ_CHECK(rb.storage[i] == 0);
                break;
            }
            case 5: {
                // A hang-up: the line is readable and gives nothing. The ring is left as it was.
                close(line_in);
                const kestro::ReceiveBuffer before = rb;
                errno = 0;
                FUZZ_CHECK(kestro::buffer_receive() == -1 && errno == EIO);
                FUZZ_CHECK(rb.head == (before.head == rb.size ? 0 : before.head));
                close(kestro::serial_fd);
                open_line();
                break;
            }
            case 6:
            case 7: {
                const std::uint8_t taken = in.byte();
                const bool all_taken = step % 8 == 7 && (taken & 0x80);
                const std::string& dir = all_taken ? full_dir : work_dir;
                if (chdir(dir.c_str()) < 0) fuzz::fail("chdir");
                if (all_taken) {
                    FUZZ_CHECK(kestro::dump_buffer() == -1);
                    FUZZ_CHECK(entries(full_dir) == DUMP_NAMES);
                    FUZZ_CHECK(read_file(dump_name(0)) == "taken" &&
                               read_file(dump_name(DUMP_NAMES - 1)) == "taken");
                    break;
                }
                // Some of the first names are taken; the dump goes to the first free one.
                int first_free = -1;
                for (int n = 0; n < 8; ++n) {
                    if (taken & (1u << n)) {
                        write_file(dump_name(n), "taken");
                    } else if (first_free < 0) {
                        first_free = n;
                    }
                }
                if (first_free < 0) first_free = 8;
                FUZZ_CHECK(kestro::dump_buffer() == 0);
                FUZZ_CHECK(read_file(dump_name(first_free)) == expected_content(received, rb.size));
                for (int n = 0; n < 8; ++n) {
                    if (taken & (1u << n)) FUZZ_CHECK(read_file(dump_name(n)) == "taken");
                    unlink(dump_name(n).c_str());
                }
                unlink(dump_name(first_free).c_str());
                FUZZ_CHECK(entries(work_dir) == 0);
                break;
            }
        }
    }
    if (fchdir(start_dir) < 0) fuzz::fail("fchdir");
    return 0;
}
