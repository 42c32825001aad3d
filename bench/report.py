#!/usr/bin/env python3
"""Turns the raw results of bench/run into its report.

bench/run leaves one directory of raw results behind (see bench/README.md):

  SESSION.json   hyperfine's export of one session (paired commands)
  rss.tsv        tree, label, peak RSS in KiB; one line per run
  checks.tsv     tree, mode, well-formed, last line of one run
  trees.tsv      tree name, directory (its .gentree-stamp gives the size)
  machine.tsv    key, value
  failures.txt   one failed command a line
  skipped.txt    one skipped group of rows a line, with the reason

Usage:
  report.py session JSON NAME FAILURES   one line for the console; failed
                                         commands are appended to FAILURES
  report.py markdown RAW OUT [--quick] [--cutoff DAY] [--cutoff-all DAY]
  report.py scaling RAW                  the CPU-count table gnuplot draws
"""

import argparse
import json
import os
import re
import statistics
import sys

TREES = ["src", "half", "wide", "deep"]


# --- reading ------------------------------------------------------------------


def session_results(path):
    """Command name -> (median seconds or None if a run failed, first bad exit code)."""
    with open(path, encoding="utf-8") as f:
        results = json.load(f)["results"]
    out = {}
    for r in results:
        bad = [c for c in r["exit_codes"] if c != 0]
        out[r["command"]] = (None, bad[0]) if bad else (r["median"], None)
    return out


def read_tsv(path, fields):
    """Rows of a tab-separated file split into at most `fields` columns; [] if absent."""
    try:
        with open(path, encoding="utf-8") as f:
            return [line.rstrip("\n").split("\t", fields - 1) for line in f if line.strip()]
    except OSError:
        return []


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f if line.strip()]
    except OSError:
        return []


def stamp_entries(directory):
    """Entry count recorded by gentree in the tree's stamp; None if unknown."""
    try:
        with open(os.path.join(directory, ".gentree-stamp"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("entries="):
                    return int(line.split("=", 1)[1])
    except (OSError, ValueError):
        pass
    return None


class Results:
    """Everything one run of bench/run measured."""

    def __init__(self, raw):
        self.raw = raw
        self._sessions = {}
        rss = {}
        for row in read_tsv(os.path.join(raw, "rss.tsv"), 3):
            if len(row) == 3 and row[2].isdigit():
                rss.setdefault((row[0], row[1]), []).append(int(row[2]))
        self.rss = {k: statistics.median(v) / 1024 for k, v in rss.items()}
        self.machine = dict(r for r in read_tsv(os.path.join(raw, "machine.tsv"), 2) if len(r) == 2)
        self.checks = [r for r in read_tsv(os.path.join(raw, "checks.tsv"), 4) if len(r) == 4]
        self.trees = {r[0]: r[1] for r in read_tsv(os.path.join(raw, "trees.tsv"), 2) if len(r) == 2}
        self.failures = read_lines(os.path.join(raw, "failures.txt"))
        self.skipped = read_lines(os.path.join(raw, "skipped.txt"))

    def session(self, name):
        if name not in self._sessions:
            try:
                self._sessions[name] = session_results(os.path.join(self.raw, name + ".json"))
            except (OSError, ValueError, KeyError):
                self._sessions[name] = {}
        return self._sessions[name]

    def time(self, session, command):
        """Median seconds of one command; None if it failed or was not run."""
        return self.session(session).get(command, (None, None))[0]

    def entries(self, tree):
        d = self.trees.get(tree)
        return stamp_entries(d) if d else None

    def shown(self, tree, mode):
        """Entries freshtree printed: the sum from its summary line."""
        for t, m, _, summary in self.checks:
            if t == tree and m == mode:
                got = re.match(r"(\d+) director(?:y|ies), (\d+) files?", summary)
                if got:
                    return int(got.group(1)) + int(got.group(2))
        return None

    def cpu_counts(self):
        """CPU counts measured in the scaling sessions, ascending."""
        return self._counts(("src-cpus-warm", "src-cpus-cold"))

    def floor_counts(self):
        """CPU counts measured in the session beside the system-call floor, ascending."""
        return self._counts(("src-floor-warm",))

    def _counts(self, sessions):
        counts = set()
        for name in sessions:
            for command in self.session(name):
                prog, _, n = command.partition("@")
                if n.isdigit():
                    counts.add(int(n))
        return sorted(counts)


# --- formatting ---------------------------------------------------------------


def ms(s):
    return "—" if s is None else f"{s * 1000:.1f}"


def mib(v):
    return "—" if v is None else f"{v:.1f}"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def fmt_ratio(r):
    return "—" if r is None else f"{r:.2f}"


def verdict(value, limit):
    if value is None:
        return "no result"
    return "pass" if value <= limit else "FAIL"


def session_line(path, name, failures_path):
    """The console line of one session; failed commands go to failures_path."""
    cells = []
    for command, (median, bad) in session_results(path).items():
        if bad is not None:
            cells.append(f"{command} FAILED (exit {bad})")
            with open(failures_path, "a", encoding="utf-8") as f:
                f.write(f"{name}: {command} exited {bad}\n")
        else:
            cells.append(f"{command} {median * 1000:.1f} ms")
    return "  ".join(cells)


# --- the report ---------------------------------------------------------------


def targets(res):
    """(row, target text, measured text, verdict) for every target the report checks."""
    rows = []

    def time_ratio(row, session, num, den, limit, den_label):
        r = ratio(res.time(session, num), res.time(session, den))
        rows.append((row, f"≤ {limit:.2f} × {den_label}", fmt_ratio(r), verdict(r, limit)))

    def memory(row, tree, label, limit):
        v = res.rss.get((tree, label))
        rows.append((row, f"≤ {limit} MiB", mib(v), verdict(v, limit)))

    time_ratio("text, `src`, warm, to /dev/null", "src-text-null", "freshtree", "find", 0.20, "find")
    time_ratio("text, `src`, warm, to /dev/null", "src-text-null", "freshtree", "fd", 0.55, "fd")
    time_ratio("text, `src100k`, cold", "src100k-cold", "freshtree", "find", 0.30, "find")
    time_ratio("text, `src100k`, cold", "src100k-cold", "freshtree", "fd", 0.70, "fd")
    time_ratio("text, `wide`, warm", "wide-text-null", "freshtree", "find", 0.40, "find")
    time_ratio("text, `src`, two CPUs", "src-cpus-warm", "freshtree@2", "find@2", 0.55, "find")
    if "baseline@1" in res.session("src-cpus-warm"):
        time_ratio("text, `src`, one CPU", "src-cpus-warm", "freshtree@1", "baseline@1", 1.05,
                   "the baseline's one-thread walk")
    else:
        rows.append(("text, `src`, one CPU", "≤ 1.05 × the baseline's one-thread walk",
                     "—", "no baseline (`--baseline BIN`)"))
    time_ratio("-j, `src`, warm", "src-json", "freshtree", "tree", 0.30, "`tree -J`")
    if "baseline" in res.session("src-json-1cpu"):
        time_ratio("-j, `src`, one CPU", "src-json-1cpu", "freshtree", "baseline", 1.05,
                   "the baseline (held tree)")
    else:
        rows.append(("-j, `src`, one CPU", "≤ 1.05 × the baseline (held tree)", "—",
                     "no baseline (`--baseline BIN`)"))
    time_ratio("text, `src100k` on slowfs", "slowfs", "freshtree", "freshtree@1", 0.10,
               "freshtree on one CPU")
    memory("peak RSS, text, `src`", "src", "freshtree", 64)
    memory("peak RSS, text, `wide`", "wide", "freshtree", 64)
    memory("peak RSS, -j, `src`", "src", "freshtree-j", 80)
    memory("peak RSS, -j, `src` (streaming)", "src", "freshtree-j", 8)
    memory("peak RSS, -j, `wide`", "wide", "freshtree-j", 40)
    g = ratio(res.rss.get(("src2x", "freshtree-j")), res.rss.get(("src", "freshtree-j")))
    rows.append(("peak RSS, -j, `src2x` over `src`", "≤ 1.05 (no growth)", fmt_ratio(g),
                 verdict(g, 1.05)))
    return rows


def markdown(res, quick, cutoff, cutoff_all):
    out = []
    w = out.append
    m = res.machine
    w("# freshtree benchmark" + (" (quick)" if quick else ""))
    w("")
    if quick:
        w("Quick run on small trees: the targets are meant for the full trees and are shown "
          "for reference only.")
        w("")
    w("## Machine")
    w("")
    w(f"- CPU: {m.get('cpu', '?')} ({m.get('nproc', '?')} logical CPUs)")
    w(f"- Memory: {m.get('memory', '?')}")
    w(f"- Kernel: {m.get('kernel', '?')}")
    w(f"- Trees: {m.get('root', '?')} ({m.get('fs', '?')})")
    w(f"- Date: {m.get('date', '?')}")
    w(f"- freshtree: {m.get('freshtree', '?')}")
    if m.get("baseline"):
        w(f"- baseline: {m['baseline']}")
    w(f"- Tools: {m.get('tools', '?')}")
    w(f"- Method: {m.get('settings', '?')}")
    w("")
    sizes = [f"{t} {res.entries(t):,}" for t in res.trees if res.entries(t) is not None]
    w("Trees (entries below the root, hidden ones included): " + ", ".join(sizes) + ".")
    w("")
    if res.failures:
        w("**Failed commands** (their cells read —; the run exited non-zero):")
        w("")
        for line in res.failures:
            w(f"- {line[:400]}")
        w("")
    if res.skipped:
        w("**Skipped rows:**")
        w("")
        for line in res.skipped:
            w(f"- {line}")
        w("")

    w("## Targets")
    w("")
    w("Ratios are freshtree's median wall time over the other's, in the same session "
      "(lower is better). Targets are reported, not enforced.")
    w("")
    w("| row | target | measured | result |")
    w("| --- | --- | ---: | --- |")
    for row in targets(res):
        w("| " + " | ".join(row) + " |")
    w("")

    def text_table(kind, day):
        w("| tree | shown | output | freshtree | find | fd | tree | ft/find | ft/fd | ft/tree |")
        w("| --- | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        for t in TREES:
            n, total = res.shown(t, f"text {day}"), res.entries(t)
            frac = f"{n:,} ({100 * n / total:.1f} %)" if n is not None and total else "?"
            for sink, label in (("null", "/dev/null"), ("pipe", "pipe")):
                s = f"{t}-{kind}-{sink}"
                ft, fi, fd, tr = (res.time(s, c) for c in ("freshtree", "find", "fd", "tree"))
                w(f"| {t} | {frac if sink == 'null' else ''} | {label} | {ms(ft)} | {ms(fi)} | "
                  f"{ms(fd)} | {ms(tr)} | {fmt_ratio(ratio(ft, fi))} | {fmt_ratio(ratio(ft, fd))} | "
                  f"{fmt_ratio(ratio(ft, tr))} |")
        w("")

    w(f"## Text mode, warm: `freshtree DIR {cutoff}` vs `find DIR -newermt {cutoff}` vs "
      f"`fdfind -HI --no-ignore --changed-after {cutoff} . DIR` vs `tree -n --noreport DIR`")
    w("")
    w("Median wall time in ms. *shown* is the entry count from freshtree's summary line, "
      "against the tree's size: freshtree leaves out an old directory with everything below "
      "it, so it may walk less of the tree than find, which visits every entry.")
    w("")
    text_table("text", cutoff)
    w(f"## Text mode, warm, every entry kept: cutoff {cutoff_all}")
    w("")
    w("The same commands with a day before every generated time, so freshtree walks and "
      "prints the whole visible tree.")
    w("")
    text_table("all", cutoff_all)

    counts = res.cpu_counts()
    if counts:
        w(f"## CPUs: text mode on `src`, cutoff {cutoff}, to /dev/null")
        w("")
        w("Each command run under `taskset` with the first N CPUs of the session's affinity "
          "mask (the last row is the whole mask). Cold runs drop the page cache before each "
          "run. Median wall time in ms. Drawn in [`scaling.svg`](scaling.svg).")
        w("")
        has_base = "baseline@1" in res.session("src-cpus-warm")
        head = ["CPUs", "freshtree", "fd", "find", "ft/find", "ft/fd",
                "freshtree cold", "fd cold", "find cold", "ft/find cold"]
        if has_base:
            head[1:1] = ["baseline"]
        w("| " + " | ".join(head) + " |")
        w("|" + " --- |" + " ---: |" * (len(head) - 1))
        for n in counts:
            ft, fd, fi = (res.time("src-cpus-warm", f"{p}@{n}") for p in ("freshtree", "fd", "find"))
            cft, cfd, cfi = (res.time("src-cpus-cold", f"{p}@{n}") for p in ("freshtree", "fd", "find"))
            cells = [str(n), ms(ft), ms(fd), ms(fi), fmt_ratio(ratio(ft, fi)), fmt_ratio(ratio(ft, fd)),
                     ms(cft), ms(cfd), ms(cfi), fmt_ratio(ratio(cft, cfi))]
            if has_base:
                cells[1:1] = [ms(res.time("src-cpus-warm", f"baseline@{n}"))]
            w("| " + " | ".join(cells) + " |")
        w("")

    floor_counts = res.floor_counts()
    if floor_counts:
        w(f"## The system-call floor: text mode on `src`, cutoff {cutoff}, to /dev/null")
        w("")
        w("`bench/syscall_floor.cpp` on as many threads as CPUs (`-t N`, one shared queue of "
          "directories) makes only the calls a walk cannot do without: an open, batched "
          "directory reads and a close per directory, one status query per visible name; no "
          "order, no output. Paired with freshtree in one session under `taskset`, the first "
          "N CPUs of the mask (the last column is the whole mask). Median wall time in ms.")
        w("")
        w("| CPUs | " + " | ".join(str(n) for n in floor_counts) + " |")
        w("| --- |" + " ---: |" * len(floor_counts))
        ft = [res.time("src-floor-warm", f"freshtree@{n}") for n in floor_counts]
        fl = [res.time("src-floor-warm", f"floor@{n}") for n in floor_counts]
        w("| freshtree | " + " | ".join(ms(t) for t in ft) + " |")
        w("| floor | " + " | ".join(ms(t) for t in fl) + " |")
        w("| freshtree / floor | " +
          " | ".join(fmt_ratio(ratio(a, b)) for a, b in zip(ft, fl)) + " |")
        w("")

    def peers_table(title, session, note, commands):
        if not res.session(session):
            return
        w(title)
        w("")
        w(note)
        w("")
        w("| command | median (ms) | over freshtree |")
        w("| --- | ---: | ---: |")
        ft = res.time(session, "freshtree")
        for c in commands:
            if c in res.session(session):
                t = res.time(session, c)
                w(f"| {c} | {ms(t)} | {fmt_ratio(ratio(t, ft))} |")
        w("")

    peers_table(f"## Cold cache: text mode on `src100k`, cutoff {cutoff}", "src100k-cold",
                "`sync` and `echo 3 > /proc/sys/vm/drop_caches` before every run of every "
                "command; all CPUs.", ["freshtree", "find", "fd"])
    peers_table(f"## Slow file system: `src100k` through `slowfs`, cutoff {cutoff}", "slowfs",
                f"{m.get('slowfs', 'slowfs')}; *freshtree@1* runs under `taskset` on one CPU.",
                ["freshtree", "freshtree@1", "find", "fd"])

    w("## JSON: `freshtree -j DIR` (writes ./output.json) vs `tree -J DIR > file`")
    w("")
    w("| tree | freshtree -j | tree -J | ratio |")
    w("| --- | ---: | ---: | ---: |")
    for t in TREES:
        ft, tr = res.time(f"{t}-json", "freshtree"), res.time(f"{t}-json", "tree")
        w(f"| {t} | {ms(ft)} | {ms(tr)} | {fmt_ratio(ratio(ft, tr))} |")
    w("")
    one = res.session("src-json-1cpu")
    if one:
        base = res.time("src-json-1cpu", "baseline")
        w(f"On one CPU (`taskset`), `src`: freshtree -j {ms(res.time('src-json-1cpu', 'freshtree'))} ms"
          + (f", baseline {ms(base)} ms" if "baseline" in one else "") + ".")
        w("")

    w("## Peak RSS (MiB, GNU time %M)")
    w("")
    w(f"*freshtree* is text mode with cutoff {cutoff}, *all* with {cutoff_all}.")
    w("")
    w("| tree | freshtree | freshtree (all) | find | fd | tree | freshtree -j | tree -J |")
    w("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    labels = ["freshtree", "freshtree-all", "find", "fd", "tree", "freshtree-j", "tree-J"]
    for t in res.trees:
        if any((t, label) in res.rss for label in labels):
            w(f"| {t} | " + " | ".join(mib(res.rss.get((t, label))) for label in labels) + " |")
    w("")

    w("## Growth with the size of the tree")
    w("")
    w("freshtree's value on each tree over its value on `half`, beside the ratio of the "
      "entry counts.")
    w("")
    sized = [t for t in ("half", "src", "src2x") if res.entries(t)]
    if "half" in sized:
        w("| measure | " + " | ".join(sized) + " | " + " | ".join(f"{t}/half" for t in sized[1:]) + " |")
        w("| --- |" + " ---: |" * (2 * len(sized) - 1))
        w("| entries | " + " | ".join(f"{res.entries(t):,}" for t in sized) + " | " +
          " | ".join(f"{res.entries(t) / res.entries('half'):.2f}" for t in sized[1:]) + " |")

        def ft_ms(session):
            v = res.time(session, "freshtree")
            return None if v is None else v * 1000

        rows = [
            (f"time, text to /dev/null, cutoff {cutoff} (ms)", lambda t: ft_ms(f"{t}-text-null")),
            (f"time, text to /dev/null, cutoff {cutoff_all} (ms)", lambda t: ft_ms(f"{t}-all-null")),
            ("time, -j (ms)", lambda t: ft_ms(f"{t}-json")),
            (f"peak RSS, text, cutoff {cutoff} (MiB)", lambda t: res.rss.get((t, "freshtree"))),
            ("peak RSS, -j (MiB)", lambda t: res.rss.get((t, "freshtree-j"))),
        ]
        for name, get in rows:
            vals = [get(t) for t in sized]
            w(f"| {name} | " + " | ".join(mib(v) for v in vals) + " | " +
              " | ".join(fmt_ratio(ratio(v, vals[0])) for v in vals[1:]) + " |")
        w("")

    w("## Output checks (one run of each, outside the timings)")
    w("")
    w("| tree | mode | well-formed | last line |")
    w("| --- | --- | --- | --- |")
    for t, mode, ok, summary in res.checks:
        w(f"| {t} | {mode} | {ok} | `{summary}` |")
    w("")
    return "\n".join(out) + "\n"


def scaling(res):
    """Whitespace-separated table for gnuplot: CPUs, then seconds per program, warm then
    cold; NaN where nothing was measured."""
    lines = ["# cpus freshtree_warm fd_warm find_warm freshtree_cold fd_cold find_cold"]
    for n in res.cpu_counts():
        cells = [str(n)]
        for session in ("src-cpus-warm", "src-cpus-cold"):
            for prog in ("freshtree", "fd", "find"):
                t = res.time(session, f"{prog}@{n}")
                cells.append("NaN" if t is None else f"{t:.4f}")
        lines.append(" ".join(cells))
    return "\n".join(lines) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(description="bench/run's report")
    sub = parser.add_subparsers(dest="what", required=True)
    s = sub.add_parser("session")
    s.add_argument("json")
    s.add_argument("name")
    s.add_argument("failures")
    md = sub.add_parser("markdown")
    md.add_argument("raw")
    md.add_argument("out")
    md.add_argument("--quick", action="store_true")
    md.add_argument("--cutoff", default="2021-01-01")
    md.add_argument("--cutoff-all", default="2000-01-01")
    sc = sub.add_parser("scaling")
    sc.add_argument("raw")
    a = parser.parse_args(argv)
    if a.what == "session":
        print(session_line(a.json, a.name, a.failures))
    elif a.what == "markdown":
        text = markdown(Results(a.raw), a.quick, a.cutoff, a.cutoff_all)
        with open(a.out, "w", encoding="utf-8") as f:
            f.write(text)
        sys.stdout.write(text)
    else:
        sys.stdout.write(scaling(Results(a.raw)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
