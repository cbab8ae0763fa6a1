"""Attention: the single-query operator `sdp`, the dispatchers `sdp_causal` / `sdp_non_causal`,
the blocked vector kernels behind them, the argument checks and the mask preparation."""
import math
import os
import re
import subprocess
import sys

import pytest
import torch
import xpuhost

from attention_reference import attention
from conftest import DEVICE, gen, rand, sanitized

F32, F16, BF16 = torch.float32, torch.float16, torch.bfloat16

# Absolute and relative tolerances against the float64 reference. fp16 dot products, and in the
# blocked kernels every step, are computed in half.
TOL = {
    "sdp": {F32: dict(atol=2e-5, rtol=1e-4), F16: dict(atol=4e-3, rtol=4e-3)},
    "vec": {F32: dict(atol=2e-5, rtol=1e-4), F16: dict(atol=1e-2, rtol=1e-2)},
    # The matrix-engine path computes in fp16 whatever the input type.
    "mma": {F32: dict(atol=1e-2, rtol=1e-2), F16: dict(atol=1e-2, rtol=1e-2)},
}
CAUSAL_MMA_RECORDS = ["reshape key cache", "reshape value cache", "sdp causal"]


def causal_route(testing, q):
    """The tolerance family of `sdp_causal` for this query's device and head size."""
    return "mma" if testing.use_sdp_causal_mma(q) else "vec"


def non_causal_route(testing, q):
    """The tolerance family of `sdp_non_causal` for this query's device and head size."""
    return "mma" if testing.use_sdp_non_causal_mma(q) else "vec"


def xpu(t):
    return t.to(DEVICE)


def qkv(bsz, heads, kv_heads, q_len, kv_len, hd, dtype, seed=0):
    q = rand((bsz, heads, q_len, hd), dtype, seed)
    k = rand((bsz, kv_heads, kv_len, hd), dtype, seed + 1)
    v = rand((bsz, kv_heads, kv_len, hd), dtype, seed + 2)
    return q, k, v


def close(out, ref, tol):
    torch.testing.assert_close(out.cpu().double(), ref, check_dtype=False, **tol)


@pytest.fixture
def gpu(monkeypatch):
    """Presents another GPU model on device 0 for the duration of a test."""
    saved = xpuhost.device_properties(0)

    def present(name, eu_simd_width=8, device_id=0x1A00):
        xpuhost.set_device_properties(0, name=name, eu_simd_width=eu_simd_width, device_id=device_id)

    yield present
    xpuhost.set_device_properties(0, name=saved["name"], eu_simd_width=saved["eu_simd_width"],
                                  device_id=saved["device_id"])


# ------------------------------------------------------------------ single-query operator `sdp`

SDP_TYPES = [(F32, None), (F16, None), (F32, F32), (F32, F16), (F16, F32), (F16, F16)]


@pytest.mark.parametrize("hd", [64, 80, 96, 128])
@pytest.mark.parametrize("qtype,mtype", SDP_TYPES)
@pytest.mark.parametrize("kv_len", [1, 5, 31, 32, 33, 70])
def test_sdp_matches_reference(kelpra, hd, qtype, mtype, kv_len):
    q, k, v = qkv(2, 4, 2, 3, kv_len, hd, qtype, seed=kv_len)
    mask = None if mtype is None else rand((2, 4, 3, kv_len), mtype, 7)
    out = kelpra.sdp(xpu(q), xpu(k), xpu(v), None if mask is None else xpu(mask))
    assert out.shape == q.shape and out.dtype == qtype and out.device == DEVICE and out.is_contiguous()
    close(out, attention(q, k, v, mask), TOL["sdp"][qtype])


@pytest.mark.parametrize("dtype", [F32, F16])
def test_sdp_grouped_heads_and_broadcast_mask(kelpra, dtype):
    q, k, v = qkv(2, 32, 8, 2, 40, 64, dtype, seed=3)
    mask = rand((2, 1, 2, 40), dtype, 4)
    mask[0, 0, 1, 5:9] = -math.inf
    out = kelpra.sdp(xpu(q), xpu(k), xpu(v), xpu(mask))
    close(out, attention(q, k, v, mask.expand(-1, 32, -1, -1)), TOL["sdp"][dtype])
    # One head of 32 reads kv head h // 4: swapping kv heads 1 and 2 changes query heads 4..11 only.
    k2, v2 = k.clone(), v.clone()
    k2[:, [1, 2]], v2[:, [1, 2]] = k[:, [2, 1]], v[:, [2, 1]]
    out2 = kelpra.sdp(xpu(q), xpu(k2), xpu(v2), xpu(mask)).cpu()
    assert torch.equal(out2[:, :4], out.cpu()[:, :4]) and torch.equal(out2[:, 12:], out.cpu()[:, 12:])
    assert not torch.equal(out2[:, 4:12], out.cpu()[:, 4:12])


@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("with_mask", [False, True])
def test_sdp_single_key_returns_its_value_row(kelpra, dtype, with_mask):
    q, k, v = qkv(1, 2, 1, 4, 1, 128, dtype, seed=5)
    mask = rand((1, 2, 4, 1), dtype, 6) if with_mask else None
    out = kelpra.sdp(xpu(q), xpu(k), xpu(v), None if mask is None else xpu(mask)).cpu()
    assert torch.equal(out, v.expand(1, 2, 4, 128))


# 1/sqrt(head_dim) of each kernel family, as bits (the two families differ at 96).
SDP_SCALE_BITS = {128: 0x3DB504F3, 96: 0x3DD105EB, 80: 0x3DE4F92E, 64: 0x3E000000}
VEC_SCALE_BITS = {F32: {128: 0x3DB504F3, 96: 0x3DD105EC, 80: 0x3DE4F92E, 64: 0x3E000000, 40: 0x3E21E89B},
                  F16: {128: 0x2DA8, 96: 0x2E88, 80: 0x2F28, 64: 0x3000, 40: 0x310F}}


def halving_sum(x):
    """The kernels' halving order: a power-of-two width halves to one lane; otherwise the leading
    power-of-two part halves down to the width of the rest, the rest is added, and halving goes on."""
    n = len(x)
    p = 1 << (n.bit_length() - 1)
    if p != n:
        lead = x[:p]
        while len(lead) > n - p:
            lead = lead[: len(lead) // 2] + lead[len(lead) // 2:]
        x = lead + x[p:]
    while len(x) > 1:
        x = x[: len(x) // 2] + x[len(x) // 2:]
    return x[0]


@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("kernel,hd", [("sdp", 64), ("sdp", 80), ("sdp", 96), ("sdp", 128),
                                       ("vec", 40), ("vec", 64), ("vec", 80), ("vec", 96), ("vec", 128)])
def test_scores_follow_the_kernels_scale_and_halving_order(kelpra, testing, kernel, dtype, hd):
    """Key 0's score is cancelled by its mask exactly when the query is scaled with the kernel's
    constant, and the products are formed and summed in the kernel's order and precision; both keys
    then weigh 1 and their opposite value rows cancel to exact zeros."""
    import numpy as np
    nptype = np.float16 if dtype == F16 else np.float32
    if kernel == "sdp":  # query scaled in single precision, then rounded to the query's type
        scale = np.array([SDP_SCALE_BITS[hd]], dtype=np.uint32).view(np.float32)[0]
    else:  # query scaled in its own type
        bits_type = np.uint16 if dtype == F16 else np.uint32
        scale = np.array([VEC_SCALE_BITS[dtype][hd]], dtype=bits_type).view(nptype)[0]

    def dot_of(q, k):
        qs = (q.numpy().astype(np.float32) * scale).astype(nptype)
        products = (qs * k.numpy()).astype(nptype)
        in_order = nptype(0)
        for x in products:
            in_order = nptype(in_order + x)
        return halving_sum(products), in_order, halving_sum(products[::-1])

    def cancelled(q, k, dot):
        keys = torch.stack([k, torch.zeros(hd, dtype=dtype)]).view(1, 1, 2, hd)
        row = torch.randint(1, 9, (hd,), generator=gen(1)).to(dtype)
        values = torch.stack([row, -row]).view(1, 1, 2, hd)  # any weight other than 1 leaves a non-zero
        mask = torch.tensor([-float(dot), 0.0], dtype=dtype if kernel == "vec" else F32).view(1, 1, 1, 2)
        query = xpu(q.view(1, 1, 1, hd))
        if kernel == "sdp":
            return kelpra.sdp(query, xpu(keys), xpu(values), xpu(mask)).cpu()[0, 0, 0]
        out = torch.empty(1, 1, 1, hd, dtype=dtype, device=DEVICE)
        testing.sdp_blocked_vec(query, xpu(keys), xpu(values), xpu(mask), out, False)
        return out.cpu()[0, 0, 0]

    # Order: random products of mixed magnitudes, chosen so that other orders would sum otherwise.
    for seed in range(100):
        g = gen(seed)
        q = (torch.randn(hd, generator=g) * 2.0 ** torch.randint(-6, 7, (hd,), generator=g)).to(dtype)
        k = (torch.randn(hd, generator=g) * 2.0 ** torch.randint(-6, 7, (hd,), generator=g)).to(dtype)
        dot, in_order, reversed_order = dot_of(q, k)
        if in_order != dot and reversed_order != dot:
            break
    assert torch.equal(cancelled(q, k, dot), torch.zeros(hd, dtype=dtype))
    # Scale: a unit query against one large key element scores 16 times the constant itself.
    q = torch.zeros(hd, dtype=dtype)
    q[3] = 1.0
    k = torch.zeros(hd, dtype=dtype)
    k[3] = 16.0
    assert torch.equal(cancelled(q, k, dot_of(q, k)[0]), torch.zeros(hd, dtype=dtype))


def test_sdp_rows_without_weight_are_nan(kelpra):
    q, k, v = qkv(1, 1, 1, 2, 0, 64, F32)
    assert torch.isnan(kelpra.sdp(xpu(q), xpu(k), xpu(v), None).cpu()).all()
    q, k, v = qkv(1, 1, 1, 2, 6, 64, F32)
    mask = torch.zeros(1, 1, 2, 6)
    mask[0, 0, 1] = -math.inf
    out = kelpra.sdp(xpu(q), xpu(k), xpu(v), xpu(mask)).cpu()
    assert torch.isnan(out[0, 0, 1]).all() and not torch.isnan(out[0, 0, 0]).any()


def test_sdp_equal_rows_give_equal_bits(kelpra):
    q, k, v = qkv(1, 1, 1, 1, 70, 80, F16)
    out = kelpra.sdp(xpu(q.expand(1, 3, 5, 80)), xpu(k), xpu(v), None).cpu()
    assert torch.equal(out, out[:, :1, :1].expand_as(out))


@pytest.mark.parametrize("dtype", [F32, F16])
def test_sdp_reads_strided_and_misaligned_views(kelpra, dtype):
    """A transposed cache, a query sliced out of a wider tensor, rows off a 16-byte boundary and a
    mask with a strided last dimension all give the answer of contiguous inputs."""
    q, k, v = qkv(2, 4, 2, 3, 37, 64, dtype, seed=9)
    mask = rand((2, 4, 3, 37), dtype, 10)
    q_view = xpu(q.transpose(1, 2).contiguous()).transpose(1, 2)
    k_view = xpu(k.permute(0, 2, 1, 3).contiguous()).permute(0, 2, 1, 3)
    flat = xpu(torch.zeros(v.numel() + 1, dtype=dtype))
    flat[1:] = xpu(v.flatten())
    v_view = flat[1:].view(v.shape)
    mask_view = xpu(mask.transpose(2, 3).contiguous()).transpose(2, 3)
    expected = kelpra.sdp(xpu(q), xpu(k), xpu(v), xpu(mask)).cpu()
    out = kelpra.sdp(q_view, k_view, v_view, mask_view).cpu()
    assert torch.equal(out, expected)
    close(out, attention(q, k, v, mask), TOL["sdp"][dtype])


def test_sdp_keeps_mask_and_odd_fp16_stride(kelpra, monkeypatch):
    monkeypatch.delenv("ZORVEL_LLM_SDP_IGNORE_MASK", raising=False)
    q, k, v = qkv(1, 2, 2, 3, 5, 64, F32)
    mask = rand((1, 1, 3, 5), F16, 11)
    out = kelpra.sdp(xpu(q), xpu(k), xpu(v), xpu(mask))
    close(out, attention(q, k, v, mask), TOL["sdp"][F32])


@pytest.mark.parametrize("bsz,heads,q_len", [(0, 2, 3), (1, 0, 3), (1, 2, 0)])
def test_empty_sizes_give_empty_outputs(kelpra, bsz, heads, q_len):
    q, k, v = qkv(bsz, heads, 1, q_len, 4, 64, F32)
    for fn in (kelpra.sdp, kelpra.sdp_non_causal):
        assert fn(xpu(q), xpu(k), xpu(v), None).shape == (bsz, heads, q_len, 64)


# ------------------------------------------------------------------ blocked vector kernels

BLOCK = {(F32, 128): 32, (F32, 96): 32, (F32, 80): 32, (F32, 64): 32, (F32, 40): 32,
         (F16, 128): 32, (F16, 96): 48, (F16, 80): 48, (F16, 64): 64, (F16, 40): 64}


def vec_mask(bsz, heads, q_len, kv_len, dtype, seed, causal):
    mask = rand((bsz, heads, q_len, kv_len), dtype, seed, scale=0.5)
    if causal:  # hide a few visible keys, never a row's own position
        for r in range(1, q_len, 7):
            mask[..., r, : r // 2] = -math.inf
    else:
        mask[..., 1::5, 0] = -math.inf
    return mask


@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("hd", [40, 64, 80, 96, 128])
@pytest.mark.parametrize("length", [1, 5, 31, 32, 33, 64, 70, 100])
@pytest.mark.parametrize("with_mask", [False, True])
def test_blocked_causal_matches_reference(testing, dtype, hd, length, with_mask):
    q, k, v = qkv(1, 4, 2, length, length, hd, dtype, seed=length)
    mask = vec_mask(1, 4, length, length, dtype, 3, True) if with_mask else None
    out = torch.empty(q.shape, dtype=dtype, device=DEVICE)
    res = testing.sdp_blocked_vec(xpu(q), xpu(k), xpu(v), None if mask is None else xpu(mask), out, True)
    assert res.data_ptr() == out.data_ptr()
    close(out, attention(q, k, v, mask, causal=True), TOL["vec"][dtype])
    # Row 0 sees one key: it is that key's value row, bit for bit.
    assert torch.equal(out.cpu()[:, :, 0], v.repeat_interleave(2, dim=1)[:, :, 0])


@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("hd", [40, 64, 80, 96, 128])
@pytest.mark.parametrize("q_len,kv_len", [(1, 1), (3, 5), (33, 31), (5, 32), (70, 33), (49, 64), (1, 70), (65, 130)])
@pytest.mark.parametrize("with_mask", [False, True])
def test_blocked_full_matches_reference(testing, dtype, hd, q_len, kv_len, with_mask):
    q, k, v = qkv(2, 2, 1, q_len, kv_len, hd, dtype, seed=q_len + kv_len)
    mask = vec_mask(2, 2, q_len, kv_len, dtype, 4, False) if with_mask else None
    out = torch.empty(q.shape, dtype=dtype, device=DEVICE)
    testing.sdp_blocked_vec(xpu(q), xpu(k), xpu(v), None if mask is None else xpu(mask), out, False)
    close(out, attention(q, k, v, mask), TOL["vec"][dtype])
    if kv_len == 1:
        assert torch.equal(out.cpu(), v.expand(2, 2, q_len, hd))


@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("causal", [True, False])
def test_blocked_rows_fully_masked_are_zeros(testing, dtype, causal):
    """-inf everywhere a row can see, or the lowest finite value of the type (a common fp16 mask),
    must not let the row average later or absent positions."""
    n = 70
    q, k, v = qkv(1, 2, 2, n, n, 64, dtype, seed=12)
    mask = torch.zeros(1, 2, n, n, dtype=dtype)
    mask[0, 0, 3] = -math.inf
    mask[0, 1, 40] = -math.inf
    mask[0, 1, 2] = torch.finfo(dtype).min
    out = torch.empty(q.shape, dtype=dtype, device=DEVICE)
    testing.sdp_blocked_vec(xpu(q), xpu(k), xpu(v), xpu(mask), out, causal)
    out = out.cpu()
    assert torch.equal(out[0, 0, 3], torch.zeros(64, dtype=dtype))
    assert torch.equal(out[0, 1, 40], torch.zeros(64, dtype=dtype))
    # All visible scores equal: the mean of the visible value rows.
    visible = 3 if causal else n
    close(out[0, 1, 2], v[0, 1, :visible].double().mean(0), TOL["vec"][dtype])
    others = torch.ones(n, dtype=torch.bool)
    others[[2, 3, 40]] = False
    ref = attention(q, k, v, mask.masked_fill(torch.isinf(mask), 0), causal=causal)
    close(out[:, :, others], ref[:, :, others], TOL["vec"][dtype])


@pytest.mark.parametrize("hd", [40, 64])
def test_blocked_full_attention_without_keys_is_zeros(kelpra, gpu, hd):
    gpu("Lumen Graphics")  # a GPU without the matrix-engine path
    q, k, v = qkv(1, 2, 2, 5, 0, hd, F16)
    out = kelpra.sdp_non_causal(xpu(q), xpu(k), xpu(v), None).cpu()
    assert torch.equal(out, torch.zeros(1, 2, 5, hd, dtype=F16))


@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("hd", [64, 96])
def test_causal_row_ignores_later_positions(kelpra, monkeypatch, dtype, hd):
    monkeypatch.setenv("ZORVEL_LLM_SDP_IGNORE_MASK", "0")  # keep the mask of a batch of one
    n = 80
    q, k, v = qkv(1, 2, 2, n, n, hd, dtype, seed=13)
    mask = rand((1, 2, n, n), dtype, 14)
    out = kelpra.sdp_causal(xpu(q), xpu(k), xpu(v), xpu(mask)).cpu()
    for r in [0, 5, 31, 47, 63, 79]:
        k2, v2, m2 = k.clone(), v.clone(), mask.clone()
        k2[:, :, r + 1:] = rand(k2[:, :, r + 1:].shape, dtype, 15)
        v2[:, :, r + 1:] = rand(v2[:, :, r + 1:].shape, dtype, 16)
        m2[:, :, :, r + 1:] = rand(m2[:, :, :, r + 1:].shape, dtype, 17)
        out2 = kelpra.sdp_causal(xpu(q), xpu(k2), xpu(v2), xpu(m2)).cpu()
        assert torch.equal(out2[:, :, : r + 1], out[:, :, : r + 1])


def test_blocked_without_mask_equals_zero_mask(testing):
    q, k, v = qkv(2, 2, 2, 33, 33, 80, F16, seed=18)
    outs = []
    for mask in [None, torch.zeros(2, 2, 33, 33, dtype=F16)]:
        out = torch.empty(q.shape, dtype=F16, device=DEVICE)
        testing.sdp_causal_vec(xpu(q), xpu(k), xpu(v), None if mask is None else xpu(mask), out)
        outs.append(out.cpu())
    assert torch.equal(outs[0], outs[1])


def test_blocked_writes_nothing_past_the_rows(testing):
    q, k, v = qkv(1, 1, 1, 33, 33, 64, F32, seed=19)
    buffer = torch.full((1, 1, 40, 64), 7.0, device=DEVICE)
    out = buffer[:, :, :33]
    testing.sdp_causal_vec(xpu(q), xpu(k), xpu(v), None, out)
    assert torch.equal(buffer.cpu()[:, :, 33:], torch.full((1, 1, 7, 64), 7.0))
    close(out, attention(q, k, v, causal=True), TOL["vec"][F32])


def test_blocked_refuses_sizes_beyond_32_bits(testing):
    big = 2 ** 31
    q = xpu(torch.zeros(1, 1, 1, 64))
    kv = xpu(torch.zeros(1, 1, 1, 64)).expand(1, 1, big, 64)
    mask = xpu(torch.zeros(1, 1, 1, 1)).expand(1, 1, 1, big)
    out = torch.empty(1, 1, 1, 64, device=DEVICE)
    with pytest.raises(RuntimeError, match="attention sizes must fit in 32-bit integers"):
        testing.sdp_non_causal_vec(q, kv, kv, mask, out)


# ------------------------------------------------------------------ dispatchers

@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("hd", [64, 80, 96, 128])
def test_sdp_causal_matches_reference(kelpra, testing, dtype, hd):
    q, k, v = qkv(2, 8, 2, 45, 45, hd, dtype, seed=hd)
    mask = vec_mask(2, 1, 45, 45, dtype, 20, True)
    out = kelpra.sdp_causal(xpu(q), xpu(k), xpu(v), xpu(mask))
    assert out.shape == q.shape and out.dtype == dtype and out.is_contiguous()
    close(out, attention(q, k, v, mask.expand(-1, 8, -1, -1), causal=True), TOL[causal_route(testing, xpu(q))][dtype])


@pytest.mark.parametrize("dtype", [F32, F16])
def test_blocked_grouped_heads(kelpra, monkeypatch, gpu, dtype):
    monkeypatch.setenv("ZORVEL_LLM_SDP_IGNORE_MASK", "0")  # keep the mask of a batch of one
    gpu("Lumen Graphics")  # a GPU without the matrix-engine path
    q, k, v = qkv(1, 32, 8, 40, 40, 128, dtype, seed=32)
    mask = vec_mask(1, 32, 40, 40, dtype, 33, True)
    out = kelpra.sdp_causal(xpu(q), xpu(k), xpu(v), xpu(mask))
    close(out, attention(q, k, v, mask, causal=True), TOL["vec"][dtype])


@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("hd", [40, 64, 80, 128])
def test_sdp_non_causal_matches_reference(kelpra, testing, dtype, hd):
    q, k, v = qkv(1, 4, 4, 37, 70, hd, dtype, seed=hd + 1)
    mask = vec_mask(1, 4, 37, 70, dtype, 21, False)
    out = kelpra.sdp_non_causal(xpu(q), xpu(k), xpu(v), xpu(mask))
    close(out, attention(q, k, v, mask), TOL[non_causal_route(testing, xpu(q))][dtype])


def test_sdp_causal_of_views_is_contiguous_and_right(kelpra):
    q, k, v = qkv(1, 4, 4, 20, 20, 64, F16, seed=22)
    q_view = xpu(q.transpose(1, 2).contiguous()).transpose(1, 2)
    k_view = xpu(k.transpose(1, 2).contiguous()).transpose(1, 2)
    out = kelpra.sdp_causal(q_view, k_view, xpu(v), None)
    assert out.is_contiguous() and out.shape == q.shape
    assert torch.equal(out.cpu(), kelpra.sdp_causal(xpu(q), xpu(k), xpu(v), None).cpu())


@pytest.mark.parametrize("setting", [None, "1", "0", "", "2"])
@pytest.mark.parametrize("bsz", [0, 1, 2])
def test_mask_drop_rule(kelpra, monkeypatch, setting, bsz):
    if setting is None:
        monkeypatch.delenv("ZORVEL_LLM_SDP_IGNORE_MASK", raising=False)
    else:
        monkeypatch.setenv("ZORVEL_LLM_SDP_IGNORE_MASK", setting)
    q, k, v = qkv(bsz, 2, 2, 4, 4, 64, F32, seed=23)
    bad_mask = xpu(torch.zeros(bsz, 2, 4, 5))  # one column too many
    dropped = bsz <= 1 and setting in (None, "1")
    if dropped:
        out = kelpra.sdp_causal(xpu(q), xpu(k), xpu(v), bad_mask)
        assert torch.equal(out.cpu(), kelpra.sdp_causal(xpu(q), xpu(k), xpu(v), None).cpu())
    else:
        with pytest.raises(RuntimeError, match=re.escape("mask->size(3) == key.size(2)")):
            kelpra.sdp_causal(xpu(q), xpu(k), xpu(v), bad_mask)
    # The non-causal dispatcher never drops a mask.
    with pytest.raises(RuntimeError, match=re.escape("mask->size(3) == key.size(2)")):
        kelpra.sdp_non_causal(xpu(q), xpu(k), xpu(v), bad_mask)


def test_kept_mask_is_applied_for_batch_one(kelpra, testing, monkeypatch):
    monkeypatch.setenv("ZORVEL_LLM_SDP_IGNORE_MASK", "0")
    q, k, v = qkv(1, 2, 2, 9, 9, 64, F32, seed=24)
    mask = rand((1, 1, 9, 9), F32, 25)
    tol = TOL[causal_route(testing, xpu(q))][F32]
    out = kelpra.sdp_causal(xpu(q), xpu(k), xpu(v), xpu(mask))
    close(out, attention(q, k, v, mask, causal=True), tol)
    monkeypatch.setenv("ZORVEL_LLM_SDP_IGNORE_MASK", "1")
    out = kelpra.sdp_causal(xpu(q), xpu(k), xpu(v), xpu(mask))
    close(out, attention(q, k, v, None, causal=True), tol)


def prepared(testing, mask, q, k, drop_allowed=False):
    return testing.check_mask(xpu(mask) if mask is not None else None, xpu(q), xpu(k), drop_allowed)


@pytest.mark.parametrize("mask_heads", [1, 4])
def test_fp16_mask_with_odd_row_stride_is_realigned(testing, kelpra, mask_heads):
    q, k, v = qkv(2, 4, 2, 3, 5, 64, F16, seed=26)
    mask = rand((2, mask_heads, 3, 5), F16, 27)
    m = prepared(testing, mask, q, k)
    assert m.shape == (2, 4, 3, 5) and m.stride(2) == 6 and m.stride(3) == 1
    assert m.stride(1) == (0 if mask_heads == 1 else 18)
    # Every head keeps its own rows.
    assert torch.equal(m.cpu(), mask.expand(2, 4, 3, 5))
    out = kelpra.sdp_non_causal(xpu(q), xpu(k), xpu(v), xpu(mask))
    close(out, attention(q, k, v, mask.expand(2, 4, 3, 5)), TOL["vec"][F16])


def test_mask_preparation_strides(testing):
    q, k, _ = qkv(2, 4, 2, 3, 5, 64, F32)
    m = prepared(testing, torch.zeros(2, 1, 3, 5), q, k)
    assert m.stride(2) == 5 and m.stride(1) == 0 and m.shape == (2, 4, 3, 5)
    m = prepared(testing, torch.zeros(2, 4, 3, 5), q, k)
    assert m.stride() == (60, 15, 5, 1)
    q16, k16, _ = qkv(2, 4, 2, 3, 4, 64, F16)
    wide = xpu(rand((2, 1, 3, 5), F16, 28))
    m = testing.check_mask(wide[..., :4], xpu(q16), xpu(k16), False)
    assert m.stride(2) == 4 and torch.equal(m.cpu(), wide[..., :4].cpu().expand(2, 4, 3, 4))
    even = xpu(rand((2, 1, 3, 6), F16, 29))[..., :5]  # row stride 6 already
    q5, k5, _ = qkv(2, 4, 2, 3, 5, 64, F16)
    m = testing.check_mask(even, xpu(q5), xpu(k5), False)
    assert m.data_ptr() == even.data_ptr() and m.stride(2) == 6
    assert prepared(testing, None, q, k) is None
    assert prepared(testing, torch.zeros(1, 1, 1, 1), q[:1], k[:1], drop_allowed=True) is None


# ------------------------------------------------------------------ routing and records

# (name, eu_simd_width, device_id) -> GpuType
GPUS = [
    ("Halden GPU Max Card", 16, 0x1B00, 0),
    ("Halden GPU Flex Card", 8, 0x1C00, 1),
    ("Corvo(TM) A Graphics", 8, 0x1A00, 2),
    ("Corvo(TM) Graphics", 8, 0x7D55, 3),
    ("Lumen Graphics", 8, 0x1234, 4),
    ("Corvo(TM) Graphics", 16, 0x7D55, 5),
    ("Some GPU", 8, 0x7DD1, 6),
    ("Some GPU", 8, 0x7D41, 3),
    ("Some GPU", 8, 0x7D50, 8),
]
CAUSAL_MMA = {1, 2, 5, 6, 7}
VEC8 = {1, 2, 3, 6}


@pytest.mark.parametrize("name,simd,device_id,gpu_type", GPUS)
def test_predicates_and_routes(kelpra, testing, gpu, records, name, simd, device_id, gpu_type):
    gpu(name, simd, device_id)
    for hd in [40, 64, 80, 96, 128]:
        q = xpu(torch.zeros(1, 1, 1, hd))
        assert testing.use_sdp_causal_mma(q) == (gpu_type in CAUSAL_MMA and hd in (64, 128))
        assert testing.use_sdp_non_causal_mma(q) == (gpu_type in CAUSAL_MMA and hd in (64, 80, 128))
        assert testing.use_sdp_non_causal_vec8(q) == (gpu_type in VEC8 and hd in (64, 80, 128))

    # The causal routes: the matrix-engine operator (two repacks, then the attention kernel) or the
    # blocked vector kernel, bit for bit.
    for hd in [64, 80, 96, 128]:
        q, k, v = qkv(1, 2, 2, 33, 33, hd, F16, seed=hd)
        expected = torch.empty(q.shape, dtype=F16, device=DEVICE)
        mma = testing.use_sdp_causal_mma(xpu(q))
        if mma:
            testing.sdp_causal_mma(xpu(q), xpu(k), xpu(v), None, expected)
        else:
            testing.sdp_causal_vec(xpu(q), xpu(k), xpu(v), None, expected)
        xpuhost.clear_profiler_records()
        out = kelpra.sdp_causal(xpu(q), xpu(k), xpu(v), None)
        assert records() == (CAUSAL_MMA_RECORDS if mma else ["sdp causal"])
        assert torch.equal(out.cpu(), expected.cpu())

    # The non-causal routes: the matrix-engine operator first, then the 256-row blocked path, then the
    # blocked vector kernel.
    for hd in [40, 64, 80, 96, 128]:
        q, k, v = qkv(1, 2, 2, 20, 45, hd, F32, seed=hd)
        mma = testing.use_sdp_non_causal_mma(xpu(q))
        routed = mma or testing.use_sdp_non_causal_vec8(xpu(q))
        if hd in (96,) or (hd == 128 and not routed):
            with pytest.raises(RuntimeError, match="unsupported head_dim, only 80, 64 and 40 are supported"):
                kelpra.sdp_non_causal(xpu(q), xpu(k), xpu(v), None)
            continue
        xpuhost.clear_profiler_records()
        out = kelpra.sdp_non_causal(xpu(q), xpu(k), xpu(v), None)
        if mma:
            assert records() == CAUSAL_MMA_RECORDS
            expected = torch.empty(q.shape, device=DEVICE)
            testing.sdp_non_causal_mma(xpu(q), xpu(k), xpu(v), None, expected)
        elif gpu_type == 3 and hd != 40:  # the 256-row blocked path and its key transpose
            assert records() == ["transpose key cache", "sdp non causal vector version"]
            expected = testing.sdp_non_causal_vec8(xpu(q), xpu(k), xpu(v), None)
        else:
            assert records() == ["sdp causal"]
            expected = torch.empty(q.shape, device=DEVICE)
            testing.sdp_blocked_vec(xpu(q), xpu(k), xpu(v), None, expected, False)
        assert torch.equal(out.cpu(), expected.cpu())


def test_one_record_per_launch(kelpra, records, monkeypatch):
    monkeypatch.setenv("ZORVEL_LLM_SDP_IGNORE_MASK", "0")
    q, k, v = qkv(1, 2, 2, 5, 5, 64, F16)
    mask = xpu(torch.zeros(1, 1, 5, 5, dtype=F16))
    kelpra.sdp(xpu(q), xpu(k), xpu(v), mask)
    kelpra.sdp(xpu(q), xpu(k), xpu(v), None)
    kelpra.sdp_causal(xpu(q), xpu(k), xpu(v), mask)  # the matrix-engine paths on this device
    kelpra.sdp_non_causal(xpu(q), xpu(k), xpu(v), mask)
    assert records() == ["sdp", "sdp"] + CAUSAL_MMA_RECORDS + CAUSAL_MMA_RECORDS


def test_runs_on_the_tensors_device(kelpra, testing, records):
    other = torch.device("xpu", 1)
    q, k, v = qkv(1, 4, 2, 6, 6, 64, F32, seed=31)
    out = kelpra.sdp(q.to(other), k.to(other), v.to(other), None)
    assert out.device == other
    close(out, attention(q, k, v), TOL["sdp"][F32])
    route = causal_route(testing, q.to(other))
    out = kelpra.sdp_causal(q.to(other), k.to(other), v.to(other), None)
    assert out.device == other
    close(out, attention(q, k, v, causal=True), TOL[route][F32])
    assert records() == ["sdp"] + (CAUSAL_MMA_RECORDS if route == "mma" else ["sdp causal"])


def test_docstrings(kelpra):
    assert kelpra.sdp.__doc__.rstrip().endswith("sdp")
    assert kelpra.sdp_causal.__doc__.rstrip().endswith("sdp causal")
    assert kelpra.sdp_non_causal.__doc__.rstrip().endswith("sdp non causal")


# ------------------------------------------------------------------ the check table

def t(shape, dtype=F32, device=DEVICE):
    return torch.zeros(shape, dtype=dtype, device=device)


Q = (2, 4, 3, 64)
KV = (2, 2, 3, 64)
M = (2, 4, 3, 3)

SDP_ERRORS = [
    # query, key, value, mask, text, in the order the operator checks
    (t((2, 4, 3)), t(KV), t(KV), None, "query must be a 4-D tensor"),
    (t(Q), t((1, 2, 3, 64)), t(KV), None, "query.size(0) == key.size(0) && key.size(0) == value.size(0)"),
    (t(Q), t((2, 2, 3, 32)), t(KV), None, "query.size(3) == key.size(3) && key.size(3) == value.size(3)"),
    (t(Q), t((2, 3, 3, 64)), t((2, 3, 3, 64)), None, "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)"),
    (t(Q), t((2, 0, 3, 64)), t((2, 0, 3, 64)), None, "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)"),
    (t(Q), t((2, 4, 3, 64)), t((2, 2, 3, 64)), None, "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)"),
    (t(Q), t((2, 2, 10, 64)), t((2, 2, 11, 64)), None, "key.size(2) == value.size(2)"),
    # two faults at once: the earlier check speaks (sdp tests head sizes before head counts)
    (t(Q), t((2, 3, 3, 32)), t((2, 3, 3, 32)), None, "query.size(3) == key.size(3) && key.size(3) == value.size(3)"),
    (t(Q), t((2, 3, 10, 64)), t((2, 3, 11, 64)), None,
     "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)"),
    (t(Q), t(KV, F16), t(KV), None,
     "query.scalar_type() == key.scalar_type() && query.scalar_type() == value.scalar_type()"),
    (t(Q), t(KV, device="cpu"), t(KV), None, "all tensors must be on the query's device"),
    (t(Q), t(KV), t(KV), t((1, 4, 3, 3)), "mask->size(0) == bsz"),
    (t(Q), t(KV), t(KV), t((2, 2, 3, 3)), "mask->size(1) == num_heads || mask->size(1) == 1"),
    (t(Q), t(KV), t(KV), t((2, 4, 2, 3)), "mask->size(2) == input_size"),
    (t(Q), t(KV), t(KV), t((2, 4, 3, 4)), "mask->size(3) == context_length"),
    (t(Q), t(KV), t(KV), t((2, 4, 3)), "mask must be a 4-D tensor"),
    # 512 GiB of output for a query that is one row expanded: the mask is refused before that allocation.
    (t((1, 1, 1, 64)).expand(2, 4, 1 << 28, 64), t(KV), t(KV), t((2, 4, 2, 3)), "mask->size(2) == input_size"),
    (t((2, 4, 3, 112)), t((2, 2, 3, 112)), t((2, 2, 3, 112)), t(M, BF16),
     "unsupported head_dim, only 128, 96, 80 and 64 are supported"),
    (t((2, 4, 3, 40)), t((2, 2, 3, 40)), t((2, 2, 3, 40)), None,
     "unsupported head_dim, only 128, 96, 80 and 64 are supported"),
    (t(Q), t(KV), t(KV), t(M, BF16), "unsupported dtype, only fp32 and fp16 are supported"),
    (t(Q, BF16), t(KV, BF16), t(KV, BF16), None, "unsupported dtype, only fp32 and fp16 are supported"),
]


@pytest.mark.parametrize("q,k,v,mask,text", SDP_ERRORS)
def test_sdp_errors(kelpra, records, q, k, v, mask, text):
    with pytest.raises(RuntimeError, match=re.escape(text)):
        kelpra.sdp(q, k, v, mask)
    assert records() == []


CQ = (2, 4, 5, 64)
CKV = (2, 2, 5, 64)
CM = (2, 4, 5, 5)

DISPATCH_ERRORS = [
    # function, query, key, value, mask, text
    ("sdp_causal", t((2, 4, 5)), t(CKV), t(CKV), None, "query must be a 4-D tensor"),
    ("sdp_causal", t(CQ), t((2, 2, 5)), t(CKV), None, "key must be a 4-D tensor"),
    ("sdp_causal", t(CQ), t((1, 2, 5, 64)), t(CKV), None, "query.size(0) == key.size(0) && key.size(0) == value.size(0)"),
    ("sdp_causal", t(CQ), t((2, 3, 5, 64)), t((2, 3, 5, 64)), None,
     "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)"),
    ("sdp_non_causal", t(CQ), t((2, 0, 5, 64)), t((2, 0, 5, 64)), None,
     "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)"),
    ("sdp_causal", t(CQ), t(CKV), t((2, 2, 6, 64)), None, "key.size(2) == value.size(2)"),
    ("sdp_causal", t(CQ), t(CKV), t((2, 2, 5, 32)), None, "query.size(3) == key.size(3) && key.size(3) == value.size(3)"),
    # two faults at once: the dispatchers test head counts before head sizes
    ("sdp_causal", t(CQ), t((2, 3, 5, 32)), t((2, 3, 5, 32)), None,
     "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)"),
    ("sdp_causal", t(CQ), t((2, 2, 5, 32)), t((2, 2, 6, 32)), None, "key.size(2) == value.size(2)"),
    ("sdp_causal", t(CQ), t(CKV), t(CKV, F16), None, "key.scalar_type() == value.scalar_type()"),
    ("sdp_non_causal", t(CQ), t(CKV, device="cpu"), t(CKV, device="cpu"), None,
     "all tensors must be on the query's device"),
    ("sdp_non_causal", t(CQ, device="cpu"), t(CKV, device="cpu"), t(CKV, device="cpu"), None,
     "query must be on an xpu device"),
    ("sdp_causal", t(CQ), t(CKV, device="xpu:1"), t(CKV, device="xpu:1"), None,
     "all tensors must be on the query's device"),
    ("sdp_causal", t(CQ), t(CKV), t(CKV), t((1, 4, 5, 5)), "mask->size(0) == query.size(0)"),
    ("sdp_causal", t(CQ), t(CKV), t(CKV), t((2, 2, 5, 5)), "mask->size(1) == query.size(1) || mask->size(1) == 1"),
    ("sdp_causal", t(CQ), t(CKV), t(CKV), t((2, 2, 5, 5), F16), "mask->size(1) == query.size(1) || mask->size(1) == 1"),
    ("sdp_causal", t(CQ), t(CKV), t(CKV), t((2, 4, 4, 5)), "mask->size(2) == query.size(2)"),
    ("sdp_non_causal", t(CQ), t(CKV), t(CKV), t((2, 4, 5, 6)), "mask->size(3) == key.size(2)"),
    ("sdp_non_causal", t(CQ), t(CKV), t(CKV), t(CM, F16), "mask->scalar_type() == query.scalar_type()"),
    ("sdp_non_causal", t(CQ), t(CKV), t(CKV), t((2, 4, 5)), "mask must be a 4-D tensor"),
    ("sdp_non_causal", t(CQ), t(CKV), t(CKV), t(CM, device="cpu"), "all tensors must be on the query's device"),
    ("sdp_causal", t(CQ), t((2, 2, 6, 64)), t((2, 2, 6, 64)), None, "query.size(2) == key.size(2)"),
    ("sdp_causal", t(CQ, F16), t(CKV), t(CKV), None, "query.scalar_type() == key.scalar_type()"),
    ("sdp_non_causal", t(CQ, F16), t(CKV), t(CKV), None, "query.scalar_type() == key.scalar_type()"),
    ("sdp_causal", t((2, 4, 5, 40)), t((2, 2, 5, 40)), t((2, 2, 5, 40)), None,
     "unsupported head_dim, only 128, 96, 80 and 64 are supported"),
    ("sdp_non_causal", t((2, 4, 5, 96)), t((2, 2, 5, 96)), t((2, 2, 5, 96)), None,
     "unsupported head_dim, only 80, 64 and 40 are supported"),
    ("sdp_causal", t(CQ, BF16), t(CKV, BF16), t(CKV, BF16), t(CM, BF16),
     "unsupported dtype, only fp32 and fp16 are supported"),
    ("sdp_non_causal", t((2, 4, 5, 40), BF16), t((2, 2, 5, 40), BF16), t((2, 2, 5, 40), BF16), None,
     "unsupported dtype, only fp32 and fp16 are supported"),
]


@pytest.mark.parametrize("fn,q,k,v,mask,text", DISPATCH_ERRORS)
def test_dispatch_errors(kelpra, records, monkeypatch, fn, q, k, v, mask, text):
    monkeypatch.setenv("ZORVEL_LLM_SDP_IGNORE_MASK", "0")
    with pytest.raises(RuntimeError, match=re.escape(text)):
        getattr(kelpra, fn)(q, k, v, mask)
    assert records() == []


def test_failed_check_leaves_caller_mask_alone(kelpra, monkeypatch):
    monkeypatch.setenv("ZORVEL_LLM_SDP_IGNORE_MASK", "0")
    q, k, v = qkv(2, 4, 2, 3, 5, 64, F16)
    mask = xpu(rand((2, 1, 3, 5), F16, 30))
    before = mask.cpu().clone()
    kelpra.sdp_non_causal(xpu(q), xpu(k), xpu(v), mask)
    with pytest.raises(RuntimeError):
        kelpra.sdp_causal(xpu(q), xpu(k), xpu(v[:, :, :4]), mask)
    assert torch.equal(mask.cpu(), before) and mask.stride() == (15, 15, 5, 1)


# ------------------------------------------------------------------ rows without keys, sizes beyond 32 bits

# Device 0 as a GPU of each route of sdp_non_causal: the blocked vector kernel, the 256-row blocked
# path and the two matrix-engine groups (the causal dispatchers take their own routes on them).
NON_CAUSAL_ROUTES = {
    "vec": dict(name="Lumen Graphics", eu_simd_width=8, device_id=0x1234),
    "vec8": dict(name="Corvo(TM) Graphics", eu_simd_width=8, device_id=0x7D55),
    "mma8": dict(name="Corvo(TM) A Graphics", eu_simd_width=8, device_id=0x1A00),
    "mma16": dict(name="Corvo(TM) Graphics", eu_simd_width=16, device_id=0x7D55),
}
# The routes whose scores, weights and sums are fp16 for fp32 input too.
FP16_ROUTES = {"vec8", "mma8", "mma16"}


@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("route", NON_CAUSAL_ROUTES)
def test_rows_without_a_visible_key_are_zeros(kelpra, testing, gpu, monkeypatch, route, dtype):
    """One answer on every route: a row masked with -inf on every key is zeros, and so is every row
    over no keys, without a mask and with a mask of no columns (which every dispatcher accepts). A row
    at the type's lowest finite value on every key (its scores all equal here) is the mean of the
    values, or zeros where the route computes an fp32 input in fp16 and the mask value becomes -inf.
    Every other row is the reference's."""
    monkeypatch.setenv("ZORVEL_LLM_SDP_IGNORE_MASK", "0")
    gpu(**NON_CAUSAL_ROUTES[route])
    q, k, v = qkv(1, 2, 2, 6, 70, 64, dtype, seed=31)
    assert testing.use_sdp_non_causal_mma(xpu(q)) == route.startswith("mma")
    q[0, 1, 3] = 0
    mask = rand((1, 2, 6, 70), dtype, 32, scale=0.5)
    mask[0, 0, 1] = -math.inf
    mask[0, 1, 3] = torch.finfo(dtype).min
    out = kelpra.sdp_non_causal(xpu(q), xpu(k), xpu(v), xpu(mask)).cpu()
    tol = TOL["mma"][dtype] if route in FP16_ROUTES else TOL["vec"][dtype]
    assert torch.equal(out[0, 0, 1], torch.zeros(64, dtype=dtype))
    if dtype == F32 and route in FP16_ROUTES:
        assert torch.equal(out[0, 1, 3], torch.zeros(64, dtype=dtype))
    else:
        close(out[0, 1, 3], v[0, 1].double().mean(0), tol)
    ref = attention(q, k, v, mask)
    for h, r in [(0, 0), (0, 2), (0, 5), (1, 0), (1, 4)]:
        close(out[0, h, r], ref[0, h, r], tol)

    empty_q, empty_kv = torch.zeros(1, 2, 0, 64, dtype=dtype), torch.zeros(1, 2, 0, 64, dtype=dtype)
    q0 = rand((1, 2, 6, 64), dtype, 33)
    for m in (None, torch.zeros(1, 2, 6, 0, dtype=dtype), torch.zeros(1, 1, 6, 0, dtype=dtype)):
        out = kelpra.sdp_non_causal(xpu(q0), xpu(empty_kv), xpu(empty_kv), None if m is None else xpu(m))
        assert torch.equal(out.cpu(), torch.zeros(1, 2, 6, 64, dtype=dtype))
        m0 = None if m is None else xpu(m[:, :, :0])
        assert kelpra.sdp_causal(xpu(empty_q), xpu(empty_kv), xpu(empty_kv), m0).shape == (1, 2, 0, 64)


# Each call presents sizes beyond 32-bit integers through stride-0 views (a few bytes of storage) and
# must be refused before anything of their size is allocated: the output, the prepared mask, the
# zero mask, the packed caches. The process cannot allocate 8 GiB more than it holds, so an
# allocation first would end in an out-of-memory error instead of the refusal.
BEYOND_32_BITS = r"""
import os, resource, sys
import torch, xpuhost, kelpra

props = dict(name=sys.argv[1], eu_simd_width=int(sys.argv[2]), device_id=int(sys.argv[3]))
xpuhost.set_device_properties(0, **props)
dev = torch.device("xpu", 0)
torch.ones(1, device=dev).add(1).cpu()  # every pool and runtime started before the limit
if os.environ.get("KELPRA_TEST_ADDRESS_HEADROOM"):
    with open("/proc/self/status") as status:
        held = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
    limit = held + int(os.environ["KELPRA_TEST_ADDRESS_HEADROOM"])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
row = torch.zeros(1, 1, 1, 64, dtype=torch.float16, device=dev)
codes = torch.zeros(1, 1, 1, 64, dtype=torch.uint8, device=dev)
heads = row.expand(1, 2 ** 31, 1, 64)
keys = row.expand(1, 1, 2 ** 31, 64)
odd_mask = torch.zeros(1, 1, 1, 5, dtype=torch.float16, device=dev).expand(1, 2 ** 31, 1, 5)
calls = [
    ("sdp_causal", heads, row, row, None),
    ("sdp_non_causal", heads, row, row, None),
    ("sdp_non_causal", row, keys, keys, None),
    ("sdp_non_causal", heads, row.expand(1, 1, 5, 64), row.expand(1, 1, 5, 64), odd_mask),
    ("sdp_fp8_causal", heads, codes, codes, None),
]
for name, q, k, v, m in calls:
    try:
        getattr(kelpra, name)(q, k, v, m)
        print(name, "ACCEPTED")
    except RuntimeError as e:
        print(name, str(e).splitlines()[0])
"""
THIRTY_TWO_BIT_TEXTS = ("attention sizes must fit in 32-bit integers",
                        "bsz <= INT_MAX && num_heads <= INT_MAX && num_kv_heads <= INT_MAX && input_size <= INT_MAX")


@pytest.mark.parametrize("route", NON_CAUSAL_ROUTES)
def test_sizes_beyond_32_bits_refused_before_any_allocation(route):
    env = dict(os.environ)
    if sanitized():
        # The sanitizer's shadow memory needs the whole address space: its own allocation cap instead.
        # Its notes on refused allocations go to the child's own output, not to the run's report files.
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                               ":allocator_may_return_null=1:max_allocation_size_mb=8192:log_path=stderr")
    else:
        env["KELPRA_TEST_ADDRESS_HEADROOM"] = str(8 << 30)
    p = NON_CAUSAL_ROUTES[route]
    out = subprocess.run([sys.executable, "-c", BEYOND_32_BITS, p["name"], str(p["eu_simd_width"]), str(p["device_id"])],
                         capture_output=True, text=True, timeout=300, env=env)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 5, out.stdout + out.stderr
    for line in lines:
        assert any(text in line for text in THIRTY_TWO_BIT_TEXTS), line
