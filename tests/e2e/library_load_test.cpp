// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

#ifdef KESTRO_CURSES_SONAME

namespace {

std::string maps_of(pid_t pid) {
    return file_text("/proc/" + std::to_string(pid) + "/maps");
}

// Sets an environment variable for the processes this test starts.
struct ScopedEnv {
    std::string name;
    ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(name.c_str()); }
};

}  // namespace

TEST(TerminalLibrary, OnlyTheFullScreenLoadsIt) {
    Pty device;
    ASSERT_TRUE(device.open());
    Kestro line;
    ASSERT_TRUE(line.start({"-s", device.path}));
    // Serving the port shows the loop is running, long after start-up's loading.
    write_all(device.master.get(), "ping\n");
    std::string shown;
    ASSERT_TRUE(read_until_contains(line.terminal(), shown, "ping", 10s));
    const std::string line_maps = maps_of(line.pid());
    EXPECT_EQ(line_maps.find("libncurses"), std::string::npos) << line_maps;
    EXPECT_EQ(line_maps.find("libtinfo"), std::string::npos) << line_maps;

    Pty screen_device;
    ASSERT_TRUE(screen_device.open());
    Kestro screen;
    ASSERT_TRUE(screen.start({screen_device.path}));
    EXPECT_TRUE(wait_for([&] {
        return maps_of(screen.pid()).find(KESTRO_CURSES_SONAME) != std::string::npos;
    })) << maps_of(screen.pid());
}

TEST(TerminalLibrary, AFullScreenWithoutAUsableLibraryEndsBeforeTouchingTheTerminal) {
    Pty device;
    ASSERT_TRUE(device.open());
    TempDir scratch;
    const std::string garbage_dir = scratch.path();
    const std::string garbage = scratch / KESTRO_CURSES_SONAME;
    scratch.write(KESTRO_CURSES_SONAME, "not a library\n");
    struct Case {
        std::string directory;
        std::string reason;
    } cases[] = {
        {garbage_dir, garbage},
        // A library built without one of the calls the screen needs.
        {KESTRO_NO_CURSES_DIR, std::string(KESTRO_CURSES_SONAME) + ": no initscr"},
    };
    for (const Case& c : cases) {
        ScopedEnv env("LD_LIBRARY_PATH", c.directory);
        std::string err, out;
        EXPECT_EQ(run_to_end({device.path}, &err, &out), 1) << c.directory;
        EXPECT_EQ(err.rfind("Error loading curses library: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        // Curses never started: not even the alternate screen was asked for.
        EXPECT_EQ(out, "") << c.directory;
    }
}

#endif
