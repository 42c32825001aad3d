#!/usr/bin/env python3
"""Checks that the figures the documents give for the program's constants
and environment variables are the ones in its source.

Each constant is found by its name anywhere below src/ (a `constexpr`
definition), never by its file, so moving a header between folders leaves
the check as it was. Each fact lists the sentences of the documents that
state it, as patterns in which {N} stands for the figure; a pattern must
match at least once (a sentence reworded without updating its pattern
fails, so no figure drops out of the check unseen), and every figure it
matches must be the source's. Besides:

  - every environment variable the program reads (a string literal
    "FRESHTREE_..." in src/, and TMPDIR) is named in a document;
  - every error message a document quotes for a number variable,
    `NAME is "...": it takes a whole number from A to B`, gives that
    variable's range;
  - every "`constant`, FIGURE" in bench/RESULTS.md names a constant of the
    source and gives its value;
  - every heading of bench/RESULTS.md that src/, doc/ or the build files
    cite, as `bench/RESULTS.md, "Heading"` or a link to RESULTS.md#anchor,
    is there;
  - rank 0's intake figure (N listings a second) stands in doc/cluster.md
    alone.

Usage: .ci/facts-check.py [--root DIR]   (default: the checkout it lies in)
"""

import argparse
import os
import re
import sys

WORDS = {
    "one": 1, "two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "seven": 7, "eight": 8,
    "nine": 9, "ten": 10, "eleven": 11, "twelve": 12, "thirteen": 13, "fourteen": 14,
    "fifteen": 15, "sixteen": 16, "thirty-two": 32, "sixty-four": 64,
}
# A figure as the documents write it: digits with thousands separators, or a word.
FIGURE = r"(\d[\d,]*|" + "|".join(sorted(WORDS, key=len, reverse=True)) + r")"
# A duration's value is its count: microseconds for µs, milliseconds for seconds
# (`defaultAnswerWithin`).
UNITS = {"": 1, "KiB": 1 << 10, "MiB": 1 << 20, "µs": 1, "seconds": 1000}

DESIGN = "doc/design.md"
MAN = "doc/freshtree.1.in"
CLUSTER = "doc/cluster.md"
FAULTS = "doc/fault-injection.md"
RESULTS = "bench/RESULTS.md"

# constant: [(document, pattern with {N} for the figure, unit)]; the figure in
# the unit given is compared with the constant's value.
FACTS = {
    "ownCpuFrom": [
        (DESIGN, r"One per CPU, one fewer from {N} CPUs on", ""),
        (MAN, r"one per CPU \(one fewer from {N} CPUs on", ""),
    ],
    "maxRemoteHelpers": [
        (DESIGN, r"at least {N} run whatever the CPU count", ""),
        (MAN, r"at least {N} on FUSE and network file systems", ""),
    ],
    "maxWaitingHelpers": [
        (DESIGN, r"more are started, up to {N}, so that more queries are in flight", ""),
        (MAN, r"and up to {N} while their listings wait", ""),
    ],
    "splitThreshold": [
        (DESIGN, r"A directory of {N} names or more has its status queries shared", ""),
    ],
    "prefetchBytes": [
        (DESIGN, r"Listings made ahead and not yet taken are held to {N} MiB;", "MiB"),
        (DESIGN, r"with those being made, to {N} MiB and", "MiB"),
    ],
    "capBytesPerHelper": [
        (DESIGN, r"to \d+ MiB and {N} MiB more for each helper", "MiB"),
    ],
    "readBufferSize": [
        (DESIGN, r"its names read in {N} KiB batches", "KiB"),
    ],
    "blockSize": [
        (DESIGN, r"Standard output goes out in {N} KiB blocks", "KiB"),
    ],
    "innermostKept": [
        (DESIGN, r"the innermost {N} levels of the path", ""),
    ],
    "maxHeldDirectories": [
        (DESIGN, r"at most {N} descriptors", ""),
    ],
    "sharedFromLevels": [
        (DESIGN, r"one directory {N} or more components deep", ""),
    ],
    "walkDescriptors": [
        (DESIGN, r"once {N} are left to the main thread", ""),
    ],
    "helperStackBytes": [
        (DESIGN, r"Each helper runs on a {N} KiB stack of its own", "KiB"),
    ],
    "listingWaitedAfter": [
        (CLUSTER, r"\({N} µs or more off its CPU\)", "µs"),
    ],
    "threadsPerRank": [
        (CLUSTER, r"Each rank has {N} listing threads", ""),
    ],
    "defaultAnswerWithin": [
        (CLUSTER, r"An answer is overdue after {N} seconds", "seconds"),
    ],
}
# The same for the ranges of the number variables: (document, pattern with
# {LEAST} and {MOST} for the figures).
RANGES = {
    "FRESHTREE_MPI_ANSWER_MS": [(CLUSTER, r"in milliseconds from {LEAST} to {MOST} \(a day\)")],
    "FRESHTREE_MPI_INTAKE_MS": [(CLUSTER, r"N from {LEAST}, none, to {MOST}\)")],
    "FRESHTREE_FAIL_CALL": [(FAULTS, r"N is a whole number from {LEAST} to [^ ]+ \({MOST}\)")],
    "FRESHTREE_FAIL_ALLOC": [(FAULTS, r"N is a whole number from {LEAST} to [^ ]+ \({MOST}\)")],
}
# Number variables whose range no document states as a range, and why.
UNSTATED = {
    "FRESHTREE_FAULT_RANK": "its bound is the job's size, which doc/fault-injection.md gives",
}
# Where a variable the program reads must be named, one of them at least.
DOCUMENTS = ["README.md", MAN, "doc", "bench/README.md"]

failures = 0


def fail(message):
    global failures
    failures += 1
    print(f"FAIL  {message}")


def ok(message):
    print(f"ok    {message}")


def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        return f.read()


def sources(root):
    for top, dirs, files in os.walk(os.path.join(root, "src")):
        dirs.sort()
        for name in sorted(files):
            if name.endswith((".hpp", ".cpp", ".h", ".c")):
                path = os.path.join(top, name)
                with open(path, encoding="utf-8") as f:
                    yield os.path.relpath(path, root), f.read()


def value_of(expression):
    """The value of a constant's initialiser: a literal, std::size_t{8} << 20, 64 * 1024."""
    text = re.sub(r"std::size_t\{([^}]*)\}", r"(\1)", expression)
    text = text.replace("'", "")
    text = re.sub(r"\b(\d+)(?:ull|ul|u|l)\b", r"\1", text, flags=re.IGNORECASE)
    if not re.fullmatch(r"[\d\s()<*+-]+", text):
        return None
    return int(eval(text, {"__builtins__": {}}))  # digits and operators only, checked above


def constants(root):
    """name -> (value, where): every constexpr of src/ with a plain number for its value.
    A name defined twice (the sanitizers' stack beside the release build's) gives its
    last definition, the one of a build without them."""
    found = {}
    pattern = re.compile(
        r"constexpr\s+(?:const\s+)?[\w:<>]+\s+(\w+)\s*(?:=\s*([^;{]+(?:\{[^}]*\}[^;]*)?);|\{([^}]+)\};)")
    for path, text in sources(root):
        for m in pattern.finditer(text):
            value = value_of(m.group(2) if m.group(2) is not None else m.group(3))
            if value is not None:
                line = text.count("\n", 0, m.start()) + 1
                found[m.group(1)] = (value, f"{path}:{line}")
    return found


def number_variables(root):
    """NAME -> (least, most, where) of every NumberVariable of src/."""
    found = {}
    pattern = re.compile(r'NumberVariable\s+\w+\s*\{\s*"(\w+)"\s*,\s*([^,]+),\s*([^}]+)\}')
    for path, text in sources(root):
        for m in pattern.finditer(text):
            least, most = value_of(m.group(2)), value_of(m.group(3))
            line = text.count("\n", 0, m.start()) + 1
            found[m.group(1)] = (least, most, f"{path}:{line}")
    return found


def plain(text, path):
    """The running text of a document, its line breaks and markup taken out, so that a
    pattern matches a sentence wherever its lines are broken."""
    if path.endswith(".in"):
        lines = []
        for line in text.splitlines():
            if line.startswith('.\\"'):
                continue
            if line.startswith("."):
                # a macro's arguments (.B, .BR, .IR ...), their quotes taken off
                line = line.split(" ", 1)[1] if " " in line else ""
                line = line.replace('"', "")
            lines.append(line)
        text = "\n".join(lines)
        text = re.sub(r"\\f[BIPR]", "", text)
        text = text.replace("\\-", "-").replace("\\(lq", "“").replace("\\(rq", "”")
    return re.sub(r"\s+", " ", text)


def figure(word, unit):
    number = WORDS.get(word.lower())
    if number is None:
        number = int(word.replace(",", ""))
    return number * UNITS[unit]


def check_facts(root, known):
    texts = {}

    def document(path):
        if path not in texts:
            texts[path] = plain(read(root, path), path)
        return texts[path]

    for name, places in FACTS.items():
        if name not in known:
            fail(f"`{name}`: no constexpr of that name in src/ (renamed? update .ci/facts-check.py)")
            continue
        value, where = known[name]
        for path, sentence, unit in places:
            regex = sentence.replace("{N}", FIGURE)
            matches = list(re.finditer(regex, document(path)))
            if not matches:
                fail(f"{path}: no sentence /{sentence}/ stating `{name}` ({value} at {where}); "
                     "reworded? update .ci/facts-check.py")
                continue
            for m in matches:
                stated = figure(m.group(1), unit)
                if stated == value:
                    ok(f"{path}: `{name}` is {m.group(1)}{' ' + unit if unit else ''}, as at {where}")
                else:
                    shown = f"{value / UNITS[unit]:g}{' ' + unit if unit else ''}"
                    fail(f"{path}: \"{m.group(0)}\" gives `{name}` as {m.group(1)}"
                         f"{' ' + unit if unit else ''}; {where} makes it {shown}")


def check_variables(root, variables):
    docs = {}
    for entry in DOCUMENTS:
        full = os.path.join(root, entry)
        paths = [entry] if os.path.isfile(full) else [
            os.path.join(entry, n) for n in sorted(os.listdir(full)) if n.endswith((".md", ".in"))]
        for path in paths:
            docs[path] = plain(read(root, path), path)
    read_names = {"TMPDIR"}
    for path, text in sources(root):
        read_names.update(re.findall(r'"(FRESHTREE_[A-Z_]+)"', text))
    for name in sorted(read_names):
        where = [p for p, t in docs.items() if re.search(r"\b" + name + r"\b", t)]
        if where:
            ok(f"{name}, which the program reads, is named in {', '.join(where)}")
        else:
            fail(f"{name} is read by the program but named in no document")

    for name, (least, most, where) in sorted(variables.items()):
        for path, sentence in RANGES.get(name, []):
            regex = sentence.replace("{LEAST}", r"(\d[\d,]*)").replace("{MOST}", r"(\d[\d,]*)")
            matches = list(re.finditer(regex, docs[path]))
            if not matches:
                fail(f"{path}: no sentence /{sentence}/ giving {name}'s range; "
                     "reworded? update .ci/facts-check.py")
            for m in matches:
                stated = (int(m.group(1).replace(",", "")), int(m.group(2).replace(",", "")))
                if stated == (least, most):
                    ok(f"{path}: {name} from {least} to {most}, as at {where}")
                else:
                    fail(f"{path}: \"{m.group(0)}\" gives {name} {stated[0]} to {stated[1]}; "
                         f"{where} takes {least} to {most}")
    # Every error line a document quotes for a number variable.
    quoted = re.compile(r'(FRESHTREE_\w+) is "[^"]*": it takes a whole number from (\d+) to (\d+)')
    for path, text in docs.items():
        for m in quoted.finditer(text):
            name = m.group(1)
            if name not in variables:
                fail(f"{path}: quotes the error line of {name}, which is no number variable of src/")
                continue
            least, most, where = variables[name]
            if (int(m.group(2)), int(m.group(3))) == (least, most):
                ok(f"{path}: the error line quoted for {name} gives its range, as at {where}")
            else:
                fail(f"{path}: \"{m.group(0)}\"; {where} takes {least} to {most}")
    for name in variables:
        if name not in RANGES and name not in UNSTATED and not any(
                re.search(name + r' is "[^"]*": it takes', t) for t in docs.values()):
            fail(f"{name}: its range is stated nowhere that .ci/facts-check.py checks")


def check_results(root, known):
    """Every "`constant`, FIGURE" of bench/RESULTS.md gives the constant's value."""
    text = plain(read(root, RESULTS), RESULTS)
    pattern = re.compile(r"`(\w+)`, " + FIGURE + r"(?: (KiB|MiB|µs))?\b")
    seen = 0
    for m in pattern.finditer(text):
        name, word, unit = m.group(1), m.group(2), m.group(3) or ""
        if name not in known:
            continue
        seen += 1
        value, where = known[name]
        if figure(word, unit) == value:
            ok(f"{RESULTS}: `{name}`, {word} {unit}".rstrip() + f", as at {where}")
        else:
            fail(f"{RESULTS}: \"{m.group(0)}\"; {where} makes `{name}` {value}")
    if not seen:
        fail(f"{RESULTS}: no \"`constant`, FIGURE\" found (the pattern is wrong)")


def anchor(heading):
    """The anchor a Markdown renderer gives a heading (#the-byte-cap)."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def check_citations(root):
    """Every `bench/RESULTS.md, "Heading"` cited in src/, doc/ and the build files, and
    every link to bench/RESULTS.md#anchor, names a heading of bench/RESULTS.md."""
    headings = re.findall(r"^#+ (.+?)\s*$", read(root, RESULTS), re.M)
    anchors = {anchor(h) for h in headings}
    files = [path for path, _ in sources(root)]
    for top in ("doc", "cmake", ".ci"):
        for name in sorted(os.listdir(os.path.join(root, top))):
            files.append(os.path.join(top, name))
    files += ["CMakeLists.txt", "README.md", "bench/README.md", "src/README.md"]
    cited = 0
    for path in files:
        full = os.path.join(root, path)
        if not os.path.isfile(full) or path == ".ci/facts-check.py":
            continue
        with open(full, encoding="utf-8", errors="replace") as f:
            text = f.read()
        # A citation may run over lines of a comment: their markers taken out.
        flat = re.sub(r"\s*\n\s*(?://+|#+(?!\S*[a-z]))?\s*", " ", text)
        for m in re.finditer(r'bench/RESULTS\.md, ((?:"[^"]+"(?:, )?)+)', flat):
            for heading in re.findall(r'"([^"]+)"', m.group(1)):
                cited += 1
                if heading in headings:
                    ok(f"{path}: cites bench/RESULTS.md, \"{heading}\", a heading there")
                else:
                    fail(f"{path}: cites bench/RESULTS.md, \"{heading}\", which is no heading there")
        for m in re.finditer(r"RESULTS\.md#([\w-]+)", flat):
            cited += 1
            if m.group(1) in anchors:
                ok(f"{path}: links bench/RESULTS.md#{m.group(1)}, a heading there")
            else:
                fail(f"{path}: links bench/RESULTS.md#{m.group(1)}, which is no heading there")
    if not cited:
        fail("no citation of bench/RESULTS.md found in src/ or doc/ (the pattern is wrong)")


def check_intake(root):
    """Rank 0's intake of listings, a measured figure, stands in doc/cluster.md alone;
    the other documents point there (the run folders below bench/runs/ are records)."""
    figure_re = re.compile(r"\d[\d,]* listings(?: \([^)]*\))? a second")
    others = ["README.md", RESULTS, "bench/README.md", MAN] + [
        os.path.join("doc", n) for n in sorted(os.listdir(os.path.join(root, "doc")))
        if n.endswith(".md") and n != "cluster.md"]
    if not figure_re.search(plain(read(root, CLUSTER), CLUSTER)):
        fail(f"{CLUSTER}: states no intake figure (N listings a second); the pattern is wrong")
    for path in others:
        for m in figure_re.finditer(plain(read(root, path), path)):
            fail(f"{path}: \"{m.group(0)}\": the intake's figures stand in {CLUSTER} alone")
    ok(f"the intake's figures stand in {CLUSTER} alone")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    root = os.path.abspath(parser.parse_args(argv).root)
    known = constants(root)
    check_facts(root, known)
    check_variables(root, number_variables(root))
    check_results(root, known)
    check_citations(root)
    check_intake(root)
    if failures:
        print(f"facts check: {failures} failed")
        return 1
    print("facts check: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
