#!/usr/bin/env python3
"""Runs the examples of the README and of the manual page and compares what
they show with what the program prints.

An example is a code block whose first line is a command at a `$ ` prompt;
each command is run with bash in a directory made as the text around the
example describes it (the trees below, one per example), standard error
merged into standard output as on a terminal, and its lines must be the
example's lines after it. Only the date and time of an error line are left
out of the comparison; in the manual page an italic word is a placeholder
that stands for any text (FILE:LINE, YYYY). A block that shows a command
and no output is only counted. Every example must have its tree here, and
every tree its example, so that a new example cannot go unchecked.

As root the commands run as the user nobody (setpriv), so that a directory
made unreadable is unreadable to them.

Usage: .ci/examples-check.py --program BUILD/freshtree [--root DIR]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

NEW = "2021-06-01 12:00:00"  # after every example's date
OLD = "2020-06-01 12:00:00"  # before it

# The README's tree: README.md, a hidden .env, docs/guide.md modified in
# 2020, src/main.c and src/util.c in 2021.
README_TREE = [
    ("README.md", NEW), (".env", NEW), ("docs/guide.md", OLD), ("docs/", OLD),
    ("src/main.c", NEW), ("src/util.c", NEW), ("src/", NEW),
]
# The manual page's project: archive (2020) and the hidden .git and
# .gitignore are left out; private is what the second example may not read.
MAN_PROJECT = [
    ("project/README", NEW), ("project/docs/guide.txt", NEW), ("project/docs/", NEW),
    ("project/private/plan.txt", NEW), ("project/private/", NEW),
    ("project/src/main.c", NEW), ("project/src/util.c", NEW), ("project/src/", NEW),
    ("project/archive/old.txt", OLD), ("project/archive/", OLD),
    ("project/.git/HEAD", NEW), ("project/.git/", NEW), ("project/.gitignore", NEW),
    ("project/", NEW),
]
MAN_EXPORT = [("b.txt", NEW), ("a&b", NEW), ("sub/c.txt", NEW), ("sub/", NEW)]

# (document, the example's first command): its tree and the paths in it
# that its commands may not read.
EXAMPLES = {
    ("README.md", "freshtree . 2021-01-01", 1): (README_TREE, []),
    ("README.md", "freshtree -j .", 1): (README_TREE, []),
    ("README.md", "freshtree . 2021-01-01", 2): (README_TREE, ["src"]),
    ("doc/freshtree.1.in", "freshtree project 2021-01-01", 1): (MAN_PROJECT, []),
    ("doc/freshtree.1.in", "freshtree project 2021-01-01; echo $?", 1):
        (MAN_PROJECT, ["project/private"]),
    ("doc/freshtree.1.in", "freshtree project 2021-02-30; echo $?", 1): (MAN_PROJECT, []),
    ("doc/freshtree.1.in", "freshtree -j", 1): (MAN_EXPORT, []),
}

ERROR_TIME = re.compile(r"^ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
PLACEHOLDER = "\x00"  # an italic word of the manual page, any text in its place

failures = 0


def fail(message, detail=""):
    global failures
    failures += 1
    print(f"FAIL  {message}")
    for line in detail.splitlines():
        print(f"      {line}")


def readme_blocks(text):
    """The README's fenced blocks without a language that begin with a prompt."""
    for m in re.finditer(r"^```\n(.*?)^```$", text, re.M | re.S):
        lines = m.group(1).splitlines()
        if lines and lines[0].startswith("$ "):
            yield lines


def roff_text(line):
    """A line of an .EX block as the reader sees it, italic words as placeholders."""
    line = re.sub(r"\\fI.*?\\f[PR]", PLACEHOLDER, line)
    line = re.sub(r"\\f[BPR]", "", line)
    for name, char in (("u251C", "├"), ("u2514", "└"), ("u2500", "─"), ("u2502", "│")):
        line = line.replace(f"\\[{name}]", char)
    return line.replace("\\-", "-").replace("\\e", "\\")


def man_blocks(text):
    for m in re.finditer(r"^\.EX\n(.*?)^\.EE$", text, re.M | re.S):
        lines = [roff_text(line) for line in m.group(1).splitlines()]
        if lines and lines[0].startswith("$ "):
            yield lines


def steps(lines):
    """[(command, [expected lines])] of one example."""
    out = []
    for line in lines:
        if line.startswith("$ "):
            out.append((line[2:], []))
        else:
            out[-1][1].append(line)
    return out


def make_tree(base, tree):
    for path, when in tree:
        full = os.path.join(base, path)
        if path.endswith("/"):
            os.makedirs(full, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(full), exist_ok=True)
            open(full, "w").close()
        # Children come before their directory in each tree, so its time is set last.
        subprocess.run(["touch", "-h", "-d", when + " UTC", full], check=True)


def matches(expected, actual):
    # A literal date and time stands for any; placeholders already do.
    if ERROR_TIME.match(expected):
        expected = ERROR_TIME.sub("ERROR: DATE TIME ", expected)
        actual = ERROR_TIME.sub("ERROR: DATE TIME ", actual)
    pattern = ".+".join(re.escape(part) for part in expected.split(PLACEHOLDER))
    return re.fullmatch(pattern, actual) is not None


def run_example(program, key, lines, scratch, as_nobody):
    tree, denied = EXAMPLES[key]
    base = tempfile.mkdtemp(dir=scratch)
    os.chmod(base, 0o755)
    make_tree(base, tree)
    if as_nobody:
        # Its own files, to write output.json among them.
        subprocess.run(["chown", "-R", "-h", "65534:65534", base], check=True)
    for path in denied:
        os.chmod(os.path.join(base, path), 0)
    bindir = os.path.join(scratch, "bin")
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
    ok_all = True
    try:
        for command, expected in steps(lines):
            argv = ["bash", "-c", command]
            if as_nobody:
                argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
            run = subprocess.run(argv, cwd=base, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            actual = run.stdout.decode("utf-8", "replace").splitlines()
            if len(actual) != len(expected) or not all(
                    matches(e, a) for e, a in zip(expected, actual)):
                ok_all = False
                shown = "\n".join(["the example shows:"] + ["  " + e.replace(PLACEHOLDER, "…")
                                                            for e in expected] +
                                  ["a run prints:"] + ["  " + a for a in actual])
                fail(f"{key[0]}: `$ {command}` prints other lines than the example", shown)
    finally:
        for path in denied:
            os.chmod(os.path.join(base, path), 0o755)
    return ok_all


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    a = parser.parse_args(argv)
    root = os.path.abspath(a.root)
    as_nobody = os.geteuid() == 0

    scratch = tempfile.mkdtemp(prefix="freshtree-examples.")
    try:
        os.chmod(scratch, 0o755)
        os.mkdir(os.path.join(scratch, "bin"))
        os.chmod(os.path.join(scratch, "bin"), 0o755)
        shutil.copy(a.program, os.path.join(scratch, "bin", "freshtree"))
        os.chmod(os.path.join(scratch, "bin", "freshtree"), 0o755)

        found = []
        for path, blocks in (("README.md", readme_blocks), ("doc/freshtree.1.in", man_blocks)):
            with open(os.path.join(root, path), encoding="utf-8") as f:
                text = f.read()
            seen = {}
            for lines in blocks(text):
                first = lines[0][2:]
                seen[first] = seen.get(first, 0) + 1
                key = (path, first, seen[first])
                if all(not expected for _, expected in steps(lines)):
                    print(f"ok    {path}: `$ {first}` shows no output; not run")
                    continue
                found.append(key)
                if key not in EXAMPLES:
                    fail(f"{path}: the example `$ {first}` (the {seen[first]}. so begun) has "
                         "no tree in .ci/examples-check.py")
                    continue
                if run_example(a.program, key, lines, scratch, as_nobody):
                    print(f"ok    {path}: `$ {first}` prints what the example shows"
                          + (" (as nobody)" if as_nobody else ""))
        for key in EXAMPLES:
            if key not in found:
                fail(f"{key[0]}: no example `$ {key[1]}` (the {key[2]}. so begun), which "
                     ".ci/examples-check.py has a tree for")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        print(f"examples check: {failures} failed")
        return 1
    print("examples check: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
