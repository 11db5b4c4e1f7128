// SPDX-License-Identifier: MIT
// Settings to line attributes, from any values and any attributes the device had: the first
// value rejected decides the code, in the fixed order; an accepted set gives exactly the
// flags asked for, both speeds, and the device's line discipline and control characters.
#include <cstring>

#include "model.h"
#include "serial/serial.h"

namespace {

struct Speed {
    std::int32_t rate;
    speed_t constant;
};
constexpr Speed SPEEDS[] = {
    {50, B50},       {75, B75},         {110, B110},   {134, B134},     {150, B150},
    {200, B200},     {300, B300},       {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200},
};

// A value for a field: mostly from the candidates (valid ones and their neighbours), else any.
std::int32_t value(fuzz::Input& in, std::initializer_list<std::int32_t> candidates) {
    const std::uint8_t how = in.byte();
    if (how & 0x80) return in.i32();
    return candidates.begin()[how % candidates.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    kestro::Settings s;
    const std::uint8_t speed_pick = in.byte();
    s.baud_rate =
        (speed_pick & 0x80) ? in.i32() : SPEEDS[speed_pick % 17].rate + (speed_pick & 0x40 ? 1 : 0);
    s.data_bits = value(in, {5, 6, 7, 8, 4, 9, 0});
    s.parity = value(in, {kestro::PARITY_NONE, kestro::PARITY_ODD, kestro::PARITY_EVEN,
                          kestro::PARITY_INVALID, 3});
    s.stop_bits = value(in, {1, 2, 0, 3});
    s.flow_control = value(in, {kestro::FLOW_NONE, kestro::FLOW_RTSCTS, kestro::FLOW_XONXOFF,
                                kestro::FLOW_INVALID, 3});
    termios device;
    std::memset(&device, 0, sizeof device);
    const std::vector<std::uint8_t> raw = in.take(sizeof device);
    if (!raw.empty()) std::memcpy(&device, raw.data(), raw.size());
    termios t = device;
    const int got = kestro::settings_to_termios(s, t);

    const Speed* speed = nullptr;
    for (const Speed& each : SPEEDS)
        if (each.rate == s.baud_rate) speed = &each;
    int expected = 0;
    if (speed == nullptr) {
        expected = -2;
    } else if (s.data_bits < 5 || s.data_bits > 8) {
        expected = -3;
    } else if (s.parity < 0 || s.parity > 2) {
        expected = -4;
    } else if (s.stop_bits != 1 && s.stop_bits != 2) {
        expected = -5;
    } else if (s.flow_control < 0 || s.flow_control > 2) {
        expected = -6;
    }
    FUZZ_CHECK(got == expected);
    if (got != 0) return 0;

    constexpr tcflag_t SIZES[] = {CS5, CS6, CS7, CS8};
    tcflag_t control = SIZES[s.data_bits - 5] | CREAD | CLOCAL;
    tcflag_t input = IGNBRK;
    if (s.parity != kestro::PARITY_NONE) control |= PARENB, input |= INPCK | ISTRIP;
    if (s.parity == kestro::PARITY_ODD) control |= PARODD;
    if (s.stop_bits == 2) control |= CSTOPB;
    if (s.flow_control == kestro::FLOW_RTSCTS) control |= CRTSCTS;
    if (s.flow_control == kestro::FLOW_XONXOFF) input |= IXON | IXANY | IXOFF;
    // Nothing of the device's control flags survives but what the speed calls put there.
    FUZZ_CHECK((t.c_cflag & ~static_cast<tcflag_t>(CBAUD | CIBAUD)) == control);
    FUZZ_CHECK(cfgetispeed(&t) == speed->constant);
    FUZZ_CHECK(cfgetospeed(&t) == speed->constant);
    FUZZ_CHECK(t.c_iflag == input);
    FUZZ_CHECK(t.c_oflag == 0);
    FUZZ_CHECK(t.c_lflag == 0);
    FUZZ_CHECK(t.c_line == device.c_line);
    FUZZ_CHECK(std::memcmp(t.c_cc, device.c_cc, sizeof t.c_cc) == 0);
    return 0;
}
