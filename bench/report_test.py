"""Tests of bench/report.py on small raw-result directories made here.

Run: python3 -m unittest discover -s bench -p '*_test.py'
"""

import json
import os
import tempfile
import unittest

import report


def hyperfine(path, commands):
    """Writes a hyperfine export: commands maps name -> (median seconds, exit codes), with
    a dict of further fields (times, user, system) after them if wanted."""
    results = []
    for name, (median, codes, *more) in commands.items():
        results.append({"command": name, "median": median, "exit_codes": codes})
        for fields in more:
            results[-1].update(fields)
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


def ok(median, **fields):
    return (median, [0, 0, 0], fields)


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
        self.raw.write("machine.tsv", ["nproc\t6"])
        self.raw.session("src-text-null", {"freshtree": ok(0.1), "find": ok(1.0), "fd": ok(0.25)})
        # hyperfine exports user and system as means over the runs
        self.raw.session("src-floor-warm", {
            "freshtree@1": ok(2.0), "floor@1": ok(1.0), "freshtree@2": ok(1.0),
            "freshtree@4": ok(4.1), "floor@4": ok(2.0),
            "freshtree@6": ok(1.6, user=0.9, system=0.4), "floor@6": ok(1.0, user=0.6, system=0.4)})
        self.raw.session("chains-warm", {
            "freshtree deep750": ok(0.010), "freshtree@1 deep750": ok(0.011),
            "find deep750": ok(0.012), "freshtree deep": ok(0.023),
            "freshtree@1 deep": ok(0.023), "find deep": ok(0.020)})
        self.raw.session("src100k-cold", {"freshtree": ok(0.6), "fd": ok(1.0)})
        self.raw.session("src-cpus-cold", {"freshtree@6": ok(0.7), "fd@6": ok(1.0),
                                           "freshtree@1": ok(0.1), "fd@1": ok(1.0)})
        self.raw.session("slowfs", {"freshtree": ok(1.0), "freshtree@1": ok(20.0)})
        self.raw.session("src-json", {"freshtree": ok(0.25), "tree": ok(1.0)})
        self.raw.write("rss.tsv", ["src\tfreshtree-j\t9216", "src\tfreshtree-j\t7168",
                                   "src\tfreshtree-j\t8192", "src\tfreshtree-j@1\t8704"])
        rows = self.rows()
        cases = [
            # exactly at the limit passes
            (("text, `src`, warm, to /dev/null", "≤ 0.10 × find"), ("0.10", "pass")),
            (("text, `src`, warm, to /dev/null", "≤ 0.30 × fd"), ("0.40", "FAIL")),
            (("freshtree / floor, `src`, warm, 1 CPU", "≤ 2.00 × floor"), ("2.00", "pass")),
            (("freshtree / floor, `src`, warm, 2 CPUs", "≤ 2.00 × floor"), ("—", "no result")),
            (("freshtree / floor, `src`, warm, 4 CPUs", "≤ 2.00 × floor"), ("2.05", "FAIL")),
            # the whole mask has the tighter limit
            (("freshtree / floor, `src`, warm, all 6 CPUs", "≤ 1.50 × floor"), ("1.60", "FAIL")),
            (("CPU time (user + system), `src`, warm, all CPUs", "≤ 1.15 × floor's"),
             ("1.30", "FAIL")),
            (("text, `deep750` (chain), warm", "≤ 1.00 × find"), ("0.83", "pass")),
            (("text, `deep` (chain), warm", "≤ 1.00 × find"), ("1.15", "FAIL")),
            (("text, `deep750` (chain), warm", "≤ 1.00 × freshtree on one CPU"), ("0.91", "pass")),
            (("text, `deep` (chain), warm", "≤ 1.00 × freshtree on one CPU"), ("1.00", "pass")),
            (("text, `deep` over `deep750` (chains), warm", "≤ 2.20 × `deep750`"), ("2.30", "FAIL")),
            (("text, `src100k`, cold, all CPUs", "≤ 0.60 × fd"), ("0.60", "pass")),
            # all CPUs, not the best count
            (("text, `src`, cold, all CPUs", "≤ 0.60 × fd"), ("0.70", "FAIL")),
            (("text, `src100k` on slowfs", "≤ 0.05 × freshtree on one CPU"), ("0.05", "pass")),
            (("-j, `src`, warm", "≤ 0.25 × `tree -J`"), ("0.25", "pass")),
            # the median of three runs, in MiB
            (("peak RSS, -j, `src`, all CPUs", "≤ 24 MiB"), ("8.0", "pass")),
            (("peak RSS, -j, `src`, one CPU", "≤ 8 MiB"), ("8.5", "FAIL")),
            # nothing measured
            (("peak RSS, text, `src`", "≤ 64 MiB"), ("—", "no result")),
        ]
        for key, want in cases:
            with self.subTest(row=key):
                self.assertEqual(rows[key], want)
        # only the counts below the whole mask, and the mask
        self.assertNotIn(("freshtree / floor, `src`, warm, 8 CPUs", "≤ 2.00 × floor"), rows)

    def test_a_failed_command_gives_no_result(self):
        self.raw.session("src-text-null", {"freshtree": (None, [1]), "find": ok(1.0)})
        # hyperfine's median is there, but a run failed: no ratio may be drawn from it.
        self.raw.session("src-json", {"freshtree": (0.1, [0, 3]), "tree": ok(1.0)})
        rows = self.rows()
        self.assertEqual(rows[("text, `src`, warm, to /dev/null", "≤ 0.10 × find")], ("—", "no result"))
        self.assertEqual(rows[("-j, `src`, warm", "≤ 0.25 × `tree -J`")], ("—", "no result"))

    def test_without_a_baseline_the_rows_say_how_to_get_one(self):
        self.raw.session("src-cpus-warm", {"freshtree@1": ok(2.0)})
        rows = self.rows()
        for key in [("text, `src`, one CPU", "≤ 1.02 × the baseline (median of paired runs)"),
                    ("output, every tree, text", "identical to the baseline"),
                    ("output, every tree, -j", "identical to the baseline")]:
            with self.subTest(row=key):
                self.assertEqual(rows[key], ("—", "no baseline (`--baseline BIN`)"))

    def test_the_baseline_ratio_is_the_median_over_pairs_of_runs(self):
        # One run of each per round, as bench/run takes them, merged into one session.
        ft, base = [1.0, 1.2, 0.9, 1.5, 1.1], [1.0, 1.0, 1.0, 1.2, 1.1]
        rounds = []
        for i, (a, b) in enumerate(zip(ft, base)):
            path = os.path.join(self.tmp.name, f"round{i}.json")
            hyperfine(path, {"freshtree@1": (a, [0], {"times": [a], "user": a / 2, "system": 0.1}),
                             "baseline@1": (b, [0], {"times": [b], "user": b / 2, "system": 0.1})})
            rounds.append(path)
        with open(os.path.join(self.raw.dir, "src-paired-1cpu.json"), "w", encoding="utf-8") as f:
            json.dump(report.merge(rounds), f)
        res = report.Results(self.raw.dir)
        # the medians alone would give 1.1 / 1.0; the pairs 1.0, 1.2, 0.9, 1.25 and 1.0
        self.assertEqual(res.time("src-paired-1cpu", "freshtree@1"), 1.1)
        self.assertAlmostEqual(res.cpu_time("src-paired-1cpu", "freshtree@1"), 0.65)
        self.assertEqual(self.rows()[("text, `src`, one CPU",
                                      "≤ 1.02 × the baseline (median of paired runs)")],
                         ("1.00", "pass"))

    def test_a_chain_against_one_cpu_is_taken_from_its_runs_in_turns(self):
        # The session of both chains has the one CPU ahead; the runs in turns do not.
        rounds = []
        for i, (a, b) in enumerate(zip([1.0, 0.9, 1.1], [1.05, 1.0, 1.0])):
            path = os.path.join(self.tmp.name, f"chain{i}.json")
            hyperfine(path, {"freshtree": (a, [0], {"times": [a]}),
                             "freshtree@1": (b, [0], {"times": [b]})})
            rounds.append(path)
        with open(os.path.join(self.raw.dir, "chains-paired-deep.json"), "w",
                  encoding="utf-8") as f:
            json.dump(report.merge(rounds), f)
        rows = self.rows()
        self.assertEqual(rows[("text, `deep` (chain), warm",
                               "≤ 1.00 × freshtree on one CPU (paired runs)")], ("0.95", "pass"))

    def test_output_identity_over_every_tree(self):
        self.raw.write("identical.tsv", [
            "src\ttext 2021-01-01\tone CPU\tidentical",
            "src\tjson\tone CPU\tidentical",
            "deep\tjson\tone CPU\tdiffers: output.json",
            "src\ttext 2021-01-01\tbaseline\tidentical",
            "deep\ttext 2000-01-01\tbaseline\tidentical",
            "src\tjson\tbaseline\tfailed (exit 2)"])
        rows = self.rows()
        self.assertEqual(rows[("output, every tree, text and -j", "identical on all CPUs and on one CPU")],
                         ("2/3 identical (differ: deep json)", "FAIL"))
        self.assertEqual(rows[("output, every tree, text", "identical to the baseline")],
                         ("2/2 identical", "pass"))
        self.assertEqual(rows[("output, every tree, -j", "identical to the baseline")],
                         ("0/1 identical (differ: src json)", "FAIL"))


class MarkdownTest(unittest.TestCase):
    def test_an_empty_run_still_reports(self):
        with tempfile.TemporaryDirectory() as tmp:
            raw = RawDir(tmp)
            text = report.markdown(report.Results(raw.dir), True, "2021-01-01", "2000-01-01")
        self.assertIn("# freshtree benchmark (quick)", text)
        self.assertIn("| text, `src`, warm, to /dev/null | ≤ 0.10 × find | — | no result |", text)

    def test_a_new_report_keeps_the_hand_written_section(self):
        kept = report.KEPT_HEADING + "\n\nThe cap: 1 and 2 MiB made the walk wait.\n"
        with tempfile.TemporaryDirectory() as tmp:
            raw = RawDir(tmp)
            out = os.path.join(tmp, "RESULTS.md")
            with open(out, "w", encoding="utf-8") as f:
                f.write("# freshtree benchmark\n\n## Targets\n\nold rows\n\n" + kept)
            report.main(["markdown", raw.dir, out])
            with open(out, encoding="utf-8") as f:
                new = f.read()
            fresh = os.path.join(tmp, "FRESH.md")
            report.main(["markdown", raw.dir, fresh])
            with open(fresh, encoding="utf-8") as f:
                first = f.read()
        self.assertNotIn("old rows", new)
        self.assertTrue(new.endswith("\n\n" + kept), new[-300:])
        self.assertEqual(new.count(report.KEPT_HEADING), 1)
        self.assertNotIn(report.KEPT_HEADING, first)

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


class PublishTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.raw = RawDir(self.tmp.name)
        self.runs = os.path.join(self.tmp.name, "runs")
        self.results = os.path.join(self.tmp.name, "RESULTS.md")

    def tearDown(self):
        self.tmp.cleanup()

    def machine(self, freshtree):
        self.raw.write("machine.tsv", ["date\t2026-12-30 08:15 UTC", f"freshtree\t{freshtree}"])

    def test_a_full_run_gets_a_folder_and_the_current_tables(self):
        self.machine("/b/freshtree, commit 1a2b3c4")
        self.raw.session("src-text-null", {"freshtree": ok(0.1), "find": ok(1.0), "fd": ok(0.25)})
        self.raw.write("build.log", ["not kept"])
        kept = report.KEPT_HEADING + "\n\n### The byte cap\n\n`prefetchBytes`, 8 MiB.\n"
        with open(self.results, "w", encoding="utf-8") as f:
            f.write("# freshtree benchmark\n\n## Targets\n\nold rows\n\n" + kept)
        folder = report.publish(self.raw.dir, self.runs, self.results, "2021-01-01", "2000-01-01")
        self.assertEqual(folder, os.path.join(self.runs, "2026-12-30-1a2b3c4"))
        self.assertEqual(sorted(os.listdir(os.path.join(folder, "raw"))),
                         ["machine.tsv", "src-text-null.json"])
        with open(os.path.join(folder, "report.md"), encoding="utf-8") as f:
            run_report = f.read()
        with open(self.results, encoding="utf-8") as f:
            results = f.read()
        with open(os.path.join(folder, "README.md"), encoding="utf-8") as f:
            notes = f.read()
        # RESULTS.md: the run's tables, then the hand-written section, and nothing older
        self.assertEqual(results, run_report + "\n" + kept)
        self.assertNotIn("old rows", results)
        self.assertIn("- Run: `bench/runs/2026-12-30-1a2b3c4/`", run_report)
        self.assertIn("| text, `src`, warm, to /dev/null | ≤ 0.10 × find | 0.10 | pass |",
                      run_report)
        self.assertNotIn(report.KEPT_HEADING, run_report)
        # the notes name what was not met, and leave room for the rest
        self.assertTrue(notes.startswith("# 2026-12-30-1a2b3c4: the full report\n"), notes)
        self.assertIn("- text, `src`, warm, to /dev/null: ≤ 0.30 × fd, 0.40 (FAIL)", notes)
        self.assertNotIn("≤ 0.10 × find", notes)
        self.assertIn("## Notes", notes)

    def test_a_second_run_of_the_same_day_and_commit_gets_its_own_folder(self):
        self.machine("/b/freshtree, commit 1a2b3c4 (with uncommitted changes)")
        first = report.publish(self.raw.dir, self.runs, self.results, "2021-01-01", "2000-01-01")
        with open(os.path.join(first, "README.md"), "a", encoding="utf-8") as f:
            f.write("A note by hand.\n")
        second = report.publish(self.raw.dir, self.runs, self.results, "2021-01-01", "2000-01-01")
        self.assertEqual(os.path.basename(first), "2026-12-30-1a2b3c4-dirty")
        self.assertEqual(os.path.basename(second), "2026-12-30-1a2b3c4-dirty-2")
        with open(os.path.join(first, "README.md"), encoding="utf-8") as f:
            self.assertIn("A note by hand.", f.read())

    def test_the_folder_name_without_a_commit_or_a_date(self):
        self.assertEqual(report.run_name({"date": "2026-01-02 03:04 UTC",
                                          "freshtree": "/x/freshtree, unknown commit"}),
                         "2026-01-02-unknown")
        self.assertEqual(report.run_name({"freshtree": "/x/freshtree, commit deadbeef"}),
                         "undated-deadbeef")


class ColdTest(unittest.TestCase):
    def test_medians_and_spread_of_the_cold_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            raw = RawDir(tmp)
            raw.write("machine.tsv", ["nproc\t4"])
            raw.session("src100k-cold", {
                "freshtree": ok(0.6, times=[0.9, 0.5, 0.6]), "fd": ok(1.2, times=[1.2, 1.2, 1.2]),
                "find": (None, [0, 1, 0])})
            raw.session("src-cpus-cold", {"freshtree@4": ok(2.0, times=[2.0, 2.5, 1.9]),
                                          "freshtree@1": ok(9.0, times=[9.0])})
            text = report.markdown(report.Results(raw.dir), False, "2021-01-01", "2000-01-01")
        self.assertIn("`sync; echo 3 > /proc/sys/vm/drop_caches`", text)
        for row in ["| `src100k` | freshtree | 600.0 | 500.0 | 900.0 | 1.80 | 1.00 |",
                    "| `src100k` | fd | 1200.0 | 1200.0 | 1200.0 | 1.00 | 2.00 |",
                    "| `src100k` | find | — | — | — | — | — |",
                    # all CPUs only
                    "| `src` | freshtree | 2000.0 | 1900.0 | 2500.0 | 1.32 | 1.00 |"]:
            with self.subTest(row=row):
                self.assertIn(row, text)
        self.assertNotIn("9000.0", text.split("## Cold cache")[1])


class FloorTest(unittest.TestCase):
    def test_freshtree_over_the_floor_for_each_cpu_count(self):
        with tempfile.TemporaryDirectory() as tmp:
            raw = RawDir(tmp)
            raw.session("src-floor-warm", {
                "freshtree@1": ok(2.5, user=2.0, system=0.5), "floor@1": ok(2.0, user=0.5, system=1.5),
                "freshtree@8": ok(0.6, user=2.0, system=3.0), "floor@8": (None, [1]),
                "freshtree@2": ok(1.4), "floor@2": ok(1.0)})
            text = report.markdown(report.Results(raw.dir), True, "2021-01-01", "2000-01-01")
        self.assertIn("| CPUs | 1 | 2 | 8 |", text)
        self.assertIn("| freshtree | 2500.0 | 1400.0 | 600.0 |", text)
        self.assertIn("| floor | 2000.0 | 1000.0 | — |", text)
        # a failed floor run gives no ratio
        self.assertIn("| freshtree / floor | 1.25 | 1.40 | — |", text)
        # user + system; an export without them gives none
        self.assertIn("| freshtree CPU time | 2500.0 | — | 5000.0 |", text)
        self.assertIn("| CPU time, freshtree / floor | 1.25 | — | — |", text)

    def test_tree_shapes_against_the_floor_one_cpu_and_find(self):
        with tempfile.TemporaryDirectory() as tmp:
            raw = RawDir(tmp)
            raw.session("shape-files50", {
                "freshtree": ok(1.2, user=1.0, system=2.0), "freshtree@1": ok(3.0),
                "floor": ok(1.0, user=0.5, system=2.0), "find": ok(4.0)})
            raw.session("shape-comb", {
                "freshtree": ok(0.9), "freshtree@1": ok(1.0), "floor": ok(0.5), "find": ok(2.0)})
            raw.session("empty", {"freshtree": ok(0.0016), "find": ok(0.002), "ls -R": ok(0.0025)})
            res = report.Results(raw.dir)
            rows = {(r[0], r[1]): r[2:] for r in report.targets(res)}
            text = report.markdown(res, True, "2021-01-01", "2000-01-01")
        self.assertEqual(rows[("text, `files50`, warm, all CPUs", "≤ 1.30 × floor")],
                         ("1.20", "pass"))
        self.assertEqual(rows[("CPU time (user + system), `files50`, warm, all CPUs",
                               "≤ 1.25 × floor's")], ("1.20", "pass"))
        # a shape not measured gives no result, not a pass
        self.assertEqual(rows[("text, `tiny`, warm, all CPUs", "≤ 1.30 × floor")][1], "no result")
        self.assertEqual(rows[("text, `comb`, warm, all CPUs", "≤ 0.80 × freshtree on one CPU")],
                         ("0.90", "FAIL"))
        self.assertEqual(rows[("text, empty directory, warm", "≤ 1.00 × find")], ("0.80", "pass"))
        self.assertIn("| files50 | 1200.0 | 3000.0 | 1000.0 | 4000.0 | 1.20 | 0.40 | 1.20 |", text)
        self.assertIn("| comb | 900.0 | 1000.0 | 500.0 | 2000.0 | 1.80 | 0.90 | — |", text)
        self.assertNotIn("| tiny |", text)
        self.assertIn("| 1.6 | 2.0 | 2.5 | 0.80 |", text)

    def test_shapes_measured_in_turns_are_judged_by_their_rounds(self):
        # The sessions one after the other put tiny over its target and the
        # comb at one CPU's time; the rounds, taken in turns, do not.
        with tempfile.TemporaryDirectory() as tmp:
            raw = RawDir(tmp)
            raw.session("shape-tiny", {"freshtree": ok(1.5), "freshtree@1": ok(3.0),
                                       "floor": ok(1.0), "find": ok(4.0)})
            raw.session("shape-comb", {"freshtree": ok(1.0), "freshtree@1": ok(1.0),
                                       "floor": ok(0.5), "find": ok(2.0)})
            for name, den, pairs in (
                    ("tiny", "floor", [(1.2, 1.0), (1.4, 1.2), (1.1, 1.0)]),
                    ("comb", "freshtree@1", [(0.7, 1.0), (0.8, 1.0), (0.6, 1.0)])):
                rounds = []
                for i, (a, b) in enumerate(pairs):
                    path = os.path.join(tmp, f"{name}{i}.json")
                    hyperfine(path, {"freshtree": (a, [0], {"times": [a], "user": 1.0,
                                                            "system": a}),
                                     den: (b, [0], {"times": [b], "user": 1.0, "system": b})})
                    rounds.append(path)
                with open(os.path.join(raw.dir, f"shape-paired-{name}.json"), "w",
                          encoding="utf-8") as f:
                    json.dump(report.merge(rounds), f)
            res = report.Results(raw.dir)
            rows = {(r[0], r[1]): r[2:] for r in report.targets(res)}
            text = report.markdown(res, True, "2021-01-01", "2000-01-01")
        self.assertEqual(rows[("text, `tiny`, warm, all CPUs", "≤ 1.30 × floor (paired runs)")],
                         ("1.17", "pass"))
        self.assertEqual(rows[("CPU time (user + system), `tiny`, warm, all CPUs",
                               "≤ 1.25 × floor's")], ("1.10", "pass"))
        self.assertEqual(rows[("text, `comb`, warm, all CPUs",
                               "≤ 0.80 × freshtree on one CPU (paired runs)")], ("0.70", "pass"))
        self.assertIn("| tiny | 1200.0 | floor | 1000.0 | 1.17 | 1.10 |", text)
        self.assertIn("| comb | 700.0 | freshtree@1 | 1000.0 | 0.70 | 0.85 |", text)

    def test_src_cpu_time_in_turns_is_judged_by_the_median_round(self):
        # The session's means put src's CPU time over its target; in the
        # rounds taken in turns one slow run of each does not move it.
        with tempfile.TemporaryDirectory() as tmp:
            raw = RawDir(tmp)
            raw.write("machine.tsv", ["nproc\t6"])
            raw.session("src-floor-warm", {
                "freshtree@6": ok(0.2, user=0.9, system=0.4),
                "floor@6": ok(0.15, user=0.6, system=0.4)})
            rounds = []
            for i, (a, b) in enumerate([(1.1, 1.0), (1.0, 1.0), (2.0, 0.9)]):
                path = os.path.join(tmp, f"src{i}.json")
                hyperfine(path, {
                    "freshtree": (0.2, [0], {"times": [0.2], "user": 0.5, "system": a}),
                    "floor": (0.16, [0], {"times": [0.16], "user": 0.5, "system": b})})
                rounds.append(path)
            with open(os.path.join(raw.dir, "src-paired-floor.json"), "w",
                      encoding="utf-8") as f:
                json.dump(report.merge(rounds), f)
            res = report.Results(raw.dir)
            rows = {(r[0], r[1]): r[2:] for r in report.targets(res)}
            text = report.markdown(res, True, "2021-01-01", "2000-01-01")
        self.assertEqual(rows[("CPU time (user + system), `src`, warm, all CPUs",
                               "≤ 1.15 × floor's")], ("1.07", "pass"))
        self.assertIn("On all CPUs in turns, 3 rounds of one run of each (`src-paired-floor`, "
                      "medians): freshtree 200.0 ms, floor 160.0 ms, ratio 1.25; CPU time "
                      "1600.0 against 1500.0 ms, 1.07.", text)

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
