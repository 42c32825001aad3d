#!/usr/bin/env python3
"""Runs the program under address-space limits from tight to ample.

Makes a tree of about 200,000 entries with bench/gentree (--scale 0.2, the
`src` shape), then runs the program (a build without sanitizers, which
cannot run under `ulimit -v`) in text mode and with -j under each limit from
--from KB to --to KB in steps of --step KB. Each run must end in one of:

    complete      status 0, the whole output of the run with no limit
    no memory     status 1, the line "cannot allocate memory", standard
                  output a true beginning of the full one with no summary
                  line; output.json the previous document byte for byte
    not started   the dynamic loader could not map the program's libraries
                  or its thread data (status 127, its own message): the
                  program never ran

and never in an abort, a signal or a truncated output.json. Prints a table
of what each limit gave; exits 1 when a run broke the rules. Python 3
standard library only.

    address_space.py --program build/freshtree --gentree-source bench/gentree.cpp
"""

import argparse
import concurrent.futures
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile

PREVIOUS = b'{\n  "Name": "an older run",\n  "Files": [],\n  "Folders": []\n}'
LINE = re.compile(rb"ERROR: \d{4,}/\d\d/\d\d \d\d:\d\d:\d\d [^\n:/]+:\d+: (.*)")
SUMMARY = re.compile(rb"\d+ directories, \d+ files\n\Z")
DATE = "2000-01-01"


def run(program, mode, tree, place, limit_kb):
    cwd = tempfile.mkdtemp(dir=place)
    with open(os.path.join(cwd, "output.json"), "wb") as f:
        f.write(PREVIOUS)
    argv = [program, "-j", tree] if mode == "json" else [program, tree, DATE]

    def limit():
        if limit_kb:
            resource.setrlimit(resource.RLIMIT_AS, (limit_kb * 1024, limit_kb * 1024))

    done = subprocess.run(argv, cwd=cwd, capture_output=True, preexec_fn=limit, timeout=600,
                          stdin=subprocess.DEVNULL)
    with open(os.path.join(cwd, "output.json"), "rb") as f:
        document = f.read()
    beside = sorted(set(os.listdir(cwd)) - {"output.json"})
    shutil.rmtree(cwd)
    return done.returncode, done.stdout, done.stderr, document, beside


def judge(outcome, full, mode):
    """What the run gave, and what rule it broke (empty when none)."""
    status, stdout, stderr, document, beside = outcome
    if beside:
        return "left files", "left %s beside output.json" % beside
    # The dynamic loader's own failures, before the program's first instruction.
    if status == 127 and (b"error while loading shared libraries" in stderr or
                          b"cannot allocate TLS data structures" in stderr):
        return "not started", ""
    lines = stderr.splitlines()
    messages = [LINE.fullmatch(l) for l in lines]
    if status < 0 or any(m is None for m in messages):
        return "abort", "status %d: %s" % (status, stderr[-200:])
    messages = [m.group(1) for m in messages]
    if status == 0:
        if stdout == full[0] and (mode == "text" or document == full[1]) and not messages:
            return "complete", ""
        return "wrong", "status 0 but not the full output"
    if status == 1 and b"cannot allocate memory" in messages:
        if SUMMARY.search(stdout) or not full[0].startswith(stdout):
            return "wrong", "no memory, but standard output is not a true beginning"
        if document != PREVIOUS:
            try:
                json.loads(document)
                return "wrong", "no memory, yet a new output.json"
            except ValueError:
                return "wrong", "output.json truncated (%d bytes)" % len(document)
        return "no memory", ""
    return "wrong", "status %d: %s" % (status, b" | ".join(messages)[:200])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--gentree-source", required=True)
    parser.add_argument("--from", dest="start", type=int, default=4000)
    parser.add_argument("--to", type=int, default=64000)
    parser.add_argument("--step", type=int, default=2000)
    parser.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    args = parser.parse_args()
    program = os.path.abspath(args.program)

    root = tempfile.mkdtemp(prefix="freshtree-address-space.")
    try:
        gentree = os.path.join(root, "gentree")
        subprocess.run(["g++", "-std=c++20", "-O2", "-pthread", "-o", gentree,
                        args.gentree_source], check=True)
        subprocess.run([gentree, os.path.join(root, "trees"), "--scale", "0.2", "--only", "src"],
                       check=True, stdout=subprocess.DEVNULL)
        tree = os.path.join(root, "trees", "scale-0.2", "src")
        place = os.path.join(root, "runs")
        os.mkdir(place)
        full = {}
        for mode in ("text", "json"):
            status, stdout, stderr, document, _ = run(program, mode, tree, place, 0)
            if status != 0 or not SUMMARY.search(stdout):
                sys.exit("address_space.py: the run with no limit failed (%d): %s"
                         % (status, stderr[-300:]))
            full[mode] = (stdout, document)
        print("tree: %s (%s)" % (tree, full["text"][0].splitlines()[-1].decode()))
        limits = list(range(args.start, args.to + 1, args.step))
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = {(mode, kb): pool.submit(run, program, mode, tree, place, kb)
                       for kb in limits for mode in ("text", "json")}
            results = {key: judge(f.result(), full[key[0]], key[0])
                       for key, f in futures.items()}
        broken = 0
        print("%8s  %-12s %-12s" % ("KB", "text", "-j"))
        for kb in limits:
            cells = [results[mode, kb][0] for mode in ("text", "json")]
            print("%8d  %-12s %-12s" % (kb, cells[0], cells[1]))
            for mode in ("text", "json"):
                what, why = results[mode, kb]
                if why:
                    broken += 1
                    print("          %s: %s" % (mode, why))
        print("%d runs, %d broke a rule" % (2 * len(limits), broken))
        return 1 if broken else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
