"""Attention benchmarks: decode through `sdp` (one query row over a long cache), causal prefill
through `sdp_causal` on each GPU group (the matrix-engine paths and the vector path) and non-causal
attention through `sdp_non_causal` on each matrix-engine GPU group and on a GPU of type 3 (the
256-row blocked path), beside the blocked vector kernel, next to plain PyTorch on the CPU computing
the same attention in fp32."""
import contextlib

import torch
import xpuhost

from attention_reference import attention
from common import nbytes, row, time_call

DEVICE = torch.device("xpu", 0)
HEADS, KV_HEADS, HEAD_DIM = 32, 8, 128


# GPU models that route causal prefill to each path (device 0 is restored afterwards).
PREFILL_PATHS = [
    ("matrix engine, N 8", dict(name="Corvo(TM) A Graphics", eu_simd_width=8)),
    ("matrix engine, N 16", dict(name="Corvo(TM) Graphics", eu_simd_width=16)),
    ("vector", dict(name="Lumen Graphics", eu_simd_width=8)),
]
# The matrix-engine groups of both prefill forms.
MMA_PATHS = PREFILL_PATHS[:2]
# A GPU of type 3, where non-causal attention takes the 256-row blocked path.
SIMD8_GPU = dict(name="Corvo(TM) B Card", eu_simd_width=8)


@contextlib.contextmanager
def presented(gpu):
    saved = xpuhost.device_properties(0)
    xpuhost.set_device_properties(0, **gpu)
    try:
        yield
    finally:
        xpuhost.set_device_properties(0, name=saved["name"], eu_simd_width=saved["eu_simd_width"])


def inputs(q_len, kv_len, dtype, seed=0):
    g = torch.Generator().manual_seed(seed)
    q = torch.randn(1, HEADS, q_len, HEAD_DIM, generator=g).to(dtype)
    k = torch.randn(1, KV_HEADS, kv_len, HEAD_DIM, generator=g).to(dtype)
    v = torch.randn(1, KV_HEADS, kv_len, HEAD_DIM, generator=g).to(dtype)
    return q, k, v


def run(quick=False):
    import kelpra

    rows = []
    for dtype in (torch.float16, torch.float32):
        for kv_len in ([512, 2048] if quick else [512, 1024, 2048, 4096, 8192]):
            q, k, v = inputs(1, kv_len, dtype)
            qx, kx, vx = q.to(DEVICE), k.to(DEVICE), v.to(DEVICE)
            q32, k32, v32 = q.float(), k.float(), v.float()
            kelpra_s = time_call(lambda: kelpra.sdp(qx, kx, vx, None))
            torch_s = time_call(lambda: attention(q32, k32, v32, dtype=torch.float32))
            rows.append(row("sdp (decode)", f"1x{HEADS}/{KV_HEADS}x1x{kv_len}x{HEAD_DIM}", dtype,
                            kelpra_s, torch_s, bytes_moved=nbytes(k, v)))
    for dtype in (torch.float16, torch.float32):
        for n in ([512] if quick else [512, 1024, 2048]):
            q, k, v = inputs(n, n, dtype)
            qx, kx, vx = q.to(DEVICE), k.to(DEVICE), v.to(DEVICE)
            q32, k32, v32 = q.float(), k.float(), v.float()
            reps = dict(warmup=1, reps=3, min_seconds=0.0)
            torch_s = time_call(lambda: attention(q32, k32, v32, causal=True, dtype=torch.float32), **reps)
            # The same call on each GPU group: the matrix-engine paths and the vector path.
            for path, gpu in PREFILL_PATHS if not quick else PREFILL_PATHS[::2]:
                with presented(gpu):
                    kelpra_s = time_call(lambda: kelpra.sdp_causal(qx, kx, vx, None), **reps)
                rows.append(row(f"sdp_causal (prefill, {path})", f"1x{HEADS}/{KV_HEADS}x{n}x{n}x{HEAD_DIM}", dtype,
                                kelpra_s, torch_s))
    rows.extend(non_causal_rows(quick))
    return rows


def non_causal_rows(quick):
    """512 query rows over 512 to 4096 keys: the matrix-engine path that `sdp_non_causal` takes on
    each matrix-engine GPU group, the 256-row blocked path that it takes on a GPU of type 3, and the
    blocked vector kernel that it takes elsewhere (reached through the test module, since that
    operator refuses head size 128)."""
    import kelpra
    import kelpra_testing

    rows = []
    for dtype in (torch.float16, torch.float32):
        for kv_len in ([512, 2048] if quick else [512, 1024, 2048, 4096]):
            q, k, v = inputs(512, kv_len, dtype)
            qx, kx, vx = q.to(DEVICE), k.to(DEVICE), v.to(DEVICE)
            q32, k32, v32 = q.float(), k.float(), v.float()
            out = torch.empty(q.shape, dtype=dtype, device=DEVICE)
            reps = dict(warmup=1, reps=3, min_seconds=0.0)
            torch_s = time_call(lambda: attention(q32, k32, v32, dtype=torch.float32), **reps)
            shape = f"1x{HEADS}/{KV_HEADS}x512x{kv_len}x{HEAD_DIM}"
            for path, gpu in MMA_PATHS:
                with presented(gpu):
                    mma_s = time_call(lambda: kelpra.sdp_non_causal(qx, kx, vx, None), **reps)
                rows.append(row(f"sdp_non_causal ({path})", shape, dtype, mma_s, torch_s))
            with presented(SIMD8_GPU):
                vec8_s = time_call(lambda: kelpra.sdp_non_causal(qx, kx, vx, None), **reps)
            vec_s = time_call(lambda: kelpra_testing.sdp_blocked_vec(qx, kx, vx, None, out, False), **reps)
            rows.append(row("sdp_non_causal (type 3, 256-row blocks)", shape, dtype, vec8_s, torch_s))
            rows.append(row("blocked vector kernel (non-causal)", shape, dtype, vec_s, torch_s))
    return rows
