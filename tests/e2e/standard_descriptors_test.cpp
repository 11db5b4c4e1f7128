// SPDX-License-Identifier: MIT
// Started with a standard descriptor closed (`kestro -s DEV <&-`, a service, a cron job), kestro
// must not open the device on it: the board would be read as the keyboard or be written the
// program's own output. Each run must go as it goes with /dev/null there.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

struct Outcome {
    int status = -2;
    std::string err;
    std::string device_got;  // all the device was sent
};

bool operator==(const Outcome& a, const Outcome& b) {
    return a.status == b.status && a.err == b.err && a.device_got == b.device_got;
}

std::string shown(const Outcome& o) {
    return "status " + std::to_string(o.status) + ", stderr \"" + o.err + "\", device got \"" +
           o.device_got + "\"";
}

bool configured(const Pty& device) {
    return attributes_of(device.slave.get()).c_iflag == IGNBRK;
}

int waiting_input(const Pty& device) {
    int n = 0;
    return ioctl(device.slave.get(), FIONREAD, &n) < 0 ? -1 : n;
}

// One run with descriptor `fd` closed, or with /dev/null on it as a shell's redirection opens
// it. The device speaks; where the terminal is standard input a typed key, once it reaches the
// device, shows the run took its keys and had the time to send anything else. A run that goes
// on is then ended by SIGTERM.
Outcome run(const std::vector<std::string>& args, int fd, bool closed) {
    Outcome o;
    Pty device;
    if (!device.open()) return o;
    Kestro kestro;
    StartOptions options;
    options.in_child = [fd, closed] {
        if (closed) {
            close(fd);
            return;
        }
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        dup2(null, fd);
        close(null);
    };
    std::vector<std::string> argv = args;
    argv.push_back(device.path);
    if (!kestro.start(argv, options)) return o;
    wait_for([&] { return configured(device) || !kestro.running(); });
    write_all(device.master.get(), "hello\n");
    // Without the terminal as standard input both interfaces end by themselves.
    if (fd != 0) {
        // A whole line: the full screen without the terminal as its output leaves it as the
        // shell did, and the line reaches it only once it ends.
        write_all(kestro.terminal(), "k\n");
        read_until(device.master.get(), o.device_got, [&](const std::string& got) {
            return got.find('\n') != std::string::npos || !kestro.running();
        });
        wait_for([&] { return waiting_input(device) == 0 || !kestro.running(); });
        if (kestro.running()) kill(kestro.pid(), SIGTERM);
    }
    o.status = kestro.wait(10s);
    o.err = kestro.stderr_text();
    o.device_got += drain(device.master.get(), 50ms, 1s);
    return o;
}

}  // namespace

TEST(StandardDescriptors, AClosedOneRunsAsWithDevNullAndTheDeviceGetsOnlyWhatIsTyped) {
    Pty probe;
    if (!probe.open()) GTEST_SKIP() << "no pty";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool runs;  // goes on, so that what is typed reaches the device
    };
    // The last fails after the device is open, so its message is written with the device open.
    const Case cases[] = {{"full screen", {}, true},
                          {"line mode", {"-s"}, true},
                          {"a setting the device refuses", {"-s", "-d", "9"}, false}};
    for (const Case& c : cases) {
        const std::vector<std::string>& args = c.args;
        // An emulator started by the kernel's binfmt hook is handed the program's file on the
        // lowest free descriptor, so kestro finds a closed standard input open on it.
        for (int fd = kestro_is_emulated() ? 1 : 0; fd <= 2; ++fd) {
            const std::string name = c.name + std::string(", descriptor ") + std::to_string(fd);
            const Outcome null = run(args, fd, false);
            const Outcome closed = run(args, fd, true);
            EXPECT_EQ(closed, null)
                << name << "\n  closed:    " << shown(closed) << "\n  /dev/null: " << shown(null);
            EXPECT_EQ(closed.device_got, fd == 0 || !c.runs ? "" : "k\n") << name;
        }
    }
}
