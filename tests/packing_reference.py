"""The packing reference of the tests: where the matrix-engine repacks put each key and value
element in its packed fp16 plane, in plain PyTorch on the CPU (no pytest, no device).

A plane holds one (batch, kv head). Keys are blocks of N tokens in dpas B-operand pair form over the
head dimension; values are blocks of KB tokens, each a run of head_dim / N column slices in pair form
over the tokens.
"""
import torch

FILL = 0x7E55  # a NaN pattern that no repack writes


def key_offsets(length, hd, n):
    """Element offset of key (t, d) in its plane."""
    t, d = torch.arange(length).view(-1, 1), torch.arange(hd).view(1, -1)
    return (t // n) * n * hd + (d // 2) * 2 * n + 2 * (t % n) + d % 2


def value_offsets(length, hd, n, kb):
    """Element offset of value (t, d) in its plane."""
    t, d = torch.arange(length).view(-1, 1), torch.arange(hd).view(1, -1)
    return (t // kb) * kb * hd + (d // n) * kb * n + ((t % kb) // 2) * 2 * n + 2 * (d % n) + t % 2


def pack(rows, offsets, block):
    """fp16 bits of rows [..., L, D] placed by `offsets`; the last L mod `block` rows belong to no
    block and their elements keep FILL."""
    length, hd = rows.shape[-2:]
    whole = length // block * block
    bits = rows.to(torch.float16).view(torch.int16).reshape(-1, length * hd)
    out = torch.full_like(bits, FILL)
    out[:, offsets[:whole].flatten()] = bits[:, : whole * hd]
    return out.view(rows.shape)


def padded_length(length, multiple=128):
    return (length + multiple - 1) // multiple * multiple


def zero_padded(rows, length):
    """rows [..., L, D] followed by +0.0 rows up to `length` tokens: what a padded plane holds."""
    pad = torch.zeros(*rows.shape[:-2], length - rows.shape[-2], rows.shape[-1], dtype=rows.dtype)
    return torch.cat([rows, pad], dim=-2)
