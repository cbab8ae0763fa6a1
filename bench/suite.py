"""Gathers the operator benchmarks (bench_<family>.py) into one table.

Columns: operator, shape, dtype, kelpra time, plain PyTorch CPU time, their ratio, and the
effective bandwidth of bandwidth-bound rows, next to the machine's triad bandwidth measured at the
same thread count. Both sides run on --threads threads (default: every CPU the process may run on).
"""
import argparse
import csv
import glob
import importlib
import os
import sys
import time

import torch

import xpuhost

HERE = os.path.dirname(os.path.abspath(__file__))


def triad_bandwidth(n=1 << 25, reps=5):
    """STREAM-style triad a = b + s * c over float32 arrays far larger than the caches, in GB/s."""
    b = torch.rand(n)
    c = torch.rand(n)
    a = torch.empty(n)
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        torch.add(b, c, alpha=3.0, out=a)
        best = min(best, time.perf_counter() - t0)
    return 3 * n * 4 / best / 1e9


def load_families(selected):
    for path in sorted(glob.glob(os.path.join(HERE, "bench_*.py"))):
        family = os.path.basename(path)[len("bench_"):-3]
        if selected and family not in selected:
            continue
        module = importlib.import_module(f"bench_{family}")
        yield family, module


def fmt_time(s):
    return f"{s * 1e3:9.3f}" if s is not None else "        -"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("families", nargs="*", help="only these families (default: all)")
    parser.add_argument("--quick", action="store_true", help="fewer and smaller shapes")
    parser.add_argument("--out", default=os.path.join(HERE, "out"))
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)),
                        help="threads of the platform and of the tensor library alike "
                             "(default: every CPU the process may run on)")
    args = parser.parse_args()
    if args.threads < 1:
        parser.error("--threads needs at least one thread")
    xpuhost.set_num_threads(args.threads)
    torch.set_num_threads(args.threads)

    triad = triad_bandwidth()
    rows = []
    for family, module in load_families(set(args.families)):
        print(f"running {family} ...", file=sys.stderr, flush=True)
        rows.extend(module.run(quick=args.quick))

    header = f"{'operator':40s} {'shape':28s} {'dtype':8s} {'kelpra ms':>9s} {'torch ms':>9s} {'ratio':>7s} {'GB/s':>7s} {'of triad':>8s}"
    print(f"machine triad bandwidth: {triad:.1f} GB/s (torch threads: {torch.get_num_threads()}, "
          f"platform threads: {xpuhost.get_num_threads()})")
    print(header)
    print("-" * len(header))
    for r in rows:
        ratio = r["torch_s"] / r["kelpra_s"] if r["torch_s"] and r["kelpra_s"] else None
        gbs = r["bytes"] / r["kelpra_s"] / 1e9 if r["bytes"] and r["kelpra_s"] else None
        r["ratio"], r["gb_per_s"] = ratio, gbs
        print(f"{r['operator']:40s} {r['shape']:28s} {r['dtype']:8s} {fmt_time(r['kelpra_s'])} {fmt_time(r['torch_s'])} "
              f"{(f'{ratio:7.2f}' if ratio else '      -')} {(f'{gbs:7.1f}' if gbs else '      -')} "
              f"{(f'{gbs / triad:8.0%}' if gbs else '       -')}")

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "bench.csv"), "w", newline="") as f:
        fields = ["operator", "shape", "dtype", "kelpra_s", "torch_s", "ratio", "bytes", "gb_per_s"]
        writer = csv.DictWriter(f, fieldnames=fields, extrasaction="ignore")
        writer.writeheader()
        writer.writerows(rows)
    if len(rows) >= 6:
        plot(rows, os.path.join(args.out, "bench.png"))
    print(f"table written to {args.out}/bench.csv")


def plot(rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    labels = [f"{r['operator']} {r['shape']} {r['dtype']}" for r in rows]
    ratios = [r["ratio"] or 0.0 for r in rows]
    fig, ax = plt.subplots(figsize=(10, 0.28 * len(rows) + 1.5))
    ax.barh(range(len(rows)), ratios, color="tab:blue")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels(labels, fontsize=7)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.set_xlabel("speed-up over plain PyTorch on the CPU (torch time / kelpra time)")
    fig.tight_layout()
    fig.savefig(path, dpi=120)


if __name__ == "__main__":
    main()
