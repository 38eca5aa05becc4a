"""report.py: one scripts/bench run, as a table, as JSON and as charts.

usage: report.py --bench GBENCH.json --ratios RATIOS.json --growth GROWTH.json
                 [--json FILE] [--plot DIR] [--out-peer LABEL=NS ...] [LABEL=NS_PER_CALL ...]

GBENCH.json is Google Benchmark's output (absolute times: medians of
interleaved repetitions, in CPU time); RATIOS.json is zelt-ratios' (paired
batches, each ratio's median over the pairs with its 95% interval);
GROWTH.json is zelt-growth's. The LABEL=NS arguments are other language
runtimes making the same query on this machine.

Prints every table; exits 1 when a ratio's median misses its target or
nread does not scale to two CPUs.
"""
import argparse
import datetime
import json
import os
import platform
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import charts  # noqa: E402  (beside this file)

# Each ratio and its target, a ceiling; None: reported only. The buffered
# path's yardstick is its instruction budget (scripts/bench --instructions),
# the same on every machine; a ratio to a system call says as much about the
# machine. wait(0)'s run-to-run spread is reported, not chased.
TARGETS = {
    "nread_kernel/raw_ioctl": 1.10,
    "ready_kernel/raw_ioctl": 1.10,
    "nread_buffered/raw_ioctl": None,
    "wait_ready/raw_ppoll_ioctl": 1.10,
    "pingpong_wait/pingpong_raw_ioctl": 1.06,
    "writable_kernel/raw_ppoll_out": None,
    "nwrite_kernel/raw_outq": None,
    "pingpong_wait_writable/pingpong_raw_ppoll_write": 1.06,
}
SYSCALL = "raw_getppid/raw_ioctl"  # the machine's bare system call, in ns
MIN_SCALING = 1.9  # nread throughput on 2 CPUs over 1, per CPU second

ORDER = ["raw_ioctl", "nread_kernel", "ready_kernel", "nread_buffered", "raw_ppoll_ioctl",
         "wait_ready", "pingpong_raw", "pingpong_raw_ioctl", "pingpong_wait"]

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def gbench_medians(path):
    """Benchmark name -> (median ns, coefficient of variation or None)."""
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    med, cv = {}, {}
    for run in runs:
        if run.get("run_type") != "aggregate":
            continue
        name = run["run_name"].split("/")[0]
        if run["aggregate_name"] == "median":
            med[name] = run["cpu_time"] * TO_NS[run["time_unit"]]
        elif run["aggregate_name"] == "cv":
            cv[name] = run["cpu_time"]
    return {name: (ns, cv.get(name)) for name, ns in med.items()}


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "cpu_model": model,
        "cpus": os.cpu_count(),
        "kernel": f"{platform.system()} {platform.release()} {platform.machine()}",
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    }


SCALE_TARGET = 1.10  # IO.wait_any(streams, 0) over a raw ppoll of the same descriptors


def scale_table(scale, peers):
    """Prints the one-shot wait's table; returns how many sizes missed a target."""
    labels = sorted(peers)
    print(f"\none-shot wait, one of N streams ready (socket pairs), ns per wait; ratio from paired"
          f" batches")
    print(f"{'N':>6}{'wait_any':>11}{'raw ppoll':>11}{'ratio':>8}{'95% interval':>18}  "
          f"{'<= ' + format(SCALE_TARGET, '.2f'):<7}" + "".join(f"{lb:>22}" for lb in labels))
    missed = 0
    for n, v in sorted(scale.items(), key=lambda kv: int(kv[0])):
        ok = v["median"] <= SCALE_TARGET
        ahead = all(peers[lb].get(n, float("inf")) > v["ns"]["wait_any"] for lb in labels)
        missed += (not ok) + (not ahead)
        cells = "".join(f"{peers[lb][n]:>22.0f}" if n in peers[lb] else f"{'-':>22}"
                        for lb in labels)
        print(f"{n:>6}{v['ns']['wait_any']:>11.0f}{v['ns']['raw_ppoll']:>11.0f}{v['median']:>8.3f}"
              f"{'[' + format(v['low'], '.3f') + ', ' + format(v['high'], '.3f') + ']':>18}  "
              f"{'PASS' if ok else 'FAIL':<7}{cells}{'' if ahead else '  (a peer ahead)'}")
    return missed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--ratios", required=True)
    ap.add_argument("--growth", required=True)
    ap.add_argument("--json")
    ap.add_argument("--plot")
    ap.add_argument("--scale", help="zelt-scale's JSON: the wait on 1 to 10000 streams")
    ap.add_argument("--scale-peer", action="append", default=[], metavar="LABEL=FILE",
                    help="another runtime's one-shot wait, 'N NS' a line")
    ap.add_argument("--out-peer", action="append", default=[], metavar="LABEL=NS",
                    help="another runtime's output query (writable now, or a socket's queue)")
    ap.add_argument("peers", nargs="*")
    args = ap.parse_args()

    ns = gbench_medians(args.bench)
    with open(args.ratios) as f:
        paired = json.load(f)
    with open(args.growth) as f:
        growth = json.load(f)
    peers = {label: float(v) for label, v in (p.split("=", 1) for p in args.peers)}
    out_peers = {label: float(v) for label, v in (p.split("=", 1) for p in args.out_peer)}
    failed = 0

    print(f"{'ratio (paired batches)':<34}{'median':>8}{'95% interval':>18}{'target':>9}  result")
    ratios = {}
    for key, target in TARGETS.items():
        r = paired.get(key)
        if r is None:
            print(f"{key:<34}{'-':>8}{'':>18}{'':>9}  FAIL (not measured)")
            failed += 1
            continue
        ok = target is None or r["median"] <= target
        failed += not ok
        ratios[key] = {"median": r["median"], "low": r["low"], "high": r["high"],
                       "target": target, "pairs": r["pairs"], "ns": r["ns"]}
        interval = f"[{r['low']:.3f}, {r['high']:.3f}]"
        bound = "<= " + format(target, ".2f") if target is not None else "-"
        verdict = ("PASS" if ok else "FAIL") if target is not None else "reported"
        print(f"{key:<34}{r['median']:>8.3f}{interval:>18}{bound:>9}  {verdict}")
    sc = paired.get(SYSCALL)
    if sc:
        ratios[SYSCALL] = {"median": sc["median"], "ns": sc["ns"]}
        print(f"a bare getppid: {sc['ns']['raw_getppid']:.1f} ns; a raw FIONREAD ioctl: "
              f"{sc['ns']['raw_ioctl']:.1f} ns (thread CPU time, this machine)")

    print(f"\n{'benchmark (Google Benchmark)':<30}{'median ns':>12}{'cv':>8}")
    for name in sorted(ns, key=lambda n: ORDER.index(n) if n in ORDER else len(ORDER)):
        value, cv = ns[name]
        spread = f"{cv * 100:.1f}%" if cv is not None else "-"
        print(f"{name:<30}{value:>12.1f}{spread:>8}")

    t = growth.get("threads")
    if t:
        print(f"\nnread on separate streams     calls/s    CPU ns/call")
        for n in ("1", "2"):
            print(f"  {n} thread{'s' if n == '2' else ' '}               "
                  f"{t[n]['calls_per_s']:>10.3g}  {t[n]['cpu_ns_per_call']:>10.1f}")
        ok = t["cpus"] < 2 or t["scaling_cpu"] >= MIN_SCALING
        failed += not ok
        print(f"  2 threads / 1: {t['scaling_cpu']:.2f}x per CPU second (>= {MIN_SCALING}: "
              f"{'PASS' if ok else 'FAIL'}), {t['scaling_wall']:.2f}x in wall time "
              f"(what the machine's other load left)")

    w = growth.get("wakeup_ns")
    if w:
        print(f"\n{'wake-up latency, ns':<22}{'wait p50':>10}{'ppoll p50':>11}{'wait p99':>10}"
              f"{'ppoll p99':>11}")
        for n, v in w.items():
            print(f"  {n + ' waiting':<20}{v['wait']['p50']:>10.0f}{v['ppoll']['p50']:>11.0f}"
                  f"{v['wait']['p99']:>10.0f}{v['ppoll']['p99']:>11.0f}")

    m = growth.get("memory")
    if m:
        print(f"\nheap per IO object: {m['io_object_bytes']:.0f} bytes; "
              f"{m['after_read_bytes']:.0f} once a read has filled its buffer "
              f"(counted over {m['objects']} objects)")

    c = growth.get("close_busy")
    if c:
        print(f"\n{'close while T threads call':<30}{'CPU ns':>8}{'wall ns':>9}{'wall p99':>10}")
        for n, v in c.items():
            print(f"  close_busy/{n:<17}{v['cpu_ns']:>8.0f}{v['wall_ns']:>9.0f}"
                  f"{v['wall_p99_ns']:>10.0f}")

    if peers:
        print(f"\n{'input query, pipe holding one byte':<40}{'ns/call':>9}")
        if "nread_kernel" in ns:
            print(f"{'zelt: nread (nread_kernel)':<40}{ns['nread_kernel'][0]:>9.1f}")
        for label, value in peers.items():
            print(f"{label:<40}{value:>9.1f}")

    if out_peers:
        print(f"\n{'output query (paired batches: ours, raw)':<40}{'ns/call':>9}")
        for key, label in (("writable_kernel/raw_ppoll_out", "writable? on an empty pipe"),
                           ("nwrite_kernel/raw_outq", "nwrite on a socket pair")):
            if key in ratios:
                top, bottom = key.split("/")
                print(f"{'zelt: ' + label:<40}{ratios[key]['ns'][top]:>9.1f}")
                print(f"{'  its raw system call':<40}{ratios[key]['ns'][bottom]:>9.1f}")
        for label, value in out_peers.items():
            print(f"{label:<40}{value:>9.1f}")

    scale, scale_peers = {}, {}
    if args.scale:
        with open(args.scale) as f:
            scale = json.load(f)
        for item in args.scale_peer:
            label, path = item.split("=", 1)
            with open(path) as f:
                scale_peers[label] = {n: float(ns) for n, ns in (ln.split() for ln in f if ln.strip())}
        failed += scale_table(scale, scale_peers)

    report = {
        "machine": machine(),
        "ratios": ratios,
        "ns": {name: value for name, (value, _) in ns.items()},
        "peers": peers,
        "out_peers": out_peers,
        **growth,
        "scale": scale,
        "scale_peers": scale_peers,
    }
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w") as f:
            json.dump(report, f, indent=2)
            f.write("\n")
    if args.plot:
        for path in charts.draw(report, args.plot):
            print(f"chart: {path}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
