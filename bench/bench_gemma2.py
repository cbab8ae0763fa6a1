"""Soft-capped attention: gemma2_sdp (decoding, one query row over a key cache) and
gemma2_sdp_causal (a prompt), against the same computation in plain PyTorch on the CPU."""
import torch

from attention_reference import attention
from common import nbytes, row, time_call

HD = 256
SOFTCAP = 50.0
SCALE = 1.0 / 16.0


def torch_softcapped(q, k, v, causal):
    return attention(q, k, v, scale=SCALE, softcap=SOFTCAP, causal=causal, dtype=torch.float32)


def run(quick=False):
    import kelpra

    dev = torch.device("xpu", 0)
    rows = []
    decode = [(1, 8, 4, 1024)] if quick else [(1, 8, 4, 1024), (4, 8, 4, 4096)]
    prompt = [(1, 8, 4, 128)] if quick else [(1, 8, 4, 128), (1, 8, 4, 512)]
    for dtype in (torch.float32, torch.float16):
        for bsz, heads, kv_heads, ctx in decode:
            q = torch.randn(bsz, heads, 1, HD).to(dtype)
            k = torch.randn(bsz, kv_heads, ctx, HD).to(dtype)
            v = torch.randn(bsz, kv_heads, ctx, HD).to(dtype)
            qx, kx, vx = q.to(dev), k.to(dev), v.to(dev)
            ours = time_call(lambda: kelpra.gemma2_sdp(qx, kx, vx, None, SOFTCAP, SCALE))
            qf, kf, vf = q.float(), k.float(), v.float()
            ref = time_call(lambda: torch_softcapped(qf, kf, vf, False))
            rows.append(row("gemma2_sdp", f"b{bsz} h{heads}/{kv_heads} 1x{ctx}", dtype, ours, ref,
                            nbytes(q, k, v, q)))
        for bsz, heads, kv_heads, length in prompt:
            q = torch.randn(bsz, heads, length, HD).to(dtype)
            k = torch.randn(bsz, kv_heads, length, HD).to(dtype)
            v = torch.randn(bsz, kv_heads, length, HD).to(dtype)
            qx, kx, vx = q.to(dev), k.to(dev), v.to(dev)
            ours = time_call(lambda: kelpra.gemma2_sdp_causal(qx, kx, vx, None, SOFTCAP, SCALE))
            qf, kf, vf = q.float(), k.float(), v.float()
            ref = time_call(lambda: torch_softcapped(qf, kf, vf, True))
            rows.append(row("gemma2_sdp_causal", f"b{bsz} h{heads}/{kv_heads} {length}x{length}", dtype, ours, ref))
    return rows
