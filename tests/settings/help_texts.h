// SPDX-License-Identifier: MIT
// The help, key-command and version texts as documented, line by line, for the unit and the
// end-to-end tests.
#pragma once

#include <initializer_list>
#include <string>

namespace help_texts_detail {

// Builds the expected program texts as strings for exact comparison, so tabs, doubled separators
// and trailing spaces inside the literals all count. The three text functions hand their lines to
// this helper, which ends every entry with a newline, the last included; an empty entry thus
// becomes a blank line. Nothing is shared or cached: each call returns a fresh string. The
// functions are inline so that several test sources can include the header and still link.
inline std::string lines(std::initializer_list<const char*> list) {
    std::string text;
    for (const char* line : list) {
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace help_texts_detail

// The name goes into the usage line alone, and that line carries its own newline because it does
// not pass through lines(). With "./k" the text starts "Usage: ./k <option(s)>", while the lines
// after it still say kestro. The closing empty entry makes the text end in a blank line.
inline std::string help_text(const std::string& name) {
    return "Usage: " + name + " <option(s)> <serial port>\n" +
           help_texts_detail::lines({
               " kestro - simple serial-port terminal",
               " written by the kestro developers",
               "",
               " Interface Options:",
               "  -s, --stdin\t\t\tUse an stdin/stdout interface as opposed to ",
               "\t\t\t\tcurses ",
               "",
               " Serial Port Options:",
               "  -b, --baudrate <rate>\t\tSpecify the baudrate",
               "  -d, --databits <number>\tSpecify the number of data bits [5,6,7,8]",
               "  -p, --parity <type>\t \tSpecify the parity [none, odd, even]",
               "  -t, --stopbits <number>\tSpecify number of stop bits [1,2]",
               "  -f, --flow-control <type>\tSpecify the flow-control [none, rtscts, xonxoff]",
               "",
               " Formatting Options:",
               "  --tx-nl <combination>\t\tSpecify the transmit newline combination",
               "\t\t\t\t [raw, none, cr, lf, crlf, crorlf]",
               "  --rx-nl <combination>\t\tSpecify the receive newline combination",
               "\t\t\t\t [raw, none, cr, lf, crlf, crorlf]",
               "  -e, --echo\t\t\tTurn on local character echo",
               "  -x, --hex\t\t\tTurn on hexadecimal representation mode",
               "  --hex-nl\t\t\tTurn on newlines in hexadecimal mode",
               "",
               " Curses Formatting Options:",
               "  -c, --rx-nl-color\t\tColor-code all receive newline combinations",
               "",
               " Misc. Options:",
               "  --buffer-size <bytes>\t\tSpecify the size of kestro's receive buffer",
               "  -h, --help\t\t\tDisplay this usage/help",
               "  -k, --commands\t\tDisplay curses commands",
               "  -v, --version\t\t\tDisplay the program's version",
               "",
               "Default options: curses, 9600 8N1, flow control: none, transmit newline: raw,",
               "receive newline: LF, echo: off, hexadecimal: off, receive color-code: off,",
               "buffer size: 4096",
               "",
           });
}

// An empty entry at both ends puts a blank line before the heading and another after the last
// command.
inline std::string commands_text() {
    return help_texts_detail::lines({
        "",
        "Curses Commands for kestro:",
        " Page Up/Page Down\tScroll buffer up/down by 5 lines",
        " Home/End\t\tScroll to the top/bottom of the buffer",
        " Up/Down\t\tScroll buffer up/down by 1 line",
        "",
        " Ctrl-l\t\t\tClear buffer",
        " Ctrl-r\t\t\tReprint buffer",
        " Ctrl-d\t\t\tDump buffer to file",
        "",
        " Ctrl-h\t\t\tHexadecimal representation mode",
        " Ctrl-n\t\t\tInterpret newlines in hexadecimal mode",
        " Ctrl-o\t\t\tColor-code newline characters in hexadecimal",
        "\t\t\tmode",
        "",
        " Ctrl-q\t\t\tSend XON",
        " Ctrl-s\t\t\tSend XOFF",
        "",
    });
}

// Two lines with no blank line around them. The second also appears in help_text(), so a change of
// wording has to be made in both.
inline std::string version_text() {
    return help_texts_detail::lines({
        "kestro version 1.2 - 02/04/2011",
        " written by the kestro developers",
    });
}
