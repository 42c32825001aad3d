#!/usr/bin/env python3
"""Fails every system call and every allocation of a run in turn.

Runs a program built with -DFRESHTREE_FAULT_INJECTION=ON (best with
-DFRESHTREE_SANITIZE=ON too) on a small fixture: a dozen directories and
files, a link loop, an unreadable directory and an existing output.json.
First it counts the system calls and allocations of a run with no fault
(FRESHTREE_FAULT_LOG), then it runs the program once for every call N with
each error code (FRESHTREE_FAIL_CALL=N, FRESHTREE_FAIL_ERRNO) and once for
every allocation N (FRESHTREE_FAIL_ALLOC=N): every N up to --limit, beyond
that every k-th, saying k. It does so in text mode and with -j, on one CPU
(the walk on one thread) and on several (the walk with helper threads), and
checks after each run what doc/fault-injection.md lists:

    no-abort      ended by exit, with status 0 or 1, no abort message
    sanitizer     no sanitizer report
    hang          ended within the time limit
    error-line    standard error holds error lines only
    reported      output that differs from the fault-free run's comes with an
                  error line the fault-free run does not have, and status 1;
                  status 0 only with no error line
    wording       that line says "cannot allocate memory" for an allocation,
                  and the injected code's own text for a call
    document      output.json is the previous document byte for byte, or a
                  complete JSON document the run reports (summary line)
    left-behind   nothing beside output.json, nothing in $TMPDIR
    descriptors   no descriptor open at exit beyond 0-2 (the exit log)

As root the program runs as uid/gid 65534 (setpriv), so the unreadable
directory is unreadable. Prints how many runs it made and every N that broke
a rule; exits 1 then. Python 3 standard library only.

    run.py --program build-faults/freshtree              # the whole loop
    run.py --program build-faults/freshtree --only json-one --calls 12 --errno EIO -v
"""

import argparse
import collections
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

NOBODY = 65534
SETPRIV = shutil.which("setpriv")
TASKSET = shutil.which("taskset")

ERRNOS = ["EIO", "ENOSPC", "ENOMEM", "EACCES", "EINTR", "EMFILE", "ENFILE", "ENOENT"]
# The program's wording of the codes the loop injects.
ERROR_TEXT = {
    "EIO": "input/output error", "ENOSPC": "no space left on device",
    "ENOMEM": "cannot allocate memory", "EACCES": "permission denied",
    "EMFILE": "too many open files", "ENFILE": "too many open files in system",
    "ENOENT": "no such file or directory", "EBADF": "bad file descriptor",
    "EPERM": "operation not permitted", "EROFS": "read-only file system",
}
OUT_OF_MEMORY = "cannot allocate memory"
LINE = re.compile(r"ERROR: \d{4,}/\d\d/\d\d \d\d:\d\d:\d\d [^\n:/]+:\d+: (.*)")
SUMMARY = re.compile(rb"\d+ directories, \d+ files\n\Z")
SANITIZER_EXIT = 86
SANITIZER_WORDS = ("runtime error", "AddressSanitizer", "LeakSanitizer",
                   "UndefinedBehaviorSanitizer")
PREVIOUS = b'{\n  "Name": "an older run",\n  "Files": [],\n  "Folders": []\n}'
DATE = "2000-01-01"


def build_fixture(root):
    """The tree to walk; returns its path."""
    tree = os.path.join(root, "tree")
    for d in ["alpha", "alpha/one", "alpha/one/deep", "beta", "beta/two", "gamma",
              "locked", "locked/inner"]:
        os.makedirs(os.path.join(tree, d))
    for f in ["top.txt", "alpha/a.txt", "alpha/one/b.txt", "alpha/one/deep/c.txt",
              "beta/d.txt", "beta/two/e.txt", "gamma/f.txt", "gamma/g.txt",
              "locked/hidden-by-mode.txt", ".hidden", "alpha/.dot"]:
        with open(os.path.join(tree, f), "w") as out:
            out.write(f)
    old = os.path.join(tree, "gamma/g.txt")
    os.utime(old, (631152000, 631152000))  # 1990: left out of the text tree
    os.symlink("../..", os.path.join(tree, "alpha/one/up"))      # a loop to an ancestor
    os.symlink("self", os.path.join(tree, "beta/self"))          # a link to itself
    os.symlink("gamma/f.txt", os.path.join(tree, "to-file"))
    os.symlink("nowhere", os.path.join(tree, "dangling"))
    os.chmod(os.path.join(tree, "locked"), 0)
    return tree


class Runner:
    def __init__(self, program, root, timeout):
        self.program = os.path.abspath(program)
        self.root = root
        self.timeout = timeout
        self.tree = build_fixture(root)
        self.unprivileged = os.geteuid() == 0
        if self.unprivileged and not SETPRIV:
            sys.exit("run.py: as root the program must run as uid 65534, which needs setpriv")
        cpus = sorted(os.sched_getaffinity(0))
        self.cpus = cpus

    def command(self, mode, path, slot):
        argv = [self.program]
        argv += ["-j", self.tree] if mode == "json" else [self.tree, DATE]
        # setpriv goes last, so that it is what starts the program: a
        # program it starts through another one is looked up without root's
        # rights, and a build below a directory only root may search (a
        # fresh clone in a mktemp directory) could not be started.
        if self.unprivileged:
            argv = [SETPRIV, "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                    "--clear-groups"] + argv
        if path == "one":
            cpu = self.cpus[slot % len(self.cpus)]
            argv = [TASKSET, "-c", str(cpu)] + argv
        elif len(self.cpus) >= 4:
            first = (slot * 4) % len(self.cpus)
            chosen = [self.cpus[(first + i) % len(self.cpus)] for i in range(4)]
            argv = [TASKSET, "-c", ",".join(map(str, chosen))] + argv
        return argv

    def run(self, mode, path, fault, slot):
        """Runs once; `fault` is None, ("call", N, ERRNO), ("alloc", N) or
        ("request", VARIABLES): the hook's variables set as they are."""
        place = tempfile.mkdtemp(dir=self.root, prefix="run.")
        os.chmod(place, 0o755)
        cwd = os.path.join(place, "cwd")
        tmp = os.path.join(place, "tmp")
        logs = os.path.join(place, "log")
        for d in (cwd, tmp, logs):
            os.mkdir(d)
        with open(os.path.join(cwd, "output.json"), "wb") as out:
            out.write(PREVIOUS)
        if self.unprivileged:
            for p in (cwd, tmp, logs, os.path.join(cwd, "output.json")):
                os.chown(p, NOBODY, NOBODY)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C", "TZ": "UTC",
            "TMPDIR": tmp, "FRESHTREE_FAULT_LOG": os.path.join(logs, "exit"),
            "ASAN_OPTIONS": "detect_leaks=1:halt_on_error=1:exitcode=%d" % SANITIZER_EXIT,
            "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1:exitcode=%d" % SANITIZER_EXIT,
        }
        if fault and fault[0] == "request":
            env.update(fault[1])
        elif fault and fault[0] == "call":
            env["FRESHTREE_FAIL_CALL"] = str(fault[1])
            env["FRESHTREE_FAIL_ERRNO"] = fault[2]
        elif fault:
            env["FRESHTREE_FAIL_ALLOC"] = str(fault[1])
        env["FRESHTREE_FAULT_TRACE"] = os.path.join(logs, "trace")
        try:
            done = subprocess.run(self.command(mode, path, slot), cwd=cwd, env=env,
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
        try:
            with open(os.path.join(logs, "exit")) as f:
                log = f.read().split()
        except OSError:
            log = []
        counts = dict(word.split("=", 1) for word in log if "=" in word)
        try:
            with open(os.path.join(logs, "trace")) as f:
                trace = f.read()
        except OSError:
            trace = ""
        shutil.rmtree(place)
        return Outcome(status, stdout, stderr, document, beside, left, counts, trace)

    def where(self, trace, depth=None):
        """The functions and lines of the failed call's return addresses: all
        of them, or the first `depth` of the program's own beyond the hook."""
        frames = trace.splitlines()
        addresses = [m.group(1) for m in map(re.compile(r"\(\+(0x[0-9a-f]+)\)").search, frames)
                     if m]
        if not addresses or not shutil.which("addr2line"):
            return "\n".join(frames)
        done = subprocess.run(["addr2line", "-C", "-f", "-p", "-e", self.program] + addresses,
                              capture_output=True, text=True)
        lines = [l for l in done.stdout.splitlines() if not l.startswith("??")]
        if depth is None:
            return "\n".join(lines)
        # The hook's frames and the standard library's are passed over.
        hook = ("sys/fault_injection.cpp", "/usr/include/")
        own = [l for l in lines if not any(h in l.split(" at ")[-1] for h in hook)]
        return " < ".join(re.sub(r"\(.*?\) at .*/src/", " ", l.split(" (discriminator")[0])
                          for l in own[:depth])


Outcome = collections.namedtuple("Outcome",
                                 "status stdout stderr document beside left counts trace")


def messages(stderr):
    """The error lines' messages, or None when standard error holds anything else."""
    found = []
    for line in stderr.decode("utf-8", "replace").splitlines():
        m = LINE.fullmatch(line)
        if not m:
            return None
        found.append(m.group(1))
    return found


def ending(outcome, base):
    """How a run with a fault ended, next to the fault-free run."""
    if outcome.status is None or outcome.status not in (0, 1):
        return "otherwise"
    found = messages(outcome.stderr) or []
    if outcome.stdout == base.stdout and outcome.document == base.document and \
            sorted(found) == sorted(base.messages):
        return "as if no fault"
    if "cannot allocate memory" in found:
        return "ended by the memory line"
    if outcome.status == 1:
        return "with an error line of their own"
    return SILENT


# The ending of a run whose output differs with no error line: told apart in
# the summary by what the rules made of it (the main loop's `silent_ending`).
SILENT = "differing without an error line"


def silent_ending(broke_a_rule):
    """The summary's words for a run that ended SILENT."""
    if broke_a_rule:
        return SILENT + " (broken: below)"
    return SILENT + ", right for the file system they saw (below)"


def broken_rules(outcome, base, mode, fault):
    """The rules the outcome breaks, each with a word of what was seen."""
    broken = []
    text = outcome.stderr.decode("utf-8", "replace")
    if outcome.status is None:
        return [("hang", "no end within the time limit")]
    if any(word in text for word in SANITIZER_WORDS) or outcome.status == SANITIZER_EXIT:
        first = next((l for l in text.splitlines() if any(w in l for w in SANITIZER_WORDS)), "")
        broken.append(("sanitizer", first.strip()[:160]))
    elif outcome.status < 0 or outcome.status not in (0, 1) or "terminate called" in text:
        broken.append(("no-abort", "status %s: %s" % (outcome.status, text.strip()[-160:])))
    found = messages(outcome.stderr)
    if found is None:
        broken.append(("error-line", text.strip()[:160]))
        found = []
    new = list((collections.Counter(found) - collections.Counter(base.messages)).elements())
    same_output = outcome.stdout == base.stdout and outcome.document == base.document
    if outcome.status == 0 and found:
        broken.append(("reported", "status 0 after an error line: %s" % found[0]))
    if not same_output and (not new or outcome.status != 1):
        what = "standard output" if outcome.stdout != base.stdout else "output.json"
        broken.append(("reported", "%s differs, status %s, new lines %s"
                       % (what, outcome.status, new[:2])))
    if new:
        want = OUT_OF_MEMORY if fault[0] == "alloc" else ERROR_TEXT.get(fault[2])
        if fault[0] == "call" and fault[2] == "EINTR":
            broken.append(("wording", "an interrupted call surfaced: %s" % new[0]))
        elif want and not any(line.endswith(want) for line in new):
            broken.append(("wording", "want %r, got %s" % (want, new[:2])))
    if outcome.document != PREVIOUS:
        if mode == "text":
            broken.append(("document", "text mode changed output.json"))
        else:
            complete = outcome.document is not None
            if complete:
                try:
                    json.loads(outcome.document)
                except ValueError:
                    complete = False
            told = bool(SUMMARY.search(outcome.stdout)) or "write standard output" in text
            if not complete:
                broken.append(("document", "output.json is neither the old document nor a"
                               " complete one (%s bytes)" % (len(outcome.document)
                                                            if outcome.document is not None
                                                            else "no file, ")))
            elif not told:
                broken.append(("document", "a new output.json the run does not report"))
    if outcome.beside or outcome.left:
        broken.append(("left-behind", " ".join(outcome.beside + outcome.left)[:160]))
    if not outcome.counts and outcome.status in (0, 1):
        broken.append(("no-abort", "ended without the exit log"))
    elif outcome.counts.get("descriptors", "0") != "0" and outcome.counts.get("exit") == "normal":
        broken.append(("descriptors", "%s open at exit" % outcome.counts["descriptors"]))
    return broken


# Faults the program cannot tell from a file system that is so: the run is
# then right for the file system it saw. (rule, codes, a function the call
# was made from, what the program saw)
SEEN_AS_SO = [
    ("reported", ("EACCES", "ENOENT", "ELOOP"), "queryStatus",
     "a link whose target cannot be reached (behind a directory without search permission,"
     " dangling, looping), listed silently by its own status"),
    ("reported", ("ENOENT",), "readDirectoryNames",
     "a directory removed while it is read, whose listing ends there silently"),
    ("wording", ("ENOENT",), "DocumentFile::DocumentFile",
     "no output.json at the start and one at the end: \"replace output.json: file exists\""),
]


def seen_as_so(rule, fault, where):
    """The entry of SEEN_AS_SO the broken rule falls under, or None."""
    if fault[0] != "call":
        return None
    for entry in SEEN_AS_SO:
        if rule == entry[0] and fault[2] in entry[1] and entry[2] in where:
            return entry
    return None


Base = collections.namedtuple("Base", "stdout document messages calls allocations")


def baseline(runner, mode, path):
    """The fault-free run, thrice: the output must agree; the counts are the most seen."""
    seen = [runner.run(mode, path, None, slot) for slot in range(3)]
    first = seen[0]
    for o in seen:
        if o.status not in (0, 1) or o.stdout != first.stdout or o.document != first.document:
            sys.exit("run.py: the fault-free %s run on %s differs between runs or failed:\n%s"
                     % (mode, path, o.stderr.decode("utf-8", "replace")))
        if not o.counts:
            sys.exit("run.py: %s writes no exit log: is it a fault build"
                     " (-DFRESHTREE_FAULT_INJECTION=ON)?" % runner.program)
    calls = max(int(o.counts["calls"]) for o in seen)
    allocations = max(int(o.counts["allocations"]) for o in seen)
    return Base(first.stdout, first.document, messages(first.stderr) or [], calls, allocations)


# Requests the hook does not take: the variables set, the one refused and
# what its error line says it takes.
NUMBER_RANGE = "a whole number from 1 to 1000000000000"
BAD_REQUESTS = [({"FRESHTREE_FAIL_CALL": v}, "FRESHTREE_FAIL_CALL", NUMBER_RANGE)
                for v in ("", "0", "-1", "12abc", "1000000000001", "18446744073709551615")] + [
    ({"FRESHTREE_FAIL_ALLOC": "99999999999999999999"}, "FRESHTREE_FAIL_ALLOC", NUMBER_RANGE),
    ({"FRESHTREE_FAIL_CALL": "5", "FRESHTREE_FAIL_ERRNO": "EFOO"}, "FRESHTREE_FAIL_ERRNO",
     "one of EIO, ENOSPC, "),
]


def bad_requests(runner):
    """Each request the hook does not take ends the run on its one error
    line, with status 2, before anything is written; the failures seen."""
    failures = []
    for request, variable, allowed in BAD_REQUESTS:
        o = runner.run("json", "one", ("request", request), 0)
        want = '%s is "%s": it takes %s' % (variable, request[variable], allowed)
        found = messages(o.stderr)
        if o.status != 2 or o.stdout or o.document != PREVIOUS or o.beside or o.left or \
                found is None or len(found) != 1 or not found[0].startswith(want):
            failures.append("%s: status %s, out %r, standard error %r" % (
                request, o.status, o.stdout[:80], o.stderr.decode("utf-8", "replace")[:300]))
    return failures


def numbers(count, limit):
    """Every N up to `count` (a tenth more, for the helper threads' variance),
    or every k-th beyond `limit`; returns them and k."""
    count = count + count // 10 + 2
    step = 1 if count <= limit else -(-count // limit)
    return list(range(1, count + 1, step)), step


def print_ends(ends, alike):
    """What the runs with a fault injected ended in, by kind, and those that
    met a fault the program cannot tell from a file system that is so."""
    for kind, name in (("call", "failed calls"), ("alloc", "failed allocations")):
        print("%s: %s" % (name, ", ".join("%d %s" % (count, end) for (k, end), count
                                          in sorted(ends.items()) if k == kind)))
    for what, count in sorted(alike.items()):
        print("%d runs met a fault the program cannot tell from a file system that is so,"
              " and were right for it: %s" % (count, what))


def print_failures(failures, place):
    """Each rule broken, with up to 60 of its runs as (mode, where, fault,
    seen); `place` names the where (a path, a rank)."""
    for rule in sorted(failures):
        cases = sorted(failures[rule], key=lambda c: (c[0], c[1], c[2][0], c[2][1:]))
        print("\n%s broken in %d runs:" % (rule, len(cases)))
        for mode, at, fault, seen in cases[:60]:
            where = "call %d %s" % (fault[1], fault[2]) if fault[0] == "call" \
                else "allocation %d" % fault[1]
            print("  %s %s %s: %s" % (mode, place(at), where, seen))
        if len(cases) > 60:
            print("  ... and %d more" % (len(cases) - 60))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    parser.add_argument("--limit", type=int, default=5000)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--errno", action="append", help="the codes to inject (default: %s)"
                        % " ".join(ERRNOS))
    parser.add_argument("--only", action="append",
                        help="parts to run: text-one, text-helpers, json-one, json-helpers")
    parser.add_argument("--calls", type=int, help="only this call N (with --errno)")
    parser.add_argument("--allocation", type=int, help="only this allocation N")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    errnos = args.errno or ERRNOS
    if not TASKSET:
        sys.exit("run.py: needs taskset (util-linux) for the one-CPU walk")

    root = tempfile.mkdtemp(prefix="freshtree-faults.")
    os.chmod(root, 0o755)
    try:
        runner = Runner(args.program, root, args.timeout)
        parts = [(m, p) for m in ("text", "json") for p in ("one", "helpers")]
        if args.only:
            parts = [(m, p) for m, p in parts if "%s-%s" % (m, p) in args.only]
        refused = bad_requests(runner)
        for failure in refused:
            print("a request the hook does not take: " + failure)
        print("%d requests the hook does not take: %s" % (
            len(BAD_REQUESTS), "each refused in one error line, status 2" if not refused
            else "%d not refused" % len(refused)), flush=True)
        jobs = []
        bases = {}
        for mode, path in parts:
            base = bases[mode, path] = baseline(runner, mode, path)
            if args.calls or args.allocation:
                faults = ([("call", args.calls, e) for e in errnos] if args.calls else []) + \
                         ([("alloc", args.allocation)] if args.allocation else [])
                call_step = alloc_step = 1
            else:
                call_ns, call_step = numbers(base.calls, args.limit)
                alloc_ns, alloc_step = numbers(base.allocations, args.limit)
                faults = [("call", n, e) for e in errnos for n in call_ns]
                faults += [("alloc", n) for n in alloc_ns]
            print("%s mode, %s: %d calls (every %s), %d allocations (every %s) in the"
                  " fault-free run; %d runs" % (mode, "one CPU" if path == "one" else
                                                "helper threads", base.calls,
                                                "one" if call_step == 1 else "%dth" % call_step,
                                                base.allocations, "one" if alloc_step == 1
                                                else "%dth" % alloc_step, len(faults)),
                  flush=True)
            jobs += [(mode, path, f) for f in faults]

        failures = collections.defaultdict(list)
        injected = 0
        alike = collections.Counter()
        ends = collections.Counter()
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = {pool.submit(runner.run, mode, path, fault, i % (args.jobs * 4)):
                       (mode, path, fault) for i, (mode, path, fault) in enumerate(jobs)}
            for future in concurrent.futures.as_completed(futures):
                mode, path, fault = futures[future]
                outcome = future.result()
                broke_a_rule = False
                for rule, seen in broken_rules(outcome, bases[mode, path], mode, fault):
                    where = runner.where(outcome.trace, 8) if outcome.trace else ""
                    entry = seen_as_so(rule, fault, where)
                    if entry:
                        alike[entry[3]] += 1
                        continue
                    broke_a_rule = True
                    where = " < ".join(where.split(" < ")[:2])
                    failures[rule].append((mode, path, fault, seen + " [%s]" % where))
                if outcome.counts.get("injected") == "yes":
                    injected += 1
                    end = ending(outcome, bases[mode, path])
                    if end == SILENT:
                        end = silent_ending(broke_a_rule)
                    ends[fault[0], end] += 1
                if args.verbose:
                    print("==", mode, path, fault, "status", outcome.status, outcome.counts)
                    print(outcome.stdout.decode("utf-8", "replace").strip()[-600:])
                    print(outcome.stderr.decode("utf-8", "replace").strip()[-600:])
                    print(runner.where(outcome.trace))

        print("%d runs, %d with a fault injected (the rest ended before the Nth)"
              % (len(jobs), injected))
        print_ends(ends, alike)
        if not failures and not refused:
            print("every run kept every rule")
            return 0
        print_failures(failures, str)
        return 1
    finally:
        subprocess.run(["chmod", "-R", "u+rwx", root], check=False)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
