"""Rotary embeddings: the in-place rotate-half operator and the strided rotate-half operators,
beside the same rotation written in plain PyTorch on the CPU (angles, cosines and sines included)."""
import torch

from common import nbytes, row, time_call

DEVICE = torch.device("xpu", 0)

# (name, bsz, heads, seq_len, head_dim)
SHAPES = [("prefill", 1, 32, 2048, 128), ("decode", 32, 32, 1, 128)]


def rotate_half(x):
    half = x.shape[-1] // 2
    return torch.cat([-x[..., half:], x[..., :half]], dim=-1)


def torch_rotary(q, k, position_ids, inv_freq):
    angles = (position_ids[:, None, :, None].to(torch.float32) * inv_freq.to(torch.float32))
    cos = torch.cat([angles.cos(), angles.cos()], -1).to(q.dtype)
    sin = torch.cat([angles.sin(), angles.sin()], -1).to(q.dtype)
    return q * cos + rotate_half(q) * sin, k * cos + rotate_half(k) * sin


def torch_rotary_cached(q, k, sin, cos):
    return q * cos + rotate_half(q) * sin, k * cos + rotate_half(k) * sin


def run(quick=False):
    import kelpra

    rows = []
    for name, bsz, heads, seq_len, head_dim in SHAPES[:1] if quick else SHAPES:
        if quick:
            seq_len = min(seq_len, 256)
        shape = f"{name} {bsz}x{heads}x{seq_len}x{head_dim}"
        for dtype in (torch.float32, torch.float16):
            q = torch.randn(bsz, heads, seq_len, head_dim).to(dtype)
            k = torch.randn(bsz, heads, seq_len, head_dim).to(dtype)
            pos = (torch.arange(seq_len) + (0 if seq_len > 1 else 2047)).view(1, seq_len).expand(bsz, -1).contiguous()
            inv = 1.0 / 10000 ** (torch.arange(0, head_dim, 2, dtype=torch.float32) / head_dim)
            angles = pos[:, None, :, None].float() * inv
            sin = torch.cat([angles.sin()] * 2, -1)[:1].to(dtype)
            cos = torch.cat([angles.cos()] * 2, -1)[:1].to(dtype)
            torch_s = time_call(lambda: torch_rotary(q, k, pos, inv))
            torch_cached_s = time_call(lambda: torch_rotary_cached(q, k, sin, cos))

            qx, kx, posx, invx = q.to(DEVICE), k.to(DEVICE), pos.to(DEVICE), inv.to(dtype).to(DEVICE)
            sinx, cosx = sin.to(DEVICE), cos.to(DEVICE)
            q_out, k_out = torch.empty_like(qx), torch.empty_like(kx)
            moved = 2 * nbytes(q, k)

            t = time_call(lambda: kelpra.rotary_half_inplaced(invx, posx, qx, kx))
            rows.append(row("rotary_half_inplaced", shape, dtype, t, torch_s, moved))
            t = time_call(lambda: kelpra.apply_rotary_embedding_half_q_and_k(qx, kx, posx, q_out, k_out, 10000.0))
            rows.append(row("apply_rotary_embedding_half_q_and_k", shape, dtype, t, torch_s, moved))
            t = time_call(lambda: kelpra.apply_rotary_embedding_half_q_and_k_cache_freq(qx, kx, sinx, cosx, q_out, k_out))
            rows.append(row("..._q_and_k_cache_freq", shape, dtype, t, torch_cached_s, moved))
    return rows
