"""Attention over the 8-bit key/value cache: sdp_fp8 (decode) and sdp_fp8_causal (prompt)."""
import math
import re
import struct

import pytest
import torch
import xpuhost

from attention_reference import attention
from conftest import DEVICE
from fp8_code_reference import decode_reference, encode_reference


HEAD_DIMS = [128, 96, 80, 64]

# 1/sqrt(head_dim) as each kernel takes it. The decode kernel's fp32 scale for 96 is one unit
# below the correctly rounded value that the causal fp32 kernel uses.
DECODE_SCALE = {128: 0x3db504f3, 96: 0x3dd105eb, 80: 0x3de4f92e, 64: 0x3e000000}
CAUSAL_SCALE_F32 = {128: 0x3db504f3, 96: 0x3dd105ec, 80: 0x3de4f92e, 64: 0x3e000000}
CAUSAL_SCALE_F16 = {128: 0x2da8, 96: 0x2e88, 80: 0x2f28, 64: 0x3000}


def f32(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def f16(bits):
    return float(torch.tensor([bits], dtype=torch.int16).view(torch.float16)[0])


def random_cache(bsz, kv_heads, length, head_dim, seed, scale=1.0):
    """Key and value codes of random values, encoded by the reference encoder."""
    g = torch.Generator().manual_seed(seed)
    k = torch.randn(bsz, kv_heads, length, head_dim, generator=g) * scale
    v = torch.randn(bsz, kv_heads, length, head_dim, generator=g) * scale
    return (encode_reference(k, "key").to(torch.uint8), encode_reference(v, "value").to(torch.uint8))


def random_query(bsz, heads, rows, head_dim, dtype, seed):
    g = torch.Generator().manual_seed(seed + 1000)
    return torch.randn(bsz, heads, rows, head_dim, generator=g).to(dtype)


def reference(q_scaled, kcode, vcode, mask=None, causal=False):
    """softmax(q_scaled . K^T + mask) . V in float64 over the decoded caches."""
    k, v = decode_reference(kcode, "key"), decode_reference(vcode, "value")
    return attention(q_scaled, k, v, mask, scale=1.0, causal=causal)


def decode_scaled_query(q, head_dim):
    # The decode kernel multiplies in fp32 and rounds the scaled query to fp16.
    return (q.to(torch.float32) * f32(DECODE_SCALE[head_dim])).to(torch.float16)


def causal_scaled_query(q, head_dim):
    if q.dtype == torch.float32:
        return q * f32(CAUSAL_SCALE_F32[head_dim])
    return (q.float() * f16(CAUSAL_SCALE_F16[head_dim])).half()  # one fp16 product


def dev(t):
    return t.to(DEVICE)


@pytest.fixture(autouse=True)
def vector_path_gpu(restore_device_state):
    """A GPU on which sdp_fp8_causal takes the vector path (GpuType 3); the matrix-engine path has
    its own test module."""
    xpuhost.set_device_properties(0, name="Corvo(TM) Graphics", eu_simd_width=8)


# Dot products run in fp16 in the decode kernel; in the fp16 causal kernel everything does.
DECODE_TOL = dict(atol=5e-3, rtol=5e-3)
CAUSAL_TOL = {torch.float32: dict(atol=1e-5, rtol=1e-5), torch.float16: dict(atol=1e-2, rtol=4e-3)}


# ---------------------------------------------------------------------------------------------
# sdp_fp8

@pytest.mark.parametrize("head_dim", HEAD_DIMS)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("mask_dtype", [None, torch.float32, torch.float16])
def test_sdp_fp8_matches_reference(kelpra, head_dim, dtype, mask_dtype):
    # Key lengths around the split over 32 work-items: fewer keys than work-items, exact
    # multiples, and runs of unequal length.
    for context_length, rows in [(1, 1), (5, 2), (31, 1), (32, 1), (33, 3), (70, 1), (100, 2)]:
        seed = head_dim + context_length
        kcode, vcode = random_cache(2, 2, context_length, head_dim, seed)
        q = random_query(2, 8, rows, head_dim, dtype, seed)
        mask = None
        if mask_dtype is not None:
            g = torch.Generator().manual_seed(seed)
            mask = (torch.randn(2, 8, rows, context_length, generator=g) * 2).to(mask_dtype)
        out = kelpra.sdp_fp8(dev(q), dev(kcode), dev(vcode), None if mask is None else dev(mask))
        assert out.dtype == dtype and out.shape == q.shape and out.device == DEVICE
        ref = reference(decode_scaled_query(q, head_dim), kcode, vcode, mask)
        torch.testing.assert_close(out.cpu().to(torch.float64), ref, **DECODE_TOL,
                                   msg=lambda m: f"context_length {context_length}: {m}")


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_sdp_fp8_single_key_is_value_row(kelpra, dtype):
    kcode, vcode = random_cache(1, 2, 1, 128, 3)
    q = random_query(1, 4, 3, 128, dtype, 3)
    out = kelpra.sdp_fp8(dev(q), dev(kcode), dev(vcode), None).cpu()
    expected = decode_reference(vcode, "value").to(dtype).repeat_interleave(2, dim=1).expand(1, 4, 3, 128)
    assert torch.equal(out, expected)


def test_sdp_fp8_one_head_mask_and_mixed_types(kelpra):
    kcode, vcode = random_cache(2, 8, 40, 64, 4)
    q = random_query(2, 32, 2, 64, torch.float32, 4)
    mask = torch.randn(2, 1, 2, 40).half()
    out = kelpra.sdp_fp8(dev(q), dev(kcode), dev(vcode), dev(mask))
    assert out.dtype == torch.float32
    ref = reference(decode_scaled_query(q, 64), kcode, vcode, mask.expand(2, 32, 2, 40))
    torch.testing.assert_close(out.cpu().to(torch.float64), ref, **DECODE_TOL)


@pytest.mark.parametrize("case", ["transposed_query", "strided_cache", "odd_fp16_mask", "sliced_mask",
                                  "cache_slice"])
def test_sdp_fp8_layouts(kelpra, case):
    head_dim, n = 64, 33
    kcode, vcode = random_cache(2, 2, n, head_dim, 5)
    q = random_query(2, 4, 3, head_dim, torch.float16, 5)
    mask = torch.randn(2, 4, 3, n).half()
    qd, kd, vd, md = dev(q), dev(kcode), dev(vcode), dev(mask)
    if case == "transposed_query":
        qd = dev(q.transpose(1, 2).contiguous()).transpose(1, 2)
    elif case == "strided_cache":
        # Rows head_dim * 2 apart: the kernel takes rows back to back, so it needs a copy.
        kd = dev(torch.cat([kcode, kcode], dim=3))[..., :head_dim]
        vd = dev(torch.cat([vcode, vcode], dim=3))[..., :head_dim]
    elif case == "sliced_mask":
        md = dev(torch.cat([mask, mask], dim=3))[..., 1:n + 1]
        mask = md.cpu()
    elif case == "cache_slice":
        longer = torch.zeros(2, 2, n + 7, head_dim, dtype=torch.uint8)
        longer[:, :, :n] = kcode
        kd = dev(longer)[:, :, :n]
    out = kelpra.sdp_fp8(qd, kd, vd, md)
    ref = reference(decode_scaled_query(q, head_dim), kcode, vcode, mask)
    torch.testing.assert_close(out.cpu().to(torch.float64), ref, **DECODE_TOL)


def test_sdp_fp8_zero_sum_gives_nan(kelpra):
    # Kept as the operator has it: no test for a zero softmax sum.
    kcode, vcode = random_cache(1, 1, 0, 64, 6)
    q = random_query(1, 1, 1, 64, torch.float32, 6)
    assert bool(torch.isnan(kelpra.sdp_fp8(dev(q), dev(kcode), dev(vcode), None).cpu()).all())
    kcode, vcode = random_cache(1, 1, 4, 64, 6)
    mask = torch.full((1, 1, 1, 4), -math.inf)
    assert bool(torch.isnan(kelpra.sdp_fp8(dev(q), dev(kcode), dev(vcode), dev(mask)).cpu()).all())


def test_sdp_fp8_lowest_mask_gives_plain_average(kelpra):
    kcode, vcode = random_cache(1, 1, 9, 64, 7)
    q = random_query(1, 1, 1, 64, torch.float32, 7)
    mask = torch.full((1, 1, 1, 9), -torch.finfo(torch.float32).max)
    out = kelpra.sdp_fp8(dev(q), dev(kcode), dev(vcode), dev(mask)).cpu()
    expected = decode_reference(vcode, "value").double().mean(dim=2, keepdim=True)
    torch.testing.assert_close(out.double(), expected, atol=1e-6, rtol=1e-6)


# ---------------------------------------------------------------------------------------------
# sdp_fp8_causal

def causal_case(kelpra, head_dim, dtype, n, bsz=2, heads=4, kv_heads=2, mask_kind=None, seed=0):
    kcode, vcode = random_cache(bsz, kv_heads, n, head_dim, seed)
    q = random_query(bsz, heads, n, head_dim, dtype, seed)
    mask = None
    if mask_kind == "full":
        mask = torch.randn(bsz, heads, n, n, generator=torch.Generator().manual_seed(seed)).to(dtype)
    elif mask_kind == "one_head":
        mask = torch.randn(bsz, 1, n, n, generator=torch.Generator().manual_seed(seed)).to(dtype)
    out = kelpra.sdp_fp8_causal(dev(q), dev(kcode), dev(vcode), None if mask is None else dev(mask))
    assert out.dtype == dtype and out.shape == q.shape
    ref_mask = None if mask is None else mask.expand(bsz, heads, n, n)
    ref = reference(causal_scaled_query(q, head_dim), kcode, vcode, ref_mask, causal=True)
    return out.cpu(), ref, (q, kcode, vcode, mask)


@pytest.mark.parametrize("head_dim", HEAD_DIMS)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("mask_kind", [None, "full", "one_head"])
def test_sdp_fp8_causal_matches_reference(kelpra, head_dim, dtype, mask_kind):
    # Prompt lengths inside one block (odd ones leave the last fp16 work-item half past the end),
    # at the block edge, and over several blocks.
    for n in [1, 2, 5, 31, 32, 33, 64, 70]:
        out, ref, _ = causal_case(kelpra, head_dim, dtype, n, mask_kind=mask_kind, seed=n)
        assert bool(torch.isfinite(out).all()), f"prompt length {n}"
        torch.testing.assert_close(out.to(torch.float64), ref, **CAUSAL_TOL[dtype],
                                   msg=lambda m: f"prompt length {n}: {m}")


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("n", list(range(1, 32, 2)))
def test_sdp_fp8_causal_odd_prompt_lengths(kelpra, dtype, n):
    # Every odd length of a single block, with a mask: the fp16 kernel's last work-item owns one
    # row inside and one past the prompt.
    out, ref, _ = causal_case(kelpra, 64, dtype, n, heads=2, kv_heads=1, mask_kind="full", seed=100 + n)
    torch.testing.assert_close(out.to(torch.float64), ref, **CAUSAL_TOL[dtype])


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_sdp_fp8_causal_row0_is_value_row(kelpra, dtype):
    out, _, (_, _, vcode, _) = causal_case(kelpra, 128, dtype, 37, heads=8, kv_heads=2)
    first = decode_reference(vcode[:, :, :1], "value").to(dtype).repeat_interleave(4, dim=1)
    assert torch.equal(out[:, :, :1], first)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_sdp_fp8_causal_ignores_later_keys(kelpra, dtype):
    n, head_dim = 45, 80
    out, _, (q, kcode, vcode, mask) = causal_case(kelpra, head_dim, dtype, n, mask_kind="full", seed=9)
    cut = 20
    k2, v2, m2 = kcode.clone(), vcode.clone(), mask.clone()
    k2[:, :, cut + 1:] = 0x7F
    v2[:, :, cut + 1:] = 0xFF
    m2[..., cut + 1:] = 1000
    out2 = kelpra.sdp_fp8_causal(dev(q), dev(k2), dev(v2), dev(m2)).cpu()
    assert torch.equal(out[:, :, :cut + 1], out2[:, :, :cut + 1])


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_sdp_fp8_causal_fully_masked_rows(kelpra, dtype):
    # Rows whose visible keys are all masked out give zeros and take no weight from later keys.
    n = 40
    kcode, vcode = random_cache(2, 2, n, 64, 11)
    q = random_query(2, 2, n, 64, dtype, 11)
    mask = torch.zeros(2, 2, n, n, dtype=dtype)
    dead = [0, 6, 7, 33]
    for r in dead:
        mask[:, :, r, :r + 1] = -math.inf
    out = kelpra.sdp_fp8_causal(dev(q), dev(kcode), dev(vcode), dev(mask)).cpu()
    for r in dead:
        assert bool((out[:, :, r] == 0).all()), f"row {r}"
    live = [r for r in range(n) if r not in dead]
    ref = reference(causal_scaled_query(q, 64), kcode, vcode, mask, causal=True)
    torch.testing.assert_close(out[:, :, live].double(), ref[:, :, live], **CAUSAL_TOL[dtype])


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_sdp_fp8_causal_lowest_mask_averages_visible_rows(kelpra, dtype):
    # With every visible score at the lowest finite value (the running maximum's start), each
    # visible key has weight one and the keys after the row have none.
    n = 36
    kcode, vcode = random_cache(2, 1, n, 64, 12)
    q = random_query(2, 1, n, 64, dtype, 12)
    mask = torch.full((2, 1, n, n), torch.finfo(dtype).min, dtype=dtype)
    out = kelpra.sdp_fp8_causal(dev(q), dev(kcode), dev(vcode), dev(mask)).cpu()
    v = decode_reference(vcode, "value").double()
    expected = v.cumsum(dim=2) / torch.arange(1, n + 1, dtype=torch.float64).view(1, 1, n, 1)
    torch.testing.assert_close(out.double(), expected, **CAUSAL_TOL[dtype])


def test_sdp_fp8_causal_fp16_mask_over_33_keys(kelpra):
    # An fp16 mask of odd length: its rows are re-strided and then no longer 16-byte aligned.
    for mask_kind in ["one_head", "full"]:
        out, ref, _ = causal_case(kelpra, 64, torch.float16, 33, mask_kind=mask_kind, seed=13)
        torch.testing.assert_close(out.double(), ref, **CAUSAL_TOL[torch.float16])


@pytest.mark.parametrize("case", ["transposed_query", "strided_cache", "sliced_mask"])
def test_sdp_fp8_causal_layouts(kelpra, case):
    n, head_dim = 35, 96
    kcode, vcode = random_cache(2, 2, n, head_dim, 14)
    q = random_query(2, 4, n, head_dim, torch.float32, 14)
    mask = torch.randn(2, 4, n, n)
    qd, kd, vd, md = dev(q), dev(kcode), dev(vcode), dev(mask)
    if case == "transposed_query":
        qd = dev(q.transpose(1, 2).contiguous()).transpose(1, 2)
    elif case == "strided_cache":
        kd = dev(torch.cat([kcode, kcode], dim=3))[..., :head_dim]
        vd = dev(torch.cat([vcode, vcode], dim=3))[..., head_dim:]
    else:
        md = dev(torch.cat([mask, mask], dim=3))[..., 3:n + 3]
        mask = md.cpu()
    out = kelpra.sdp_fp8_causal(qd, kd, vd, md).cpu()
    ref = reference(causal_scaled_query(q, head_dim), kcode, vcode, mask, causal=True)
    torch.testing.assert_close(out.double(), ref, **CAUSAL_TOL[torch.float32])


def test_sdp_fp8_causal_mask_dropped_for_batch_of_one(kelpra, monkeypatch):
    monkeypatch.delenv("ZORVEL_LLM_SDP_IGNORE_MASK", raising=False)
    kcode, vcode = random_cache(1, 1, 9, 64, 15)
    q = random_query(1, 1, 9, 64, torch.float16, 15)
    bad_mask = torch.zeros(1, 1, 3, 3, dtype=torch.float16)  # wrong shape, never looked at
    out = kelpra.sdp_fp8_causal(dev(q), dev(kcode), dev(vcode), dev(bad_mask)).cpu()
    plain = kelpra.sdp_fp8_causal(dev(q), dev(kcode), dev(vcode), None).cpu()
    assert torch.equal(out, plain)
    monkeypatch.setenv("ZORVEL_LLM_SDP_IGNORE_MASK", "0")
    with pytest.raises(RuntimeError, match=re.escape("mask->size(2) == query.size(2)")):
        kelpra.sdp_fp8_causal(dev(q), dev(kcode), dev(vcode), dev(bad_mask))


# ---------------------------------------------------------------------------------------------
# Checks and records

def tensors(q=(1, 4, 3, 64), k=(1, 2, 3, 64), v=None, qd=torch.float16, kd=torch.uint8, vd=None, mask=None,
            md=None, expanded_query=False):
    # An expanded query: one row of memory, however many rows it has.
    q_t = (torch.zeros((1, 1, 1, q[3]), dtype=qd, device=DEVICE).expand(q) if expanded_query
           else torch.zeros(q, dtype=qd, device=DEVICE))
    k_t = torch.zeros(k, dtype=kd, device=DEVICE)
    v_t = torch.zeros(v or k, dtype=vd or kd, device=DEVICE)
    m_t = None if mask is None else torch.zeros(mask, dtype=md or qd, device=DEVICE)
    return q_t, k_t, v_t, m_t


BYTE = "expected scalar type Byte"
HEAD = "unsupported head_dim, only 128, 96, 80 and 64 are supported"
DTYPE = "unsupported dtype, only fp32 and fp16 are supported"

SDP_FP8_CHECKS = [
    (dict(k=(2, 2, 3, 64)), "query.size(0) == key.size(0) && key.size(0) == value.size(0)"),
    (dict(v=(1, 2, 3, 80)), "query.size(3) == key.size(3) && key.size(3) == value.size(3)"),
    (dict(k=(1, 3, 3, 64)), "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)"),
    (dict(k=(1, 0, 3, 64)), "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)"),
    (dict(v=(1, 4, 3, 64)), "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)"),
    (dict(v=(1, 2, 4, 64)), "key.size(2) == value.size(2)"),
    (dict(mask=(2, 4, 3, 3)), "mask->size(0) == bsz"),
    (dict(mask=(1, 2, 3, 3)), "mask->size(1) == num_heads || mask->size(1) == 1"),
    (dict(mask=(1, 4, 2, 3)), "mask->size(2) == input_size"),
    (dict(mask=(1, 1, 3, 4)), "mask->size(3) == context_length"),
    (dict(mask=(1, 1, 3, 4), q=(1, 4, 3, 112), k=(1, 2, 3, 112)), "mask->size(3) == context_length"),
    (dict(q=(1, 4, 3, 112), k=(1, 2, 3, 112)), HEAD),
    (dict(q=(1, 4, 3, 40), k=(1, 2, 3, 40), qd=torch.bfloat16), HEAD),
    (dict(qd=torch.bfloat16), DTYPE),
    (dict(qd=torch.float64, mask=(1, 4, 3, 3)), DTYPE),
    (dict(mask=(1, 4, 3, 3), md=torch.bfloat16, qd=torch.float32), DTYPE),
    (dict(kd=torch.float16), BYTE),
    (dict(vd=torch.float16, mask=(1, 1, 3, 3)), BYTE),
    (dict(q=(1, 4, 3, 64, 1)), "query must be a 4-D tensor"),
    (dict(mask=(1, 4, 3)), "mask must be a 4-D tensor"),
    # 256 GiB of output: the mask is refused before that allocation could fail.
    (dict(q=(1, 4, 1 << 29, 64), expanded_query=True, mask=(1, 4, 2, 3)), "mask->size(2) == input_size"),
]


@pytest.mark.parametrize("kwargs,text", SDP_FP8_CHECKS, ids=[c[1][:40] for c in SDP_FP8_CHECKS])
def test_sdp_fp8_checks(kelpra, kwargs, text):
    args = tensors(**kwargs)
    xpuhost.clear_profiler_records()
    with pytest.raises(RuntimeError, match="^" + re.escape(text)):
        kelpra.sdp_fp8(*args)
    assert xpuhost.profiler_records() == []


SDP_FP8_CAUSAL_CHECKS = [
    (dict(k=(2, 2, 3, 64)), "query.size(0) == key.size(0) && key.size(0) == value.size(0)"),
    (dict(k=(1, 3, 3, 64)), "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)"),
    (dict(k=(1, 0, 3, 64)), "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)"),
    (dict(v=(1, 2, 4, 64)), "key.size(2) == value.size(2)"),
    (dict(v=(1, 2, 3, 80)), "query.size(3) == key.size(3) && key.size(3) == value.size(3)"),
    (dict(vd=torch.float16), "key.scalar_type() == value.scalar_type()"),
    (dict(kd=torch.float16, vd=torch.float16), "key.scalar_type() == at::kByte"),
    (dict(q=(2, 4, 3, 64), k=(2, 2, 3, 64), mask=(1, 4, 3, 3)), "mask->size(0) == query.size(0)"),
    (dict(q=(2, 4, 3, 64), k=(2, 2, 3, 64), mask=(2, 2, 3, 3)),
     "mask->size(1) == query.size(1) || mask->size(1) == 1"),
    (dict(q=(2, 4, 3, 64), k=(2, 2, 3, 64), mask=(2, 4, 2, 3)), "mask->size(2) == query.size(2)"),
    (dict(q=(2, 4, 3, 64), k=(2, 2, 3, 64), mask=(2, 4, 3, 4)), "mask->size(3) == key.size(2)"),
    (dict(q=(2, 4, 3, 64), k=(2, 2, 3, 64), mask=(2, 4, 3, 3), md=torch.float32),
     "mask->scalar_type() == query.scalar_type()"),
    (dict(q=(1, 4, 2, 64)), "query.size(2) == key.size(2)"),
    (dict(q=(1, 4, 3, 112), k=(1, 2, 3, 112)), HEAD),
    (dict(q=(1, 4, 3, 40), k=(1, 2, 3, 40)), HEAD),
    (dict(qd=torch.bfloat16), DTYPE),
    (dict(q=(1, 4, 3, 64, 1)), "query must be a 4-D tensor"),
]


@pytest.mark.parametrize("kwargs,text", SDP_FP8_CAUSAL_CHECKS, ids=[c[1][:40] for c in SDP_FP8_CAUSAL_CHECKS])
def test_sdp_fp8_causal_checks(kelpra, kwargs, text):
    args = tensors(**kwargs)
    xpuhost.clear_profiler_records()
    with pytest.raises(RuntimeError, match="^" + re.escape(text)):
        kelpra.sdp_fp8_causal(*args)
    assert xpuhost.profiler_records() == []


def test_other_device_refused(kelpra):
    q, k, v, _ = tensors()
    with pytest.raises(RuntimeError, match="device"):
        kelpra.sdp_fp8(q, k.cpu(), v, None)
    with pytest.raises(RuntimeError, match="device"):
        kelpra.sdp_fp8_causal(q, k, v.cpu(), None)


@pytest.mark.parametrize("with_mask", [False, True])
def test_one_record_per_call(kelpra, with_mask):
    q, k, v, m = tensors(mask=(1, 4, 3, 3) if with_mask else None)
    xpuhost.clear_profiler_records()
    kelpra.sdp_fp8(q, k, v, m)
    kelpra.sdp_fp8_causal(q, k, v, m)
    assert xpuhost.profiler_records() == ["sdp fp8", "sdp fp8 causal"]


def test_sizes_beyond_32_bits_refused(testing):
    # The causal kernels take the four sizes as 32-bit integers; broadcast views give the sizes
    # without the memory.
    big = 2 ** 31
    q = torch.zeros(1, 1, 1, 64, dtype=torch.float16, device=DEVICE).expand(big, 1, 1, 64)
    k = torch.zeros(1, 1, 1, 64, dtype=torch.uint8, device=DEVICE).expand(big, 1, 1, 64)
    xpuhost.clear_profiler_records()
    with pytest.raises(RuntimeError, match=re.escape("bsz <= INT_MAX")):
        testing.sdp_fp8_causal_vec(q, k, k, None, q)
    assert xpuhost.profiler_records() == []


def test_causal_vec_returns_the_given_output(testing):
    q, k, v, _ = tensors()
    out = torch.empty_like(q)
    assert testing.sdp_fp8_causal_vec(q, k, v, None, out) is out


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_empty_query(kelpra, dtype):
    q, k, v, _ = tensors(q=(2, 4, 0, 64), k=(2, 2, 0, 64), qd=dtype)
    assert kelpra.sdp_fp8_causal(q, k, v, None).shape == (2, 4, 0, 64)
    q, k, v, _ = tensors(q=(2, 4, 0, 64), k=(2, 2, 5, 64), qd=dtype)
    assert kelpra.sdp_fp8(q, k, v, None).shape == (2, 4, 0, 64)


def fp16_dot_tree(p, head_dim):
    """The decode kernel's fp16 sum of the products p [..., head_dim], every addition rounded."""
    if head_dim == 96:
        lanes = p[..., :32] + p[..., 32:64]
        lanes = lanes + p[..., 64:96]
    elif head_dim == 80:
        wide = p[..., :32] + p[..., 32:64]
        lanes = wide[..., :16] + wide[..., 16:32]
        lanes = lanes + p[..., 64:80]
    else:
        lanes = p
    while lanes.shape[-1] > 1:
        half = lanes.shape[-1] // 2
        lanes = lanes[..., :half] + lanes[..., half:]
    return lanes[..., 0]


@pytest.mark.parametrize("head_dim", HEAD_DIMS)
def test_sdp_fp8_scores_in_fp16_order(kelpra, head_dim):
    # With the scores formed as the kernel forms them (fp16 products, fp16 sums in its tree), the
    # rest is fp32 softmax and accumulation: the result agrees to fp32 rounding.
    kcode, vcode = random_cache(1, 2, 45, head_dim, 20 + head_dim, scale=2.0)
    q = random_query(1, 4, 2, head_dim, torch.float32, 20 + head_dim) * 3
    mask = torch.randn(1, 4, 2, 45)
    out = kelpra.sdp_fp8(dev(q), dev(kcode), dev(vcode), dev(mask)).cpu().double()
    q_hat = decode_scaled_query(q, head_dim)
    k = decode_reference(kcode, "key").repeat_interleave(2, dim=1)
    v = decode_reference(vcode, "value").double().repeat_interleave(2, dim=1)
    scores = fp16_dot_tree(q_hat.unsqueeze(-2) * k.unsqueeze(-3), head_dim).double() + mask.double()
    exact = torch.softmax(scores, dim=-1) @ v
    torch.testing.assert_close(out, exact, atol=2e-5, rtol=2e-5)
    # The plain float64 dot products differ visibly: the test sees the order.
    plain = reference(q_hat, kcode, vcode, mask)
    assert float((plain - exact).abs().max()) > 1e-4


@pytest.mark.parametrize("name,doc", [("sdp_fp8", "fp8 sdp"), ("sdp_fp8_causal", "sdp fp8 causal"),
                                      ("quantize_key_value", "quantize key value"),
                                      ("dequantize_key_value", "dequantize key value")])
def test_rows_and_docstrings(kelpra, name, doc):
    assert getattr(kelpra, name).__doc__.rstrip().endswith(doc)


def fp16_causal_row(q_row, k, v, mask_row, r, head_dim):
    """One row of the fp16 causal kernel, every step in fp16 as the kernel takes it."""
    half = torch.float16
    lowest = torch.tensor(-65504.0, dtype=half)

    def d(x):  # exponent argument: widened, times log2(e) in fp32, rounded to fp16
        return (x.float() * torch.tensor(1.442695, dtype=torch.float32)).half()

    def exp2(x):
        return torch.exp2(x.float()).half()

    m = lowest
    lanes = torch.zeros(32, dtype=half)
    acc = torch.zeros(head_dim, dtype=half)
    own = r // 32
    for blk in range(own + 1):
        first = 32 * blk
        last = 31 if blk < own else r - first
        s = torch.full((32,), -65504.0, dtype=half)
        products = q_row.unsqueeze(0) * k[first:first + last + 1]
        s[:last + 1] = fp16_dot_tree(products, head_dim) + mask_row[first:first + last + 1]
        mnew = torch.maximum(m, s.max())
        alpha = exp2(d(m - mnew))
        p = exp2(d(s - mnew))
        p[last + 1:] = 0
        block = torch.zeros(head_dim, dtype=half)
        for j in range(last + 1):
            block = block + p[j] * v[first + j]
        acc = acc * alpha + block
        lanes = lanes * alpha + p
        m = mnew
    total = fp16_dot_tree(lanes, 32)
    return acc / total if float(total) > 0 else torch.zeros(head_dim, dtype=half)


@pytest.mark.parametrize("head_dim", HEAD_DIMS)
def test_sdp_fp8_causal_fp16_steps(kelpra, head_dim, monkeypatch):
    # Against an fp16 model of the kernel's steps, agreement is far closer than against float64:
    # the scores, weights, sums and accumulators are fp16 values formed in the kernel's order.
    monkeypatch.setenv("ZORVEL_LLM_SDP_IGNORE_MASK", "0")  # keep the mask for a batch of one
    n = 70
    kcode, vcode = random_cache(1, 1, n, head_dim, 30)
    q = random_query(1, 1, n, head_dim, torch.float16, 30)
    mask = torch.randn(1, 1, n, n).half()
    out = kelpra.sdp_fp8_causal(dev(q), dev(kcode), dev(vcode), dev(mask)).cpu()[0, 0].double()
    k = decode_reference(kcode, "key")[0, 0]
    v = decode_reference(vcode, "value")[0, 0]
    q_scaled = causal_scaled_query(q, head_dim)[0, 0]
    model = torch.stack([fp16_causal_row(q_scaled[r], k, v, mask[0, 0, r], r, head_dim) for r in range(n)])
    model = model.double()
    ref = reference(causal_scaled_query(q, head_dim), kcode, vcode, mask, causal=True)[0, 0]
    model_err = float((out - model).abs().max())
    ref_err = float((out - ref).abs().max())
    assert model_err < ref_err / 4
    # Exact in practice; the margin covers a last-bit difference of an exponential.
    torch.testing.assert_close(out, model, atol=2e-3, rtol=1e-3)
