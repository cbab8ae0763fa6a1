"""Blocked non-causal attention of 256 query rows per work-group (`sdp_non_causal` on a GPU of
type 3) and its key-cache transpose."""
import pytest
import torch
import xpuhost

from conftest import DEVICE

F32, F16 = torch.float32, torch.float16

KV_BLOCK = {64: 64, 80: 32, 128: 64}
BITS = {F32: torch.int32, F16: torch.int16}


def rand(shape, dtype, seed, scale=1.0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(shape, generator=g, dtype=torch.float64) * scale).to(dtype)


def transposed_reference(key, kv_block):
    """Key t, dimension d of a (batch, kv head) slice at (t // B) * B * hd + d * B + t % B, the
    length padded with zero keys to a multiple of 64."""
    bsz, kv_heads, n, hd = key.shape
    padded = -(-n // 64) * 64
    t = torch.arange(n).view(-1, 1)
    d = torch.arange(hd).view(1, -1)
    offset = (t // kv_block) * kv_block * hd + d * kv_block + t % kv_block
    flat = torch.zeros(bsz, kv_heads, padded * hd, dtype=key.dtype)
    flat[:, :, offset.flatten()] = key.reshape(bsz, kv_heads, n * hd)
    return flat.view(bsz, kv_heads, padded, hd)


@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("hd", [64, 80, 128])
@pytest.mark.parametrize("kv_len", [1, 33, 64, 100])
def test_key_transpose_layout_is_exact(testing, hd, dtype, kv_len):
    """Every element of the fresh (poisoned) cache is written: the key's bits, unconverted (a
    signalling NaN and a negative zero survive), in the block layout, and zeros past the last key
    even where the key's storage holds more rows."""
    storage = rand((2, 3, kv_len + 5, hd), dtype, kv_len)
    storage[:, :, kv_len:] = 7.0
    key = storage[:, :, :kv_len]
    bits = key.view(BITS[dtype])
    bits[0, 1, 0, 3] = 0x7F800001 if dtype == F32 else 0x7C01
    key[1, 2, kv_len - 1, hd - 1] = -0.0
    xpuhost.clear_profiler_records()
    cache = testing.transpose_key_cache(storage.to(DEVICE)[:, :, :kv_len])
    assert list(xpuhost.profiler_records()) == ["transpose key cache"]
    assert cache.shape == (2, 3, -(-kv_len // 64) * 64, hd) and cache.dtype == dtype
    expected = transposed_reference(key, KV_BLOCK[hd])
    assert torch.equal(cache.cpu().view(BITS[dtype]), expected.view(BITS[dtype]))


def test_key_transpose_reads_strided_keys(testing):
    """A key whose rows do not lie back to back (a transposed cache) is copied into rows that do."""
    key = rand((2, 2, 70, 80), F16, 1)
    view = key.transpose(1, 2).contiguous().to(DEVICE).transpose(1, 2)
    cache = testing.transpose_key_cache(view)
    assert torch.equal(cache.cpu(), transposed_reference(key, 32))
