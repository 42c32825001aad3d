"""Tests of bench/report.py on small raw-result directories made here.

Run: python3 -m unittest discover -s bench -p '*_test.py'
"""

import json
import os
import tempfile
import unittest

import report


def hyperfine(path, commands):
    """Writes a hyperfine export: commands maps name -> (median seconds, exit codes)."""
    results = [{"command": name, "median": median, "exit_codes": codes}
               for name, (median, codes) in commands.items()]
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"results": results}, f)


class RawDir:
    """A raw-result directory with trees whose stamps give their sizes."""

    def __init__(self, tmp):
        self.dir = os.path.join(tmp, "raw")
        os.mkdir(self.dir)
        self.tmp = tmp

    def session(self, name, commands):
        hyperfine(os.path.join(self.dir, name + ".json"), commands)

    def write(self, name, lines):
        with open(os.path.join(self.dir, name), "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in lines))

    def trees(self, sizes):
        rows = []
        for name, entries in sizes.items():
            d = os.path.join(self.tmp, "trees", name)
            os.makedirs(d)
            with open(os.path.join(d, ".gentree-stamp"), "w", encoding="utf-8") as f:
                f.write(f"gentree 3\nkind={name}\nentries={entries}\n")
            rows.append(f"{name}\t{d}")
        self.write("trees.tsv", rows)


def ok(median):
    return (median, [0, 0, 0])


class SessionTest(unittest.TestCase):
    def test_a_failed_run_hides_the_median_and_is_recorded(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "s.json")
            hyperfine(path, {"freshtree": ok(0.5), "find": (0.7, [0, 2, 0])})
            self.assertEqual(report.session_results(path),
                             {"freshtree": (0.5, None), "find": (None, 2)})
            failures = os.path.join(tmp, "failures.txt")
            line = report.session_line(path, "src-text-null", failures)
            self.assertEqual(line, "freshtree 500.0 ms  find FAILED (exit 2)")
            with open(failures, encoding="utf-8") as f:
                self.assertEqual(f.read(), "src-text-null: find exited 2\n")


class TargetsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.raw = RawDir(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def rows(self):
        return {(row, target): (measured, result)
                for row, target, measured, result in report.targets(report.Results(self.raw.dir))}

    def test_ratios_and_limits(self):
        self.raw.session("src-text-null", {"freshtree": ok(0.2), "find": ok(1.0), "fd": ok(0.25)})
        self.raw.session("src-cpus-warm", {"freshtree@1": ok(2.0), "baseline@1": ok(1.9),
                                           "freshtree@2": ok(1.0), "find@2": ok(1.5)})
        self.raw.session("slowfs", {"freshtree": ok(1.0), "freshtree@1": ok(20.0)})
        self.raw.write("rss.tsv", ["src\tfreshtree-j\t9216", "src\tfreshtree-j\t7168",
                                   "src\tfreshtree-j\t8192", "src2x\tfreshtree-j\t16384"])
        rows = self.rows()
        cases = [
            # exactly at the limit passes
            (("text, `src`, warm, to /dev/null", "≤ 0.20 × find"), ("0.20", "pass")),
            (("text, `src`, warm, to /dev/null", "≤ 0.55 × fd"), ("0.80", "FAIL")),
            (("text, `src`, two CPUs", "≤ 0.55 × find"), ("0.67", "FAIL")),
            (("text, `src`, one CPU", "≤ 1.05 × the baseline's one-thread walk"), ("1.05", "FAIL")),
            (("text, `src100k` on slowfs", "≤ 0.10 × freshtree on one CPU"), ("0.05", "pass")),
            # the median of three runs, in MiB
            (("peak RSS, -j, `src`", "≤ 80 MiB"), ("8.0", "pass")),
            (("peak RSS, -j, `src` (streaming)", "≤ 8 MiB"), ("8.0", "pass")),
            (("peak RSS, -j, `src2x` over `src`", "≤ 1.05 (no growth)"), ("2.00", "FAIL")),
            # nothing measured
            (("text, `src100k`, cold", "≤ 0.30 × find"), ("—", "no result")),
            (("peak RSS, text, `wide`", "≤ 64 MiB"), ("—", "no result")),
        ]
        for key, want in cases:
            with self.subTest(row=key):
                self.assertEqual(rows[key], want)

    def test_a_failed_command_gives_no_result(self):
        self.raw.session("wide-text-null", {"freshtree": (None, [1]), "find": ok(1.0)})
        # hyperfine's median is there, but a run failed: no ratio may be drawn from it.
        self.raw.session("src-json", {"freshtree": (0.1, [0, 3]), "tree": ok(1.0)})
        rows = self.rows()
        self.assertEqual(rows[("text, `wide`, warm", "≤ 0.40 × find")], ("—", "no result"))
        self.assertEqual(rows[("-j, `src`, warm", "≤ 0.30 × `tree -J`")], ("—", "no result"))

    def test_without_a_baseline_the_rows_say_how_to_get_one(self):
        self.raw.session("src-cpus-warm", {"freshtree@1": ok(2.0)})
        rows = self.rows()
        self.assertEqual(rows[("text, `src`, one CPU", "≤ 1.05 × the baseline's one-thread walk")],
                         ("—", "no baseline (`--baseline BIN`)"))
        self.assertEqual(rows[("-j, `src`, one CPU", "≤ 1.05 × the baseline (held tree)")],
                         ("—", "no baseline (`--baseline BIN`)"))


class MarkdownTest(unittest.TestCase):
    def test_an_empty_run_still_reports(self):
        with tempfile.TemporaryDirectory() as tmp:
            raw = RawDir(tmp)
            text = report.markdown(report.Results(raw.dir), True, "2021-01-01", "2000-01-01")
        self.assertIn("# freshtree benchmark (quick)", text)
        self.assertIn("| text, `src`, warm, to /dev/null | ≤ 0.20 × find | — | no result |", text)

    def test_skips_failures_growth_and_checks(self):
        with tempfile.TemporaryDirectory() as tmp:
            raw = RawDir(tmp)
            raw.trees({"half": 500, "src": 1000, "src2x": 2000})
            raw.write("skipped.txt", ["cold-cache rows: not in quick mode"])
            raw.write("failures.txt", ["src-json: tree exited 1"])
            raw.write("checks.tsv", ["src\ttext 2021-01-01\tyes\t3 directories, 447 files"])
            raw.write("rss.tsv", ["half\tfreshtree-j\t2048", "src\tfreshtree-j\t3072",
                                  "src2x\tfreshtree-j\t3072"])
            raw.session("half-text-null", {"freshtree": ok(0.1)})
            raw.session("src-text-null", {"freshtree": ok(0.3)})
            text = report.markdown(report.Results(raw.dir), False, "2021-01-01", "2000-01-01")
        self.assertIn("- cold-cache rows: not in quick mode", text)
        self.assertIn("- src-json: tree exited 1", text)
        self.assertIn("| entries | 500 | 1,000 | 2,000 | 2.00 | 4.00 |", text)
        self.assertIn("| time, text to /dev/null, cutoff 2021-01-01 (ms) | 100.0 | 300.0 | — | 3.00 | — |",
                      text)
        self.assertIn("| peak RSS, -j (MiB) | 2.0 | 3.0 | 3.0 | 1.50 | 1.50 |", text)
        # shown: directories and files of the summary line, against the stamp's size
        self.assertIn("| src | 450 (45.0 %) | /dev/null | 300.0 |", text)


class FloorTest(unittest.TestCase):
    def test_freshtree_over_the_floor_for_each_cpu_count(self):
        with tempfile.TemporaryDirectory() as tmp:
            raw = RawDir(tmp)
            raw.session("src-floor-warm", {
                "freshtree@1": ok(2.5), "floor@1": ok(2.0),
                "freshtree@8": ok(0.6), "floor@8": (None, [1]),
                "freshtree@2": ok(1.4), "floor@2": ok(1.0)})
            text = report.markdown(report.Results(raw.dir), True, "2021-01-01", "2000-01-01")
        self.assertIn("| CPUs | 1 | 2 | 8 |", text)
        self.assertIn("| freshtree | 2500.0 | 1400.0 | 600.0 |", text)
        self.assertIn("| floor | 2000.0 | 1000.0 | — |", text)
        # a failed floor run gives no ratio
        self.assertIn("| freshtree / floor | 1.25 | 1.40 | — |", text)

    def test_no_session_no_table(self):
        with tempfile.TemporaryDirectory() as tmp:
            raw = RawDir(tmp)
            text = report.markdown(report.Results(raw.dir), True, "2021-01-01", "2000-01-01")
        self.assertNotIn("system-call floor", text)


class ScalingTest(unittest.TestCase):
    def test_rows_by_cpu_count_with_gaps_as_nan(self):
        with tempfile.TemporaryDirectory() as tmp:
            raw = RawDir(tmp)
            raw.session("src-cpus-warm", {
                "freshtree@15": ok(0.5), "fd@15": ok(0.4), "find@15": ok(3.0),
                "freshtree@1": ok(2.5), "fd@1": (None, [1]), "find@1": ok(3.1),
                "baseline@1": ok(2.4)})
            raw.session("src-cpus-cold", {"freshtree@2": ok(11.0)})
            got = report.scaling(report.Results(raw.dir)).splitlines()
        self.assertEqual(got[1:], [
            "1 2.5000 NaN 3.1000 NaN NaN NaN",
            "2 NaN NaN NaN 11.0000 NaN NaN",
            "15 0.5000 0.4000 3.0000 NaN NaN NaN",
        ])


if __name__ == "__main__":
    unittest.main()
