#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Boots the board under qemu-system-aarch64, plays the user on its console and a device on
its second serial port, and checks what kestro shows and sends there.

    drive.py KERNEL INITRD WORKDIR

WORKDIR receives the sockets and the logs (console.log, device.log, qemu.log). Exit status 0
when every check passed, 1 otherwise.
"""
import os
import re
import select
import socket
import subprocess
import sys
import time

BOOT_SECONDS = 60
STEP_SECONDS = 15

# What the device sends for a line it receives in each run.
HEX_BYTES = bytes(range(0x30, 0x30 + 30))


class Failure(Exception):
    pass


class Board:
    def __init__(self, kernel, initrd, workdir):
        self.workdir = workdir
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

    def device_heard(self, line):
        if self.mode == "text":
            self.sockets["device"].sendall(
                b"device saw: " + line.rstrip(b"\r\n") + b"\r\ndevice: second line\r\n")
        else:
            self.sockets["device"].sendall(HEX_BYTES)

    def pump(self, deadline):
        """Serves both ports until new console output arrives or the deadline passes."""
        fds = {s.fileno(): name for name, s in self.sockets.items()}
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select(list(fds), [], [], left)
            got_console = False
            for fd in ready:
                name = fds[fd]
                data = self.sockets[name].recv(4096)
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


def run(board):
    failures = []

    # busybox's stty refuses to print a size of 0 rows, so its complaint is the good answer.
    size = board.expect(rb"board: console size ([^\r\n]*)\r?\n", BOOT_SECONDS, "the boot")[1]
    if size not in (b"0 0", b"stty: standard input"):
        failures.append("the console reports a size (%s), not 0 rows and 0 columns"
                        % size.decode(errors="replace"))
    before = board.expect(rb"board: stty (\S+)\r?\n", STEP_SECONDS, "the console's attributes")[1]

    def ended(run_name):
        board.type(b"\x03")
        found = board.expect(rb"board: end status=(\d+) stty=(\S+)\r?\n", STEP_SECONDS,
                             "the end of the %s run on Ctrl-C" % run_name)
        if found[1] != b"130":
            failures.append("%s run: exit status %s after Ctrl-C, not 130 (SIGINT)"
                            % (run_name, found[1].decode()))
        if found[2] != before:
            failures.append("%s run: the console's attributes were not restored:\n  before %s"
                            "\n  after  %s" % (run_name, before.decode(), found[2].decode()))

    # Text: a typed line reaches the device, and the device's answer appears on the console.
    board.expect(rb"board: start text\r?\n", STEP_SECONDS, "the text run")
    device_start = len(board.device_in)
    board.expect(rb"board: raw\r?\n", STEP_SECONDS, "kestro taking the console over")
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
    board.expect(rb"board: start hex\r?\n", STEP_SECONDS, "the hex run")
    board.expect(rb"board: raw\r?\n", STEP_SECONDS, "kestro taking the console over")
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

    board.expect(rb"board: done", STEP_SECONDS, "the end of the board's script")
    return failures


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    started = time.monotonic()
    board = None
    try:
        board = Board(*sys.argv[1:])
        failures = run(board)
    except Failure as e:
        failures = [str(e)]
    finally:
        if board:
            board.close()
    for f in failures:
        print("board test: " + f, file=sys.stderr)
    print("board test: %s in %.1f s" % ("failed" if failures else "passed",
                                          time.monotonic() - started), file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
