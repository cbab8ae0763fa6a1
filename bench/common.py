"""Timing helpers shared by the operator benchmarks (bench_<family>.py).

Each bench_<family>.py defines `run(quick=False)` returning a list of `row(...)` dicts;
`bench/run` gathers them into one table.
"""
import time

import torch


def sync():
    import xpuhost
    xpuhost.synchronize()


def time_call(fn, *, warmup=2, reps=10, min_seconds=0.2):
    """Median wall time of one call of fn(), in seconds (the queue is synchronised after each call)."""
    for _ in range(warmup):
        fn()
    sync()
    samples = []
    start = time.perf_counter()
    while len(samples) < reps or time.perf_counter() - start < min_seconds:
        t0 = time.perf_counter()
        fn()
        sync()
        samples.append(time.perf_counter() - t0)
        if len(samples) >= 10 * reps:
            break
    samples.sort()
    return samples[len(samples) // 2]


def row(operator, shape, dtype, kelpra_s, torch_s, bytes_moved=None):
    """One table row: times in seconds; bytes_moved makes the row bandwidth-bound (GB/s shown)."""
    return dict(operator=operator, shape=shape, dtype=str(dtype).replace("torch.", ""),
                kelpra_s=kelpra_s, torch_s=torch_s, bytes=bytes_moved)


def nbytes(*tensors):
    return sum(t.numel() * t.element_size() for t in tensors)
