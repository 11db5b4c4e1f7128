// SPDX-License-Identifier: MIT
#include "serial/rfc2217.h"

namespace kestro {

namespace {

// The index of a known option in ours/theirs, -1 for any other.
std::int32_t option_index(std::int32_t option) {
    switch (option) {
        case TELNET_BINARY:
            return 0;
        case TELNET_SGA:
            return 1;
        case TELNET_COM_PORT:
            return 2;
        default:
            return -1;
    }
}

void reply(TelnetReplies& r, std::int32_t verb, std::int32_t option) {
    if (r.count + 3 > TELNET_REPLY_MAX) return;
    r.bytes[r.count++] = static_cast<unsigned char>(TELNET_IAC);
    r.bytes[r.count++] = static_cast<unsigned char>(verb);
    r.bytes[r.count++] = static_cast<unsigned char>(option);
}

// A side answers only when its state changes, and a refusal is never answered, so two peers
// cannot keep each other negotiating. Ours covers all three options; the server's, BINARY and
// SGA (the COM-PORT-OPTION is the client's to offer, and an echo from the server would show
// every key twice).
void negotiate(TelnetDecoder& d, std::int32_t verb, std::int32_t option, TelnetReplies& r) {
    const std::int32_t i = option_index(option);
    const bool asks = verb == TELNET_DO || verb == TELNET_WILL;
    const bool about_ours = verb == TELNET_DO || verb == TELNET_DONT;
    const bool known = i >= 0 && (about_ours || i != 2);
    if (!known) {
        if (asks) reply(r, about_ours ? TELNET_WONT : TELNET_DONT, option);
        return;
    }
    std::int32_t& side = about_ours ? d.ours[i] : d.theirs[i];
    if (asks) {
        if (side == OPTION_NO) reply(r, about_ours ? TELNET_WILL : TELNET_DO, option);
        side = OPTION_YES;
    } else {
        if (side == OPTION_YES) reply(r, about_ours ? TELNET_WONT : TELNET_DONT, option);
        side = OPTION_NO;
    }
}

// A COM-PORT-OPTION answer: the command it answers and its value. Notifications and anything
// malformed are dropped.
void take_subnegotiation(TelnetDecoder& d) {
    if (d.sb_length > TELNET_SB_MAX || d.sb_length < 2 || d.sb[0] != TELNET_COM_PORT) return;
    const std::int32_t command = d.sb[1] - COMPORT_ANSWER;
    if (command < 0 || command >= COMPORT_COMMANDS) return;
    const std::int32_t value_size = d.sb_length - 2;
    std::int64_t value;
    if (command == COMPORT_SIGNATURE) {
        value = value_size;
    } else if (command == COMPORT_SET_BAUDRATE && value_size == 4) {
        value = static_cast<std::int64_t>(d.sb[2]) << 24 | d.sb[3] << 16 | d.sb[4] << 8 | d.sb[5];
    } else if (command != COMPORT_SET_BAUDRATE && value_size == 1) {
        value = d.sb[2];
    } else {
        return;
    }
    d.answers[command] = value;
    d.answers_seen |= 1u << command;
}

// The byte after an IAC outside a sub-negotiation.
void command(TelnetDecoder& d, unsigned char b, unsigned char* bytes, std::int32_t& out) {
    d.state = TELNET_STATE_DATA;
    if (b == TELNET_IAC) {
        bytes[out++] = b;
    } else if (b >= TELNET_WILL && b <= TELNET_DONT) {
        d.verb = b;
        d.state = TELNET_STATE_OPTION;
    } else if (b == TELNET_SB) {
        d.sb_length = 0;
        d.state = TELNET_STATE_SB;
    }
    // NOP, GA, AYT, a stray SE and the rest carry nothing for a terminal.
}

void store(TelnetDecoder& d, unsigned char b) {
    if (d.sb_length < TELNET_SB_MAX) d.sb[d.sb_length] = b;
    if (d.sb_length <= TELNET_SB_MAX) ++d.sb_length;
    d.state = TELNET_STATE_SB;
}

}  // namespace

std::int32_t telnet_decode(TelnetDecoder& d, unsigned char* bytes, std::int32_t count,
                           TelnetReplies& replies) {
    std::int32_t out = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        switch (d.state) {
            case TELNET_STATE_DATA:
                if (b == TELNET_IAC) {
                    d.state = TELNET_STATE_IAC;
                } else {
                    bytes[out++] = b;
                }
                break;
            case TELNET_STATE_IAC:
                command(d, b, bytes, out);
                break;
            case TELNET_STATE_OPTION:
                negotiate(d, d.verb, b, replies);
                d.state = TELNET_STATE_DATA;
                break;
            case TELNET_STATE_SB:
                if (b == TELNET_IAC) {
                    d.state = TELNET_STATE_SB_IAC;
                } else {
                    store(d, b);
                }
                break;
            case TELNET_STATE_SB_IAC:
                if (b == TELNET_IAC) {
                    store(d, b);
                } else if (b == TELNET_SE) {
                    take_subnegotiation(d);
                    d.state = TELNET_STATE_DATA;
                } else {
                    // Nothing else may follow an IAC inside a sub-negotiation: the server has
                    // left it, and the IAC begins a command of its own.
                    command(d, b, bytes, out);
                }
                break;
        }
    }
    return out;
}

std::int32_t telnet_escape(const unsigned char* bytes, std::int32_t count, unsigned char* out) {
    std::int32_t n = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        out[n++] = bytes[i];
        if (bytes[i] == TELNET_IAC) out[n++] = bytes[i];
    }
    return n;
}

std::int32_t telnet_opening(TelnetDecoder& d, unsigned char* out) {
    constexpr unsigned char requests[TELNET_OPENING_SIZE] = {
        TELNET_IAC,    TELNET_WILL, TELNET_BINARY, TELNET_IAC,  TELNET_DO,
        TELNET_BINARY, TELNET_IAC,  TELNET_WILL,   TELNET_SGA,  TELNET_IAC,
        TELNET_DO,     TELNET_SGA,  TELNET_IAC,    TELNET_WILL, TELNET_COM_PORT,
    };
    for (std::int32_t i = 0; i < TELNET_OPENING_SIZE; ++i)
        out[i] = requests[i];
    for (std::int32_t i = 0; i < 3; ++i) {
        if (d.ours[i] == OPTION_NO) d.ours[i] = OPTION_WANT_YES;
        if (i < 2 && d.theirs[i] == OPTION_NO) d.theirs[i] = OPTION_WANT_YES;
    }
    return TELNET_OPENING_SIZE;
}

std::int32_t comport_request(std::int32_t command, std::uint32_t value, std::int32_t value_size,
                             unsigned char* out) {
    unsigned char value_bytes[4];
    for (std::int32_t i = 0; i < value_size; ++i)
        value_bytes[i] = static_cast<unsigned char>(value >> (8 * (value_size - 1 - i)));
    std::int32_t n = 0;
    out[n++] = static_cast<unsigned char>(TELNET_IAC);
    out[n++] = static_cast<unsigned char>(TELNET_SB);
    out[n++] = static_cast<unsigned char>(TELNET_COM_PORT);
    out[n++] = static_cast<unsigned char>(command);
    n += telnet_escape(value_bytes, value_size, out + n);
    out[n++] = static_cast<unsigned char>(TELNET_IAC);
    out[n++] = static_cast<unsigned char>(TELNET_SE);
    return n;
}

std::int32_t comport_state(const TelnetDecoder& d) {
    return d.ours[2];
}

}  // namespace kestro
