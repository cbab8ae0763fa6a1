"""Decode attention over the 8-bit cache beside kelpra's fp16 `sdp` and plain PyTorch on the CPU.

Batch 1, 32 query heads over 8 kv heads, head size 128, one query row, key lengths 512 to 8192.
The bandwidth column counts the bytes of cache read (keys and values, one byte per element for
the 8-bit cache, two for fp16).
"""
import torch

from attention_reference import attention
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
    return rows


if __name__ == "__main__":
    for r in run():
        gbs = r["bytes"] / r["kelpra_s"] / 1e9
        print(f"{r['operator']:32s} {r['shape']:24s} kelpra {r['kelpra_s'] * 1e3:8.3f} ms  torch "
              f"{r['torch_s'] * 1e3:8.3f} ms  ratio {r['torch_s'] / r['kelpra_s']:6.2f}  {gbs:6.2f} GB/s "
              f"{r.get('note', '')}")
