"""Blocked non-causal attention of 256 query rows per work-group (`sdp_non_causal` on a GPU of
type 3) and its key-cache transpose."""
import math
import re

import pytest
import torch
import xpuhost

from attention_reference import attention
from conftest import DEVICE, assert_caller_state, assert_refused_untouched, caller_state, rand

F32, F16, BF16 = torch.float32, torch.float16, torch.bfloat16

# Scores, probabilities, sums and accumulators are half precision for float inputs too.
TOL = dict(atol=3e-2, rtol=2e-2)
RECORDS = ["transpose key cache", "sdp non causal vector version"]

KV_BLOCK = {64: 64, 80: 32, 128: 64}
BITS = {F32: torch.int32, F16: torch.int16}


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
def test_key_transpose_layout_is_exact(testing, records, hd, dtype, kv_len):
    """Every element of the fresh (poisoned) cache is written: the key's bits, unconverted (a
    signalling NaN and a negative zero survive), in the block layout, and zeros past the last key
    even where the key's storage holds more rows."""
    storage = rand((2, 3, kv_len + 5, hd), dtype, kv_len)
    storage[:, :, kv_len:] = 7.0
    key = storage[:, :, :kv_len]
    bits = key.view(BITS[dtype])
    bits[0, 1, 0, 3] = 0x7F800001 if dtype == F32 else 0x7C01
    key[1, 2, kv_len - 1, hd - 1] = -0.0
    cache = testing.transpose_key_cache(storage.to(DEVICE)[:, :, :kv_len])
    assert records() == ["transpose key cache"]
    assert cache.shape == (2, 3, -(-kv_len // 64) * 64, hd) and cache.dtype == dtype
    expected = transposed_reference(key, KV_BLOCK[hd])
    assert torch.equal(cache.cpu().view(BITS[dtype]), expected.view(BITS[dtype]))


def test_key_transpose_reads_strided_keys(testing):
    """A key whose rows do not lie back to back (a transposed cache) is copied into rows that do."""
    key = rand((2, 2, 70, 80), F16, 1)
    view = key.transpose(1, 2).contiguous().to(DEVICE).transpose(1, 2)
    cache = testing.transpose_key_cache(view)
    assert torch.equal(cache.cpu(), transposed_reference(key, 32))


# ------------------------------------------------------------------ attention

def qkv(bsz, heads, kv_heads, q_len, kv_len, hd, dtype, seed=0):
    return (rand((bsz, heads, q_len, hd), dtype, seed), rand((bsz, kv_heads, kv_len, hd), dtype, seed + 1),
            rand((bsz, kv_heads, kv_len, hd), dtype, seed + 2))


def close(out, ref):
    torch.testing.assert_close(out.cpu().double(), ref, check_dtype=False, **TOL)


# Two presentations of GPU type 3: by name and SIMD width, and by PCI device id alone.
SIMD8_BY_NAME = ("Corvo(TM) B Card", 8, 0x1A00)
SIMD8_BY_ID = ("Some Card", 8, 0x7D41)


@pytest.fixture
def simd8(restore_device_state):
    """Device 0 presented as GPU type 3 (by name unless told otherwise) for the test."""
    def present(device=SIMD8_BY_NAME):
        name, simd, device_id = device
        xpuhost.set_device_properties(0, name=name, eu_simd_width=simd, device_id=device_id)

    present()
    return present


def attend(kelpra, q, k, v, mask=None):
    return kelpra.sdp_non_causal(q.to(DEVICE), k.to(DEVICE), v.to(DEVICE), None if mask is None else mask.to(DEVICE))


def test_type_3_routes_to_the_blocked_path(kelpra, records, simd8):
    """Both presentations of type 3 take the path (its two records), for every head size it has."""
    for device in (SIMD8_BY_NAME, SIMD8_BY_ID):
        simd8(device)
        for hd in (64, 80, 128):
            q, k, v = qkv(1, 2, 1, 3, 5, hd, F16, seed=hd)
            xpuhost.clear_profiler_records()
            out = attend(kelpra, q, k, v)
            assert records() == RECORDS
            close(out, attention(q, k, v))


def vec8_mask(bsz, heads, q_len, kv_len, dtype, seed):
    mask = rand((bsz, heads, q_len, kv_len), dtype, seed, scale=0.5)
    mask[..., 1::5, 0] = -math.inf
    return mask


@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("hd", [64, 80, 128])
@pytest.mark.parametrize("q_len,kv_len", [(1, 1), (100, 33), (255, 64), (257, 100)])
@pytest.mark.parametrize("mask_heads", [None, 1, 4])
def test_matches_reference(kelpra, simd8, dtype, hd, q_len, kv_len, mask_heads):
    """Query lengths off the 256-row blocks, key lengths off the 64-key padding (and off the
    32-key blocks of head size 80), no mask, a one-head mask and a mask of its own per head (padded
    with every head's values), two query heads per kv head."""
    q, k, v = qkv(2, 4, 2, q_len, kv_len, hd, dtype, seed=q_len + kv_len + hd)
    mask = None if mask_heads is None else vec8_mask(2, mask_heads, q_len, kv_len, dtype, hd)
    out = attend(kelpra, q, k, v, mask)
    assert out.shape == q.shape and out.dtype == dtype and out.device == DEVICE
    full_mask = None if mask is None else mask.expand(2, 4, q_len, kv_len)
    close(out, attention(q, k, v, full_mask))
    if kv_len == 1:  # one key: its value row (staged as half), whatever the scores
        assert torch.equal(out.cpu(), v.to(F16).to(dtype).repeat_interleave(2, dim=1).expand(2, 4, q_len, hd))


@pytest.mark.parametrize("q_len,kv_len", [(1, 20), (300, 64), (256, 64), (256, 70)])
def test_result_is_a_view_of_the_padded_output(kelpra, simd8, q_len, kv_len):
    q, k, v = qkv(2, 2, 2, q_len, kv_len, 128, F16, seed=5)
    out = attend(kelpra, q, k, v)
    padded = -(-q_len // 256) * 256
    assert out.shape == q.shape and out.stride() == (2 * padded * 128, padded * 128, 128, 1)
    assert out.is_contiguous() == (q_len % 256 == 0)
    close(out, attention(q, k, v))


@pytest.mark.parametrize("dtype", [F32, F16])
def test_grouped_heads(kelpra, simd8, dtype):
    """32 query heads over 8 kv heads: query head 13 reads kv head 3."""
    q, k, v = qkv(1, 32, 8, 40, 70, 128, dtype, seed=8)
    mask = vec8_mask(1, 32, 40, 70, dtype, 9)
    out = attend(kelpra, q, k, v, mask)
    close(out, attention(q, k, v, mask))
    k2, v2 = k.clone(), v.clone()
    k2[:, 3], v2[:, 3] = k[:, 2], v[:, 2]
    out2 = attend(kelpra, q, k2, v2, mask).cpu()
    assert torch.equal(out2[:, :12], out.cpu()[:, :12]) and torch.equal(out2[:, 16:], out.cpu()[:, 16:])
    assert not torch.equal(out2[:, 12:16], out.cpu()[:, 12:16])


@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("kv_len", [64, 70])
def test_masked_keys_and_rows(kelpra, simd8, dtype, kv_len):
    """-inf and a float mask value beyond the half range both give a key weight 0. The pad keys of
    a length off the 64-key padding never weigh, also in rows whose real keys are all masked: a row
    of -inf is a row of zeros with or without padding, and a row at the lowest half (where every
    score rounds to the mask value) is the mean of the real value rows."""
    q, k, v = qkv(1, 2, 2, 6, kv_len, 64, dtype, seed=10)
    mask = rand((1, 2, 6, kv_len), dtype, 11, scale=0.5)
    mask[0, 0, 1, 3:40] = -math.inf
    mask[0, 1, 2, 10:kv_len - 1] = torch.finfo(dtype).min
    mask[0, 1, 4] = -math.inf
    mask[0, 0, 5] = torch.finfo(F16).min
    mask_x = mask.to(DEVICE)
    before = caller_state(mask_x)
    out = kelpra.sdp_non_causal(q.to(DEVICE), k.to(DEVICE), v.to(DEVICE), mask_x).cpu()
    assert_caller_state(before, [mask_x])
    assert torch.equal(out[0, 1, 4], torch.zeros(64, dtype=dtype))
    close(out[0, 0, 5], v[0, 0].double().mean(0))
    hidden = mask.masked_fill(mask < torch.finfo(F16).min, -math.inf)
    ref = attention(q, k, v, hidden)
    for h, r in [(0, 0), (0, 1), (0, 2), (1, 2), (1, 3)]:
        close(out[0, h, r], ref[0, h, r])


@pytest.mark.parametrize("dtype", [F32, F16])
def test_reads_strided_and_misaligned_views(kelpra, simd8, dtype):
    """A transposed query and key, a value off a 16-byte boundary and a mask sliced out of a wider
    one give the bits of contiguous inputs."""
    q, k, v = qkv(2, 4, 2, 30, 37, 80, dtype, seed=12)
    mask = vec8_mask(2, 4, 30, 37, dtype, 13)
    q_view = q.transpose(1, 2).contiguous().to(DEVICE).transpose(1, 2)
    k_view = k.permute(0, 2, 1, 3).contiguous().to(DEVICE).permute(0, 2, 1, 3)
    flat = torch.zeros(v.numel() + 1, dtype=dtype, device=DEVICE)
    flat[1:] = v.flatten().to(DEVICE)
    v_view = flat[1:].view(v.shape)
    wide = torch.zeros(2, 4, 30, 40, dtype=dtype)
    wide[..., :37] = mask
    mask_view = wide.to(DEVICE)[..., :37]
    expected = attend(kelpra, q, k, v, mask).cpu()
    out = kelpra.sdp_non_causal(q_view, k_view, v_view, mask_view).cpu()
    assert torch.equal(out, expected)
    close(out, attention(q, k, v, mask))


@pytest.mark.parametrize("q,text", [
    (torch.zeros(1, 2, 3, 96), "unsupported head_dim, only 128, 80 and 64 are supported"),
    (torch.zeros(1, 2, 3, 64, dtype=BF16), "unsupported dtype, only fp32 and fp16 are supported"),
])
def test_refusals_queue_nothing(testing, q, text):
    q = q.to(DEVICE)
    kv = torch.zeros(1, 1, 5, q.shape[3], dtype=q.dtype, device=DEVICE)
    assert_refused_untouched(lambda: testing.sdp_non_causal_vec8(q, kv, kv, None), [q, kv], text)


def test_dispatcher_refuses_bf16(kelpra, simd8):
    t = torch.zeros(1, 2, 3, 64, dtype=BF16, device=DEVICE)
    mask = torch.zeros(1, 1, 3, 3, dtype=BF16, device=DEVICE)
    assert_refused_untouched(lambda: kelpra.sdp_non_causal(t, t, t, mask), [t, mask],
                             "unsupported dtype, only fp32 and fp16 are supported")


@pytest.mark.parametrize("q_len,kv_len", [(1, 2 ** 31), (1, 2 ** 25 - 63), (2 ** 25 - 255, 1)])
def test_refuses_sizes_beyond_32_bits(testing, q_len, kv_len):
    """Lengths beyond 32 bits, and padded lengths whose offsets inside a head (length times head
    size) are, are refused before anything is copied or queued."""
    q = torch.zeros(1, 1, 1, 64, device=DEVICE).expand(1, 1, q_len, 64)
    kv = torch.zeros(1, 1, 1, 64, device=DEVICE).expand(1, 1, kv_len, 64)
    text = "attention sizes must fit in 32-bit integers"
    assert_refused_untouched(lambda: testing.sdp_non_causal_vec8(q, kv, kv, None), [q, kv], text)
    if kv_len > 1:
        assert_refused_untouched(lambda: testing.transpose_key_cache(kv), [kv], text)
