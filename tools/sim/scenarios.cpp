// SPDX-License-Identifier: MIT
#include "sim.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// A line of the text pattern is always this long, so a reader can find a lost or doubled
// byte from the numbers alone.
constexpr const char* TEXT_LINE =
    "%08llu The quick brown fox jumps over the lazy dog 0123456789\r\n";
// Must equal the length TEXT_LINE formats to, since produce() divides stream positions by it: 8
// digits, a space, 43 characters of sentence, a space, 10 digits, CR and LF make 65.
constexpr std::size_t TEXT_LINE_LENGTH = 65;
// Enough queued to keep the pty full, little enough to stay small.
constexpr std::size_t FLOOD_CHUNK = std::size_t{64} * 1024;

// Continued from `crc` (0 to start). zlib's own, so a capture can be checked with any tool.
std::uint32_t checksum(std::uint32_t crc, std::string_view bytes) {
    return static_cast<std::uint32_t>(
        crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// splitmix64: tiny, and the same stream on every machine for a given seed.
std::uint64_t next_random(std::uint64_t& state) {
    // Adding an odd constant takes state through all 2^64 values before it repeats; the steps
    // below scramble only the copy.
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Appends without clearing, so callers pass an empty string. A file that opens but fails while
// being read also gives false.
bool read_file(const std::string& path, std::string& into) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        into.append(chunk, n);
    // fread returns 0 both at the end and on an error; ferror tells them apart, and must be asked
    // before fclose.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Keeps the base class's finished() and summary(), so it reports no end and leaves no closing
// line.
class Echo : public Scenario {
  public:
    void receive(Device& device, std::string_view bytes, Clock::time_point) override {
        device.send(bytes);
    }
};

class Flood : public Scenario {
  public:
    Flood(Pattern pattern, std::uint64_t total) : pattern_(std::move(pattern)), total_(total) {}

    Clock::time_point tick(Device& device, Clock::time_point) override {
        // Refills only below 256 KiB, so a huge flood never sits in memory whole. A queue of
        // 262143 bytes still gets one more chunk, which makes 327679 the most this loop leaves
        // queued.
        while (produced_ < total_ && device.queued() < 4 * FLOOD_CHUNK) {
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(FLOOD_CHUNK, total_ - produced_));
            chunk_.clear();
            pattern_.produce(chunk_, n);
            // Chained from chunk to chunk, which gives the same value as one CRC over the whole
            // stream.
            crc_ = checksum(crc_, chunk_);
            device.send(chunk_);
            produced_ += n;
        }
        // Asks for no timed turn; the flood goes on when the loop calls tick again with room in
        // the queue.
        return Clock::time_point::max();
    }
    // True once everything is queued, which can be before it is sent. A total of 0 is finished
    // from the start.
    bool finished() const override { return produced_ == total_; }
    std::string summary(const Device& device) const override {
        char line[160];
        std::snprintf(line, sizeof line, "kestro-sim: flood of %llu bytes, crc32 %08x, %llu sent\n",
                      static_cast<unsigned long long>(total_), crc_,
                      static_cast<unsigned long long>(device.sent));
        return line;
    }

  private:
    Pattern pattern_;
    std::uint64_t total_;
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
    std::string chunk_;
};

// Queues the whole file in one go at start, so finished() is constant and says nothing about bytes
// still waiting. The bytes are kept for the CRC in summary().
class Replay : public Scenario {
  public:
    explicit Replay(std::string bytes) : bytes_(std::move(bytes)) {}

    void start(Device& device, Clock::time_point) override { device.send(bytes_); }
    bool finished() const override { return true; }
    std::string summary(const Device& device) const override {
        char line[160];
        std::snprintf(line, sizeof line, "kestro-sim: replay of %zu bytes, crc32 %08x, %llu sent\n",
                      bytes_.size(), checksum(0, bytes_),
                      static_cast<unsigned long long>(device.sent));
        return line;
    }

  private:
    std::string bytes_;
};

}  // namespace

int Pattern::init(const Options& options) {
    kind_ = options.pattern;
    state_ = options.seed;
    if (kind_ == "text" || kind_ == "bytes" || kind_ == "random") return 0;
    if (kind_ != "file") {
        std::fprintf(stderr, "kestro-sim: --pattern %s: not one of text, bytes, random, file\n",
                     kind_.c_str());
        return -1;
    }
    if (options.pattern_file.empty()) {
        std::fprintf(stderr, "kestro-sim: --pattern file needs --file PATH\n");
        return -1;
    }
    if (!read_file(options.pattern_file, file_)) {
        std::fprintf(stderr, "kestro-sim: --file %s: %s\n", options.pattern_file.c_str(),
                     std::strerror(errno));
        return -1;
    }
    // produce() takes positions modulo the file size, so an empty file would divide by zero.
    if (file_.empty()) {
        std::fprintf(stderr, "kestro-sim: --file %s: empty\n", options.pattern_file.c_str());
        return -1;
    }
    return 0;
}

// position_ carries over between calls, so the stream doesn't depend on how it is cut: 100 bytes
// and then 30 equal 130 at once.
void Pattern::produce(std::string& out, std::size_t n) {
    if (kind_ == "text") {
        char line[TEXT_LINE_LENGTH + 16];
        while (n > 0) {
            std::uint64_t number = position_ / TEXT_LINE_LENGTH;
            std::size_t offset = position_ % TEXT_LINE_LENGTH;
            int length = std::snprintf(line, sizeof line, TEXT_LINE,
                                       static_cast<unsigned long long>(number % 100000000));
            std::size_t take = std::min(n, static_cast<std::size_t>(length) - offset);
            out.append(line + offset, take);
            position_ += take;
            n -= take;
        }
        return;
    }
    for (; n > 0; --n, ++position_) {
        unsigned char b;
        if (kind_ == "bytes") {
            b = static_cast<unsigned char>(position_);
        } else if (kind_ == "random") {
            // One word serves eight bytes, lowest first. It is a member so that a call ending
            // mid-word resumes there, and shifting makes the order independent of the machine's
            // endianness.
            if (position_ % 8 == 0) word_ = next_random(state_);
            b = static_cast<unsigned char>(word_ >> (8 * (position_ % 8)));
        } else {
            // Wraps around: with a 3-byte file, position 4 gives byte 1.
            b = static_cast<unsigned char>(file_[position_ % file_.size()]);
        }
        out.push_back(static_cast<char>(b));
    }
}

std::unique_ptr<Scenario> make_echo() {
    return std::make_unique<Echo>();
}

std::unique_ptr<Scenario> make_flood(const Options& options, std::uint64_t bytes) {
    Pattern pattern;
    if (pattern.init(options) < 0) return nullptr;
    return std::make_unique<Flood>(std::move(pattern), bytes);
}

// An empty file is accepted here, unlike for a file pattern: it replays 0 bytes with a CRC of 0.
std::unique_ptr<Scenario> make_replay(const Options& options) {
    std::string bytes;
    if (!read_file(options.replay_file, bytes)) {
        std::fprintf(stderr, "kestro-sim: replay %s: %s\n", options.replay_file.c_str(),
                     std::strerror(errno));
        return nullptr;
    }
    return std::make_unique<Replay>(std::move(bytes));
}

}  // namespace sim
