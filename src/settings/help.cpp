// SPDX-License-Identifier: MIT
#include "settings/settings.h"

namespace kestro {

namespace {

// Shared by the usage and version texts. It ends its own line because fputs adds no newline, so
// the blank line that the usage needs after it is written separately.
constexpr const char* CREDIT = " written by the kestro developers\n";

// The accepted words and the defaults are plain text here, not derived from the tables in
// options.cpp or the initializers of Settings, so a change there has to be repeated here. Tabs
// bring descriptions to column 32 with stops of eight: "-d, --databits <number>" ends at 25 and
// takes one tab, "-b, --baudrate <rate>" ends at 23 and takes two.
constexpr const char* USAGE_BODY =
    " Interface Options:\n"
    "  -s, --stdin\t\t\tUse an stdin/stdout interface as opposed to \n"
    "\t\t\t\tcurses \n"
    "\n"
    " Serial Port Options:\n"
    "  -b, --baudrate <rate>\t\tSpecify the baudrate\n"
    "  -d, --databits <number>\tSpecify the number of data bits [5,6,7,8]\n"
    "  -p, --parity <type>\t \tSpecify the parity [none, odd, even]\n"
    "  -t, --stopbits <number>\tSpecify number of stop bits [1,2]\n"
    "  -f, --flow-control <type>\tSpecify the flow-control [none, rtscts, xonxoff]\n"
    "\n"
    " Formatting Options:\n"
    "  --tx-nl <combination>\t\tSpecify the transmit newline combination\n"
    "\t\t\t\t [raw, none, cr, lf, crlf, crorlf]\n"
    "  --rx-nl <combination>\t\tSpecify the receive newline combination\n"
    "\t\t\t\t [raw, none, cr, lf, crlf, crorlf]\n"
    "  -e, --echo\t\t\tTurn on local character echo\n"
    "  -x, --hex\t\t\tTurn on hexadecimal representation mode\n"
    "  --hex-nl\t\t\tTurn on newlines in hexadecimal mode\n"
    "\n"
    " Curses Formatting Options:\n"
    "  -c, --rx-nl-color\t\tColor-code all receive newline combinations\n"
    "\n"
    " Misc. Options:\n"
    "  --buffer-size <bytes>\t\tSpecify the size of kestro's receive buffer\n"
    "  -h, --help\t\t\tDisplay this usage/help\n"
    "  -k, --commands\t\tDisplay curses commands\n"
    "  -v, --version\t\t\tDisplay the program's version\n"
    "\n"
    "Default options: curses, 9600 8N1, flow control: none, transmit newline: raw,\n"
    "receive newline: LF, echo: off, hexadecimal: off, receive color-code: off,\n"
    "buffer size: 4096\n"
    "\n";

constexpr const char* COMMANDS =
    "\n"
    "Curses Commands for kestro:\n"
    " Page Up/Page Down\tScroll buffer up/down by 5 lines\n"
    " Home/End\t\tScroll to the top/bottom of the buffer\n"
    " Up/Down\t\tScroll buffer up/down by 1 line\n"
    "\n"
    " Ctrl-l\t\t\tClear buffer\n"
    " Ctrl-r\t\t\tReprint buffer\n"
    " Ctrl-d\t\t\tDump buffer to file\n"
    "\n"
    " Ctrl-h\t\t\tHexadecimal representation mode\n"
    " Ctrl-n\t\t\tInterpret newlines in hexadecimal mode\n"
    " Ctrl-o\t\t\tColor-code newline characters in hexadecimal\n"
    "\t\t\tmode\n"
    "\n"
    " Ctrl-q\t\t\tSend XON\n"
    " Ctrl-s\t\t\tSend XOFF\n"
    "\n";

}  // namespace

// Serves both -h and a parser error. It neither exits nor reports a result: parse_options picks
// the outcome, which read_command_line turns into status 0 or 1.
void print_usage(std::FILE* stream, const char* name) {
    // The name is passed as an argument, not as the format, so a percent sign in argv[0] prints as
    // it stands.
    std::fprintf(stream, "Usage: %s <option(s)> <serial port>\n", name);
    std::fputs(" kestro - simple serial-port terminal\n", stream);
    std::fputs(CREDIT, stream);
    std::fputs("\n", stream);
    std::fputs(USAGE_BODY, stream);
}

void print_commands(std::FILE* stream) {
    std::fputs(COMMANDS, stream);
}

void print_version(std::FILE* stream) {
    // KESTRO_VERSION must expand to a string literal, since the compiler joins it to its
    // neighbours. The date is fixed text and does not follow the macro.
    std::fputs("kestro version " KESTRO_VERSION " - 02/04/2011\n", stream);
    std::fputs(CREDIT, stream);
}

}  // namespace kestro
