// SPDX-License-Identifier: MIT
// The telnet decoder fed a stream in reads of the fuzzer's sizes, against a model that parses
// the whole stream at once by looking ahead: the same data, the same replies and the same
// answers of the far port, however the reads split it. And escaped data decodes to itself.
#include <map>
#include <string>

#include "model.h"
#include "serial/rfc2217.h"

namespace {

using namespace kestro;

struct Model {
    std::string data;
    std::string replies;
    std::uint32_t answers_seen = 0;
    std::int64_t answers[COMPORT_COMMANDS] = {};
};

// Which options each side takes part in, and what is agreed: a map from (side, option).
void model_negotiate(std::map<int, bool>& agreed, int verb, int option, std::string& replies) {
    const bool ours = verb == TELNET_DO || verb == TELNET_DONT;
    const bool on = verb == TELNET_DO || verb == TELNET_WILL;
    const bool supported =
        option == TELNET_BINARY || option == TELNET_SGA || (ours && option == TELNET_COM_PORT);
    const int key = (ours ? 1000 : 0) + option;
    bool& now = agreed[key];
    char answer = 0;
    if (!supported) {
        if (on) answer = static_cast<char>(ours ? TELNET_WONT : TELNET_DONT);
    } else if (on != now) {
        answer = static_cast<char>(on ? (ours ? TELNET_WILL : TELNET_DO)
                                      : (ours ? TELNET_WONT : TELNET_DONT));
        now = on;
    }
    if (answer != 0) {
        replies += static_cast<char>(TELNET_IAC);
        replies += answer;
        replies += static_cast<char>(option);
    }
}

void model_answer(Model& m, const std::string& sb) {
    if (sb.size() > static_cast<std::size_t>(TELNET_SB_MAX) || sb.size() < 2) return;
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(sb[i]); };
    if (at(0) != TELNET_COM_PORT || at(1) < COMPORT_ANSWER ||
        at(1) >= COMPORT_ANSWER + COMPORT_COMMANDS)
        return;
    const int command = at(1) - COMPORT_ANSWER;
    const std::size_t length = command == COMPORT_SET_BAUDRATE ? 6 : 3;
    if (command != COMPORT_SIGNATURE && sb.size() != length) return;
    std::int64_t value = static_cast<std::int64_t>(sb.size()) - 2;
    if (command != COMPORT_SIGNATURE) {
        value = 0;
        for (std::size_t i = 2; i < sb.size(); ++i)
            value = value << 8 | at(i);
    }
    m.answers[command] = value;
    m.answers_seen |= 1u << command;
}

// The whole stream at once. A command or sub-negotiation cut off by the end adds nothing.
Model model(const std::string& s) {
    Model m;
    std::map<int, bool> agreed;
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::size_t i = 0;
    while (i < s.size()) {
        if (at(i) != TELNET_IAC) {
            m.data += s[i++];
            continue;
        }
        if (i + 1 >= s.size()) break;
        const int c = at(i + 1);
        if (c == TELNET_IAC) {
            m.data += s[i];
            i += 2;
        } else if (c >= TELNET_WILL && c <= TELNET_DONT) {
            if (i + 2 >= s.size()) break;
            model_negotiate(agreed, c, at(i + 2), m.replies);
            i += 3;
        } else if (c == TELNET_SB) {
            std::string sb;
            std::size_t j = i + 2;
            // Up to IAC SE; IAC IAC is one 0xFF; IAC and anything else ends it unfinished, and
            // that IAC is read again as a command.
            bool finished = false;
            while (j < s.size()) {
                if (at(j) != TELNET_IAC) {
                    sb += s[j++];
                } else if (j + 1 >= s.size()) {
                    j = s.size();
                } else if (at(j + 1) == TELNET_IAC) {
                    sb += s[j];
                    j += 2;
                } else if (at(j + 1) == TELNET_SE) {
                    finished = true;
                    j += 2;
                    break;
                } else {
                    break;
                }
            }
            if (finished) model_answer(m, sb);
            i = j;
        } else {
            i += 2;
        }
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    // Read sizes first, then the stream.
    std::vector<std::size_t> splits;
    for (std::uint8_t n = in.byte() % 8; n > 0; --n)
        splits.push_back(in.byte() % 16);
    const std::vector<std::uint8_t> bytes = in.take(in.left());
    const std::string stream(bytes.begin(), bytes.end());

    TelnetDecoder d;
    std::string got_data, got_replies;
    bool replies_cut = false;
    std::size_t at = 0;
    for (std::size_t k = 0; at < stream.size(); ++k) {
        std::size_t n = splits.empty() ? stream.size() : splits[k % splits.size()];
        if (n == 0 || n > stream.size() - at) n = stream.size() - at;
        std::string read = stream.substr(at, n);
        TelnetReplies r;
        const std::int32_t out = telnet_decode(d, reinterpret_cast<unsigned char*>(read.data()),
                                               static_cast<std::int32_t>(n), r);
        FUZZ_CHECK(out >= 0 && static_cast<std::size_t>(out) <= n);
        FUZZ_CHECK(r.count >= 0 && r.count <= TELNET_REPLY_MAX && r.count % 3 == 0);
        if (r.count > TELNET_REPLY_MAX - 3) replies_cut = true;
        got_data += read.substr(0, static_cast<std::size_t>(out));
        got_replies.append(reinterpret_cast<const char*>(r.bytes),
                           static_cast<std::size_t>(r.count));
        at += n;
    }
    const Model m = model(stream);
    FUZZ_CHECK(got_data == m.data);
    if (!replies_cut) FUZZ_CHECK(got_replies == m.replies);
    FUZZ_CHECK(d.answers_seen == m.answers_seen);
    for (int c = 0; c < COMPORT_COMMANDS; ++c) {
        if (m.answers_seen & (1u << c)) FUZZ_CHECK(d.answers[c] == m.answers[c]);
    }

    // The stream taken as data: escaped, it decodes to itself in one read and leaves no
    // replies.
    std::string escaped(2 * stream.size(), '\0');
    auto* e = reinterpret_cast<unsigned char*>(escaped.data());
    const std::int32_t n = telnet_escape(reinterpret_cast<const unsigned char*>(stream.data()),
                                         static_cast<std::int32_t>(stream.size()), e);
    TelnetDecoder fresh;
    TelnetReplies r;
    const std::int32_t out = telnet_decode(fresh, e, n, r);
    FUZZ_CHECK(escaped.substr(0, static_cast<std::size_t>(out)) == stream);
    FUZZ_CHECK(r.count == 0 && fresh.state == TELNET_STATE_DATA);
    return 0;
}
