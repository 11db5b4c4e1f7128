// SPDX-License-Identifier: MIT
#include "screen/screen.h"

namespace kestro {

namespace {

constexpr unsigned char ESC = 0x1B;
constexpr unsigned char BEL = 0x07;

constexpr bool intermediate(unsigned char b) {
    return b >= 0x20 && b <= 0x2F;
}

// The byte after ESC: what kind of sequence it opens, or that it ends a short one.
bool after_escape(SequenceFilter& f, unsigned char b) {
    switch (b) {
        case '[':
            f.state = SEQ_CSI_PARAMETER;
            return true;
        case ']':  // operating system command
        case 'P':  // device control string
        case 'X':  // start of string
        case '^':  // privacy message
        case '_':  // application program command
            f.state = SEQ_STRING;
            return true;
        default:
            break;
    }
    if (intermediate(b)) {
        f.state = SEQ_ESCAPE_INTERMEDIATE;
        return true;
    }
    if (b >= 0x30 && b <= 0x7E) {
        f.state = SEQ_GROUND;
        return true;
    }
    return false;
}

}  // namespace

bool sequence_hides(SequenceFilter& f, unsigned char b) {
    if (f.state == SEQ_GROUND || f.length >= SEQ_LIMIT) {
        f = SequenceFilter{};
        if (b != ESC) return false;
        f.state = SEQ_ESCAPE;
        return true;
    }
    ++f.length;
    // A byte that cannot go on with the sequence ends it and counts as an ordinary byte: an ESC
    // then opens the next sequence.
    bool hidden = false;
    switch (f.state) {
        case SEQ_ESCAPE:
            hidden = after_escape(f, b);
            break;
        case SEQ_ESCAPE_INTERMEDIATE:
            if (intermediate(b)) return true;
            if (b >= 0x30 && b <= 0x7E) {
                f.state = SEQ_GROUND;
                return true;
            }
            break;
        case SEQ_CSI_PARAMETER:
            if (b >= 0x30 && b <= 0x3F) return true;
            [[fallthrough]];
        case SEQ_CSI_INTERMEDIATE:
            if (intermediate(b)) {
                f.state = SEQ_CSI_INTERMEDIATE;
                return true;
            }
            if (b >= 0x40 && b <= 0x7E) {
                f.state = SEQ_GROUND;
                return true;
            }
            break;
        case SEQ_STRING:
            if (b == BEL) f.state = SEQ_GROUND;
            if (b == ESC) f.state = SEQ_STRING_ESCAPE;
            return true;
        case SEQ_STRING_ESCAPE:
            // ESC \ is the string terminator; any other ESC ends the string and opens a sequence.
            if (b == '\\') {
                f.state = SEQ_GROUND;
                return true;
            }
            f = SequenceFilter{SEQ_ESCAPE, 1};
            hidden = after_escape(f, b);
            break;
        default:
            break;
    }
    if (hidden) return true;
    f = SequenceFilter{};
    return sequence_hides(f, b);
}

}  // namespace kestro
