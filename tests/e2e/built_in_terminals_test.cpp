// SPDX-License-Identifier: MIT
// The full screen of a static file on a board without a terminal database: kestro runs in a
// private mount namespace where every database folder is empty. Only for a file whose ncurses
// has the descriptions built in (KESTRO_E2E_BUILT_IN_TERMINALS=1, set by the scripts that
// build one); a dynamic build uses the system's database.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "screen_harness.h"

using namespace screen_harness;

namespace {

const char* const DATABASE_DIRS[] = {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"};

bool write_file(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// In the child: a mount namespace of its own (through a user namespace where that is what an
// unprivileged user may make), every database folder covered by an empty tmpfs, or
// /usr/share/terminfo by `database` if given, and no database named by the environment.
bool hide_databases(const std::string& home, const std::string& database) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const char* dir : DATABASE_DIRS) {
        struct stat st {};
        if (stat(dir, &st) != 0) continue;
        const bool shown = !database.empty() && std::strcmp(dir, "/usr/share/terminfo") == 0;
        if (shown ? mount(database.c_str(), dir, nullptr, MS_BIND, nullptr) != 0
                  : mount("none", dir, "tmpfs", 0, nullptr) != 0)
            return false;
    }
    unsetenv("TERMINFO");
    unsetenv("TERMINFO_DIRS");
    setenv("HOME", home.c_str(), 1);  // an empty folder: no ~/.terminfo
    return true;
}

// Whether this machine lets a process hide the databases; asked once, in a child.
bool databases_can_be_hidden() {
    static const bool can = [] {
        const harness::TempDir home;
        const pid_t pid = fork();
        if (pid == 0) _exit(hide_databases(home.path(), "") ? 0 : 1);
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }();
    return can;
}

class BuiltInTerminals : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* built_in = std::getenv("KESTRO_E2E_BUILT_IN_TERMINALS");
        if (built_in == nullptr || std::strcmp(built_in, "1") != 0)
            GTEST_SKIP() << "only for a file with built-in terminal descriptions";
        if (!databases_can_be_hidden())
            GTEST_SKIP() << "no private mount namespace here (unshare refused)";
    }

    harness::StartOptions options(const char* term, const std::string& database = "") {
        harness::StartOptions o;
        o.term = term;
        const std::string home_path = home.path();
        o.in_child = [home_path, database] {
            if (!hide_databases(home_path, database)) _exit(125);
        };
        return o;
    }

    harness::TempDir home;
};

}  // namespace

TEST_F(BuiltInTerminals, TheFullScreenStartsWithNoDatabase) {
    for (const char* term : {"linux", "vt100", "vt102", "vt220", "ansi", "xterm", "xterm-256color",
                             "screen", "screen-256color", "tmux", "tmux-256color"}) {
        SCOPED_TRACE(term);
        Session s;
        if (!s.start({}, 24, 80, "", options(term))) {
            ADD_FAILURE() << "the full screen did not start: " << s.stderr_text();
            continue;
        }
        s.device_sends("board up\r\n");
        EXPECT_TRUE(s.wait_row(0, "board up")) << s.screen().picture();
        // The description's keys are decoded: Ctrl-H is the view's toggle, not Backspace.
        s.type(ctrl('h'));
        std::string sent;
        ASSERT_TRUE(s.keys_taken(&sent));
        EXPECT_EQ(sent, "");
        s.device_sends("A");
        EXPECT_TRUE(s.wait_row(1, "41")) << s.screen().picture();
        s.type(ctrl('c'));
        EXPECT_EQ(s.finish(), 0) << s.stderr_text();
        EXPECT_EQ(s.stderr_text(), "");
    }
}

TEST_F(BuiltInTerminals, AnUnknownTerminalGetsTheLibrarysMessageAndTheTerminalAsItWas) {
    harness::Pty device;
    ASSERT_TRUE(device.open());
    harness::Kestro k;
    ASSERT_TRUE(k.start({device.path}, options("kestro-unknown")));
    EXPECT_EQ(k.wait(), 1);
    EXPECT_EQ(k.stderr_text(), "Error opening terminal: kestro-unknown.\n");
    // As the harness set it up, like a shell: cooked, echoing, signals on, output processed.
    const termios after = harness::attributes_of(k.terminal_slave());
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), tcflag_t{ICANON | ECHO | ISIG});
    EXPECT_EQ(after.c_iflag & ICRNL, tcflag_t{ICRNL});
    EXPECT_EQ(after.c_oflag & (OPOST | ONLCR), tcflag_t{OPOST | ONLCR});
}

// The built-in vt100 has no alternate screen; the board's own entry, given one here, is used.
TEST_F(BuiltInTerminals, ADatabaseOnTheBoardWins) {
    const harness::TempDir database;
    database.write("vt100.src",
                   "vt100|vt100 with an alternate screen,\n"
                   "\tsmcup=\\E[?1049h, rmcup=\\E[?1049l, use=vt102,\n");
    const std::string compile =
        "tic -x -o " + database.path() + " " + (database / "vt100.src") + " 2>/dev/null";
    if (std::system(compile.c_str()) != 0) GTEST_SKIP() << "no tic here to compile an entry";
    Session s;
    ASSERT_TRUE(s.start({}, 24, 80, "", options("vt100", database.path()))) << s.stderr_text();
    s.device_sends("board up\r\n");
    EXPECT_TRUE(s.wait_row(0, "board up")) << s.screen().picture();
    EXPECT_TRUE(s.screen().alternate_screen());
    s.type(ctrl('c'));
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
}
