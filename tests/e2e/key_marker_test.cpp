// SPDX-License-Identifier: MIT
// The harness's key marker beside kestro's key commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "screen_harness.h"

using namespace screen_harness;

namespace {

// The values of the `case N:` labels of a source file: the bytes its switch acts on.
std::set<int> case_labels(const std::string& source) {
    std::set<int> out;
    const std::string label = "case ";
    for (std::size_t at = source.find(label); at != std::string::npos;
         at = source.find(label, at + 1)) {
        const std::size_t digits = at + label.size();
        std::size_t end = digits;
        while (end < source.size() && std::isdigit(static_cast<unsigned char>(source[end])))
            ++end;
        if (end > digits && end < source.size() && source[end] == ':')
            out.insert(std::stoi(source.substr(digits, end - digits)));
    }
    return out;
}

}  // namespace

// A marker that became a command would leave every keys_taken waiting for a byte kestro no
// longer sends; this names the cause instead.
TEST(ScreenKeys, TheKeyMarkerIsNoCommand) {
    // However the loop spells it, a command would not reach the device.
    {
        Session s;
        ASSERT_TRUE(s.start({})) << s.stderr_text();
        s.type(std::string(1, KEY_MARKER));
        EXPECT_EQ(s.device_reads(1, 3s), std::string(1, KEY_MARKER))
            << "the full screen does not send the key marker on: it takes it as a command";
    }
    const std::string loop = harness::file_text(KESTRO_SOURCE_DIR "/src/screen/keyboard_loop.cpp");
    const std::set<int> taken = case_labels(loop);
    ASSERT_TRUE(taken.count(3)) << "no `case 3:` (Ctrl-C) read in keyboard_loop.cpp";
    EXPECT_FALSE(taken.count(KEY_MARKER))
        << "the keyboard loop takes the harness's key marker, byte " << int{KEY_MARKER};

    std::string err, out;
    ASSERT_EQ(harness::run_to_end({"-k"}, &err, &out), 0) << err;
    std::string help = out + err;
    std::transform(help.begin(), help.end(), help.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string name = std::string("ctrl-") + static_cast<char>('a' + KEY_MARKER - 1);
    ASSERT_NE(help.find("ctrl-l"), std::string::npos) << "kestro -k lists no Ctrl-l:\n" << help;
    EXPECT_EQ(help.find(name), std::string::npos) << "kestro -k names " << name << ":\n" << help;
}
