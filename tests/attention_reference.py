"""The attention reference of the tests and the benchmarks, in plain PyTorch on the CPU.

Importable without the test set-up (no pytest, no device), so the benchmarks time the same
computation that the tests compare against.
"""
import math

import torch


def per_kv_head(t, kv_heads, groups):
    """[b, heads or 1, rows, cols] as [b, kv_heads or 1, groups or 1, rows, cols], so that it lines up
    with scores whose query heads are grouped by their kv head."""
    if t.dim() < 4:
        return t
    b, heads, rows, cols = t.shape
    if heads == 1:
        return t.unsqueeze(2)
    return t.reshape(b, kv_heads, groups, rows, cols)


def attention(q, k, v, mask=None, *, scale=None, softcap=None, causal=False, empty_rows_zero=False,
              dtype=torch.float64):
    """softmax(S + mask) V on the CPU in `dtype` (float64 for the tests), from the operands' values.

    S = (Q Kᵀ) * scale, with scale 1/sqrt(head_dim) unless given; with `softcap`, S becomes
    softcap * tanh(S / softcap) before the mask. `mask` broadcasts against [bsz, num_heads,
    input_size, context_length] (one head or all of them): a float mask is added, a boolean one
    hides the keys where it is True. `causal` hides every key after the query row's own position.
    A row without a visible key is NaN, or zeros with `empty_rows_zero`.

    Query heads that share a kv head (head h reads kv head h // (num_heads // num_kv_heads)) are
    stacked as rows of one matrix product, so the keys and values are never expanded.
    """
    q, k, v = (t.detach().cpu().to(dtype) for t in (q, k, v))
    b, heads, rows, head_dim = q.shape
    kv_heads, length = k.shape[1], k.shape[2]
    groups = heads // kv_heads
    if scale is None:
        scale = 1.0 / math.sqrt(head_dim)
    scores = q.reshape(b, kv_heads, groups * rows, head_dim) @ k.transpose(-1, -2)
    scores = scores.view(b, kv_heads, groups, rows, length) * scale
    if softcap is not None:
        scores = softcap * torch.tanh(scores / softcap)
    if mask is not None:
        mask = per_kv_head(mask.detach().cpu(), kv_heads, groups)
        if mask.dtype == torch.bool:
            scores = scores.masked_fill(mask, -math.inf)
        else:
            scores = scores + mask.to(dtype)
    if causal:
        scores = scores.masked_fill(torch.ones(rows, length, dtype=torch.bool).triu(1), -math.inf)
    weights = torch.softmax(scores, dim=-1)
    if empty_rows_zero:
        weights = weights.nan_to_num(0.0)
    return (weights.view(b, kv_heads, groups * rows, length) @ v).view(b, heads, rows, head_dim)
