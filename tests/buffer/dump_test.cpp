// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "buffer/buffer.h"
#include "temp_dir.h"

using namespace kestro;

namespace {

std::string name_of(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "kestro-dump-%02d", n);
    return name;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string contents(const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
            text.append(chunk, n);
        std::fclose(f);
    }
    return text;
}

void put(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Each dump runs in a fresh temporary directory; the test goes back where it was afterwards.
struct DumpFixture : ::testing::Test {
    harness::TempDir dir;
    char previous[PATH_MAX] = {};
    unsigned char storage[8];

    void SetUp() override {
        ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        std::memcpy(storage, "ABCDEFGH", 8);
        receive_buffer = ReceiveBuffer{};
        receive_buffer.storage = storage;
        receive_buffer.size = 8;
    }
    void TearDown() override { ASSERT_EQ(chdir(previous), 0); }
    std::string in_dir(const std::string& name) const { return dir / name; }
};

}  // namespace

TEST_F(DumpFixture, WritesTheValidContentOldestFirst) {
    struct Case {
        const char* what;
        std::int32_t head, wrapped;
        const char* expected;
    };
    const Case cases[] = {
        {"empty", 0, 0, ""},
        {"filling", 5, 0, "ABCDE"},
        {"full, not wrapped yet", 8, 0, "ABCDEFGH"},
        {"wrapped", 3, 1, "DEFGHABC"},
        {"wrapped at the start", 0, 1, "ABCDEFGH"},
    };
    for (const Case& c : cases) {
        receive_buffer.head = c.head;
        receive_buffer.wrapped = c.wrapped;
        ASSERT_EQ(dump_buffer(), 0) << c.what;
        EXPECT_EQ(contents(name_of(0)), c.expected) << c.what;
        ASSERT_EQ(unlink(name_of(0).c_str()), 0) << c.what;
    }
}

TEST_F(DumpFixture, TakesTheFirstFreeNameAndChangesNoOtherFile) {
    put(name_of(0), "zero");
    put(name_of(2), "two");
    receive_buffer.head = 2;
    ASSERT_EQ(dump_buffer(), 0);
    EXPECT_EQ(contents(name_of(1)), "AB");
    ASSERT_EQ(dump_buffer(), 0);  // the same content again, under the next free name
    EXPECT_EQ(contents(name_of(3)), "AB");
    EXPECT_EQ(contents(name_of(0)), "zero");
    EXPECT_EQ(contents(name_of(2)), "two");
    EXPECT_FALSE(exists(name_of(4)));
}

// The names run from 00 to 99: the 100th is the last, and there is no 101st.
TEST_F(DumpFixture, NinetyNineIsTheLastNameAndAllTakenChangesNothing) {
    receive_buffer.head = 8;
    for (int taken : {98, 99, 100}) {
        for (int n = 0; n < taken; ++n)
            put(name_of(n), std::to_string(n));
        if (taken < 100) {
            EXPECT_EQ(dump_buffer(), 0) << taken;
            EXPECT_EQ(contents(name_of(taken)), "ABCDEFGH") << taken;
        } else {
            EXPECT_EQ(dump_buffer(), -1);
        }
        for (int n = 0; n < taken; ++n)
            EXPECT_EQ(contents(name_of(n)), std::to_string(n)) << taken << " " << n;
        EXPECT_FALSE(exists(name_of(taken + 1))) << taken;
        EXPECT_FALSE(exists("kestro-dump-100")) << taken;
        for (int n = 0; n <= taken && n < 100; ++n)
            unlink(name_of(n).c_str());
    }
}

TEST_F(DumpFixture, NeverFollowsOrTruncatesWhatStandsAtAName) {
    // A dangling symlink looks like a free name to an existence test, and a plain open would
    // create its target; a symlink to a file would have that file truncated.
    put("victim", "keep me");
    ASSERT_EQ(symlink("victim", name_of(0).c_str()), 0);
    ASSERT_EQ(symlink("created-through-link", name_of(1).c_str()), 0);
    ASSERT_EQ(mkdir(name_of(2).c_str(), 0700), 0);
    receive_buffer.head = 4;
    ASSERT_EQ(dump_buffer(), 0);
    EXPECT_EQ(contents("victim"), "keep me");
    EXPECT_FALSE(exists("created-through-link"));
    EXPECT_EQ(contents(name_of(3)), "ABCD");
    char target[64] = {};
    ASSERT_GT(readlink(name_of(0).c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "victim");
}

TEST_F(DumpFixture, ADirectoryThatCannotTakeTheFileFails) {
    // Permissions do not stop root, a directory that is gone does.
    ASSERT_EQ(rmdir(dir.path().c_str()), 0);
    receive_buffer.head = 4;
    EXPECT_EQ(dump_buffer(), -1);
}

TEST_F(DumpFixture, TheFileModeFollowsTheUmask) {
    const mode_t cases[][2] = {{022, 0644}, {077, 0600}, {0, 0666}};
    mode_t saved = umask(0);
    for (const auto& c : cases) {
        umask(c[0]);
        ASSERT_EQ(dump_buffer(), 0);
        struct stat st;
        ASSERT_EQ(stat(name_of(0).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c[1]) << std::oct << c[0];
        unlink(name_of(0).c_str());
    }
    umask(saved);
}

TEST_F(DumpFixture, AShortWriteIsAFailedDump) {
    // A size limit makes the disk "full" after a few bytes, in the first part of a wrapped
    // buffer, in its second part, or in an unwrapped one.
    static unsigned char big[64 * 1024];
    std::memset(big, 'x', sizeof big);
    struct Case {
        const char* what;
        unsigned char* storage;
        std::int32_t size, head, wrapped;
    };
    const Case cases[] = {
        {"short write", big, static_cast<std::int32_t>(sizeof big), 0, 1},
        {"short write of the second part", big, static_cast<std::int32_t>(sizeof big),
         static_cast<std::int32_t>(sizeof big) - 100, 1},
        {"short write of an unwrapped buffer", storage, 8, 8, 0},
    };
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    for (const Case& c : cases) {
        receive_buffer.storage = c.storage;
        receive_buffer.size = c.size;
        receive_buffer.head = c.head;
        receive_buffer.wrapped = c.wrapped;
        rlimit limit = saved;
        limit.rlim_cur = c.size == 8 ? 4 : 1000;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        int result = dump_buffer();
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_EQ(result, -1) << c.what;
        // What was written stays, closed, under the name; the next dump does not reuse it.
        EXPECT_TRUE(exists(name_of(0))) << c.what;
        EXPECT_LE(contents(name_of(0)).size(), limit.rlim_cur) << c.what;
        ASSERT_EQ(dump_buffer(), 0) << c.what;
        EXPECT_EQ(contents(name_of(1)).size(),
                  static_cast<std::size_t>(c.wrapped ? c.size : c.head))
            << c.what;
        unlink(name_of(0).c_str());
        unlink(name_of(1).c_str());
    }
    signal(SIGXFSZ, old_handler);
}
