#!/usr/bin/env python3
"""Turns the raw results of bench/run into its report.

bench/run leaves one directory of raw results behind (see bench/README.md):

  SESSION.json   hyperfine's export of one session (paired commands)
  rss.tsv        tree, label, peak RSS in KiB; one line per run
  checks.tsv     tree, mode, well-formed, last line of one run
  identical.tsv  tree, mode, against (one CPU | baseline), identical or what differs
  trees.tsv      tree name, directory (its .gentree-stamp gives the size)
  machine.tsv    key, value
  failures.txt   one failed command a line
  skipped.txt    one skipped group of rows a line, with the reason

Usage:
  report.py session JSON NAME FAILURES   one line for the console; failed
                                         commands are appended to FAILURES
  report.py markdown RAW OUT [--quick] [--cutoff DAY] [--cutoff-all DAY]
                                         the report; a section of OUT headed
                                         KEPT_HEADING, written by hand, is kept
  report.py publish RAW RUNS RESULTS [--cutoff DAY] [--cutoff-all DAY]
                                         a full run's folder RUNS/DATE-COMMIT/
                                         (raw/, report.md, README.md of notes;
                                         its path printed) and RESULTS rewritten:
                                         the new tables, its KEPT_HEADING section
                                         kept
  report.py scaling RAW                  the CPU-count table gnuplot draws
  report.py merge OUT JSON...            one session of the runs of several, in
                                         order: run i of every command from JSON i
"""

import argparse
import json
import os
import re
import shutil
import statistics
import sys

TREES = ["src", "half", "wide", "deep"]
# The chains timed side by side: the shorter first.
CHAINS = ["deep750", "deep"]
# The tree shapes timed on all CPUs, on one and against the floor (see bench/run).
SHAPES = ["files50", "tiny", "comb"]


# --- reading ------------------------------------------------------------------


def session_details(path):
    """Command name -> hyperfine's record of it (median, times, user, system, ...)."""
    with open(path, encoding="utf-8") as f:
        return {r["command"]: r for r in json.load(f)["results"]}


def session_results(path):
    """Command name -> (median seconds or None if a run failed, first bad exit code)."""
    out = {}
    for command, r in session_details(path).items():
        bad = [c for c in r["exit_codes"] if c != 0]
        out[command] = (None, bad[0]) if bad else (r["median"], None)
    return out


def per_run(value, runs):
    """hyperfine's user or system time as one value per run: it exports their mean;
    merged sessions hold a list."""
    if isinstance(value, list):
        return value if len(value) == runs else None
    if isinstance(value, (int, float)):
        return [value] * runs
    return None


def merge(paths):
    """One hyperfine export holding the runs of several, in the order given."""
    merged = {}
    for path in paths:
        for command, r in session_details(path).items():
            m = merged.setdefault(command, {"command": command, "times": [], "user": [],
                                            "system": [], "exit_codes": []})
            n = len(r["times"])
            m["times"] += r["times"]
            m["exit_codes"] += r["exit_codes"]
            for key in ("user", "system"):
                v = per_run(r.get(key), n)
                m[key] = None if m[key] is None or v is None else m[key] + v
    for m in merged.values():
        t = m["times"]
        m.update(median=statistics.median(t), mean=statistics.fmean(t), min=min(t), max=max(t))
    return {"results": list(merged.values())}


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


def stamp_value(directory, key):
    """A number recorded by gentree in the tree's stamp (entries, size); None if unknown."""
    try:
        with open(os.path.join(directory, ".gentree-stamp"), encoding="utf-8") as f:
            for line in f:
                if line.startswith(key + "="):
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
        self.identical = [r for r in read_tsv(os.path.join(raw, "identical.tsv"), 4)
                          if len(r) == 4]
        self.failures = read_lines(os.path.join(raw, "failures.txt"))
        self.skipped = read_lines(os.path.join(raw, "skipped.txt"))

    def _load(self, name):
        if name not in self._sessions:
            path = os.path.join(self.raw, name + ".json")
            try:
                self._sessions[name] = (session_results(path), session_details(path))
            except (OSError, ValueError, KeyError, TypeError):
                self._sessions[name] = ({}, {})
        return self._sessions[name]

    def session(self, name):
        return self._load(name)[0]

    def runs(self, session, command):
        """hyperfine's record of a command whose runs all succeeded; None otherwise."""
        if self.time(session, command) is None:
            return None
        return self._load(session)[1][command]

    def cpu_time(self, session, command):
        """Median over the runs of user + system seconds (with plain hyperfine exports,
        whose user and system are means over the runs, the mean); None if unknown."""
        r = self.runs(session, command)
        if r is None:
            return None
        n = len(r.get("times", [])) or 1
        user, system = per_run(r.get("user"), n), per_run(r.get("system"), n)
        if user is None or system is None:
            return None
        return statistics.median(u + s for u, s in zip(user, system))

    def spread(self, session, command):
        """(fastest, slowest) run in seconds; None if a run failed or was not made."""
        r = self.runs(session, command)
        if r is None:
            return None
        t = r.get("times") or [r.get("min"), r.get("max")]
        return None if None in t else (min(t), max(t))

    def paired_ratio(self, session, num, den):
        """Median over the runs of num's run i over den's run i, for sessions that take
        the commands in turns (see merge); the ratio of the medians otherwise."""
        a, b = self.runs(session, num), self.runs(session, den)
        if a is None or b is None:
            return None
        ta, tb = a.get("times") or [], b.get("times") or []
        if ta and len(ta) == len(tb) and all(tb):
            return statistics.median(x / y for x, y in zip(ta, tb))
        return ratio(a["median"], b["median"])

    def all_cpus(self):
        """The session's CPU count: nproc of the machine, else the largest count measured."""
        n = self.machine.get("nproc", "")
        if n.isdigit():
            return int(n)
        counts = self.floor_counts() or self.cpu_counts()
        return counts[-1] if counts else None

    def time(self, session, command):
        """Median seconds of one command; None if it failed or was not run."""
        return self.session(session).get(command, (None, None))[0]

    def entries(self, tree):
        d = self.trees.get(tree)
        return stamp_value(d, "entries") if d else None

    def size(self, tree):
        """The size gentree was asked for: entries, files or, for a chain, levels."""
        d = self.trees.get(tree)
        return stamp_value(d, "size") if d else None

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


def floor_counts_wanted(all_cpus):
    """The CPU counts the floor session pairs: 1, 2, 4 and 8 below the whole mask, and it."""
    return [n for n in (1, 2, 4, 8) if n < all_cpus] + [all_cpus]


def identity(res, against, modes):
    """(measured, verdict) of the output comparisons against one path for some modes."""
    rows = [r for r in res.identical if r[2] == against and r[1].split(" ")[0] in modes]
    if not rows:
        return "—", "no result"
    same = [r for r in rows if r[3] == "identical"]
    measured = f"{len(same)}/{len(rows)} identical"
    differ = [f"{t} {m}" for t, m, _, result in rows if result != "identical"]
    if differ:
        measured += " (differ: " + ", ".join(differ[:4]) + (", …" if len(differ) > 4 else "") + ")"
    return measured, "pass" if len(same) == len(rows) else "FAIL"


def targets(res):
    """(row, target text, measured text, verdict) for every target the report checks."""
    rows = []

    def check(row, target, value, limit, shown=fmt_ratio):
        rows.append((row, target, shown(value), verdict(value, limit)))

    def time_ratio(row, session, num, den, limit, den_label):
        check(row, f"≤ {limit:.2f} × {den_label}", ratio(res.time(session, num), res.time(session, den)),
              limit)

    def memory(row, tree, label, limit):
        check(row, f"≤ {limit} MiB", res.rss.get((tree, label)), limit, mib)

    n = res.all_cpus()
    for c in floor_counts_wanted(n) if n else [1, 2, 4, 8]:
        limit = 1.5 if c == n else 2.0
        cpus = f"all {c} CPUs" if c == n else f"{c} CPU" + ("s" if c > 1 else "")
        time_ratio(f"freshtree / floor, `src`, warm, {cpus}", "src-floor-warm", f"freshtree@{c}",
                   f"floor@{c}", limit, "floor")
    if not n:
        rows.append(("freshtree / floor, `src`, warm, all CPUs", "≤ 1.50 × floor", "—",
                     "no result"))

    time_ratio("text, `src`, warm, to /dev/null", "src-text-null", "freshtree", "find", 0.10, "find")
    time_ratio("text, `src`, warm, to /dev/null", "src-text-null", "freshtree", "fd", 0.30, "fd")
    # From the runs in turns where measured: the median of each one's CPU
    # time, not the mean a single session exports.
    if "freshtree" in res.session("src-paired-floor"):
        cpu = ratio(res.cpu_time("src-paired-floor", "freshtree"),
                    res.cpu_time("src-paired-floor", "floor"))
    else:
        cpu = None if n is None else ratio(res.cpu_time("src-floor-warm", f"freshtree@{n}"),
                                           res.cpu_time("src-floor-warm", f"floor@{n}"))
    check("CPU time (user + system), `src`, warm, all CPUs", "≤ 1.15 × floor's", cpu, 1.15)

    for t in CHAINS:
        time_ratio(f"text, `{t}` (chain), warm", "chains-warm", f"freshtree {t}", f"find {t}", 1.0,
                   "find")
        # Run in turns where measured (a few tenths of a millisecond apart,
        # the one and the other drift with the machine); else from the session.
        paired = f"chains-paired-{t}"
        if "freshtree" in res.session(paired):
            check(f"text, `{t}` (chain), warm", "≤ 1.00 × freshtree on one CPU (paired runs)",
                  res.paired_ratio(paired, "freshtree", "freshtree@1"), 1.0)
        else:
            time_ratio(f"text, `{t}` (chain), warm", "chains-warm", f"freshtree {t}",
                       f"freshtree@1 {t}", 1.0, "freshtree on one CPU")
    long, short = CHAINS[-1], CHAINS[0]
    time_ratio(f"text, `{long}` over `{short}` (chains), warm", "chains-warm", f"freshtree {long}",
               f"freshtree {short}", 2.2, f"`{short}`")

    one_cpu = "text, `src`, one CPU"
    base_target = "≤ 1.02 × the baseline (median of paired runs)"
    if "baseline@1" in res.session("src-paired-1cpu"):
        check(one_cpu, base_target,
              res.paired_ratio("src-paired-1cpu", "freshtree@1", "baseline@1"), 1.02)
    else:
        rows.append((one_cpu, base_target, "—", "no baseline (`--baseline BIN`)"))

    time_ratio("text, `src100k`, cold, all CPUs", "src100k-cold", "freshtree", "fd", 0.60, "fd")
    if n:
        time_ratio("text, `src`, cold, all CPUs", "src-cpus-cold", f"freshtree@{n}", f"fd@{n}", 0.60,
                   "fd")
    else:
        rows.append(("text, `src`, cold, all CPUs", "≤ 0.60 × fd", "—", "no result"))
    time_ratio("text, `src100k` on slowfs", "slowfs", "freshtree", "freshtree@1", 0.05,
               "freshtree on one CPU")

    # The shapes, as the chains: from their runs in turns where measured
    # (each run is a few tens to hundreds of milliseconds, and sessions one
    # after the other drift with the machine by more than the margins).
    def shape(t, den, limit, den_label, cpu_limit=None):
        row = f"text, `{t}`, warm, all CPUs"
        paired = f"shape-paired-{t}"
        session = paired if "freshtree" in res.session(paired) else f"shape-{t}"
        if session == paired:
            check(row, f"≤ {limit:.2f} × {den_label} (paired runs)",
                  res.paired_ratio(paired, "freshtree", den), limit)
        else:
            time_ratio(row, session, "freshtree", den, limit, den_label)
        if cpu_limit is not None:
            check(f"CPU time (user + system), `{t}`, warm, all CPUs", f"≤ {cpu_limit:.2f} × floor's",
                  ratio(res.cpu_time(session, "freshtree"), res.cpu_time(session, "floor")),
                  cpu_limit)

    for t in ("files50", "tiny"):
        shape(t, "floor", 1.3, "floor", 1.25)
    shape("comb", "freshtree@1", 0.8, "freshtree on one CPU")
    time_ratio("text, empty directory, warm", "empty", "freshtree", "find", 1.0, "find")

    time_ratio("-j, `src`, warm", "src-json", "freshtree", "tree", 0.25, "`tree -J`")
    memory("peak RSS, text, `src`", "src", "freshtree", 64)
    memory("peak RSS, -j, `src`, all CPUs", "src", "freshtree-j", 24)
    memory("peak RSS, -j, `src`, one CPU", "src", "freshtree-j@1", 8)

    rows.append(("output, every tree, text and -j", "identical on all CPUs and on one CPU",
                 *identity(res, "one CPU", ("text", "json"))))
    for modes, what in ((("text",), "text"), (("json",), "-j")):
        row = f"output, every tree, {what}"
        if res.machine.get("baseline") or any(r[2] == "baseline" for r in res.identical):
            rows.append((row, "identical to the baseline", *identity(res, "baseline", modes)))
        else:
            rows.append((row, "identical to the baseline", "—", "no baseline (`--baseline BIN`)"))
    return rows


def markdown(res, quick, cutoff, cutoff_all, run=None):
    """The report; `run`, the name of the run's folder below bench/runs/, is named in it."""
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
    if run:
        w(f"- Run: `bench/runs/{run}/`, with the raw data, this report and its notes")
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
      "(lower is better); the CPU-time row compares user + system time instead, and the "
      "baseline row takes the median of the ratios of runs made in turns. Output rows "
      "compare freshtree's output byte for byte (see *Output checks*). Targets are reported, "
      "not enforced.")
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

    if res.session("src-paired-1cpu"):
        ft, bl = (res.runs("src-paired-1cpu", c) for c in ("freshtree@1", "baseline@1"))
        w(f"## Baseline: text mode on `src`, cutoff {cutoff}, one CPU, runs in turns")
        w("")
        w("freshtree and the baseline under `taskset` on one CPU, one run of each at a time, "
          "the two taking turns to go first; the ratio is the median of the ratios of each "
          "pair of neighbouring runs, so a drift in the machine's speed touches both alike.")
        w("")
        w("| freshtree | baseline | pairs | median of freshtree / baseline |")
        w("| ---: | ---: | ---: | ---: |")
        pairs = len(ft["times"]) if ft and bl and len(ft["times"]) == len(bl["times"]) else "—"
        w(f"| {ms(res.time('src-paired-1cpu', 'freshtree@1'))} | "
          f"{ms(res.time('src-paired-1cpu', 'baseline@1'))} | {pairs} | "
          f"{fmt_ratio(res.paired_ratio('src-paired-1cpu', 'freshtree@1', 'baseline@1'))} |")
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
        fc = [res.cpu_time("src-floor-warm", f"freshtree@{n}") for n in floor_counts]
        lc = [res.cpu_time("src-floor-warm", f"floor@{n}") for n in floor_counts]
        w("| freshtree CPU time | " + " | ".join(ms(t) for t in fc) + " |")
        w("| floor CPU time | " + " | ".join(ms(t) for t in lc) + " |")
        w("| CPU time, freshtree / floor | " +
          " | ".join(fmt_ratio(ratio(a, b)) for a, b in zip(fc, lc)) + " |")
        w("")
        w("CPU time is user + system in ms, from hyperfine's export (the mean over the runs).")
        w("")
    name = "src-paired-floor"
    if "freshtree" in res.session(name):
        rounds = len(res.runs(name, "freshtree").get("times") or [])
        w(f"On all CPUs in turns, {rounds} rounds of one run of each (`{name}`, medians): "
          f"freshtree {ms(res.time(name, 'freshtree'))} ms, floor {ms(res.time(name, 'floor'))} "
          f"ms, ratio {fmt_ratio(res.paired_ratio(name, 'freshtree', 'floor'))}; CPU time "
          f"{ms(res.cpu_time(name, 'freshtree'))} against {ms(res.cpu_time(name, 'floor'))} ms, "
          f"{fmt_ratio(ratio(res.cpu_time(name, 'freshtree'), res.cpu_time(name, 'floor')))}. "
          "The CPU-time target is judged from these.")
        w("")

    chains = res.session("chains-warm")
    if chains:
        w(f"## Chains: text mode, cutoff {cutoff}, to /dev/null")
        w("")
        w("One directory and one file at each level; the chains paired in one session. "
          "*freshtree@1* runs under `taskset` on one CPU. Median wall time in ms.")
        w("")
        w("| tree | levels | freshtree | freshtree@1 | find | ft/find | ft/ft@1 |")
        w("| --- | ---: | ---: | ---: | ---: | ---: | ---: |")
        for t in CHAINS:
            ft, one, fi = (res.time("chains-warm", f"{p} {t}") for p in ("freshtree", "freshtree@1", "find"))
            levels = res.size(t)
            w(f"| {t} | {'?' if levels is None else f'{levels:,}'} | {ms(ft)} | {ms(one)} | {ms(fi)} | "
              f"{fmt_ratio(ratio(ft, fi))} | {fmt_ratio(ratio(ft, one))} |")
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

    n = res.all_cpus()
    cold = [("`src100k`", "src100k-cold", "freshtree", "fd", "find")]
    if n:
        cold.append(("`src`", "src-cpus-cold", f"freshtree@{n}", f"fd@{n}", f"find@{n}"))
    if any(res.session(c[1]) for c in cold):
        w(f"## Cold cache: text mode, cutoff {cutoff}, all CPUs")
        w("")
        w("The page cache is dropped before every run of every command: hyperfine's "
          "`--prepare` runs `sync; echo 3 > /proc/sys/vm/drop_caches` (as root), which also "
          "empties the dentry and inode caches. No warm-up runs. Median, fastest and slowest "
          "run in ms; *spread* is the slowest run over the fastest.")
        w("")
        w("| tree | command | median | fastest | slowest | spread | over freshtree |")
        w("| --- | --- | ---: | ---: | ---: | ---: | ---: |")
        for label, session, *commands in cold:
            ft = res.time(session, commands[0])
            for c in commands:
                if c not in res.session(session):
                    continue
                t, sp = res.time(session, c), res.spread(session, c)
                lo, hi = sp if sp else (None, None)
                w(f"| {label} | {c.split('@')[0]} | {ms(t)} | {ms(lo)} | {ms(hi)} | "
                  f"{fmt_ratio(ratio(hi, lo))} | {fmt_ratio(ratio(t, ft))} |")
        w("")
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

    shapes = [t for t in SHAPES if res.session(f"shape-{t}")]
    if shapes:
        w(f"## Tree shapes, warm: `freshtree DIR {cutoff_all}` on all CPUs and on one, "
          "the system-call floor on all, `find`")
        w("")
        w("Median wall time in ms; CPU time is user + system.")
        w("")
        w("| tree | freshtree | freshtree @1 | floor | find | ft/floor | all/one | "
          "CPU ft/floor |")
        w("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        for t in shapes:
            name = f"shape-{t}"
            cells = [ms(res.time(name, c)) for c in ("freshtree", "freshtree@1", "floor", "find")]
            cells += [fmt_ratio(ratio(res.time(name, "freshtree"), res.time(name, "floor"))),
                      fmt_ratio(ratio(res.time(name, "freshtree"), res.time(name, "freshtree@1"))),
                      fmt_ratio(ratio(res.cpu_time(name, "freshtree"),
                                      res.cpu_time(name, "floor")))]
            w(f"| {t} | " + " | ".join(cells) + " |")
        w("")
        paired = [(t, den) for t, den in (("files50", "floor"), ("tiny", "floor"),
                                          ("comb", "freshtree@1"))
                  if "freshtree" in res.session(f"shape-paired-{t}")]
        if paired:
            w("The same in turns, one run of each per round: medians in ms, and the median "
              "of the rounds' ratios.")
            w("")
            w("| tree | freshtree | against | its time | ratio | CPU ratio |")
            w("| --- | ---: | --- | ---: | ---: | ---: |")
            for t, den in paired:
                name = f"shape-paired-{t}"
                w(f"| {t} | {ms(res.time(name, 'freshtree'))} | {den} | {ms(res.time(name, den))} | "
                  f"{fmt_ratio(res.paired_ratio(name, 'freshtree', den))} | "
                  f"{fmt_ratio(ratio(res.cpu_time(name, 'freshtree'), res.cpu_time(name, den)))} |")
            w("")
    if res.session("empty"):
        w("## An empty directory, warm (start-up)")
        w("")
        w("| freshtree | find | ls -R | ft/find |")
        w("| ---: | ---: | ---: | ---: |")
        w("| " + " | ".join([ms(res.time("empty", c)) for c in ("freshtree", "find", "ls -R")]
                           + [fmt_ratio(ratio(res.time("empty", "freshtree"),
                                              res.time("empty", "find")))]) + " |")
        w("")

    w("## Peak RSS (MiB, GNU time %M)")
    w("")
    w(f"*freshtree* is text mode with cutoff {cutoff}, *all* with {cutoff_all}; "
      "*-j @1* runs under `taskset` on one CPU.")
    w("")
    w("| tree | freshtree | freshtree (all) | find | fd | tree | freshtree -j | freshtree -j @1 | tree -J |")
    w("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    labels = ["freshtree", "freshtree-all", "find", "fd", "tree", "freshtree-j", "freshtree-j@1",
              "tree-J"]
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
    if res.identical:
        w("Each run's standard output, exit status and `output.json` compared byte for byte "
          "with the same command on one CPU (`taskset`) and, if given, with the baseline's:")
        w("")
        w("| tree | mode | against | result |")
        w("| --- | --- | --- | --- |")
        for t, mode, against, result in res.identical:
            w(f"| {t} | {mode} | {against} | {result} |")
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


# The section of RESULTS.md written by hand (the measurements the program's
# constants were chosen by): it runs from this heading to the end of the
# file, and a new report keeps it as it was.
KEPT_HEADING = "## Measurements behind the constants"


def kept_section(path):
    """The hand-written section at the end of the report at path, or ''."""
    try:
        with open(path, encoding="utf-8") as f:
            old = f.read()
    except FileNotFoundError:
        return ""
    at = old.find("\n" + KEPT_HEADING + "\n")
    return "" if at < 0 else old[at + 1:]


# What of a run's raw directory its folder keeps: the measurements and what
# the report is made from, not the build's and the tools' logs.
RAW_KEPT = (".json", ".tsv", ".txt", ".dat")


def run_name(machine):
    """DATE-COMMIT for a run's folder, from machine.tsv's date and freshtree lines: the
    commit's hash, "-dirty" with uncommitted changes, "unknown" without a hash."""
    date = machine.get("date", "")[:10]
    if not re.fullmatch(r"\d{4}-\d\d-\d\d", date):
        date = "undated"
    described = machine.get("freshtree", "")
    found = re.search(r"\bcommit ([0-9a-f]{7,40})\b", described)
    commit = found.group(1) if found else "unknown"
    if "uncommitted" in described:
        commit += "-dirty"
    return f"{date}-{commit}"


def notes(res, name):
    """The README of a run's folder as bench/run leaves it, for notes to be added by hand."""
    missed = [row for row in targets(res) if row[3] != "pass"]
    lines = [f"# {name}: the full report", "",
             f"`bench/run` on freshtree {res.machine.get('freshtree', '?')}, "
             f"{res.machine.get('date', '?')}: [report.md](report.md), the raw data in "
             "[raw/](raw/) (`bench/report.py markdown raw OUT` makes the report again).", ""]
    if missed:
        lines += ["Targets not met or not measured:", ""]
        lines += [f"- {row[0]}: {row[1]}, {row[2]} ({row[3]})" for row in missed]
    else:
        lines.append("Every target met.")
    lines += ["", "## Notes", "", "What was changed, what the run shows, the sessions beside it:",
              "written here by hand.", ""]
    return "\n".join(lines)


def publish(raw, runs, results, cutoff, cutoff_all):
    """Writes a full run's folder below `runs` and the current report `results`; returns
    the folder. A folder of the same name is never written over: the run gets -2, -3..."""
    res = Results(raw)
    name = base = run_name(res.machine)
    n = 1
    while os.path.exists(os.path.join(runs, name)):
        n += 1
        name = f"{base}-{n}"
    folder = os.path.join(runs, name)
    os.makedirs(os.path.join(folder, "raw"))
    for entry in sorted(os.listdir(raw)):
        path = os.path.join(raw, entry)
        if os.path.isfile(path) and entry.endswith(RAW_KEPT):
            shutil.copy2(path, os.path.join(folder, "raw", entry))
    text = markdown(res, False, cutoff, cutoff_all, run=name)
    with open(os.path.join(folder, "report.md"), "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join(folder, "README.md"), "w", encoding="utf-8") as f:
        f.write(notes(res, name))
    kept = kept_section(results)
    with open(results, "w", encoding="utf-8") as f:
        f.write(text + ("\n" + kept if kept else ""))
    return folder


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
    pb = sub.add_parser("publish")
    pb.add_argument("raw")
    pb.add_argument("runs")
    pb.add_argument("results")
    pb.add_argument("--cutoff", default="2021-01-01")
    pb.add_argument("--cutoff-all", default="2000-01-01")
    sc = sub.add_parser("scaling")
    sc.add_argument("raw")
    mg = sub.add_parser("merge")
    mg.add_argument("out")
    mg.add_argument("json", nargs="+")
    a = parser.parse_args(argv)
    if a.what == "merge":
        with open(a.out, "w", encoding="utf-8") as f:
            json.dump(merge(a.json), f, indent=1)
    elif a.what == "session":
        print(session_line(a.json, a.name, a.failures))
    elif a.what == "publish":
        print(publish(a.raw, a.runs, a.results, a.cutoff, a.cutoff_all))
    elif a.what == "markdown":
        text = markdown(Results(a.raw), a.quick, a.cutoff, a.cutoff_all)
        kept = kept_section(a.out)
        with open(a.out, "w", encoding="utf-8") as f:
            f.write(text + ("\n" + kept if kept else ""))
        sys.stdout.write(text)
    else:
        sys.stdout.write(scaling(Results(a.raw)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
