#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Turns the driver's records into docs/benchmarks.md (tables and targets) and a plot."""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import tempfile

EXECUTABLES = {
    "cat": "cat", "picocom": "picocom", "tio": "tio", "microcom": "microcom",
    "busybox-microcom": "busybox", "socat": "socat", "cu": "cu", "minicom": "minicom",
    "screen": "screen",
}
PASS_PEERS = ["picocom", "tio", "microcom", "busybox-microcom", "socat", "cu"]
FULL_PEERS = ["minicom", "screen"]
KESTRO = ["kestro-line", "kestro-text", "kestro-hex"]
ORDER = ["raw-pty", "cat", "kestro-line", "baseline-line"] + PASS_PEERS + \
    ["kestro-text", "kestro-hex", "baseline-text", "baseline-hex"] + FULL_PEERS + \
    ["idle-loop", "idle-loop-pty"]
# The instruction counts shown beside each kestro row (bench/driver/instructions.cpp).
COUNTED = {"kestro-line": "line", "kestro-text": "varied", "kestro-hex": "hex"}
LABELS = {
    "raw-pty": "raw pty (no program)", "cat": "`cat DEV` path",
    "kestro-line": "**kestro** line mode", "kestro-text": "**kestro** full-screen text",
    "kestro-hex": "**kestro** full-screen hex", "idle-loop": "loop waking 100 times/s",
    "idle-loop-pty": "loop waiting 10 ms on the device, forever",
    "busybox-microcom": "busybox microcom",
}
BASELINE = {"baseline-line": "line mode", "baseline-text": "full-screen text",
            "baseline-hex": "full-screen hex"}


def label(name, rev):
    if name in BASELINE:
        return f"kestro {rev or 'baseline'} {BASELINE[name]}"
    return LABELS.get(name, name)


def load_counts(path):
    counts = {}
    if path and os.path.exists(path):
        with open(path) as f:
            for line in f:
                if line.strip():
                    r = json.loads(line)
                    counts[r["instructions"]] = r
    return counts


def figure(v):
    return f"{v:.3g}" if v < 10 else f"{v:.1f}"


def sentence(text):
    return text[:1].upper() + text[1:]


def count_cell(name, counts):
    stream = COUNTED.get(name) or COUNTED.get(name.replace("baseline-", "kestro-"))
    r = counts.get(stream)
    if not r:
        return "—"
    v = r["per_byte"] if name.startswith("kestro") else r.get("baseline_per_byte")
    return "—" if v is None else figure(v)


def load(path):
    runs, idles, rates = {}, {}, {}
    with open(path) as f:
        for line in f:
            if not line.strip():
                continue
            r = json.loads(line)
            into = idles if "idle_cpu_ms" in r else rates if "rate_cpu_s_per_min" in r else runs
            into.setdefault(r["program"], []).append(r)
    return runs, idles, rates


# The programs of the line-rate run, in the order of its table.
RATED = ["kestro-text", "kestro-hex", "kestro-line", "minicom", "picocom", "tio"]


def line_rate_table(rates):
    """The line-rate run: what each program spends keeping up with a real serial line."""
    if not rates:
        return []
    any_r = next(iter(rates.values()))[0]
    out = ["| Program | CPU s per minute (user + system) | user CPU s per minute "
           "| reads+writes per second | bytes per second |", "|---|---|---|---|---|"]
    for name in RATED:
        r = rates.get(name)
        if not r:
            continue
        out.append(f"| {label(name, None)} | {cell(r, 'rate_cpu_s_per_min', '{:.2f}')} "
                   f"| {cell(r, 'rate_user_s_per_min', '{:.2f}')} "
                   f"| {cell(r, 'rate_calls_s', '{:.0f}')} "
                   f"| {cell(r, 'rate_bytes_s', '{:.0f}')}{fails(r)} |")
    return out, any_r


def values(records, key, ok=lambda v: v is not None and v >= 0):
    return [r[key] for r in records if key in r and "error" not in r and ok(r[key])] if records \
        else []


def med(records, key):
    v = values(records, key)
    return statistics.median(v) if v else None


def cell(records, key, fmt="{:.3g}", scale=1.0):
    v = values(records, key)
    if not v:
        return "—"
    m, lo, hi = statistics.median(v) * scale, min(v) * scale, max(v) * scale
    if len(v) == 1 or fmt.format(lo) == fmt.format(hi):
        return fmt.format(m)
    return f"{fmt.format(m)} ({fmt.format(lo)}–{fmt.format(hi)})"


def static_figures(name, kestro):
    path = kestro if name.startswith("kestro") else shutil.which(EXECUTABLES.get(name, ""))
    if not path or not os.path.exists(path):
        return None, ""
    with tempfile.TemporaryDirectory() as tmp:
        stripped = os.path.join(tmp, "x")
        subprocess.run(["strip", "-o", stripped, os.path.realpath(path)], check=True)
        size = os.path.getsize(stripped)
    dyn = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
    libs = [l.split("[")[1].rstrip("]") for l in dyn.splitlines() if "(NEEDED)" in l]
    if name.startswith("kestro"):
        # The terminal library kestro opens by name when the full screen starts.
        with open(path, "rb") as f:
            opened = sorted(set(re.findall(rb"lib(?:ncurses|ncursesw)\.so\.\d+", f.read())))
        libs += [f"{o.decode()} (full screen)" for o in opened]
    return size, ", ".join(libs)


def fails(records):
    errors = [r.get("error") for r in records or [] if "error" in r]
    return f" ({len(errors)} failed: {errors[0]})" if errors else ""


# The instruction streams (bench/driver/instructions.cpp), as rows of a table by view.
STREAMS = [("one 64-byte line repeated", "text-64", "hex", "hex-color"),
           ("64-byte lines, each different", "text-distinct", "hex-distinct", "hex-color-distinct"),
           ("lines of 0–200 bytes", "text-mixed", "hex-mixed", "hex-color-mixed"),
           ("1-byte lines", "text-1", "hex-1", None),
           ("random bytes", "text-random", "hex-random", None),
           ("the bench's varied lines", "varied", None, None)]
OBJECTS = ["kestro", "libncurses", "libtinfo", "libc", "other"]


def tables(runs, idles, rates, kestro, counts, rev):
    out = ["## Receive throughput, pass-through", "",
           "A stream of numbered text lines (CR LF) written to the device end as fast as it is "
           "taken, until every byte has come out of the program's terminal.", "",
           "| Program | MiB/s | CPU s per MiB | × `cat` path | reads+writes per MiB "
           "| bytes lost or altered | instructions per byte |",
           "|---|---|---|---|---|---|---|"]
    cat = med(runs.get("cat"), "mib_s")
    for name in ORDER:
        r = runs.get(name)
        if not r or r[0]["kind"] not in ("limit", "pass"):
            continue
        ratio = med(r, "mib_s")
        ratio = f"{ratio / cat:.2f}" if ratio and cat else "—"
        damaged = [x["damaged"] for x in r if "damaged" in x]
        capped = " (time-limited)" if any(x.get("capped") for x in r) else ""
        cpu = "—" if name == "raw-pty" else cell(r, "cpu_s_per_mib", "{:.4f}")
        calls = "—" if name == "raw-pty" else cell(r, "syscalls_per_mib", "{:.0f}")
        out.append(f"| {label(name, rev)} | {cell(r, 'mib_s', '{:.1f}')}{capped} | {cpu} "
                   f"| {ratio} | {calls} | {max(damaged) if damaged else '—'}{fails(r)} "
                   f"| {count_cell(name, counts)} |")
    out += ["", "## Full-screen programs at 80×24", "",
            "The same stream as one burst. *Consumed*: until the device's input queue is empty. "
            "*Settled* and *last line shown*: from the moment the last byte was written to the "
            "device.", "",
            "| Program | MiB/s consumed | CPU s per MiB | reads+writes per MiB | consumed in s "
            "| settled after s | last line shown after s | instructions per byte |",
            "|---|---|---|---|---|---|---|---|"]
    for name in ORDER:
        r = runs.get(name)
        if not r or r[0]["kind"] != "full":
            continue
        out.append(f"| {label(name, rev)} | {cell(r, 'mib_s', '{:.1f}')} "
                   f"| {cell(r, 'cpu_s_per_mib', '{:.4f}')} | {cell(r, 'syscalls_per_mib', '{:.0f}')} "
                   f"| {cell(r, 'consume_s', '{:.2f}')} "
                   f"| {cell(r, 'settle_s', '{:.3f}')} | {cell(r, 'last_line_s', '{:.3f}')}"
                   f"{fails(r)} | {count_cell(name, counts)} |")
    if counts:
        base = any("baseline_per_byte" in r for r in counts.values())
        out += ["", "## Instructions per received byte", "",
                "Counted by callgrind (valgrind): user space, every thread. Each stream is sent "
                "twice, 1 MiB and 2 MiB (the 1-byte lines, the dearest, 256 and 512 KiB), and the "
                "figure is the difference of the two totals over the difference of the lengths, so "
                "start-up, the wait for the first byte and the exit cancel out; the counts repeat "
                "within a fraction of a per cent. Under callgrind kestro is far slower than the "
                "writer, so each read takes a full block (4095 bytes) and is followed by one "
                "refresh: these are the costs of a flood, not of a line rate (see below). 80×24, "
                "the default buffer. The streams: one line of 62 printable characters and CR LF, "
                "repeated (the screen barely changes, so the refresh has little to send); 64-byte "
                "lines of random printable characters and CR LF, each different; lines of 0 to 200 "
                "random printable characters and CR LF; lines of one random printable character "
                "and LF; random bytes 0–255; the bench's numbered lines (74 bytes, each "
                "different).", "",
                "By view (all instructions per byte):", "",
                "| Stream | text view | hex view | hex, CR/LF colour |", "|---|---|---|---|"]
        for what, *names in STREAMS:
            cells = [figure(counts[n]["per_byte"]) if n in counts else "" for n in names if n]
            cells += [""] * (3 - len(cells))
            if any(cells):
                out.append(f"| {what} | " + " | ".join(cells) + " |")
        out += ["", "Split by where the instructions ran: kestro's own code (the `kestro` "
                "executable) and the libraries it calls (other: the loader and valgrind's own "
                "preloads). `bench/run --instructions --check` (CI) counts the streams marked ✓ "
                "and fails when one is above 1.25× its figure in `bench/instructions.txt` and "
                "more than half an instruction per byte above it.", "",
                "| Stream | kestro, all | own code | libncurses | libtinfo | libc | other |"
                + (f" kestro {rev}, all | its own code | × {rev} |" if base else ""),
                "|---|---|---|---|---|---|---|" + ("---|---|---|" if base else "")]
        for r in counts.values():
            o = r.get("objects", {})
            row = f"| {r['instructions']}{' ✓' if r.get('checked') else ''}: {r['what']} " \
                  f"| {figure(r['per_byte'])} | " + \
                  " | ".join(figure(max(o.get(k, 0), 0)) for k in OBJECTS) + " |"
            if base and r.get("baseline_per_byte"):
                bo = r.get("baseline_objects", {})
                row += f" {figure(r['baseline_per_byte'])} | {figure(max(bo.get('kestro', 0), 0))} " \
                       f"| {r['per_byte'] / r['baseline_per_byte']:.2f} |"
            elif base:
                row += " — | — | — |"
            out.append(row)
    table = line_rate_table(rates)
    if table:
        rows, sample = table
        out += ["", "## At a real line rate", "",
                "The six programs at once, each on its own pair of pseudo-terminals, fed the "
                "bench's numbered lines at 11,520 bytes a second (a 115200 bit/s line, 8N1) in "
                f"writes of {sample['rate_chunk']} bytes, for {sample['rate_seconds']:.0f} s a "
                "round; CPU per minute of that. User CPU is counted in clock ticks of 10 ms.", ""]
        out += rows
    out += ["", "## Idle, latency, memory and size", "",
            "Idle: started and left alone for the window, all programs at once; wake-ups are "
            "context switches. Latencies: medians of single bytes, keystroke→device and "
            "device→screen, with all programs running at once and sampled in turn. Peak RSS: "
            "summed over the program's processes after the transfer. Sizes and libraries are "
            "those of the installed executable (busybox: the whole multi-call binary).",
            "",
            "| Program | idle CPU ms per 10 s | wake-ups/s | idle bytes to terminal "
            "| key→device µs | device→screen µs | peak RSS MiB | stripped KiB | needs |",
            "|---|---|---|---|---|---|---|---|---|"]
    for name in ORDER:
        r, i = runs.get(name), idles.get(name)
        if not r and not i:
            continue
        size, libs = static_figures(name, kestro)
        idle_scale = 10.0 / i[0]["idle_seconds"] if i else 1
        out.append(
            f"| {label(name, rev)} | {cell(i, 'idle_cpu_ms', '{:.1f}', idle_scale)} "
            f"| {cell(i, 'wakeups_s', '{:.0f}')} | {cell(i, 'idle_terminal_bytes', '{:.0f}')} "
            f"| {cell(r, 'key_us', '{:.0f}')} | {cell(r, 'screen_us', '{:.0f}')} "
            f"| {cell(r, 'hwm_kib', '{:.2f}', 1 / 1024)} "
            f"| {f'{size / 1024:.0f}' if size else '—'} | {libs or '—'} |")
    return out


def targets(runs, idles, rates, kestro, counts, rev):
    rows = []

    def check(what, ok, figures):
        mark = "—" if ok is None else ("met" if ok else "**not met**")
        rows.append(f"| {what} | {mark} | {figures} |")

    def m(name, key, src=runs):
        return med(src.get(name), key)

    def best(names, key, pick):
        got = [(m(n, key), n) for n in names if m(n, key) is not None]
        return pick(got) if got else (None, None)

    def both(*v):
        return None if any(x is None for x in v) else True

    line, cat = m("kestro-line", "mib_s"), m("cat", "mib_s")
    fast, fast_name = best(PASS_PEERS, "mib_s", max)
    if both(line, fast):
        check("Line mode throughput ≥ fastest pass-through peer", line >= fast,
              f"{line:.1f} vs {fast_name} {fast:.1f} MiB/s")
    lc, cc = m("kestro-line", "cpu_s_per_mib"), m("cat", "cpu_s_per_mib")
    if both(lc, cc):
        check("Line mode CPU per MiB ≤ `cat` path", lc <= cc, f"{lc:.4f} vs {cc:.4f} s/MiB")
    damaged = values(runs.get("kestro-line"), "damaged")
    if damaged:
        check("Line mode: 0 bytes lost or altered", max(damaged) == 0,
              f"{max(damaged)} bytes over {len(damaged)} transfers")
    text = m("kestro-text", "mib_s")
    full, full_name = best(FULL_PEERS, "mib_s", max)
    if both(text, full):
        check("Full-screen text ≥ 3× faster of minicom and screen", text >= 3 * full,
              f"{text:.1f} vs 3 × {full_name} {full:.1f} = {3 * full:.1f} MiB/s")
    tc = m("kestro-text", "cpu_s_per_mib")
    low, low_name = best(FULL_PEERS, "cpu_s_per_mib", min)
    if both(tc, low):
        check("Full-screen text CPU per MiB ≤ 1/3 of minicom's and screen's", tc <= low / 3,
              f"{tc:.4f} vs {low_name} {low:.4f} / 3 = {low / 3:.4f} s/MiB")
    shown = values(runs.get("kestro-text"), "last_line_s")
    if shown:
        check("Full-screen text shows the last line within 0.1 s", max(shown) <= 0.1,
              f"worst {max(shown) * 1e3:.1f} ms")
    hexr, mini = m("kestro-hex", "mib_s"), m("minicom", "mib_s")
    if both(hexr, mini):
        check("Hex view ≥ minicom's text throughput", hexr >= mini,
              f"{hexr:.1f} vs {mini:.1f} MiB/s")
    # The idle programs of a round run side by side, so each round gives one ratio.
    per_round = {}
    for name in ("kestro-text", "idle-loop"):
        for r in idles.get(name, []):
            if "error" not in r:
                per_round.setdefault(r["round"], {})[name] = r["idle_cpu_ms"]
    ratios = [v["kestro-text"] / v["idle-loop"] for v in per_round.values()
              if len(v) == 2 and v["idle-loop"] > 0]
    if ratios:
        ratio = statistics.median(ratios)
        check("Full-screen idle CPU ≤ 1.2× a loop waking 100 times/s", ratio <= 1.2,
              f"{ratio:.2f}× (median of the rounds' ratios: "
              + ", ".join(f"{x:.2f}" for x in ratios) + ")")
    tb = values(idles.get("kestro-text"), "idle_terminal_bytes")
    if tb:
        check("Idle refreshes send nothing to the terminal", max(tb) == 0,
              f"{max(tb)} bytes")
    lw = m("kestro-line", "wakeups_s", idles)
    if lw is not None:
        check("Line mode idle: 0 wake-ups", lw == 0, f"{lw:.2f} per second")
    for key, label in (("key_us", "keystroke→device"), ("screen_us", "device→screen")):
        k = m("kestro-line", key)
        b, bn = best(PASS_PEERS, key, min)
        if both(k, b):
            check(f"Line mode {label} ≤ 1.2× best peer", k <= 1.2 * b,
                  f"{k:.0f} vs 1.2 × {bn} {b:.0f} = {1.2 * b:.0f} µs")
    fs = m("kestro-text", "screen_us")
    if fs is not None:
        check("Full-screen device→screen ≤ 1 ms", fs <= 1000, f"{fs:.0f} µs")
    lr, pr = m("kestro-line", "hwm_kib"), m("picocom", "hwm_kib")
    if both(lr, pr):
        check("Line mode peak RSS ≤ picocom's", lr <= pr, f"{lr / 1024:.2f} vs {pr / 1024:.2f} MiB")
    fr, mr = m("kestro-text", "hwm_kib"), m("minicom", "hwm_kib")
    if both(fr, mr):
        check("Full-screen peak RSS ≤ half of minicom's", fr <= mr / 2,
              f"{fr / 1024:.2f} vs {mr / 1024:.2f} / 2 = {mr / 2048:.2f} MiB")
    ks, klibs = static_figures("kestro", kestro)
    ps, _ = static_figures("picocom", kestro)
    if ks and ps:
        check("Stripped executable ≤ picocom's", ks <= ps, f"{ks / 1024:.0f} vs {ps / 1024:.0f} KiB")
    if ks:
        allowed = {"libc.so.6", "libncurses.so.6", "libtinfo.so.6", "libncursesw.so.6"}
        libs = {l.split(" ")[0] for l in filter(None, klibs.split(", "))}
        check("Needs only the C library and the terminal library", libs <= allowed,
              klibs or "statically linked")
    # The drawing in runs, against the build before it (the baseline) in the same run.
    # Each target names the stream it is measured on; a repeated line is the easy case.
    for stream, limit, beside in (("text-64", 60, "text-distinct"), ("hex", 200, "hex-distinct"),
                                  ("hex-color", 200, "hex-color-distinct"), ("text-1", 750, None)):
        r = counts.get(stream)
        if r:
            note = ""
            if beside in counts:
                note = f" (holds for a repeated line only: {counts[beside]['what'].split(', ')[-1]}" \
                       f" {figure(counts[beside]['per_byte'])})"
            check(f"{sentence(r['what'])}: ≤ {limit} instructions per byte",
                  r["per_byte"] <= limit, f"{r['per_byte']:.1f}{note}")
    # Line mode must not get dearer; fewer instructions than before count as met.
    for stream, ratio, what in (("varied", 0.6, "≤ 0.6×"), ("line", 1.1, "≤ 1.1×"),
                                ("line-lf", 1.1, "≤ 1.1×")):
        r = counts.get(stream)
        if r and r.get("baseline_per_byte"):
            x = r["per_byte"] / r["baseline_per_byte"]
            ok = x <= ratio
            check(f"{sentence(r['what'])}: instructions per byte {what} {rev}'s", ok,
                  f"{figure(r['per_byte'])} vs {figure(r['baseline_per_byte'])} = {x:.2f}×")
    for mine, theirs, factor, what in (("kestro-text", "baseline-text", 1.4, "text"),
                                       ("kestro-hex", "baseline-hex", 1.5, "hex")):
        a, b = m(mine, "mib_s"), m(theirs, "mib_s")
        if both(a, b):
            check(f"Full-screen {what} throughput ≥ {factor}× {rev}'s", a >= factor * b,
                  f"{a:.1f} vs {b:.1f} MiB/s = {a / b:.2f}×")
        a, b = m(mine, "cpu_s_per_mib"), m(theirs, "cpu_s_per_mib")
        if both(a, b):
            check(f"Full-screen {what} CPU per MiB ≤ {rev}'s / {factor}", a * factor <= b,
                  f"{a:.4f} vs {b:.4f} s/MiB = {b / a:.2f}× less")
    a, b = m("kestro-line", "mib_s"), m("baseline-line", "mib_s")
    if both(a, b):
        lo = min(values(runs.get("baseline-line"), "mib_s"))
        check(f"Line mode throughput unchanged: median ≥ the lowest of {rev}'s rounds", a >= lo,
              f"{a:.1f} vs {b:.1f} ({lo:.1f} lowest) MiB/s")
    return ["## Targets", "", "Ratios from this run's medians.", "",
            "| Target | | Figures |", "|---|---|---|"] + rows


def plot(runs, idles, counts, rev, png):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def bars(ax, names, key, src, title, scale=1.0, log=False):
        shown = [n for n in names if values(src.get(n), key)]
        meds = [statistics.median(values(src[n], key)) * scale for n in shown]
        lo = [m - min(values(src[n], key)) * scale for m, n in zip(meds, shown)]
        hi = [max(values(src[n], key)) * scale - m for m, n in zip(meds, shown)]
        colours = ["#d1495b" if n.startswith("kestro") else "#f0a3ab" if n in BASELINE else
                   "#8d99ae" if n in ("raw-pty", "cat", "idle-loop", "idle-loop-pty") else "#2e86ab"
                   for n in shown]
        ax.barh(range(len(shown)), meds, xerr=[lo, hi], color=colours, capsize=2)
        ax.set_yticks(range(len(shown)), shown, fontsize=8)
        ax.invert_yaxis()
        ax.set_title(title, fontsize=9)
        ax.tick_params(axis="x", labelsize=8)
        if log:
            ax.set_xscale("log")

    every = [n for n in ORDER if n in runs or n in idles]
    fig = plt.figure(figsize=(17, 7.5))
    grid = fig.add_gridspec(2, 4)
    axes = [[fig.add_subplot(grid[row, col]) for col in range(3)] for row in range(2)]
    bars(axes[0][0], every, "mib_s", runs, "receive throughput, MiB/s (log)", log=True)
    bars(axes[0][1], every, "cpu_s_per_mib", runs, "CPU seconds per MiB (log)", log=True)
    idle_scale = 10.0 / next(iter(idles.values()))[0]["idle_seconds"] if idles else 1
    bars(axes[0][2], every, "idle_cpu_ms", idles, "idle CPU, ms per 10 s", scale=idle_scale)
    bars(axes[1][0], every, "key_us", runs, "keystroke→device, µs (median)")
    bars(axes[1][1], every, "screen_us", runs, "device→screen, µs (median)")
    bars(axes[1][2], every, "hwm_kib", runs, "peak RSS, MiB", scale=1 / 1024)
    if counts:
        ax = fig.add_subplot(grid[:, 3])
        names = list(counts)
        mine = [counts[n]["per_byte"] for n in names]
        theirs = [counts[n].get("baseline_per_byte", 0) for n in names]
        at = range(len(names))
        ax.barh([y - 0.2 for y in at], mine, height=0.4, color="#d1495b", label="kestro")
        if any(theirs):
            ax.barh([y + 0.2 for y in at], theirs, height=0.4, color="#f0a3ab",
                    label=f"kestro {rev or 'baseline'}")
        for y, v in zip(at, mine):
            ax.text(v, y - 0.2, f" {figure(v)}", va="center", fontsize=7)
        ax.set_yticks(list(at), names, fontsize=8)
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.set_title("instructions per received byte (callgrind, log)", fontsize=9)
        ax.tick_params(axis="x", labelsize=8)
        ax.legend(fontsize=8, loc="lower right")
    fig.suptitle("kestro (red; pale: the baseline build) beside other serial terminals (blue) "
                 "and the limits (grey); "
                 "bars: median, whiskers: range over the rounds", fontsize=10)
    fig.tight_layout()
    fig.savefig(png, dpi=90)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--kestro", required=True)
    ap.add_argument("--md")
    ap.add_argument("--line-rate-table", action="store_true",
                    help="print the line-rate table of the results and nothing else")
    ap.add_argument("--png")
    ap.add_argument("--instructions", help="the driver's instruction counts")
    ap.add_argument("--baseline", help="the commit of the baseline build")
    a = ap.parse_args()
    runs, idles, rates = load(a.results)
    if a.line_rate_table:
        table = line_rate_table(rates)
        print("\n".join(table[0]) if table else "bench: no line-rate records")
        return
    counts = load_counts(a.instructions)
    rev = a.baseline
    rounds = 1 + max(r["round"] for rs in list(runs.values()) + list(idles.values()) for r in rs)
    mib = max((r.get("sent", 0) for rs in runs.values() for r in rs), default=0) / 2 ** 20
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                if l.startswith("model name")), platform.machine())
    lines = ["# Benchmarks", "",
             f"Made by `bench/run` on {datetime.date.today()}: {rounds} rounds that alternate "
             f"the programs, {mib:.0f} MiB per transfer, on {os.cpu_count()} × {cpu}, "
             f"Linux {platform.release()}. Every program runs on a pseudo-terminal as its "
             "user's terminal (80×24, raw) and talks to a second one as its serial device; "
             "figures are medians with the range over the rounds in brackets.", ""]
    if a.png:
        lines += [f"![benchmark plot]({os.path.basename(a.png)})", ""]
    if rev:
        lines += [f"Beside kestro runs the build of commit {rev} (the baseline), in the same "
                  "rounds and under the same counts, so that a change shows as a ratio.", ""]
    lines += targets(runs, idles, rates, a.kestro, counts, rev) + [""]
    # The analysis of the misses is written by hand, from profiles that a run does not make.
    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notes.md")
    if os.path.exists(notes):
        lines += open(notes).read().rstrip("\n").split("\n") + [""]
    lines += tables(runs, idles, rates, a.kestro, counts, rev)
    # Written by the soak's own runs (bench/run --soak); a regeneration keeps it.
    soak = os.path.join(os.path.dirname(os.path.abspath(__file__)), "soak.md")
    if os.path.exists(soak):
        lines += [""] + open(soak).read().rstrip("\n").split("\n")
    lines += ["", "## How it is measured", "",
              "- `bench/run` builds kestro in Release and the driver (`bench/driver/`), then runs "
              "every program once per round, each round starting one program further on.",
              "- The device is a pseudo-terminal whose master the driver writes from a thread of "
              "its own; the program's terminal is a second one, 80×24, raw (no output "
              "post-processing, so every byte is the program's own), drained as fast as it comes.",
              "- Pass-through: the output must equal the stream; lines that are missing or differ "
              "count as lost or altered. tio is stopped after the write time limit, on a whole line.",
              "- Full-screen: the output is replayed in a terminal emulator (libvterm) to find when "
              "the last line stood on the screen. On a pty the device end accepts only about 64 KiB "
              "ahead of the reader, so the writer is paced by the program: *consumed in* is what the "
              "burst costs, and *settled after* counts from the last byte written.",
              "- CPU: user + system time of every thread of the program's processes (from "
              "`/proc/PID/task/*/schedstat`), from the first byte written to the last byte out; "
              "read and write calls from `/proc/PID/io`; wake-ups are context switches.",
              "- Line rate: one thread writes 4 bytes to every program's device at once, on absolute "
              "deadlines 347 µs apart (11,520 B/s), while the terminals are drained; CPU from "
              "`schedstat` (user + system) and user CPU from `/proc/PID/stat`, over 20 s a round.",
              "- Instructions: callgrind's totals, and each object's self cost for the split "
              "(a cost line after a call is the call's inclusive cost and is left out); "
              "`bench/run --instructions --profiles DIR` keeps the files for `callgrind_annotate`.",
              "- The reference loops are `select()` with a 10 ms timeout, forever: on no "
              "descriptor (the target's reference), and on the device's pty, which is the wait a "
              "terminal's receive loop makes and costs the kernel's tty poll on every turn.",
              "", "Programs and options: " + "; ".join(
        f"{n}: `{c}`" for n, c in COMMANDS.items()) + ".", ""]
    with open(a.md, "w") as f:
        f.write("\n".join(lines))
    if a.png:
        plot(runs, idles, counts, rev, a.png)


COMMANDS = {
    "kestro line mode": "kestro --stdin --rx-nl raw -b 115200 DEV",
    "kestro full-screen": "kestro -b 115200 DEV (hex: -x)",
    "picocom": "picocom -q --nolock -b 115200 DEV", "tio": "tio -b 115200 DEV",
    "microcom": "microcom -f -s 115200 -p DEV", "busybox": "busybox microcom -s 115200 DEV",
    "socat": "socat STDIO,raw,echo=0 DEV,raw,echo=0,b115200",
    "cu": "cu --nostop -s 115200 -l DEV", "minicom": "minicom -o -b 115200 -D DEV",
    "screen": "screen DEV 115200",
}

if __name__ == "__main__":
    main()
