// SPDX-License-Identifier: MIT
// Installs that share the serial ports, made the real way (a copy owned by root with the
// set-user-ID or set-group-ID bit) and run by an unprivileged user: the owner lends nothing,
// the group opens what the group may, and no error tells the user more than the user may know.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

constexpr uid_t USER = 65534;
constexpr gid_t USER_GROUP = 65534;

// The group an install shares the ports with; the user is not in it.
gid_t port_group() {
    const group* g = getgrnam("dialout");
    return g != nullptr ? g->gr_gid : 20;
}

// A line of /proc/PID/status ("Uid:", "Gid:"), its values only.
std::string status_line(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
}

// Whether every directory above `path` lets others pass, as the user must to run the copies.
bool others_reach(std::string path) {
    while (path.size() > 1) {
        path.erase(path.rfind('/'));
        struct stat st {};
        if (stat(path.empty() ? "/" : path.c_str(), &st) < 0 || !(st.st_mode & S_IXOTH))
            return false;
    }
    return true;
}

struct Install {
    const char* name;
    gid_t group;  // 0 for root's
    mode_t mode;
};

struct Privileges : ::testing::Test {
    TempDir dir;
    Pty device;
    std::string denied = "Error opening serial port: " + error_text(EACCES) + "\n";

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make setuid and setgid copies";
        // A binary for another CPU runs through the kernel's emulator hook, which drops the bits.
        if (kestro_is_emulated())
            GTEST_SKIP() << "kestro runs under emulation, where the set-ID bits are not honoured";
        struct statvfs fs {};
        if (statvfs(dir.path().c_str(), &fs) < 0 || (fs.f_flag & ST_NOSUID))
            GTEST_SKIP() << "temporary directory is mounted nosuid";
        if (!others_reach(dir.path())) GTEST_SKIP() << "the user cannot reach " << dir.path();
        if (!device.open()) GTEST_SKIP() << "no pty";
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    }

    std::string copy(const Install& install) {
        const std::string path = dir / install.name;
        std::ifstream in(kestro_binary(), std::ios::binary);
        std::ofstream(path, std::ios::binary) << in.rdbuf();
        EXPECT_EQ(chown(path.c_str(), 0, install.group), 0);
        EXPECT_EQ(chmod(path.c_str(), install.mode), 0);
        return path;
    }

    // Runs `program -s path` as the user, with no supplementary groups, on a terminal of its own.
    bool start(ChildProcess& kestro, Pty& terminal, const std::string& program,
               const std::string& path) {
        if (!terminal.open()) return false;
        const int tty = terminal.slave.get();
        termios t = attributes_of(tty);
        t.c_lflag |= ICANON | ECHO;
        tcsetattr(tty, TCSANOW, &t);
        // LeakSanitizer stops the threads with ptrace, which a set-ID process does not allow
        // on itself; every other test checks for leaks.
        const char* options = std::getenv("ASAN_OPTIONS");
        const std::string asan = std::string(options != nullptr ? options : "") + ":detect_leaks=0";
        return kestro.start({program, "-s", path}, [tty, asan] {
            setenv("ASAN_OPTIONS", asan.c_str(), 1);
            setsid();
            ioctl(tty, TIOCSCTTY, 0);
            dup2(tty, 0);
            dup2(tty, 1);
            if (setgroups(0, nullptr) < 0 || setresgid(USER_GROUP, USER_GROUP, USER_GROUP) < 0 ||
                setresuid(USER, USER, USER) < 0)
                _exit(125);
        });
    }

    // The status and standard error of a run that is expected to end by itself.
    int run(const std::string& program, const std::string& path, std::string& err) {
        ChildProcess kestro;
        Pty terminal;
        if (!start(kestro, terminal, program, path)) return -3;
        const int status = kestro.wait(10s, terminal.master.get());
        err = kestro.err();
        // A sanitizer build's leak check stops the threads with ptrace, which a set-ID process
        // may not do to itself, and then says only that it could not run; every other test
        // checks for leaks.
        const std::size_t check = err.find("==LeakSanitizer has encountered a fatal error.");
        if (check != std::string::npos) err.erase(err.rfind('\n', check) + 1);
        return status;
    }
};

const Install SETUID_ROOT{"setuid-root", 0, 04755};
const Install SETGID_PORTS{"setgid-ports", port_group(), 02755};
const Install BOTH{"setuid-root-setgid-ports", port_group(), 06755};

// The owner's rights would let the user read and type into another user's terminal, and tell
// which files exist where the user cannot look.
TEST_F(Privileges, NoInstallOpensWhatNeitherTheUserNorItsGroupMay) {
    // Another user's terminal: root's, mode 0600, as a logged-in pty is.
    ASSERT_EQ(chmod(device.path.c_str(), 0600), 0);
    // A directory only root may enter, with a file and without another.
    const std::string hidden = dir / "root-only";
    ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
    dir.write("root-only/present", "");
    ASSERT_EQ(chmod((hidden + "/present").c_str(), 0666), 0);
    ASSERT_EQ(symlink(device.path.c_str(), (hidden + "/terminal").c_str()), 0);

    for (const Install& install : {SETUID_ROOT, SETGID_PORTS, BOTH}) {
        const std::string program = copy(install);
        for (const std::string& path :
             {device.path, hidden + "/present", hidden + "/terminal", hidden + "/missing"}) {
            std::string err;
            EXPECT_EQ(run(program, path, err), 1) << install.name << " " << path;
            EXPECT_EQ(err, denied) << install.name << " " << path;
        }
    }
    // A device of the ports' group is not the user's: the setuid owner does not open it.
    ASSERT_EQ(chown(device.path.c_str(), 0, port_group()), 0);
    ASSERT_EQ(chmod(device.path.c_str(), 0660), 0);
    std::string err;
    EXPECT_EQ(run(copy(SETUID_ROOT), device.path, err), 1);
    EXPECT_EQ(err, denied);
}

TEST_F(Privileges, ASetgidInstallOpensItsGroupsDeviceAndThenDropsTheGroup) {
    ASSERT_EQ(chown(device.path.c_str(), 0, port_group()), 0);
    ASSERT_EQ(chmod(device.path.c_str(), 0660), 0);
    for (const Install& install : {SETGID_PORTS, BOTH}) {
        ChildProcess kestro;
        Pty terminal;
        ASSERT_TRUE(start(kestro, terminal, copy(install), device.path)) << install.name;
        // Line mode has taken its terminal: the port is open and locked.
        ASSERT_TRUE(wait_for([&] {
            return !(attributes_of(terminal.slave.get()).c_lflag & ICANON) || !kestro.running();
        }));
        ASSERT_TRUE(kestro.running()) << install.name << ": " << kestro.err();
        // Real, effective, saved and file-system ids: all the user's.
        EXPECT_EQ(status_line(kestro.pid(), "Uid:"), "65534\t65534\t65534\t65534");
        EXPECT_EQ(status_line(kestro.pid(), "Gid:"), "65534\t65534\t65534\t65534");
        write_all(terminal.master.get(), "a");
        std::string got;
        read_until_contains(device.master.get(), got, "a", 10s);
        EXPECT_EQ(got, "a") << install.name;
        kestro.signal(SIGTERM);
        EXPECT_EQ(kestro.wait(10s, terminal.master.get()), 143) << install.name;
    }
}

}  // namespace
