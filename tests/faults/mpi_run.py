#!/usr/bin/env python3
"""Fails every system call and every allocation of each rank of freshtree-mpi in turn.

The loop of run.py (the same fixture, the same rules, doc/fault-injection.md)
over a run at 2 ranks under mpirun, in text mode and with -j: for each rank
in turn (FRESHTREE_FAULT_RANK), every call N with each error code and every
allocation N, from 1 until a run no longer reaches the Nth (none sampled).
What differs from one machine:

    descriptors   not checked: MPI keeps descriptors of its own to the end
    exit log      the faulty rank's, or rank 0's when rank 0 ended the job
                  (a helper rank short of memory in the walk)
    wording       a call failed in another rank's look at the start says
                  that rank does not see the directory rank 0 sees; so does
                  one failed in rank 0's look that a file system can give
                  with no error (run.py's SEEN_AS_SO)
    leaks         not checked: Open MPI's plugins leave blocks the leak
                  checker cannot name once they are unloaded; the other
                  sanitizer reports still fail a run
    EAGAIN        injected too (MPI's progress meets it)

The program's own temporary directory and Open MPI's session directory
are apart, so that what the program leaves in $TMPDIR is still seen.

    mpi_run.py --program build-mpi-faults/freshtree-mpi
    mpi_run.py --program build-mpi-faults/freshtree-mpi --only json-1 --calls 66 --errno EAGAIN -v
"""

import argparse
import collections
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as single  # noqa: E402  (the one-machine loop: fixture and rules)

RANKS = 2
ERRNOS = single.ERRNOS + ["EAGAIN"]
MPIRUN = shutil.which("mpirun")


class Runner(single.Runner):
    def __init__(self, program, root, timeout):
        super().__init__(program, root, timeout)
        if self.unprivileged:
            # mpirun, started as uid 65534, looks the program up with that
            # user's rights: a build below a directory only root may search
            # (a fresh clone in a mktemp directory) is run from a copy here.
            bin_dir = os.path.join(root, "bin")
            os.mkdir(bin_dir)
            os.chmod(bin_dir, 0o755)
            copy = os.path.join(bin_dir, os.path.basename(self.program))
            shutil.copy2(self.program, copy)
            os.chmod(copy, 0o755)
            self.program = copy

    def command(self, mode, rank, slot):
        argv = [MPIRUN, "-q", "--oversubscribe", "--bind-to", "none", "-n", str(RANKS),
                self.program]
        argv += ["-j", self.tree] if mode == "json" else [self.tree, single.DATE]
        if self.unprivileged:  # mpirun refuses to run as root
            argv = [single.SETPRIV, "--reuid=%d" % single.NOBODY, "--regid=%d" % single.NOBODY,
                    "--clear-groups"] + argv
        return argv

    def run(self, mode, rank, fault, slot):
        place = tempfile.mkdtemp(dir=self.root, prefix="run.")
        os.chmod(place, 0o755)
        cwd, tmp, logs, session = (os.path.join(place, d) for d in ("cwd", "tmp", "log", "mpi"))
        for d in (cwd, tmp, logs, session):
            os.mkdir(d)
        with open(os.path.join(cwd, "output.json"), "wb") as out:
            out.write(single.PREVIOUS)
        if self.unprivileged:
            for p in (cwd, tmp, logs, session, os.path.join(cwd, "output.json")):
                os.chown(p, single.NOBODY, single.NOBODY)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C", "TZ": "UTC",
            "TMPDIR": tmp, "OMPI_MCA_orte_tmpdir_base": session,
            "FRESHTREE_FAULT_LOG": os.path.join(logs, "exit"),
            "FRESHTREE_FAULT_TRACE": os.path.join(logs, "trace"),
            "FRESHTREE_FAULT_RANK": str(rank),
            "ASAN_OPTIONS": "detect_leaks=0:halt_on_error=1:exitcode=%d" % single.SANITIZER_EXIT,
            "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1:exitcode=%d"
                             % single.SANITIZER_EXIT,
        }
        if fault and fault[0] == "call":
            env["FRESHTREE_FAIL_CALL"] = str(fault[1])
            env["FRESHTREE_FAIL_ERRNO"] = fault[2]
        elif fault:
            env["FRESHTREE_FAIL_ALLOC"] = str(fault[1])
        try:
            done = subprocess.run(self.command(mode, rank, slot), cwd=cwd, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=self.timeout)
            status, stdout, stderr = done.returncode, done.stdout, done.stderr
        except subprocess.TimeoutExpired as e:
            status, stdout, stderr = None, e.stdout or b"", e.stderr or b""
        try:
            with open(os.path.join(cwd, "output.json"), "rb") as f:
                document = f.read()
        except OSError:
            document = None
        beside = sorted(set(os.listdir(cwd)) - {"output.json"})
        left = sorted(os.listdir(tmp))
        by_rank = {}
        try:
            with open(os.path.join(logs, "exit")) as f:
                for line in f:
                    words = dict(w.split("=", 1) for w in line.split() if "=" in w)
                    by_rank[words.get("rank")] = words
        except OSError:
            pass
        # A helper rank that ran out of memory during the walk is ended with
        # the job once rank 0 has written its line (MPI_Abort): rank 0's
        # exit log stands for it then.
        counts = by_rank.get(str(rank)) or dict(by_rank.get("0", {}), injected="yes")
        counts["descriptors"] = "0"  # MPI's own stay open
        try:
            with open(os.path.join(logs, "trace")) as f:
                trace = f.read()
        except OSError:
            trace = ""
        subprocess.run(["chmod", "-R", "u+rwx", place], check=False)
        shutil.rmtree(place, ignore_errors=True)
        if "calls" not in counts:
            counts = {}
        return single.Outcome(status, stdout, stderr, document, beside, left, counts, trace)


def baseline(runner, mode, rank):
    seen = [runner.run(mode, rank, None, slot) for slot in range(3)]
    first = seen[0]
    for o in seen:
        if o.status not in (0, 1) or o.stdout != first.stdout or o.document != first.document:
            sys.exit("mpi_run.py: the fault-free %s run differs between runs or failed:\n%s"
                     % (mode, o.stderr.decode("utf-8", "replace")))
        if not o.counts:
            sys.exit("mpi_run.py: %s writes no exit log for rank %d: is it a fault build?"
                     % (runner.program, rank))
    return single.Base(first.stdout, first.document, single.messages(first.stderr) or [],
                       max(int(o.counts["calls"]) for o in seen),
                       max(int(o.counts["allocations"]) for o in seen))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--errno", action="append")
    parser.add_argument("--only", action="append",
                        help="parts to run: text-0, text-1, json-0, json-1 (mode-rank)")
    parser.add_argument("--calls", type=int, help="only this call N (with --errno)")
    parser.add_argument("--allocation", type=int, help="only this allocation N")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    if not MPIRUN:
        sys.exit("mpi_run.py: needs mpirun")
    errnos = args.errno or ERRNOS

    root = tempfile.mkdtemp(prefix="freshtree-mpi-faults.")
    os.chmod(root, 0o755)
    try:
        runner = Runner(args.program, root, args.timeout)
        parts = [(m, r) for m in ("text", "json") for r in range(RANKS)]
        if args.only:
            parts = [(m, r) for m, r in parts if "%s-%d" % (m, r) in args.only]
        bases = {part: baseline(runner, *part) for part in parts}
        failures = collections.defaultdict(list)
        ends = collections.Counter()
        alike = collections.Counter()
        total = injected = 0

        def judge(part, fault, outcome):
            nonlocal injected
            mode, rank = part
            if outcome.counts.get("injected") == "yes":
                injected += 1
                ends[fault[0], single.ending(outcome, bases[part])] += 1
            for rule, seen in single.broken_rules(outcome, bases[part], mode, fault):
                where = runner.where(outcome.trace, 8) if outcome.trace else ""
                entry = single.seen_as_so(rule, fault, where)
                if entry:
                    alike[entry[3]] += 1
                    continue
                if rule == "wording" and fault[0] == "call" and rank != 0 and \
                        "that rank 0 sees" in seen:
                    alike["a failed call in another rank's look at the start: that rank does"
                          " not see the directory rank 0 sees"] += 1
                    continue
                # Rank 0's own look at the start met a failure it takes, as
                # freshtree does, for a file system that is so (a directory
                # removed while it is read, a link whose target cannot be
                # reached: single.SEEN_AS_SO), with no error of its own; the
                # other rank saw the start whole. The two ranks then see
                # different trees, which rank 0 cannot tell from a tree that
                # differs between the nodes, and the line says just that.
                if rule == "wording" and fault[0] == "call" and rank == 0 and \
                        "that rank 0 sees" in seen and \
                        any(entry[0] == "reported" and fault[2] in entry[1] and entry[2] in where
                            for entry in single.SEEN_AS_SO):
                    alike["a call failing in rank 0's look at the start as the file system would"
                          " (a directory removed while read, a link's target out of reach):"
                          " the other rank does not see the directory rank 0 sees"] += 1
                    continue
                where = " < ".join(where.split(" < ")[:2])
                failures[rule].append((mode, rank, fault, seen + " [%s]" % where))
            if args.verbose:
                print("==", mode, "rank", rank, fault, "status", outcome.status, outcome.counts)
                print(outcome.stderr.decode("utf-8", "replace").strip()[-800:])
                print(runner.where(outcome.trace))

        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            # Each (part, kind, code) from N = 1 up, a round at a time, until
            # a round's last run no longer reached its Nth.
            series = []
            for part in parts:
                base = bases[part]
                if args.calls or args.allocation:
                    faults = ([("call", args.calls, e) for e in errnos] if args.calls else []) + \
                             ([("alloc", args.allocation)] if args.allocation else [])
                    series += [(part, [f], None) for f in faults]
                    continue
                for e in errnos:
                    series.append((part, None, ("call", e, base.calls)))
                series.append((part, None, ("alloc", None, base.allocations)))
                print("%s mode, faults on rank %d: %d calls, %d allocations in the fault-free"
                      " run" % (part[0], part[1], base.calls, base.allocations), flush=True)
            pending = []
            for part, fixed, open_ended in series:
                if fixed:
                    pending.append((part, fixed))
                else:
                    kind, code, count = open_ended
                    top = count + count // 10 + 2
                    make = (lambda n, c=code: ("call", n, c)) if kind == "call" else \
                        (lambda n: ("alloc", n))
                    pending.append((part, [make(n) for n in range(1, top + 1)], make, top))
            while pending:
                round_, pending = pending, []
                futures = {}
                for item in round_:
                    part, faults = item[0], item[1]
                    for i, fault in enumerate(faults):
                        futures[pool.submit(runner.run, part[0], part[1], fault, i)] = \
                            (item, fault)
                reached_top = set()
                for future in concurrent.futures.as_completed(futures):
                    item, fault = futures[future]
                    outcome = future.result()
                    total += 1
                    judge(item[0], fault, outcome)
                    if len(item) == 4 and fault[1] == item[3] and \
                            outcome.counts.get("injected") == "yes":
                        reached_top.add(id(item))
                for item in round_:
                    if len(item) == 4 and id(item) in reached_top:
                        part, _, make, top = item
                        more = top + top // 10 + 2
                        pending.append((part, [make(n) for n in range(top + 1, more + 1)],
                                        make, more))

        print("%d runs at %d ranks, %d with a fault injected" % (total, RANKS, injected))
        single.print_ends(ends, alike)
        if not failures:
            print("every run kept every rule")
            return 0
        single.print_failures(failures, lambda rank: "rank %d" % rank)
        return 1
    finally:
        subprocess.run(["chmod", "-R", "u+rwx", root], check=False)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
