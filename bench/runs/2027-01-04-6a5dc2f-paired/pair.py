import subprocess, time, sys, statistics, resource, os, json
old, new = sys.argv[1], sys.argv[2]
rounds = int(sys.argv[3])
cases_all = [("src", "/tmp/ftb/src", None, None), ("tiny", "/tmp/ftb/tiny", None, None),
         ("comb", "/tmp/ftb/comb", None, None), ("deep", "/tmp/ftb/deep", None, None),
         ("src 2 CPUs", "/tmp/ftb/src", "0,1", None), ("src 64 MB AS", "/tmp/ftb/src", None, 64000)]
cases = [c for c in cases_all if len(sys.argv) < 5 or c[0] in sys.argv[4].split(",")]
def once(prog, tree, cpus, kb):
    argv = ([ "taskset", "-c", cpus] if cpus else []) + [prog, tree, "2021-01-01"]
    pre = (lambda: resource.setrlimit(resource.RLIMIT_AS, (kb*1024, kb*1024))) if kb else None
    t = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=pre)
    return time.perf_counter() - t, r.returncode
res = {}
for name, tree, cpus, kb in cases:
    for p in (old, new): once(p, tree, cpus, kb)  # warm
    a, b = [], []
    for i in range(rounds):
        order = (old, new) if i % 2 == 0 else (new, old)
        for p in order:
            dt, rc = once(p, tree, cpus, kb)
            assert rc == 0, (name, p, rc)
            (a if p == old else b).append(dt * 1000)
    ratios = sorted(y / x for x, y in zip(a, b))
    print("%-14s old %7.1f ms [%6.1f-%6.1f]  new %7.1f ms [%6.1f-%6.1f]  new/old median %.3f [%.3f-%.3f]" % (
        name, statistics.median(a), min(a), max(a), statistics.median(b), min(b), max(b),
        statistics.median(ratios), ratios[0], ratios[-1]), flush=True)
