#!/usr/bin/env python3
"""Whole-program property test of freshtree.

Each case builds a random tree from its own seed (hidden names, odd bytes,
links to files, to ancestors and to nowhere, named pipes, sockets,
unreadable entries, old and new times to the nanosecond), picks a random
argument list, runs the built program on it (as an unprivileged user for a
share of the cases, on pseudo-terminals for another share) and checks what
it did against properties and against an independent walk of the tree made
with os.scandir-style calls of this script, run as the same user.

    run.py --program build/freshtree --seconds 20      # random cases for 20 s
    run.py --program build/freshtree --seed 123        # one case, in detail

Every failing case is printed with its seed; `--seed N` builds and runs
exactly that case again and prints the tree, the arguments and the
mismatch. Python 3 standard library only.
"""

import argparse
import errno
import json
import os
import random
import re
import selectors
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import tty
import unicodedata

NOBODY = 65534
SETPRIV = shutil.which("setpriv")

TEE = "├── ".encode()
ELL = "└── ".encode()
BAR = "│   ".encode()
GAP = b"    "

USAGE_LINE = b"  -j\tOutput as JSON file\n"
HEADER = re.compile(rb"ERROR: \d{4,}/\d\d/\d\d \d\d:\d\d:\d\d [^\n:/]+:\d+: ")
SUMMARY = re.compile(rb"(-?\d+) directories, (-?\d+) files\n")
SANITIZER_WORDS = (b"runtime error", b"AddressSanitizer", b"LeakSanitizer", b"ThreadSanitizer",
                   b"UndefinedBehaviorSanitizer")

# The program's wording of system error codes.
ERROR_TEXT = {
    errno.ENOENT: "no such file or directory", errno.EACCES: "permission denied",
    errno.EPERM: "operation not permitted", errno.ENOTDIR: "not a directory",
    errno.EISDIR: "is a directory", errno.ELOOP: "too many levels of symbolic links",
    errno.ENAMETOOLONG: "file name too long", errno.EMFILE: "too many open files",
    errno.ENFILE: "too many open files in system",
    errno.EOPNOTSUPP: "operation not supported on socket", errno.ENXIO: "device not configured",
    errno.EIO: "input/output error", errno.EAGAIN: "resource temporarily unavailable",
    errno.EDEADLK: "resource deadlock avoided", errno.EBUSY: "resource busy",
    errno.ENOMEM: "cannot allocate memory",
    errno.EOVERFLOW: "value too large to be stored in data type",
    errno.EINVAL: "invalid argument", errno.ENOSPC: "no space left on device",
    errno.EROFS: "read-only file system", errno.EDQUOT: "disk quota exceeded",
}


def error_text(code):
    if code in ERROR_TEXT:
        return ERROR_TEXT[code]
    text = os.strerror(code)
    if not text or text.startswith("Unknown error"):
        return "errno %d" % code
    return (text[0].lower() + text[1:]).rstrip(".")


def failure(operation, path, code):
    return operation.encode() + b" " + path + b": " + error_text(code).encode()


# ---------------------------------------------------------------------------
# UTF-8 as the documents and the terminal see it

def sequence_length(data, i):
    """Length of the well-formed UTF-8 sequence at data[i], or 0."""
    b = data[i]
    if b < 0x80:
        return 1
    def cont(k, lo=0x80, hi=0xBF):
        return i + k < len(data) and lo <= data[i + k] <= hi
    if 0xC2 <= b <= 0xDF:
        return 2 if cont(1) else 0
    if b == 0xE0:
        return 3 if cont(1, 0xA0) and cont(2) else 0
    if 0xE1 <= b <= 0xEC or 0xEE <= b <= 0xEF:
        return 3 if cont(1) and cont(2) else 0
    if b == 0xED:
        return 3 if cont(1, 0x80, 0x9F) and cont(2) else 0
    if b == 0xF0:
        return 4 if cont(1, 0x90) and cont(2) and cont(3) else 0
    if 0xF1 <= b <= 0xF3:
        return 4 if cont(1) and cont(2) and cont(3) else 0
    if b == 0xF4:
        return 4 if cont(1, 0x80, 0x8F) and cont(2) and cont(3) else 0
    return 0


def replaced(data):
    """The name as a document holds it: each byte that starts no
    well-formed sequence is one U+FFFD."""
    out, i = [], 0
    while i < len(data):
        n = sequence_length(data, i)
        if n == 0:
            out.append("\ufffd")
            i += 1
        else:
            out.append(data[i:i + n].decode("utf-8"))
            i += n
    return "".join(out)


def json_escape(data):
    out, i = bytearray(b'"'), 0
    named = {0x22: b'\\"', 0x5C: b"\\\\", 0x0A: b"\\n", 0x0D: b"\\r", 0x09: b"\\t",
             0x3C: b"\\u003c", 0x3E: b"\\u003e", 0x26: b"\\u0026"}
    while i < len(data):
        b = data[i]
        n = sequence_length(data, i)
        if b in named:
            out += named[b]
        elif b < 0x20:
            out += b"\\u%04x" % b
        elif b < 0x80:
            out.append(b)
        elif n == 0:
            out += b"\\ufffd"
            i += 1
            continue
        elif data[i:i + n] in (b"\xe2\x80\xa8", b"\xe2\x80\xa9"):
            out += b"\\u%04x" % ord(data[i:i + n].decode())
        else:
            out += data[i:i + n]
        i += n
    return bytes(out + b'"')


def printable(ch):
    return ch == " " or unicodedata.category(ch)[0] in "LMNPS"


def terminal_safe(data):
    """What a terminal is shown: one "?" for each byte of an ill-formed
    sequence and for each character that is not printable."""
    out, i = bytearray(), 0
    while i < len(data):
        n = sequence_length(data, i)
        if n == 0:
            out += b"?"
            i += 1
            continue
        ch = data[i:i + n].decode()
        out += data[i:i + n] if printable(ch) else b"?"
        i += n
    return bytes(out)


def one_line(message):
    """An error line's message as written: a line feed in it (a name's, a
    date operand's) as the two characters \\n, so it ends no line."""
    return message.replace(b"\n", b"\\n")


# ---------------------------------------------------------------------------
# The command line, read as the program documents it

ON = {"1", "t", "T", "true", "True", "TRUE"}
OFF = {"0", "f", "F", "false", "False", "FALSE"}


def read_switches(args):
    """("help", None) | ("error", message) | ("run", json_on)."""
    on = False
    for a in args:
        if len(a) < 2 or not a.startswith(b"-"):
            break
        if a == b"--":
            break
        rest = a[2:] if a[1:2] == b"-" else a[1:]
        if rest[:1] in (b"-", b"="):
            return "error", b"bad flag syntax: " + a
        eq = rest.find(b"=", 1)
        name, value = (rest, None) if eq < 0 else (rest[:eq], rest[eq + 1:])
        if name in (b"h", b"help"):
            return "help", None
        if name != b"j":
            return "error", b"flag provided but not defined: -" + name
        if value is None:
            on = True
        elif value.decode("latin-1") in ON:
            on = True
        elif value.decode("latin-1") in OFF:
            on = False
        else:
            return "error", b'invalid boolean value "' + value + b'" for -j: parse error'
    return "run", on


def cutoff_of(date):
    """Nanoseconds since the epoch of 00:00 UTC of the day, or None."""
    m = re.fullmatch(rb"(\d{4})-(\d{2})-(\d{2})", date)
    if not m:
        return None
    y, mo, d = (int(g) for g in m.groups())
    if not 1 <= mo <= 12:
        return None
    leap = y % 4 == 0 and (y % 100 != 0 or y % 400 == 0)
    days = [31, 29 if leap else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][mo - 1]
    if not 1 <= d <= days:
        return None
    # Days from 1970-01-01 in the proleptic Gregorian calendar.
    yy = y - (mo <= 2)
    era = yy // 400
    yoe = yy - era * 400
    doy = (153 * (mo + (-3 if mo > 2 else 9)) + 2) // 5 + d - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return (era * 146097 + doe - 719468) * 86400 * 10**9


# ---------------------------------------------------------------------------
# The oracle: an independent walk, run as the user the program runs as

def clean(path):
    rooted = path.startswith(b"/")
    kept = []
    for part in path.split(b"/"):
        if part in (b"", b"."):
            continue
        if part == b"..":
            if kept and kept[-1] != b"..":
                kept.pop()
            elif not rooted:
                kept.append(part)
            continue
        kept.append(part)
    text = b"/".join(kept)
    if rooted:
        return b"/" + text
    return text or b"."


def join(base, name):
    return name if base == b"." else (base + name if base == b"/" else base + b"/" + name)


def open_error(path, flags):
    try:
        os.close(os.open(path, flags | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY))
        return 0
    except OSError as e:
        return e.errno


def oracle_walk(start, cutoff):
    """Entries as (depth, name, is_dir, last) in pre-order, and the error
    messages in the order the walk meets them."""
    entries, errors = [], []
    try:
        st = os.stat(start)
        if stat.S_ISFIFO(st.st_mode) or stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
            return entries, errors
    except OSError:
        pass
    try:
        fd = os.open(start, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as e:
        errors.append(failure("open", start, e.errno))
        return entries, errors
    try:
        st = os.fstat(fd)
        if not stat.S_ISDIR(st.st_mode):
            return entries, errors
        names = os.listdir(fd)
    except OSError:
        return entries, errors
    finally:
        os.close(fd)
    names = [os.fsencode(n) for n in names]

    def visit(base, names, depth, path_ids):
        names = sorted(names)
        for index, name in enumerate(names):
            if name.startswith(b"."):
                continue
            path = join(base, name)
            try:
                st = os.stat(path)
                kind = st.st_mode
            except OSError as e:
                try:
                    st = os.lstat(path)
                except OSError:
                    st = None
                if st is None or not stat.S_ISLNK(st.st_mode):
                    errors.append(failure("stat", path, e.errno))
                    continue
                kind = 0  # a link that leads nowhere: a file by its own time
            if cutoff is not None and st.st_mtime_ns < cutoff:
                continue
            is_dir = stat.S_ISDIR(kind)
            entries.append((depth, name, is_dir, index == len(names) - 1))
            if stat.S_ISREG(kind) or stat.S_ISSOCK(kind):
                code = open_error(path, os.O_RDONLY)
                if code == 0 and stat.S_ISSOCK(kind):
                    code = errno.ENXIO
                if code:
                    errors.append(failure("open", path, code))
            if not is_dir:
                continue
            ident = (st.st_dev, st.st_ino)
            if ident in path_ids:
                errors.append(failure("open", path, errno.ELOOP))
                continue
            try:
                children = [os.fsencode(n) for n in os.listdir(path)]
            except OSError as e:
                errors.append(failure("open", path, e.errno))
                continue
            visit(path, children, depth + 1, path_ids | {ident})

    visit(clean(start), names, 0, frozenset({(st.st_dev, st.st_ino)}))
    return entries, errors


def oracle_document_error():
    """The error code that storing output.json in the working directory
    must report, or 0."""
    try:
        st = os.stat(b"output.json")
    except FileNotFoundError:
        try:
            os.lstat(b"output.json")  # a dangling link: its target is created
            target = os.path.dirname(os.path.join(b".", os.readlink(b"output.json"))) or b"."
        except OSError:
            target = b"."
        return 0 if os.access(target, os.W_OK | os.X_OK) else errno.EACCES
    if stat.S_ISDIR(st.st_mode):
        return errno.EISDIR
    return open_error(b"output.json", os.O_WRONLY)


def oracle_main(request):
    """Entry of `run.py --oracle`: the request and the answer are JSON with
    byte strings in hexadecimal."""
    r = json.loads(request)
    entries, errors = oracle_walk(bytes.fromhex(r["start"]), r["cutoff"])
    answer = {
        "entries": [[d, n.hex(), is_dir, last] for d, n, is_dir, last in entries],
        "errors": [e.hex() for e in errors],
        "document_error": oracle_document_error() if r["json"] else 0,
    }
    sys.stdout.write(json.dumps(answer))


def unprivileged_prefix():
    return [SETPRIV, "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]


def oracle_source():
    global ORACLE_SOURCE
    if ORACLE_SOURCE is None:
        with open(os.path.abspath(__file__), "rb") as f:
            ORACLE_SOURCE = f.read()
    return ORACLE_SOURCE


ORACLE_SOURCE = None


def run_oracle(start, cutoff, json_mode, cwd, as_nobody):
    # The running interpreter may live where the unprivileged user cannot reach.
    python = "/usr/bin/python3" if as_nobody and os.path.exists("/usr/bin/python3") else sys.executable
    # The script goes in on standard input: the checkout it lies in may be
    # closed to the unprivileged user (a private temporary directory).
    command = [python, "-", "--oracle",
               json.dumps({"start": start.hex(), "cutoff": cutoff, "json": json_mode})]
    if as_nobody:
        command = unprivileged_prefix() + command
    done = subprocess.run(command, cwd=cwd, input=oracle_source(), capture_output=True,
                          timeout=60)
    if done.returncode != 0:
        raise RuntimeError("oracle failed: " + done.stderr.decode(errors="replace"))
    a = json.loads(done.stdout)
    entries = [(d, bytes.fromhex(n), is_dir, last) for d, n, is_dir, last in a["entries"]]
    return entries, [bytes.fromhex(e) for e in a["errors"]], a["document_error"]


# ---------------------------------------------------------------------------
# Random trees

NAME_PIECES = [
    b"a", b"b", b"z", b"A", b"Z", b"0", b"9", b"file", b"dir", b"x.txt", b" ", b"-", b"_", b"~",
    b"'", b'"', b"\\", b"<", b">", b"&", b"<>&", b"=", b":", b",", b"[", b"{", b"}",
    b"\x01", b"\x08", b"\t", b"\n", b"\r", b"\x1b[31m", b"\x7f", b"\xc2\x85",
    b"\xff", b"\xfe", b"\xe9", b"\x80\x81\x8f\x9f", b"\x9b", b"\xe2\x82", b"\xc0\x80",
    b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
    b"\xc3\xa9", b"\xe6\x97\xa5", b"\xf0\x9f\x98\x80", b"\xef\xbf\xbd",
    b"\xe2\x80\xa8", b"\xe2\x80\xa9", b"\xe2\x80\xae",
]


class Node:
    def __init__(self, kind, name, parent):
        self.kind = kind          # dir file fifo socket link
        self.name = name
        self.parent = parent
        self.children = []
        self.mode = None
        self.mtime = 0            # nanoseconds
        self.target = None        # of a link

    def rel(self):
        parts, n = [], self
        while n is not None:
            parts.append(n.name)
            n = n.parent
        return b"/".join(reversed(parts))


def random_name(rng, taken):
    for _ in range(100):
        name = b"".join(rng.choice(NAME_PIECES) for _ in range(rng.randint(1, 4)))
        if rng.random() < 0.12:
            name = b"." + name
        name = name[:200]
        if name not in taken and name not in (b".", b".."):
            taken.add(name)
            return name
    name = b"n%d" % len(taken)
    taken.add(name)
    return name


def random_time(rng, cutoff):
    day = 86400 * 10**9
    return rng.choice([
        cutoff, cutoff - 1, cutoff + 1, cutoff + rng.randrange(day),
        cutoff - rng.randrange(1, 400) * day + rng.randrange(10**9),
        cutoff + rng.randrange(1, 400) * day + rng.randrange(10**9),
        rng.randrange(-10**18, 10**18) if rng.random() < 0.1 else cutoff + 5,
    ])


def random_tree(rng, cutoff):
    root = Node("dir", b"t", None)
    root.mode = 0o755
    all_nodes = [root]

    def fill(d, depth):
        taken = set()
        for _ in range(rng.randint(0, 6 if depth < 3 else 2)):
            kind = rng.choices(["file", "dir", "link", "fifo", "socket"], [40, 22, 25, 6, 3])[0]
            if depth >= 4 and kind == "dir":
                kind = "file"
            n = Node(kind, random_name(rng, taken), d)
            d.children.append(n)
            all_nodes.append(n)
            n.mtime = random_time(rng, cutoff)
            if kind == "dir":
                n.mode = rng.choices([0o755, 0o700, 0o711, 0o311, 0o444, 0o000], [60, 8, 8, 8, 8, 8])[0]
                fill(n, depth + 1)
            elif kind in ("file", "fifo", "socket"):
                n.mode = rng.choices([0o644, 0o600, 0o444, 0o044, 0o004, 0o000], [60, 8, 8, 8, 8, 8])[0]
    fill(root, 0)

    for n in all_nodes:
        if n.kind != "link":
            continue
        here = n.parent
        choice = rng.choices(["node", "parent", "self-dir", "root-abs", "nowhere", "loop"],
                             [45, 15, 8, 8, 14, 10])[0]
        if choice == "node":
            target = rng.choice([m for m in all_nodes if m is not n])
            n.target = os.path.relpath(target.rel(), here.rel())
        elif choice == "parent":
            n.target = b".."
        elif choice == "self-dir":
            n.target = b"."
        elif choice == "root-abs":
            n.target = "ROOT"
        elif choice == "nowhere":
            n.target = b"nowhere/at/all"
        else:
            n.target = n.name
    return root, all_nodes


def build_tree(root, base):
    """Makes the tree under `base`; times and modes are set children first,
    so that a directory's own time and mode come last."""
    base = os.fsencode(base)

    def make(n):
        path = os.path.join(base, n.rel())
        if n.kind == "dir":
            os.mkdir(path, 0o700)
            for c in n.children:
                make(c)
        elif n.kind == "file":
            with open(path, "wb") as f:
                f.write(b"x")
        elif n.kind == "fifo":
            os.mkfifo(path, 0o600)
        elif n.kind == "socket":
            if len(path) >= 100:
                n.kind = "file"
                with open(path, "wb") as f:
                    f.write(b"x")
            else:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.bind(path)
                s.close()
        else:
            target = os.path.join(base, root.rel()) if n.target == "ROOT" else n.target
            os.symlink(target, path)

    make(root)

    def finish(n):
        for c in n.children:
            finish(c)
        path = os.path.join(base, n.rel())
        if n is not root:
            os.utime(path, ns=(n.mtime, n.mtime), follow_symlinks=False)
        if n.mode is not None:
            os.chmod(path, n.mode)

    finish(root)


def describe_tree(root):
    lines = []

    def walk(n, depth):
        mode = "" if n.mode is None else " mode %04o" % n.mode
        target = ""
        if n.kind == "link":
            target = " -> " + ("(tree root, absolute)" if n.target == "ROOT" else repr(n.target))
        lines.append("%s%s %r%s mtime %d%s" % ("  " * depth, n.kind, n.name, mode, n.mtime, target))
        for c in n.children:
            walk(c, depth + 1)

    walk(root, 0)
    return "\n".join(lines)


def remove_tree(path):
    """Removes `path` whatever modes were left in it."""
    def loosen(p):
        try:
            st = os.lstat(p)
        except OSError:
            return
        if stat.S_ISDIR(st.st_mode):
            os.chmod(p, 0o700)
            for name in os.listdir(p):
                loosen(os.path.join(p, name))
    loosen(path)
    shutil.rmtree(path, ignore_errors=True)


# ---------------------------------------------------------------------------
# Random argument lists

def random_args(rng, nodes, cutoff_day):
    # "ABS" stands for the tree's absolute path, known only when it is made.
    dirs = [b"t", b"t/", b"./t", b"t//", b"t/.", b"ABS", b"ABS//", b"."]
    others = [n.rel() for n in nodes if n.parent is not None]
    starts = dirs * 3 + (others[:6] if others else []) + [b"", b"-", b"--", b"nosuch", b"nosuch/"]
    good_date = cutoff_day
    dates = [good_date] * 30 + [b"0000-01-01", b"9999-12-31", b"", b"2021-13-01", b"2021-02-30",
                               b"2021-1-01", b" " + good_date, good_date + b"x", b"20210101"]
    switches_on = [b"-j", b"--j", b"-j=1", b"-j=true", b"--j=T", b"-j=TRUE"]
    switches_any = switches_on + [b"-j=false", b"-j=0", b"-j=", b"-j=maybe", b"-h", b"--help",
                                  b"-x", b"-J", b"---j", b"-=1", b"--", b"-", b""]
    shape = rng.choices(["text", "json", "json-empty", "chaos"], [44, 38, 6, 12])[0]
    if shape == "text":
        args = [rng.choice(starts), rng.choice(dates)]
        if rng.random() < 0.15:
            args.insert(0, rng.choice([b"--", b"-j=false", b"-j=0"]))
    elif shape == "json":
        args = [rng.choice(switches_on)]
        if rng.random() < 0.85:
            args.append(rng.choice(starts))
        if rng.random() < 0.2:
            args.insert(0, rng.choice([b"-j=0", b"-j", b"--j=F"]))
    elif shape == "json-empty":
        args = [rng.choice(switches_on), b""] + ([b"x"] if rng.random() < 0.5 else [])
    else:
        pool = switches_any + starts + dates
        args = [rng.choice(pool) for _ in range(rng.randint(0, 4))]
    if shape != "chaos" and rng.random() < 0.2:
        args.append(rng.choice(switches_any + dates + [b"nosuch"]))
    return args


# ---------------------------------------------------------------------------
# Running the program

class Outcome:
    def __init__(self):
        self.status = None    # exit status, or None
        self.signal = 0
        self.timed_out = False
        self.out = b""
        self.err = b""


def screen_text(data):
    """What a terminal shows after `data`: carriage returns and "erase to the
    end of the line" applied, as the status line of a long run uses them
    (names and messages never carry either byte on a terminal)."""
    lines, line, column = [], bytearray(), 0
    at = 0
    while at < len(data):
        if data.startswith(b"\x1b[K", at):
            del line[column:]
            at += 3
            continue
        c = data[at]
        at += 1
        if c == 0x0D:
            column = 0
        elif c == 0x0A:
            lines.append(bytes(line) + b"\n")
            line, column = bytearray(), 0
        else:
            if column < len(line):
                line[column] = c
            else:
                line.append(c)
            column += 1
    return b"".join(lines) + bytes(line)


def run_program(command, cwd, timeout, terminal):
    o = Outcome()
    if not terminal:
        p = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)
        try:
            o.out, o.err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            o.timed_out = True
            os.killpg(p.pid, signal.SIGKILL)
            o.out, o.err = p.communicate()
    else:
        pairs = [os.openpty(), os.openpty()]
        for _, slave in pairs:
            tty.setraw(slave)
        p = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=pairs[0][1],
                             stderr=pairs[1][1], start_new_session=True)
        for _, slave in pairs:
            os.close(slave)
        chunks = {pairs[0][0]: [], pairs[1][0]: []}
        sel = selectors.DefaultSelector()
        for master, _ in pairs:
            sel.register(master, selectors.EVENT_READ)
        deadline = time.monotonic() + timeout
        open_count = 2
        while open_count:
            left = deadline - time.monotonic()
            if left <= 0:
                o.timed_out = True
                os.killpg(p.pid, signal.SIGKILL)
                break
            for key, _ in sel.select(min(left, 0.5)):
                try:
                    data = os.read(key.fd, 65536)
                except OSError:  # EIO: every slave descriptor is closed
                    data = b""
                if data:
                    chunks[key.fd].append(data)
                else:
                    sel.unregister(key.fd)
                    open_count -= 1
        sel.close()
        for master, _ in pairs:
            os.close(master)
        o.out = b"".join(chunks[pairs[0][0]])
        o.err = screen_text(b"".join(chunks[pairs[1][0]]))
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            o.timed_out = True
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    if p.returncode is not None and p.returncode < 0:
        o.signal = -p.returncode
    else:
        o.status = p.returncode
    return o


# ---------------------------------------------------------------------------
# The checks

class Mismatch(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Mismatch(message)


def match_error_lines(err, messages):
    """Whether `err` is exactly these error lines in this order; a message
    is bytes, or a compiled pattern for one whose wording may vary."""
    at = 0
    for i, m in enumerate(messages):
        h = HEADER.match(err, at)
        expect(h, "error line %d: no error-line header at %r" % (i + 1, err[at:at + 80]))
        at = h.end()
        if isinstance(m, bytes):
            expect(err.startswith(m + b"\n", at),
                   "error line %d: %r where %r was expected" % (i + 1, err[at:at + len(m) + 40], m))
            at += len(m) + 1
        else:
            found = m.match(err, at)
            expect(found, "error line %d: %r does not match %r" % (i + 1, err[at:at + 120], m.pattern))
            at = found.end()
    expect(at == len(err), "unexpected standard error after %d error lines: %r" % (len(messages), err[at:at + 200]))


def tree_lines(out):
    """Splits text-mode output into (pieces, connector, name) tree lines and
    the summary line. A line that starts no tree line continues the name of
    the one before (a name holding a line feed)."""
    expect(out.endswith(b"\n"), "standard output does not end with a line feed: %r" % out[-80:])
    lines = out[:-1].split(b"\n")
    summary = lines.pop()
    m = SUMMARY.fullmatch(summary + b"\n")
    expect(m, "last line is not a summary line: %r" % summary)
    shaped = re.compile(rb"((?:" + re.escape(BAR) + rb"|    )*)(" + re.escape(TEE) + b"|" + re.escape(ELL) + rb")")
    parsed = []
    for line in lines:
        s = shaped.match(line)
        if s:
            prefix = s.group(1)
            pieces = []
            while prefix:
                size = len(BAR) if prefix.startswith(BAR) else len(GAP)
                pieces.append(prefix[:size])
                prefix = prefix[size:]
            parsed.append([pieces, s.group(2), line[s.end():]])
        else:
            expect(parsed, "first line is not a tree line: %r" % line)
            parsed[-1][2] += b"\n" + line
    return parsed, (int(m.group(1)), int(m.group(2)))


def check_connectors(parsed):
    """Depth grows by at most one; each piece continues the connector of the
    line above it at that level; a "└── " closes its level."""
    open_levels = []  # per depth: connector of the latest line at that depth
    for number, (pieces, connector, name) in enumerate(parsed, 1):
        depth = len(pieces)
        expect(depth <= len(open_levels), "line %d: depth %d after depth %d" % (number, depth, len(open_levels) - 1))
        for level, piece in enumerate(pieces):
            wanted = BAR if open_levels[level] == TEE else GAP
            expect(piece == wanted, "line %d: piece %d is %r under a %r" % (number, level, piece, open_levels[level]))
        if depth < len(open_levels):
            expect(open_levels[depth] != ELL, "line %d: an entry after the last one of its level" % number)
        del open_levels[depth:]
        open_levels.append(connector)


def render_text(entries, terminal):
    out = bytearray()
    levels = []
    for depth, name, _is_dir, last in entries:
        del levels[depth:]
        out += b"".join(BAR if more else GAP for more in levels)
        out += (ELL if last else TEE) + (terminal_safe(name) if terminal else name) + b"\n"
        levels.append(not last)
    return bytes(out)


def folder_tree(name, entries):
    """The oracle's entries as nested (name, files, folders)."""
    root = (name, [], [])
    stack = [root]
    for depth, n, is_dir, _last in entries:
        del stack[depth + 1:]
        if is_dir:
            child = (n, [], [])
            stack[depth][2].append(child)
            stack.append(child)
        else:
            stack[depth][1].append(n)
            stack.append(None)
    return root


def render_document(folder, level=0):
    name, files, folders = folder
    outer = b" " * (4 * level)
    inner = outer + GAP
    out = b"{\n" + inner + b'"Name": ' + json_escape(name) + b",\n" + inner + b'"Files": '
    if files:
        out += b"[\n" + b",\n".join(inner + b"    {\n" + inner + b'        "Name": ' + json_escape(f) +
                                     b"\n" + inner + b"    }" for f in files) + b"\n" + inner + b"]"
    else:
        out += b"[]"
    out += b",\n" + inner + b'"Folders": '
    if folders:
        out += b"{\n" + b",\n".join(inner + GAP + json_escape(c[0]) + b": " + render_document(c, level + 2)
                                    for c in folders) + b"\n" + inner + b"}"
    else:
        out += b"{}"
    return out + b"\n" + outer + b"}"


def strict_decode(raw):
    """The document as (name, files, folders) of str, or a Mismatch."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Mismatch("output.json is not UTF-8: %s" % e)

    def pairs(items):
        # Names that differ only in bytes that are not UTF-8 are written
        # alike (each such byte as U+FFFD), so only those may repeat.
        keys = [k for k, _ in items if "\ufffd" not in k]
        expect(len(set(keys)) == len(keys), "output.json: duplicate member in %r" % keys)
        return items

    def constant(c):
        raise Mismatch("output.json holds the constant %s" % c)

    try:
        doc = json.loads(text, object_pairs_hook=pairs, parse_constant=constant)
    except ValueError as e:
        raise Mismatch("output.json is not valid JSON: %s" % e)

    def string(v):
        expect(isinstance(v, str), "output.json: %r is not a string" % (v,))
        try:
            v.encode("utf-8")
        except UnicodeEncodeError:
            raise Mismatch("output.json: %r holds a lone surrogate" % v)
        return v

    def folder(f):
        expect(isinstance(f, list) and [k for k, _ in f] == ["Name", "Files", "Folders"],
               "output.json: folder members %r" % (f,))
        d = dict(f)
        expect(isinstance(d["Files"], list) and isinstance(d["Folders"], list),
               "output.json: Files or Folders of the wrong type")
        files = []
        for x in d["Files"]:
            expect(isinstance(x, list) and [k for k, _ in x] == ["Name"], "output.json: file %r" % (x,))
            files.append(string(x[0][1]))
        folders = []
        for key, value in d["Folders"]:
            child = folder(value)
            expect(string(key) == child[0], "output.json: member %r holds the folder %r" % (key, child[0]))
            folders.append(child)
        return string(d["Name"]), files, folders

    return folder(doc)


def decoded(folder):
    name, files, folders = folder
    return replaced(name), [replaced(f) for f in files], [decoded(c) for c in folders]


def count(folder):
    _, files, folders = folder
    d, f = len(folders), len(files)
    for c in folders:
        cd, cf = count(c)
        d, f = d + cd, f + cf
    return d, f


# ---------------------------------------------------------------------------
# One case

class Case:
    """Everything a case is made of, drawn from its seed alone."""

    def __init__(self, seed, allow_nobody):
        rng = random.Random(seed)
        self.seed = seed
        day = rng.randrange(cutoff_of(b"1990-01-01") // (86400 * 10**9),
                            cutoff_of(b"2035-01-01") // (86400 * 10**9))
        self.cutoff = day * 86400 * 10**9
        self.root, self.nodes = random_tree(rng, self.cutoff)
        date = time.strftime("%Y-%m-%d", time.gmtime(day * 86400)).encode()
        self.args = random_args(rng, self.nodes, date)
        self.as_nobody = allow_nobody and rng.random() < 0.4
        self.terminal = rng.random() < 0.15
        self.previous = rng.choices(["none", "file", "readonly", "link", "directory", "fifo"],
                                    [30, 35, 10, 10, 8, 7])[0]
        self.previous_bytes = b"previous document %d\n" % seed * rng.randint(1, 50)

    def describe(self):
        return "\n".join([
            "seed %d" % self.seed,
            "arguments: %r" % (self.args,),
            "user: %s, streams: %s" % ("nobody (65534)" if self.as_nobody else "self",
                                       "pseudo-terminals" if self.terminal else "pipes"),
            "cutoff: %d ns; previous output.json: %s" % (self.cutoff, self.previous),
            "tree (in the working directory):",
            describe_tree(self.root),
        ])


def prepare(case, work):
    build_tree(case.root, work)
    doc = os.path.join(work, "output.json")
    if case.previous in ("file", "readonly"):
        with open(doc, "wb") as f:
            f.write(case.previous_bytes)
        os.chmod(doc, 0o444 if case.previous == "readonly" else 0o644)
    elif case.previous == "link":
        with open(os.path.join(work, "previous.json"), "wb") as f:
            f.write(case.previous_bytes)
        os.chmod(os.path.join(work, "previous.json"), 0o666)
        os.symlink("previous.json", doc)
    elif case.previous == "directory":
        os.mkdir(doc)
    elif case.previous == "fifo":
        os.mkfifo(doc, 0o666)
    for name in ("output.json", "previous.json"):
        p = os.path.join(work, name)
        if os.path.lexists(p):
            os.utime(p, ns=(case.cutoff, case.cutoff), follow_symlinks=False)
    os.chmod(work, 0o777 if case.as_nobody else 0o755)


def check_case(case, program, work, timeout):
    args = [os.fsencode(os.path.join(work, "t")) + a[3:] if a.startswith(b"ABS") else a
            for a in case.args]
    case.resolved_args = args
    command = [program] + args
    if case.as_nobody:
        command = unprivileged_prefix() + command

    outcome, json_mode, cutoff = read_switches(args), False, None
    start = None
    if outcome[0] == "run":
        json_mode = outcome[1]
        if json_mode:
            start = args[1] if len(args) >= 2 else b"."
        else:
            start = args[0] if len(args) >= 2 else b"."
            cutoff = cutoff_of(args[1]) if len(args) >= 2 else None
    expected = None
    if start is not None and (json_mode or cutoff is not None):
        expected = run_oracle(start, cutoff, json_mode, work, case.as_nobody)
    names_before = set(os.listdir(work))
    case.kind = outcome[0] if outcome[0] != "run" else "json" if json_mode else \
        "text" if cutoff is not None else "bad date"
    if expected is not None and expected[1]:
        case.kind += " with error lines"

    r = run_program(command, work, timeout, case.terminal)
    case.outcome = r

    # Properties of every run.
    expect(not r.timed_out, "the run did not end within %g s (killed)" % timeout)
    if r.signal:
        raise Mismatch("the program died of signal %d (%s)" % (r.signal, signal.Signals(r.signal).name))
    for word in SANITIZER_WORDS:
        expect(word not in r.err, "sanitizer report on standard error: %r" % r.err[:400])
    expect(r.status in (0, 1, 2), "exit status %r" % r.status)

    mask = terminal_safe if case.terminal else (lambda b: b)
    usage = b"Usage of " + mask(os.fsencode(program)) + b":\n" + USAGE_LINE
    if outcome[0] == "help":
        expect((r.status, r.out, r.err) == (0, b"", usage),
               "help: status %r, out %r, err %r" % (r.status, r.out, r.err))
        return
    if outcome[0] == "error":
        expect(r.status == 2 and r.out == b"", "switch error: status %r, out %r" % (r.status, r.out))
        want = mask(outcome[1]) + b"\n" + usage
        expect(r.err == want, "switch error: standard error %r where %r was expected" % (r.err, want))
        return
    if not json_mode and cutoff is None:
        date = args[1] if len(args) >= 2 else b""
        expect(r.status == 2 and r.out == b"", "bad date %r: status %r, out %r" % (date, r.status, r.out))
        # The rest of the message may quote what is left of the operand;
        # it is one line whatever that holds.
        quoted = re.escape(b'parsing time "' + one_line(mask(date)) + b'"') + rb"[^\n]*\n"
        match_error_lines(r.err, [b"Format:2006-01-02", re.compile(quoted)])
        return

    # A completed run: status 1 exactly when an error line was written.
    expect(r.status in (0, 1), "completed run ended with status %r" % r.status)
    expect((r.status == 1) == bool(HEADER.match(r.err)),
           "status %d, standard error %r" % (r.status, r.err[:300]))
    entries, errors, document_error = expected
    messages = [one_line(mask(e)) for e in errors]

    if not json_mode:
        parsed, (dirs, files) = tree_lines(r.out)
        expect(dirs + files == len(parsed),
               "summary counts %d + %d but %d tree lines" % (dirs, files, len(parsed)))
        check_connectors(parsed)
        want = render_text(entries, case.terminal)
        want += b"%d directories, %d files\n" % (sum(e[2] for e in entries), sum(not e[2] for e in entries))
        if r.out != want:
            got_lines, want_lines = r.out.split(b"\n"), want.split(b"\n")
            k = next(i for i in range(max(len(got_lines), len(want_lines)))
                     if i >= len(got_lines) or i >= len(want_lines) or got_lines[i] != want_lines[i])
            raise Mismatch("tree differs from the independent walk at line %d: got %r, expected %r" % (
                k + 1, got_lines[k] if k < len(got_lines) else None, want_lines[k] if k < len(want_lines) else None))
        match_error_lines(r.err, messages)
        return

    # JSON mode.
    root = folder_tree(start, entries)
    document = render_document(root)
    if document_error:
        messages.append(re.compile(rb"[a-z]+ output\.json: " + re.escape(error_text(document_error).encode()) + rb"\n"))
    m = SUMMARY.fullmatch(r.out)
    expect(m, "standard output %r is not one summary line" % r.out[:200])
    want_counts = count(root)
    expect((int(m.group(1)), int(m.group(2))) == want_counts,
           "summary %r, the independent walk counts %d directories, %d files" % (r.out, *want_counts))
    match_error_lines(r.err, messages)

    # output.json is the previous document or the complete new one.
    path = os.path.join(work, "output.json")
    names_after = set(os.listdir(work))
    expect(names_after - names_before <= {"output.json"},
           "files left in the working directory: %r" % sorted(names_after - names_before))
    if case.previous == "directory":
        expect(os.path.isdir(path) and not os.listdir(path), "the directory output.json was changed")
        return
    if case.previous == "fifo":
        expect(stat.S_ISFIFO(os.lstat(path).st_mode), "the named pipe output.json was replaced")
        return
    if case.previous == "link":
        expect(os.path.islink(path), "the link output.json was replaced by a file")
    if document_error:
        if case.previous == "none":
            expect(not os.path.lexists(path), "output.json exists although storing it was refused")
        else:
            with open(path, "rb") as f:
                expect(f.read() == case.previous_bytes,
                       "the previous output.json changed although storing it was refused")
        return
    expect(os.path.exists(path), "no output.json after a run that could store it")
    with open(path, "rb") as f:
        raw = f.read()
    got = strict_decode(raw)
    expect(got == decoded(root), "output.json: names or nesting differ from the independent walk")
    expect((count(got)) == want_counts, "output.json counts differ from the summary line")
    if raw != document:
        k = next(i for i in range(min(len(raw), len(document))) if raw[i] != document[i]) \
            if raw[:len(document)] != document[:len(raw)] else min(len(raw), len(document))
        raise Mismatch("output.json differs from the documented layout at byte %d: got %r, expected %r" % (
            k, raw[max(0, k - 40):k + 40], document[max(0, k - 40):k + 40]))


def run_case(case, program, timeout, verbose):
    """None when the case holds, else the mismatch text."""
    work = tempfile.mkdtemp(prefix="freshtree-prop-")
    try:
        os.chmod(work, 0o755)
        prepare(case, work)
        try:
            check_case(case, program, work, timeout)
            return None
        except Mismatch as e:
            return str(e)
        except Exception as e:  # the harness itself: still a case to look at
            return "harness error: %s: %s" % (type(e).__name__, e)
    finally:
        if verbose:
            r = getattr(case, "outcome", None)
            if r is not None:
                print("status %r, signal %r, timed out %r" % (r.status, r.signal, r.timed_out))
                print("standard output:\n%r" % r.out[:4000])
                print("standard error:\n%r" % r.err[:4000])
        remove_tree(work)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", help="the built freshtree (required)")
    parser.add_argument("--seconds", type=float, default=20, help="how long to draw new cases")
    parser.add_argument("--seed", type=int, help="run only the case of this seed, in detail")
    parser.add_argument("--base-seed", type=int, help="first seed of a timed run (default: random)")
    parser.add_argument("--timeout", type=float, default=120,
                        help="seconds after which a program run is taken for hung and killed "
                             "(a hang guard: no case counts on a run ending sooner)")
    parser.add_argument("--stop", action="store_true", help="stop at the first failing case")
    parser.add_argument("--oracle", help=argparse.SUPPRESS)
    parser.add_argument("--document", metavar="HEX",
                        help="print the independent walk's output.json for the directory whose "
                             "path is these hexadecimal bytes, and stop")
    a = parser.parse_args()
    if a.oracle is not None:
        oracle_main(a.oracle)
        return 0
    if a.document is not None:
        start = bytes.fromhex(a.document)
        entries, _errors = oracle_walk(start, None)
        sys.stdout.buffer.write(render_document(folder_tree(start, entries)))
        return 0
    if a.program is None:
        parser.error("--program is required")

    program = os.path.abspath(a.program)
    allow_nobody = os.geteuid() != 0 or SETPRIV is not None
    if os.geteuid() == 0 and SETPRIV is None:
        print("SKIPPED: unprivileged runs (running as root and setpriv is not installed, so "
              "permission bits cannot be tested)")
    nobody = os.geteuid() == 0 and allow_nobody

    if a.seed is not None:
        case = Case(a.seed, nobody)
        print(case.describe())
        mismatch = run_case(case, program, a.timeout, True)
        print("arguments as run: %r" % (getattr(case, "resolved_args", case.args),))
        print("PASS" if mismatch is None else "FAIL: " + mismatch)
        return 0 if mismatch is None else 1

    base = a.base_seed if a.base_seed is not None else random.SystemRandom().randrange(10**9)
    print("property test: base seed %d, %g s, program %s" % (base, a.seconds, program), flush=True)
    failures = []
    kinds = {}
    deadline = time.monotonic() + a.seconds
    seed = base
    while time.monotonic() < deadline:
        case = Case(seed, nobody)
        mismatch = run_case(case, program, a.timeout, False)
        kind = getattr(case, "kind", "not run")
        kinds[kind] = kinds.get(kind, 0) + 1
        if mismatch is not None:
            failures.append((seed, mismatch))
            print("FAIL seed %d: %s" % (seed, mismatch), flush=True)
            print("  arguments %r, %s, %s" % (case.args, "as nobody" if case.as_nobody else "as self",
                                               "on terminals" if case.terminal else "on pipes"), flush=True)
            if a.stop:
                break
        seed += 1
    print("runs: " + ", ".join("%d %s" % (n, k) for k, n in sorted(kinds.items())))
    last = failures[-1][0] if a.stop and failures else seed - 1
    print("%d cases, %d failed (seeds %d to %d)%s" % (
        last - base + 1, len(failures), base, last,
        "; reproduce one with --seed N" if failures else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
