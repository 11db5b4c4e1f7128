// SPDX-License-Identifier: MIT
// Telnet with the COM-PORT-OPTION, as a client speaks it to a network serial server: the pure
// encoder and decoder that network.cpp drives over the socket, and the fuzz target and the
// unit test drive over bytes.
#pragma once

#include <cstdint>

namespace kestro {

// Telnet commands.
inline constexpr std::int32_t TELNET_IAC = 255;
inline constexpr std::int32_t TELNET_DONT = 254;
inline constexpr std::int32_t TELNET_DO = 253;
inline constexpr std::int32_t TELNET_WONT = 252;
inline constexpr std::int32_t TELNET_WILL = 251;
inline constexpr std::int32_t TELNET_SB = 250;
inline constexpr std::int32_t TELNET_SE = 240;

// The options a client takes part in; every other one is refused.
inline constexpr std::int32_t TELNET_BINARY = 0;
inline constexpr std::int32_t TELNET_SGA = 3;
inline constexpr std::int32_t TELNET_COM_PORT = 44;

// COM-PORT-OPTION commands as the client sends them; the server answers each with its code
// plus COMPORT_ANSWER and the value it has set.
inline constexpr std::int32_t COMPORT_SIGNATURE = 0;
inline constexpr std::int32_t COMPORT_SET_BAUDRATE = 1;
inline constexpr std::int32_t COMPORT_SET_DATASIZE = 2;
inline constexpr std::int32_t COMPORT_SET_PARITY = 3;
inline constexpr std::int32_t COMPORT_SET_STOPSIZE = 4;
inline constexpr std::int32_t COMPORT_SET_CONTROL = 5;
inline constexpr std::int32_t COMPORT_COMMANDS = 6;  // the ones above, 0 to 5
inline constexpr std::int32_t COMPORT_ANSWER = 100;

// Values of SET-PARITY and SET-CONTROL (flow control, both directions).
inline constexpr std::int32_t COMPORT_PARITY_NONE = 1;
inline constexpr std::int32_t COMPORT_PARITY_ODD = 2;
inline constexpr std::int32_t COMPORT_PARITY_EVEN = 3;
inline constexpr std::int32_t COMPORT_FLOW_NONE = 1;
inline constexpr std::int32_t COMPORT_FLOW_XONXOFF = 2;
inline constexpr std::int32_t COMPORT_FLOW_HARDWARE = 3;

// Where the decoder stands between two reads.
inline constexpr std::int32_t TELNET_STATE_DATA = 0;
inline constexpr std::int32_t TELNET_STATE_IAC = 1;     // after IAC
inline constexpr std::int32_t TELNET_STATE_OPTION = 2;  // after IAC and WILL, WONT, DO or DONT
inline constexpr std::int32_t TELNET_STATE_SB = 3;      // inside IAC SB ... IAC SE
inline constexpr std::int32_t TELNET_STATE_SB_IAC = 4;  // after IAC inside it

// One side of an option: ours (what we WILL) or the server's (what we ask it to DO).
inline constexpr std::int32_t OPTION_NO = 0;
inline constexpr std::int32_t OPTION_YES = 1;
inline constexpr std::int32_t OPTION_WANT_YES = 2;  // asked for, not answered yet

/// Sub-negotiation bytes kept: the longest answer (a signature) is cut here, and a longer
/// sub-negotiation is dropped whole up to its IAC SE, however long it runs.
inline constexpr std::int32_t TELNET_SB_MAX = 64;
/// Reply bytes one decode call can leave: answers beyond it are dropped (a refusal the server
/// never sees is one it asked for again, or did without).
inline constexpr std::int32_t TELNET_REPLY_MAX = 48;
/// The longest request comport_request writes: IAC SB option command, 4 value bytes each
/// doubled, IAC SE.
inline constexpr std::int32_t COMPORT_REQUEST_MAX = 4 + 2 * 4 + 2;
/// The bytes of the opening requests.
inline constexpr std::int32_t TELNET_OPENING_SIZE = 15;

/// What the decoder keeps from one read to the next.
struct TelnetDecoder {
    std::int32_t state = TELNET_STATE_DATA;
    std::int32_t verb = 0;       // WILL, WONT, DO or DONT, waiting for its option
    std::int32_t sb_length = 0;  // bytes of this sub-negotiation, up to TELNET_SB_MAX + 1
    unsigned char sb[TELNET_SB_MAX] = {};
    // Sides of BINARY, SGA and COM-PORT-OPTION, in that order.
    std::int32_t ours[3] = {};
    std::int32_t theirs[3] = {};
    // The server's COM-PORT-OPTION answers: bit n for command n since answers_seen was last
    // cleared, and the value it gave (the signature's length for COMPORT_SIGNATURE).
    std::uint32_t answers_seen = 0;
    std::int64_t answers[COMPORT_COMMANDS] = {};
};

/// The replies a decode owes the server.
struct TelnetReplies {
    unsigned char bytes[TELNET_REPLY_MAX];
    std::int32_t count = 0;
};

/// Decodes `count` received bytes in place: the data bytes (IAC IAC as one 0xFF) move to the
/// front, everything else of telnet is taken in `d`, and the replies it owes are appended to
/// `replies`. Returns the number of data bytes.
std::int32_t telnet_decode(TelnetDecoder& d, unsigned char* bytes, std::int32_t count,
                           TelnetReplies& replies);
/// Copies `count` data bytes to `out` (room for twice as many) with each 0xFF doubled; the
/// length written.
std::int32_t telnet_escape(const unsigned char* bytes, std::int32_t count, unsigned char* out);
/// The client's opening requests into `out` (TELNET_OPENING_SIZE bytes): WILL and DO BINARY and
/// SGA, WILL COM-PORT-OPTION, each marked as asked for in `d`. The length written.
std::int32_t telnet_opening(TelnetDecoder& d, unsigned char* out);
/// One COM-PORT-OPTION request with a value of `value_size` bytes (0, 1 or 4; network byte
/// order) into `out` (COMPORT_REQUEST_MAX bytes); the length written.
std::int32_t comport_request(std::int32_t command, std::uint32_t value, std::int32_t value_size,
                             unsigned char* out);
/// Whether the server has agreed to the COM-PORT-OPTION (it said DO), refused it, or not
/// answered yet: OPTION_YES, OPTION_NO or OPTION_WANT_YES.
std::int32_t comport_state(const TelnetDecoder& d);

}  // namespace kestro
