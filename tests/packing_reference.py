"""The packed fp16 tile layout of the matrix-engine attention paths, in plain PyTorch: the offset maps
of a key or value element inside its plane, the block sizes per GPU group, and a packing built from
them, for the exact-bit tests of every repack and for staging hand-made tiles.

A plane is the L x head_dim fp16 of one (batch, kv head). Keys are packed in blocks of N tokens
(N = the dpas execution size, 8 or 16), values in blocks of KB tokens.
"""
import torch

FILL = 0x7E55  # a NaN pattern that no repack writes, for planes filled before a repack


def causal_kv_block(n):
    """Tokens per value block and chunk on the causal paths."""
    return 4 * n


def padded_kv_block(n, hd):
    """Tokens per value block and chunk on the padded (non-causal) path."""
    if n == 8:
        return 32 if hd == 128 else 64
    return 64 if hd == 128 else 128


def key_offsets(length, hd, n):
    """[length, hd] element offsets of key (t, d) in its plane:
    (t / N) N hd + (d / 2) 2N + 2 (t mod N) + (d mod 2)."""
    t, d = torch.arange(length).view(-1, 1), torch.arange(hd).view(1, -1)
    return (t // n) * n * hd + (d // 2) * 2 * n + 2 * (t % n) + d % 2


def value_offsets(length, hd, n, kb):
    """[length, hd] element offsets of value (t, d) in its plane:
    (t / KB) KB hd + (d / N) KB N + ((t mod KB) / 2) 2N + 2 (d mod N) + (t mod 2)."""
    t, d = torch.arange(length).view(-1, 1), torch.arange(hd).view(1, -1)
    return (t // kb) * kb * hd + (d // n) * kb * n + ((t % kb) // 2) * 2 * n + 2 * (d % n) + t % 2


def pack(rows, offsets, block, fill):
    """The fp16 bits (int16) of rows [..., L, hd] placed by `offsets` in planes of the same shape. A
    writer fills whole blocks only: the last L mod `block` rows belong to no block, and their
    elements hold the int16 `fill`."""
    length, hd = rows.shape[-2:]
    whole = length // block * block
    bits = rows.to(torch.float16).view(torch.int16).reshape(-1, length * hd)
    out = torch.full_like(bits, fill)
    out[:, offsets[:whole].flatten()] = bits[:, : whole * hd]
    return out.view(rows.shape)


def unpack(planes, offsets):
    """The rows [..., L, hd] that packed planes hold at `offsets` (bits or values alike)."""
    length, hd = offsets.shape
    return planes.reshape(-1, length * hd)[:, offsets.flatten()].view(planes.shape)


def pack_causal(k, v, n, fill):
    """Both packed caches of a causal call with execution size n, as int16 bits."""
    kb = causal_kv_block(n)
    return (pack(k, key_offsets(k.shape[-2], k.shape[-1], n), n, fill),
            pack(v, value_offsets(v.shape[-2], v.shape[-1], n, kb), kb, fill))


def padded_length(length, multiple=128):
    """The plane length of the padded (non-causal) path: the key length rounded up to 128."""
    return (length + multiple - 1) // multiple * multiple


def zero_padded(rows, length):
    """rows [..., L, hd] followed by +0.0 rows up to `length` tokens."""
    pad = torch.zeros(*rows.shape[:-2], length - rows.shape[-2], rows.shape[-1], dtype=rows.dtype)
    return torch.cat([rows, pad], dim=-2)


def pack_padded(k, v, n):
    """Both packed caches of a padded call with execution size n, as int16 bits: every block of the
    padded length is written, the rows past the keys as +0.0."""
    length, hd = padded_length(k.shape[-2]), k.shape[-1]
    kb = padded_kv_block(n, hd)
    return (pack(zero_padded(k, length), key_offsets(length, hd, n), n, FILL),
            pack(zero_padded(v, length), value_offsets(length, hd, n, kb), kb, FILL))
