// SPDX-License-Identifier: MIT
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "bench.h"

namespace bench {

namespace {

// With the number and CR LF, as devices end their lines: 74 bytes, within one screen row.
constexpr int LINE_TEXT = 63;

}  // namespace

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string make_line_stream(std::size_t bytes) {
    std::string s;
    s.reserve(bytes + 128);
    char number[16];
    for (unsigned line = 0; s.size() < bytes; ++line) {
        std::snprintf(number, sizeof number, "%08u ", line);
        s += number;
        for (int i = 0; i < LINE_TEXT; ++i)
            s += static_cast<char>(' ' + (line * 7 + static_cast<unsigned>(i)) % 95);
        s += "\r\n";
    }
    return s;
}

std::string last_line(const std::string& stream) {
    std::size_t end = stream.size() - 2;  // the final CR LF
    std::size_t start = stream.rfind('\n', end - 1);
    return stream.substr(start + 1, end - start - 1);
}

std::uint64_t damaged_bytes(const std::string& sent, const std::string& received) {
    if (received.size() >= sent.size() &&
        std::memcmp(received.data(), sent.data(), sent.size()) == 0)
        return 0;
    // Lines are unique, so a set of the intact ones tells what arrived whatever was lost.
    std::unordered_set<std::string_view> got;
    std::string_view r(received);
    for (std::size_t at = 0; at < r.size();) {
        std::size_t nl = r.find('\n', at);
        if (nl == std::string_view::npos) break;
        got.insert(r.substr(at, nl - at + 1));
        at = nl + 1;
    }
    std::uint64_t intact = 0;
    std::string_view s(sent);
    for (std::size_t at = 0; at < s.size();) {
        std::size_t nl = s.find('\n', at);
        if (nl == std::string_view::npos) break;
        std::string_view line = s.substr(at, nl - at + 1);
        if (got.count(line)) intact += line.size();
        at = nl + 1;
    }
    return sent.size() - intact;
}

}  // namespace bench
