// SPDX-License-Identifier: MIT
// kestro on a port served over the network: Debian's ser2net in front of a pty that the test
// plays as the board, RFC 2217 on its telnet accepter, in both interfaces; and the start-up
// failures of a network port, against a refusing address and a small server of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "screen_harness.h"

using namespace harness;
using namespace std::string_literals;
using screen_harness::ctrl;
using screen_harness::Emulator;
using screen_harness::Session;

namespace {

constexpr const char* SER2NET = "/usr/sbin/ser2net";

// A port of 127.0.0.1 that nothing listens on at the moment.
int free_port() {
    Fd s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &length) < 0)
        return -1;
    return ntohs(a.sin_port);
}

// Read from the kernel's table rather than by connecting: a probe would take ser2net's one
// connection.
bool listening(int port) {
    char entry[40];
    std::snprintf(entry, sizeof entry, "0100007F:%04X 00000000:0000 0A", port);
    return file_text("/proc/net/tcp").find(entry) != std::string::npos;
}

std::string every_byte() {
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[static_cast<std::size_t>(i)] = static_cast<char>(i);
    return all;
}

// Printable text with a CR, as a terminal sends Enter, about every 40 bytes.
std::string paste_text(std::size_t size) {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = i % 40 == 39 ? '\r' : static_cast<char>(' ' + (i * 7919) % 95);
    return text;
}

// ser2net serving one device with RFC 2217 to one client at a time, in the foreground, off
// syslog, the system's configuration and the device's UUCP lock.
class Ser2net {
  public:
    bool start(const std::string& device) {
        port_ = free_port();
        dir_.write("ser2net.yaml",
                   "connection: &board\n"
                   "  accepter: telnet(rfc2217),tcp,127.0.0.1," +
                       std::to_string(port_) +
                       "\n"
                       "  connector: serialdev," +
                       device +
                       ",9600n81,local\n"
                       "  options:\n"
                       "    max-connections: 1\n");
        const auto quiet = [] {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
        };
        if (port_ < 0 || !process_.start({SER2NET, "-n", "-d", "-u", "-c", dir_ / "ser2net.yaml",
                                          "-P", dir_ / "ser2net.pid"},
                                         quiet))
            return false;
        return wait_for([&] { return listening(port_) || !process_.running(); }, 5s) &&
               process_.running();
    }
    std::string address() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    void stop() {
        process_.signal(SIGTERM);
        process_.wait(5s);
    }

  private:
    TempDir dir_;
    ChildProcess process_;
    int port_ = -1;
};

// The far port as kestro set it with -b 57600 -t 2. A pty keeps the speed and the stop bits
// (it forces 8 data bits and no parity, whatever it is told).
bool far_port_set(int served) {
    const termios t = attributes_of(served);
    return cfgetospeed(&t) == B57600 && (t.c_cflag & CSTOPB);
}

// Types `text` on `terminal` as fast as it is taken while the board reads, until the board
// has it all or `timeout` passes; what the board read.
std::string paste(int terminal, int board, const std::string& text, Clock::duration timeout) {
    std::string got;
    std::size_t typed = 0;
    const auto deadline = Clock::now() + timeout;
    while (got.size() < text.size() && Clock::now() < deadline) {
        pollfd fds[2] = {{typed < text.size() ? terminal : -1, POLLOUT, 0}, {board, POLLIN, 0}};
        if (poll(fds, 2, 10) < 0) break;
        if (fds[0].revents & POLLOUT) {
            const ssize_t n = write(terminal, text.data() + typed,
                                    std::min<std::size_t>(4096, text.size() - typed));
            if (n > 0) typed += static_cast<std::size_t>(n);
        }
        if (fds[1].revents & POLLIN) read_some(board, got, 0);
        std::string shown;
        read_some(terminal, shown, 0);
    }
    return got;
}

}  // namespace

TEST(NetworkPort, LineModeSetsTheFarPortAndPassesEveryByte) {
    if (access(SER2NET, X_OK) != 0) GTEST_SKIP() << "no " << SER2NET;
    Pty board;
    ASSERT_TRUE(board.open());
    Ser2net server;
    ASSERT_TRUE(server.start(board.path));
    Kestro k;
    StartOptions raw;
    raw.raw_terminal = true;
    ASSERT_TRUE(k.start({"-s", "-b", "57600", "-t", "2", "--rx-nl", "raw", server.address()}, raw));
    ASSERT_TRUE(wait_for([&] {
        return far_port_set(board.slave.get()) &&
               !(attributes_of(k.terminal_slave()).c_lflag & ICANON);
    }));

    // Every byte value from the board, 0xFF included, and nothing of telnet's.
    const std::string all = every_byte();
    write_all(board.master.get(), all);
    std::string shown;
    read_until(k.terminal(), shown, [&](const std::string& s) { return s.size() >= all.size(); });
    EXPECT_EQ(shown, all);
    // And every byte value typed reaches the board as it was.
    write_all(k.terminal(), all);
    std::string got;
    read_until(board.master.get(), got,
               [&](const std::string& s) { return s.size() >= all.size(); });
    EXPECT_EQ(got, all);
    const std::string text = paste_text(100 * 1024);
    EXPECT_TRUE(paste(k.terminal(), board.master.get(), text, 20s) == text) << "paste cut short";

    // A paste the board does not take waits: past what the pty and the sockets hold, in
    // kestro's queue, and arrives whole once the board reads again.
    std::string held = paste_text(4 * 1024 * 1024);
    for (std::size_t i = 999; i < held.size(); i += 1000)
        held[i] = '\xff';
    std::size_t typed = 0;
    const auto typing_ends = Clock::now() + 20s;
    while (typed < held.size() && Clock::now() < typing_ends) {
        pollfd out{k.terminal(), POLLOUT, 0};
        if (poll(&out, 1, 10) > 0 && (out.revents & POLLOUT)) {
            const ssize_t n = write(k.terminal(), held.data() + typed,
                                    std::min<std::size_t>(4096, held.size() - typed));
            if (n > 0) typed += static_cast<std::size_t>(n);
        }
    }
    ASSERT_EQ(typed, held.size()) << "kestro stopped taking keys while the board read nothing";
    std::string took;
    read_until(
        board.master.get(), took, [&](const std::string& got) { return got.size() >= held.size(); },
        30s);
    EXPECT_TRUE(took == held) << took.size() << " of " << held.size() << " bytes";

    // ser2net serves one client: a second kestro is told the port is busy.
    std::string err;
    EXPECT_EQ(run_to_end({"-s", server.address()}, &err), 1);
    EXPECT_EQ(err, "Error opening serial port: " + error_text(EBUSY) + "\n");

    // The server gone ends the run as an unplugged adapter does.
    server.stop();
    EXPECT_EQ(k.wait(10s), 255);
    EXPECT_EQ(k.stderr_text(), "Error reading: " + error_text(EIO) + "\n");
}

TEST(NetworkPort, FullScreenShowsDumpsAndPastesAsOnALocalPort) {
    if (access(SER2NET, X_OK) != 0) GTEST_SKIP() << "no " << SER2NET;
    TempDir dir;
    Ser2net server;
    Session s;
    s.serve_device([&](const std::string& path) {
        return server.start(path) ? server.address() : std::string();
    });
    ASSERT_TRUE(s.start({"-b", "57600", "-t", "2"}, 24, 80, dir.path()));
    ASSERT_TRUE(wait_for([&] { return far_port_set(s.device().slave.get()); }));

    // The hex view shows 0xFF as one byte.
    s.type(ctrl('h'));
    ASSERT_TRUE(s.keys_taken());
    s.device_sends(
        "\xff"
        "A");
    EXPECT_TRUE(s.wait_row(0, "FF 41")) << s.screen().picture();
    s.type(ctrl('h') + ctrl('l'));
    ASSERT_TRUE(s.wait_row(0, "")) << s.screen().picture();

    // Every byte value reaches the buffer whole, telnet's doubling undone.
    const std::string all = every_byte();
    s.device_sends(all + "END");
    ASSERT_TRUE(s.wait_for([](const Emulator& e) { return e.find("END") >= 0; }))
        << s.screen().picture();
    s.type(ctrl('d'));
    ASSERT_TRUE(wait_for([&] { return dir.read("kestro-dump-00") == all + "END"; }))
        << dir.read("kestro-dump-00").size() << " bytes dumped";

    // A paste of 100 KB arrives whole, 0xFF and all.
    const std::string text = paste_text(100 * 1024) + "\xff";
    std::thread typist([&] { write_all(s.process().terminal(), text); });
    const std::string got = s.device_reads(text.size(), 20s);
    typist.join();
    std::string sent = text;  // Enter goes out as LF
    std::replace(sent.begin(), sent.end(), '\r', '\n');
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";

    server.stop();
    EXPECT_EQ(s.finish(), 1);
    EXPECT_EQ(s.stderr_text(), "Error reading: " + error_text(EIO) + "\n");
    EXPECT_EQ(s.terminal_state(),
              "normal screen, cooked input, echo, normal cursor keys, left the alternate "
              "screen 1 time(s)");
}

namespace {

// How the test's own server takes a client.
constexpr int FAR_AGREES = 0;   // to the COM-PORT-OPTION
constexpr int FAR_REFUSES = 1;  // the COM-PORT-OPTION
constexpr int FAR_IN_USE = 2;   // greets as ser2net greets a client beyond its one, and closes

// A server of the test's own, one client after another: it takes each as `mode` says, and
// answers each request with the value asked for, but a speed of `baud_answer` where that is
// not 0; `board_text` comes just before the answer to the speed, as a board's output would.
class FarPort {
  public:
    FarPort(int mode, int baud_answer, std::string board_text = "")
        : mode_(mode), baud_(baud_answer), board_text_(std::move(board_text)) {
        listener_.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_.get(), 1);
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FarPort() {
        stop_ = true;
        thread_.join();
    }
    std::string address() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            Fd client(accept(listener_.get(), nullptr, nullptr));
            if (mode_ == FAR_IN_USE) {
                // Closed before the client's requests come, which kestro then fails to send.
                write_all(client.get(),
                          "\xff\xfb\x03\xff\xfd\x03\xff\xfb\x01\xff\xfe\x01\xff\xfd\x00\xff\xfb\x00"
                          "\xff\xfd,Port already in use\r\n"s);
                continue;
            }
            std::string in;
            std::size_t at = 0;
            while (!stop_ && read_some(client.get(), in, 20)) {
                // Each request comes in one write of the client's.
                for (std::size_t end; (end = next_request(in, at)) != 0; at = end)
                    write_all(client.get(), answer_to(in.substr(at, end - at)));
            }
        }
    }
    // The end of the request at `at`, or 0 if it has not all come.
    static std::size_t next_request(const std::string& in, std::size_t at) {
        if (in.size() < at + 3) return 0;
        if (static_cast<unsigned char>(in[at + 1]) != 0xfa) return at + 3;
        const std::size_t se = in.find("\xff\xf0", at);
        return se == std::string::npos ? 0 : se + 2;
    }
    std::string answer_to(const std::string& r) const {
        const auto at = [&](std::size_t i) { return static_cast<unsigned char>(r[i]); };
        if (at(1) == 0xfb && at(2) == 44) return mode_ == FAR_REFUSES ? "\xff\xfe," : "\xff\xfd,";
        if (at(1) == 0xfd && at(2) == 6) return "\xff\xfc\x06";  // no TIMING-MARK
        if (at(1) == 0xfb || at(1) == 0xfd) return "";  // taken as asked, unanswered: allowed
        std::string a = r;
        a[3] = static_cast<char>(at(3) + 100);
        if (at(3) == 0) a.insert(4, "far");
        if (at(3) == 1 && baud_ > 0) {
            a = std::string("\xff\xfa,e", 4);
            for (int shift = 24; shift >= 0; shift -= 8)
                a += static_cast<char>(baud_ >> shift);
            a += "\xff\xf0";
        }
        return at(3) == 1 ? board_text_ + a : a;
    }

    int mode_;
    int baud_;
    std::string board_text_;
    Fd listener_;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

TEST(NetworkPort, StartUpFailuresAreReportedAsForALocalPort) {
    const int nobody = free_port();
    struct Case {
        const char* what;
        std::string address;
        std::vector<std::string> options;
        std::string message;
    };
    FarPort slower(FAR_AGREES, 9600);
    FarPort no_com_port(FAR_REFUSES, 0);
    FarPort in_use(FAR_IN_USE, 0);
    const Case cases[] = {
        {"nothing listens",
         "rfc2217://127.0.0.1:" + std::to_string(nobody),
         {},
         "Error opening serial port: " + error_text(ECONNREFUSED) + "\n"},
        {"no such host",
         "rfc2217://no-such-board.invalid:2217",
         {},
         "Error opening serial port: " + error_text(ENXIO) + "\n"},
        {"no port",
         "rfc2217://[::1]",
         {},
         "Error opening serial port: " + error_text(EINVAL) + "\n"},
        {"a port in use",
         in_use.address(),
         {},
         "Error opening serial port: " + error_text(EBUSY) + "\n"},
        {"a speed the far port does not take",
         slower.address(),
         {"-b", "57600"},
         "Error setting serial port options: " + error_text(EINVAL) + "\n"},
        {"a server without the COM-PORT-OPTION",
         no_com_port.address(),
         {},
         "Error setting serial port options: " + error_text(ENOTTY) + "\n"},
        {"a speed rejected before anything is sent",
         no_com_port.address(),
         {"-b", "57601"},
         "Invalid baudrate setting!\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-s"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(c.address);
        std::string err;
        EXPECT_EQ(run_to_end(args, &err), 1) << c.what;
        EXPECT_EQ(err, c.message) << c.what;
    }
}

TEST(NetworkPort, BoardOutputWhileTheFarPortIsSetIsShownFirst) {
    FarPort server(FAR_AGREES, 0, "booting\n");
    Kestro k;
    StartOptions raw;
    raw.raw_terminal = true;
    ASSERT_TRUE(k.start({"-s", "--rx-nl", "raw", server.address()}, raw));
    // Nothing more comes from the board: the text read while waiting for the answers is shown
    // all the same.
    std::string shown;
    EXPECT_TRUE(read_until_contains(k.terminal(), shown, "booting\n")) << shown;
    EXPECT_EQ(shown, "booting\n");
}
