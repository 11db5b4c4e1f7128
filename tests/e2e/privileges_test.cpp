// SPDX-License-Identifier: MIT
// Installs that share the serial ports, made the real way (a copy owned by root with the
// set-user-ID or set-group-ID bit, or with file capabilities) and run by an unprivileged user:
// the owner and the capabilities lend nothing, the group opens what the group may, and no error
// tells the user more than the user may know.
#include <endian.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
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

// In the child, once it is the user: `caps` (bits of CAP_*) in every set, ambient included, as
// a service manager hands them down; an exec then gives them to any program.
bool keep_ambient(std::uint64_t caps) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[2]{};
    for (int i = 0; i < 2; ++i) {
        const auto word = static_cast<std::uint32_t>(caps >> (32 * i));
        sets[i] = {word, word, word};
    }
    if (syscall(SYS_capset, &header, sets) < 0) return false;
    for (int cap = 0; cap < 64; ++cap)
        if (((caps >> cap) & 1) && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) < 0)
            return false;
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
    std::uint64_t ambient = 0;  // capabilities the user's run is handed down (status 77 if not)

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

    // A copy with the file capabilities `permitted` (bits of CAP_*), effective at exec if
    // `effective`, as setcap gives them; "" where the file system keeps none.
    std::string capability_copy(const char* name, std::uint64_t permitted, bool effective) {
        const std::string path = copy({name, 0, 0755});
        vfs_cap_data caps{};
        caps.magic_etc = htole32(VFS_CAP_REVISION_2 | (effective ? VFS_CAP_FLAGS_EFFECTIVE : 0));
        caps.data[0].permitted = htole32(static_cast<std::uint32_t>(permitted));
        caps.data[1].permitted = htole32(static_cast<std::uint32_t>(permitted >> 32));
        if (setxattr(path.c_str(), "security.capability", &caps, sizeof caps, 0) < 0) return "";
        return path;
    }

    // Runs `program -s path` as the user, with no supplementary groups, on a terminal of its own
    // (`args` instead of "-s path" if given; in `cwd` if given).
    bool start(ChildProcess& kestro, Pty& terminal, const std::string& program,
               const std::string& path, std::vector<std::string> args = {},
               const std::string& cwd = "") {
        if (!terminal.open()) return false;
        const int tty = terminal.slave.get();
        termios t = attributes_of(tty);
        t.c_lflag |= ICANON | ECHO;
        tcsetattr(tty, TCSANOW, &t);
        // LeakSanitizer stops the threads with ptrace, which a set-ID process does not allow
        // on itself; every other test checks for leaks.
        const char* options = std::getenv("ASAN_OPTIONS");
        const std::string asan = std::string(options != nullptr ? options : "") + ":detect_leaks=0";
        if (args.empty()) args = {"-s", path};
        args.insert(args.begin(), program);
        return kestro.start(args, [tty, asan, cwd, caps = ambient] {
            setenv("ASAN_OPTIONS", asan.c_str(), 1);
            setenv("TERM", "xterm-256color", 1);
            if (!cwd.empty() && chdir(cwd.c_str()) < 0) _exit(126);
            setsid();
            ioctl(tty, TIOCSCTTY, 0);
            dup2(tty, 0);
            dup2(tty, 1);
            if (caps != 0) prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
            if (setgroups(0, nullptr) < 0 || setresgid(USER_GROUP, USER_GROUP, USER_GROUP) < 0 ||
                setresuid(USER, USER, USER) < 0)
                _exit(125);
            if (caps != 0 && !keep_ambient(caps)) _exit(77);
        });
    }

    // The status and standard error of a run that is expected to end by itself.
    int run(const std::string& program, const std::string& path, std::string& err) {
        ChildProcess kestro;
        Pty terminal;
        if (!start(kestro, terminal, program, path)) return -3;
        const int status = kestro.wait(10s, terminal.master.get());
        err = kestro.err();
        // A sanitizer build's leak check stops the threads with ptrace, which a set-ID or
        // capability process may not do to itself, and then says only that it could not run;
        // every other test checks for leaks.
        without_leak_check_failure(err);
        return status;
    }

    static void without_leak_check_failure(std::string& err) {
        const std::size_t check = err.find("==LeakSanitizer has encountered a fatal error.");
        if (check != std::string::npos) err.erase(err.rfind('\n', check) + 1);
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

// The capability sets of a running process, as /proc shows them.
std::string capabilities_of(pid_t pid) {
    std::string sets;
    for (const char* key : {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:"})
        sets += std::string(key) + status_line(pid, key) + " ";
    return sets;
}

constexpr std::uint64_t bit(int capability) {
    return std::uint64_t{1} << capability;
}

// setcap cap_dac_override+ep lets whoever runs the copy open any file for reading and writing
// and write in any directory: a capability install must lend it no more than a set-ID one.
TEST_F(Privileges, ACapabilityInstallOpensAndWritesNothingTheUserMayNot) {
    const std::string program = capability_copy("dac-override", bit(CAP_DAC_OVERRIDE), true);
    if (program.empty()) GTEST_SKIP() << dir.path() << " keeps no file capabilities";
    ASSERT_EQ(chmod(device.path.c_str(), 0600), 0);
    const std::string hidden = dir / "root-only";
    ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
    dir.write("root-only/present", "");
    ASSERT_EQ(symlink(device.path.c_str(), (hidden + "/terminal").c_str()), 0);
    // Root's file, as /etc/shadow is.
    dir.write("root-file", "secret");
    ASSERT_EQ(chmod((dir / "root-file").c_str(), 0600), 0);
    for (const std::string& path : {device.path, dir / "root-file", hidden + "/present",
                                    hidden + "/terminal", hidden + "/missing"}) {
        std::string err;
        EXPECT_EQ(run(program, path, err), 1) << path;
        EXPECT_EQ(err, denied) << path;
    }

    // The same right handed down in the ambient set, to a plain copy.
    ambient = bit(CAP_DAC_OVERRIDE);
    const std::string plain = copy({"plain", 0, 0755});
    for (const std::string& path : {device.path, dir / "root-file"}) {
        std::string err;
        const int status = run(plain, path, err);
        if (status == 77) GTEST_SKIP() << "no ambient capabilities here";
        EXPECT_EQ(status, 1) << "ambient " << path;
        EXPECT_EQ(err, denied) << "ambient " << path;
    }
    ambient = 0;

    // A dump in a directory only root may write to, as /etc is: refused, and nothing is made.
    const std::string root_dir = dir / "root-dir";
    ASSERT_EQ(mkdir(root_dir.c_str(), 0755), 0);
    Pty users_device;
    ASSERT_TRUE(users_device.open());
    ASSERT_EQ(chown(users_device.path.c_str(), USER, USER_GROUP), 0);
    ChildProcess kestro;
    Pty terminal;
    ASSERT_TRUE(start(kestro, terminal, program, "", {users_device.path}, root_dir));
    // Keys typed before the screen takes the terminal would meet its line editing.
    ASSERT_TRUE(wait_for([&] {
        return !(attributes_of(terminal.slave.get()).c_lflag & ICANON) || !kestro.running();
    }));
    write_all(terminal.master.get(), "\x04");
    std::string screen;
    EXPECT_TRUE(read_until_contains(terminal.master.get(), screen, "Error dumping", 10s));
    write_all(terminal.master.get(), "\x03");
    EXPECT_EQ(kestro.wait(10s, terminal.master.get()), 0);
    std::string err = kestro.err();
    without_leak_check_failure(err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(rmdir(root_dir.c_str()), 0) << "a dump was made in " << root_dir;
}

// Every set is empty while the run goes on, the bounding set too where kestro may empty it (a
// copy holding CAP_SETPCAP, only permitted, as setcap +p gives it). Root's own rights are not
// lent: its run opens another user's device.
TEST_F(Privileges, EveryCapabilitySetIsEmptyWhileTheRunGoesOn) {
    constexpr const char* NONE =
        "CapInh:0000000000000000 CapPrm:0000000000000000 "
        "CapEff:0000000000000000 CapBnd:0000000000000000 "
        "CapAmb:0000000000000000 ";
    const std::string program =
        capability_copy("setpcap", bit(CAP_SETPCAP) | bit(CAP_DAC_OVERRIDE), false);
    if (program.empty()) GTEST_SKIP() << dir.path() << " keeps no file capabilities";
    ASSERT_EQ(chown(device.path.c_str(), USER, USER_GROUP), 0);
    ASSERT_EQ(chmod(device.path.c_str(), 0600), 0);
    {
        ChildProcess kestro;
        Pty terminal;
        ASSERT_TRUE(start(kestro, terminal, program, device.path));
        write_all(device.master.get(), "up\n");
        std::string shown;
        ASSERT_TRUE(read_until_contains(terminal.master.get(), shown, "up", 10s)) << kestro.err();
        EXPECT_EQ(capabilities_of(kestro.pid()), NONE);
    }
    Kestro root;
    ASSERT_TRUE(root.start({"-s", device.path}));
    write_all(device.master.get(), "up\n");
    std::string shown;
    EXPECT_TRUE(read_until_contains(root.terminal(), shown, "up", 10s)) << root.stderr_text();
}

}  // namespace
