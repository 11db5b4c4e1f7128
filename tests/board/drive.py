#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Boots the board under qemu-system-aarch64, plays the user on its console and a device on
its second serial port, and checks what kestro shows and sends there. The full screen's
output on the console is rendered by SCREEN_ROWS (tests/board/screen_rows.cpp).

    drive.py KERNEL INITRD WORKDIR SCREEN_ROWS
    drive.py --payload      the bytes the device sends in the full screen, for the board's cmp

WORKDIR receives the sockets and the logs (console.log, device.log, qemu.log). Exit status 0
when every check passed, 1 otherwise.
"""
import os
import random
import re
import select
import socket
import subprocess
import sys
import time
import zlib

BOOT_SECONDS = 60
STEP_SECONDS = 15

# What the device sends for a line it receives in each run.
HEX_BYTES = bytes(range(0x30, 0x30 + 30))

# The full screen: its size (the description's, since the console reports none), the text
# lines the device sends and a run of every byte value after them.
SCREEN_ROWS, SCREEN_COLS = 24, 80
SCREEN_LINES = [b"kestro on the board", b"second line of text"]
SCREEN_PAYLOAD = b"".join(line + b"\r\n" for line in SCREEN_LINES) + bytes(range(256))
# Lines that the scroll keys move through: more than the screen holds.
SCROLL_LINES = 40

# The flood through line mode: random bytes, so that any lost, doubled or changed byte shows.
FLOOD_BYTES = random.Random(21).randbytes(256 * 1024)


class Failure(Exception):
    pass


class Board:
    def __init__(self, kernel, initrd, workdir, screen_rows):
        self.workdir = workdir
        self.screen_rows = screen_rows
        self.device_out = b""  # what the device has yet to send
        self.console = b""  # everything the console showed
        self.mark = 0  # where the current step's output starts in console
        self.device_in = b""  # everything kestro sent to the device
        self.device_line = b""
        self.mode = "text"
        listeners = {}
        for name in ("console", "device"):
            path = os.path.join(workdir, name + ".sock")
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(path)
            s.listen(1)
            listeners[name] = s
        self.qemu_log = open(os.path.join(workdir, "qemu.log"), "wb")
        self.qemu = subprocess.Popen(
            ["qemu-system-aarch64", "-machine", "virt", "-cpu", "cortex-a57", "-smp", "1",
             "-m", "256M", "-nodefaults", "-no-user-config", "-display", "none",
             "-no-reboot", "-kernel", kernel, "-initrd", initrd,
             "-append", "console=ttyAMA0 quiet panic=-1",
             "-chardev", "socket,id=console,path=" + listeners["console"].getsockname(),
             "-serial", "chardev:console",
             "-chardev", "socket,id=device,path=" + listeners["device"].getsockname(),
             "-device", "pci-serial,chardev=device"],
            stdin=subprocess.DEVNULL, stdout=self.qemu_log, stderr=subprocess.STDOUT)
        self.sockets = {}
        for name, s in listeners.items():
            s.settimeout(10)
            try:
                self.sockets[name], _ = s.accept()
            except socket.timeout:
                raise Failure("qemu did not connect the %s port" % name)
            s.close()
        self.sockets["device"].setblocking(False)

    def close(self):
        if self.qemu.poll() is None:
            try:
                self.qemu.wait(5)
            except subprocess.TimeoutExpired:
                self.qemu.kill()
                self.qemu.wait()
        with open(os.path.join(self.workdir, "console.log"), "wb") as f:
            f.write(self.console)
        with open(os.path.join(self.workdir, "device.log"), "wb") as f:
            f.write(self.device_in)

    def type(self, data):
        self.sockets["console"].sendall(data)

    def device_sends(self, data):
        self.device_out += data

    def device_heard(self, line):
        if self.mode == "text":
            self.device_sends(
                b"device saw: " + line.rstrip(b"\r\n") + b"\r\ndevice: second line\r\n")
        elif self.mode == "hex":
            self.device_sends(HEX_BYTES)

    def pump(self, deadline):
        """Serves both ports until new console output arrives or the deadline passes."""
        fds = {s.fileno(): name for name, s in self.sockets.items()}
        device = self.sockets["device"]
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            writable = [device.fileno()] if self.device_out else []
            ready, can_write, _ = select.select(list(fds), writable, [], left)
            if can_write:
                try:
                    sent = device.send(self.device_out[:65536])
                    self.device_out = self.device_out[sent:]
                except BlockingIOError:
                    pass
            got_console = False
            for fd in ready:
                name = fds[fd]
                try:
                    data = self.sockets[name].recv(65536)
                except BlockingIOError:
                    continue
                if not data:
                    raise Failure("qemu closed the %s port" % name)
                if name == "console":
                    self.console += data
                    got_console = True
                    continue
                self.device_in += data
                for b in data:
                    self.device_line += bytes([b])
                    if b == 0x0A:
                        self.device_heard(self.device_line)
                        self.device_line = b""
            if got_console:
                return True

    def expect(self, pattern, seconds, what):
        """Waits for pattern (a regular expression over bytes) in the console output of this
        step and moves the step's start past it."""
        deadline = time.monotonic() + seconds
        regex = re.compile(pattern)
        while True:
            found = regex.search(self.console, self.mark)
            if found:
                self.mark = found.end()
                return found
            if not self.pump(deadline):
                shown = self.console[self.mark:][-600:]
                raise Failure("%s: not shown within %d s; the console showed after the last "
                              "check:\n%r" % (what, seconds, shown))

    def report(self, pattern, seconds, what):
        """expect() for one of the board's reports, a line "board: ..." that must have arrived
        whole: the console delivers output in pieces, and a figure read from the first piece
        of its line would be cut short."""
        return self.expect(rb"board: " + pattern + rb"\r*\n", seconds, what)

    def rows(self, start):
        """The rows of a terminal of the full screen's size fed with the console's output from
        start on."""
        rendered = subprocess.run([self.screen_rows, str(SCREEN_ROWS), str(SCREEN_COLS)],
                                  input=self.console[start:], stdout=subprocess.PIPE,
                                  check=True).stdout
        return rendered.decode("ascii").split("\n")[:SCREEN_ROWS]

    def expect_screen(self, start, ready, seconds, what):
        """Waits until ready(rows) holds for the screen drawn since start; fails early if the
        run ends first."""
        deadline = time.monotonic() + seconds
        while True:
            rows = self.rows(start)
            if ready(rows):
                return rows
            ended = re.compile(rb"board: end status=(\d+) ").search(self.console, start)
            if ended:
                raise Failure("%s: kestro ended first, status %s; the console showed:\n%r"
                              % (what, ended[1].decode(), self.console[start:][-600:]))
            if time.monotonic() >= deadline:
                raise Failure("%s: not on the screen within %d s; it showed:\n%s"
                              % (what, seconds, "\n".join("%2d|%s" % (i, r)
                                                           for i, r in enumerate(rows))))
            self.pump(min(deadline, time.monotonic() + 0.3))


def run(board):
    failures = []
    figures = []

    # busybox's stty refuses to print a size of 0 rows, so its complaint is the good answer.
    size = board.report(rb"console size ([^\r\n]*)", BOOT_SECONDS, "the boot")[1]
    if size not in (b"0 0", b"stty: standard input"):
        failures.append("the console reports a size (%s), not 0 rows and 0 columns"
                        % size.decode(errors="replace"))
    file_size = board.report(rb"file size (\d+)", STEP_SECONDS, "the file's size")[1]
    figures.append("file %s bytes" % file_size.decode())
    before = board.report(rb"stty (\S+)", STEP_SECONDS, "the console's attributes")[1]

    def ended(run_name, status=b"130", how="Ctrl-C"):
        """Ends the run with Ctrl-C; in line mode that is SIGINT (status 130)."""
        board.type(b"\x03")
        found = board.report(rb"end status=(\d+) stty=(\S+)", STEP_SECONDS,
                             "the end of the %s run on Ctrl-C" % run_name)
        if found[1] != status:
            failures.append("%s run: exit status %s after Ctrl-C, not %s (%s)"
                            % (run_name, found[1].decode(), status.decode(), how))
        if found[2] != before:
            failures.append("%s run: the console's attributes were not restored:\n  before %s"
                            "\n  after  %s" % (run_name, before.decode(), found[2].decode()))

    # Text: a typed line reaches the device, and the device's answer appears on the console.
    board.report(rb"start text", STEP_SECONDS, "the text run")
    device_start = len(board.device_in)
    board.report(rb"raw", STEP_SECONDS, "kestro taking the console over")
    board.type(b"hello board\r")
    board.expect(rb"device saw: hello board\r*\n", STEP_SECONDS, "the device's first line")
    board.expect(rb"device: second line\r*\n", STEP_SECONDS, "the device's second line")
    sent = board.device_in[device_start:]
    if sent != b"hello board\n":
        failures.append("text run: the device received %r, not the typed line" % sent)
    ended("text")

    # Hex: 30 bytes make one full row at the fallback width of 80 columns (27 pairs in 80
    # characters) and three pairs of the next.
    board.mode = "hex"
    board.report(rb"start hex", STEP_SECONDS, "the hex run")
    board.report(rb"raw", STEP_SECONDS, "kestro taking the console over")
    board.type(b"x\r")
    row = b" ".join(b"%02X" % b for b in HEX_BYTES[:27])
    rest = b" ".join(b"%02X" % b for b in HEX_BYTES[27:]) + b" "
    start = board.mark
    found = board.expect(re.escape(row) + rb"\r?\n" + re.escape(rest), STEP_SECONDS,
                         "a hex row of 27 pairs (80 columns) followed by " + rest.decode())
    if found.start() != start:
        failures.append("hex run: the console showed %r before the first row"
                        % board.console[start:found.start()])
    ended("hex")

    # Line attributes, as stty reads them from the port beside the running kestro.
    board.mode = None
    board.report(rb"start attributes", STEP_SECONDS, "the attributes run")
    words = board.report(rb"attributes ([^\r\n]*)", STEP_SECONDS,
                         "stty -a of the port")[1].decode(errors="replace")
    speed = re.search(r"speed (\d+) baud", words)
    if not speed or speed[1] != "57600":
        failures.append("attributes run (-b 57600): stty shows %s"
                        % (speed[0] if speed else words))
    flags = set(re.split(r"[\s;]+", words))
    for flag, meaning in (("cs7", "-d 7"), ("parenb", "-p even"), ("-parodd", "-p even"),
                          ("cstopb", "-t 2")):
        if flag not in flags:
            failures.append("attributes run (%s): stty -a shows no %s: %s" % (meaning, flag, words))
    board.report(rb"raw", STEP_SECONDS, "the attributes read")
    ended("attributes")

    # A flood through line mode into a file arrives whole.
    board.report(rb"start flood", STEP_SECONDS, "the flood run")
    board.report(rb"raw", STEP_SECONDS, "kestro taking the console over")
    flood_started = time.monotonic()
    board.device_sends(FLOOD_BYTES)
    found = board.report(rb"flood size=(\d+) crc=(\S*) ticks=(\d+) hwm=([^\r\n]*)",
                         120, "the end of the flood")
    flood_seconds = time.monotonic() - flood_started - 2  # the receiver waits 2 s to be sure
    crc = "%08x" % zlib.crc32(FLOOD_BYTES)
    if int(found[1]) != len(FLOOD_BYTES) or found[2].decode() != crc:
        failures.append("flood run: the board received %s bytes with CRC-32 %s; %d were sent "
                        "with CRC-32 %s" % (found[1].decode(), found[2].decode(),
                                            len(FLOOD_BYTES), crc))
    figures.append("flood of %d bytes in %.1f s, %.2f CPU seconds, line mode VmHWM %s"
                   % (len(FLOOD_BYTES), flood_seconds, int(found[3]) / 100, found[4].decode()))
    ended("flood")

    # The full screen under vt102, whose description the file has built in.
    board.report(rb"start screen", STEP_SECONDS, "the full-screen run")
    start = board.mark
    device_start = len(board.device_in)
    per_row = (SCREEN_COLS + 1) // 3  # pairs of "XX " with no separator after the last
    pairs = ["%02X" % b for b in SCREEN_PAYLOAD]
    hex_rows = [" ".join(pairs[i:i + per_row]) for i in range(0, len(pairs), per_row)]
    try:
        # The screen is cleared for its first picture, once input is raw.
        found = board.expect(rb"\x1b\[H\x1b\[J|\x1b\[2J|board: end status=(\d+) ", STEP_SECONDS,
                             "the full screen's first picture")
        if found[1]:
            board.mark = found.start()
            raise Failure("kestro ended at once, status %s, after:\n%r"
                          % (found[1].decode(), board.console[start:found.start()][-600:]))
        board.device_sends(SCREEN_PAYLOAD)
        board.expect_screen(start, lambda rows: rows[:2] == [l.decode() for l in SCREEN_LINES],
                            STEP_SECONDS, "the device's text lines on rows 0 and 1")
        board.type(b"\x08\x12")  # Ctrl-H, then Ctrl-R redraws the buffer in the new view
        board.expect_screen(start, lambda rows: rows == hex_rows + [""] * (SCREEN_ROWS - len(hex_rows)),
                            STEP_SECONDS, "the same bytes as hex rows of %d pairs:\n%s"
                            % (per_row, "\n".join(hex_rows)))
        board.type(b"\x04")
        found = board.report(rb"screen idle ticks=(\d+) hwm=([^\r\n]*)", 30,
                             "the board finding the dump of Ctrl-D")
        figures.append("full screen VmHWM %s, idle CPU %.2f s in 10 s"
                       % (found[2].decode(), int(found[1]) / 100))
        # The view's keys as a desktop terminal or tmux sends them: vt102 names Up (in the
        # application cursor mode it sets) but no page key, Home or End. Hex off before the
        # clear, so that every line after it is text.
        board.type(b"\x08\x0c")
        board.expect_screen(start, lambda rows: not any(rows), STEP_SECONDS,
                            "an empty screen after Ctrl-H and Ctrl-L")
        board.device_sends(b"".join(b"line %02d\r\n" % n for n in range(SCROLL_LINES)))
        bottom = SCROLL_LINES - SCREEN_ROWS + 1  # the top row's line while the view follows
        board.expect_screen(start, lambda rows: rows[0] == "line %02d" % bottom and
                            rows[-2] == "line %02d" % (SCROLL_LINES - 1) and not rows[-1],
                            STEP_SECONDS, "lines %d to %d above an empty last row"
                            % (bottom, SCROLL_LINES - 1))
        presses = (("Up", b"\x1bOA", bottom - 1), ("Page Up", b"\x1b[5~", bottom - 6),
                   ("Home", b"\x1b[1~", 0), ("End", b"\x1b[4~", bottom),
                   ("Home", b"\x1bOH", 0), ("End", b"\x1bOF", bottom))
        for name, keys, top in presses:
            board.type(keys)
            board.expect_screen(start, lambda rows: rows[0] == "line %02d" % top, STEP_SECONDS,
                                "%s (%r): line %02d on the top row" % (name, keys, top))
    except Failure as e:
        failures.append("screen run: " + str(e))
    ended("screen", b"0", "the end of a full-screen run")
    sent = board.device_in[device_start:]
    if sent:
        failures.append("screen run: the device received %r; the keys were all commands" % sent)
    dump = board.report(rb"dump ([^\r\n]*)", STEP_SECONDS, "the dump's comparison")[1]
    if dump != b"same":
        failures.append("screen run: the dump of Ctrl-D and the bytes the device sent: %s"
                        % dump.decode(errors="replace"))

    board.report(rb"done", STEP_SECONDS, "the end of the board's script")
    return failures, figures


def main():
    if sys.argv[1:] == ["--payload"]:
        sys.stdout.buffer.write(SCREEN_PAYLOAD)
        return 0
    if len(sys.argv) != 5:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    started = time.monotonic()
    board = None
    figures = []
    try:
        board = Board(*sys.argv[1:])
        failures, figures = run(board)
    except Failure as e:
        failures = [str(e)]
    finally:
        if board:
            board.close()
    for f in failures:
        print("board test: " + f, file=sys.stderr)
    for f in figures:
        print("board figures: " + f, file=sys.stderr)
    print("board test: %s in %.1f s" % ("failed" if failures else "passed",
                                          time.monotonic() - started), file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
