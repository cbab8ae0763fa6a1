"""Attention over the 8-bit cache beside plain PyTorch on the CPU (fp32 over the decoded cache).

Decode: batch 1, 32 query heads over 8 kv heads, head size 128, one query row, key lengths 512 to
8192, beside kelpra's fp16 `sdp`; the bandwidth column counts the bytes of cache read (keys and
values, one byte per element for the 8-bit cache, two for fp16).
Causal prefill: `sdp_fp8_causal` over prompts of 512 to 2048 positions with fp16 and fp32 queries,
on each GPU group (the matrix-engine paths and the vector path).
"""
import torch

from attention_reference import attention
from bench_sdp import PREFILL_PATHS, presented
from common import nbytes, row, time_call
from fp8_code_reference import decode_reference, encode_reference

HEADS, KV_HEADS, HEAD_DIM = 32, 8, 128


def run(quick=False):
    import kelpra

    device = torch.device("xpu", 0)
    lengths = [512, 2048] if quick else [512, 1024, 2048, 4096, 8192]
    rows = []
    for n in lengths:
        shape = f"1x{HEADS}/{KV_HEADS}x1x{n}x{HEAD_DIM}"
        q = torch.randn(1, HEADS, 1, HEAD_DIM).half()
        k = torch.randn(1, KV_HEADS, n, HEAD_DIM).half()
        v = torch.randn(1, KV_HEADS, n, HEAD_DIM).half()
        kcode, vcode = encode_reference(k, "key").to(torch.uint8), encode_reference(v, "value").to(torch.uint8)
        qd, kd, vd = q.to(device), kcode.to(device), vcode.to(device)
        k16, v16 = k.to(device), v.to(device)
        # The CPU reference works in fp32 on the decoded cache (fp16 matmuls are slow on CPUs).
        kf, vf, qf = decode_reference(kcode, "key").float(), decode_reference(vcode, "value").float(), q.float()

        fp8_s = time_call(lambda: kelpra.sdp_fp8(qd, kd, vd, None))
        torch_s = time_call(lambda: attention(qf, kf, vf, dtype=torch.float32))
        rows.append(row("sdp_fp8 (8-bit cache)", shape, torch.float16, fp8_s, torch_s, nbytes(kcode, vcode)))
        if hasattr(kelpra, "sdp"):
            sdp_s = time_call(lambda: kelpra.sdp(qd, k16, v16, None))
            rows.append(row("sdp (fp16 cache, same shape)", shape, torch.float16, sdp_s, torch_s, nbytes(k16, v16)))
            rows[-2]["note"] = f"fp8/fp16 time ratio {fp8_s / sdp_s:.2f}"
    rows.extend(prefill_rows(kelpra, device, quick))
    return rows


def prefill_rows(kelpra, device, quick):
    rows = []
    for dtype in (torch.float16, torch.float32):
        for n in ([512] if quick else [512, 1024, 2048]):
            g = torch.Generator().manual_seed(n)
            q = torch.randn(1, HEADS, n, HEAD_DIM, generator=g).to(dtype)
            k, v = (torch.randn(1, KV_HEADS, n, HEAD_DIM, generator=g) for _ in range(2))
            kcode, vcode = encode_reference(k, "key").to(torch.uint8), encode_reference(v, "value").to(torch.uint8)
            qd, kd, vd = q.to(device), kcode.to(device), vcode.to(device)
            kf, vf, qf = decode_reference(kcode, "key").float(), decode_reference(vcode, "value").float(), q.float()
            reps = dict(warmup=1, reps=3, min_seconds=0.0)
            torch_s = time_call(lambda: attention(qf, kf, vf, causal=True, dtype=torch.float32), **reps)
            for path, gpu in PREFILL_PATHS if not quick else PREFILL_PATHS[::2]:
                with presented(gpu):
                    kelpra_s = time_call(lambda: kelpra.sdp_fp8_causal(qd, kd, vd, None), **reps)
                rows.append(row(f"sdp_fp8_causal, {path}", f"1x{HEADS}/{KV_HEADS}x{n}x{n}x{HEAD_DIM}",
                                dtype, kelpra_s, torch_s))
    return rows


if __name__ == "__main__":
    for r in run():
        gbs = f"{r['bytes'] / r['kelpra_s'] / 1e9:6.2f} GB/s" if r["bytes"] else ""
        print(f"{r['operator']:44s} {r['shape']:24s} {r['dtype']:8s} kelpra {r['kelpra_s'] * 1e3:9.3f} ms  torch "
              f"{r['torch_s'] * 1e3:9.3f} ms  ratio {r['torch_s'] / r['kelpra_s']:6.2f}  {gbs} {r.get('note', '')}")
