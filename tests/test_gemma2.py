"""Soft-capped attention: gemma2_sdp (all keys, additive mask) and gemma2_sdp_causal (keys up to the
query's own position, a non-zero mask value drops its key), against a float64 reference."""
import math
import re

import pytest
import torch
import xpuhost

from attention_reference import attention

HD = 256
SOFTCAP = 5.0
SCALE = 0.25  # a power of two, so the kernels' scaled fp16 query is exact

# fp16: the non-causal kernel forms the dot products in half (softmax and sums in float); the
# causal kernel keeps everything in half, soft-capping included, whose e^x - e^-x cancels.
TOL = {
    (torch.float32, False): dict(atol=1e-5, rtol=1e-5),
    (torch.float16, False): dict(atol=6e-3, rtol=6e-3),
    (torch.float32, True): dict(atol=1e-5, rtol=1e-5),
    (torch.float16, True): dict(atol=2e-2, rtol=2e-2),
}


def reference(q, k, v, mask, softcap, scale, causal):
    """softmax(softcap * tanh(scale * q.k / softcap) [+ mask]) . v in float64 on the CPU. The causal
    kernels drop every key whose mask value is not zero and write a row without keys as zeros."""
    if causal and mask is not None:
        mask = mask.cpu().double() != 0
    return attention(q, k, v, mask, scale=scale, softcap=softcap, causal=causal, empty_rows_zero=causal)


def make_qkv(device, dtype, bsz, heads, kv_heads, q_len, kv_len, seed=0):
    g = torch.Generator().manual_seed(seed)
    q = torch.randn(bsz, heads, q_len, HD, generator=g)
    k = torch.randn(bsz, kv_heads, kv_len, HD, generator=g)
    v = torch.randn(bsz, kv_heads, kv_len, HD, generator=g)
    return tuple(t.to(dtype).to(device) for t in (q, k, v))


def additive_mask(device, dtype, bsz, heads, q_len, kv_len, seed=1):
    g = torch.Generator().manual_seed(seed)
    m = torch.randn(bsz, heads, q_len, kv_len, generator=g)
    m = m.masked_fill(torch.rand(m.shape, generator=g) < 0.2, -math.inf)
    m[..., 0] = 0.0  # every row keeps a key
    return m.to(dtype).to(device)


def dropping_mask(device, dtype, bsz, heads, length, seed=2):
    """Zeros (and -0.0) keep a key; 1, -inf, NaN and 1e-8 drop it (1e-8 is zero in fp16). Row 3
    drops every key."""
    g = torch.Generator().manual_seed(seed)
    choices = torch.tensor([0.0, 0.0, 0.0, -0.0, 1e-8, 1.0, -math.inf, math.nan])
    m = choices[torch.randint(len(choices), (bsz, heads, length, length), generator=g)]
    if length > 3:
        m[:, :, 3, :] = 1.0
    return m.to(dtype).to(device)


def check_close(out, ref, dtype, causal):
    assert not torch.isnan(out.cpu()).any()
    torch.testing.assert_close(out.cpu().double(), ref, **TOL[(dtype, causal)])


def check_output_like(out, q):
    assert out.shape == q.shape and out.dtype == q.dtype and out.device == q.device
    assert out.is_contiguous()


# --- gemma2_sdp ---------------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("kv_len", [1, 5, 31, 32, 33, 40, 70])
@pytest.mark.parametrize("mask_dtype", [None, torch.float32, torch.float16])
def test_sdp_key_lengths(kelpra, device, dtype, kv_len, mask_dtype):
    # Key lengths around the split of a row's keys among 32 work-items; grouped heads.
    q, k, v = make_qkv(device, dtype, 2, 4, 2, 3, kv_len)
    mask = None if mask_dtype is None else additive_mask(device, mask_dtype, 2, 4, 3, kv_len)
    out = kelpra.gemma2_sdp(q, k, v, mask, SOFTCAP, SCALE)
    check_output_like(out, q)
    check_close(out, reference(q, k, v, mask, SOFTCAP, SCALE, False), dtype, False)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("q_len,kv_len,bsz,heads,kv_heads,mask_heads", [
    (1, 70, 1, 8, 1, None),
    (33, 40, 2, 2, 2, 1),
    (65, 33, 1, 4, 4, 4),
    (100, 5, 2, 2, 1, 1),
])
def test_sdp_query_lengths(kelpra, device, dtype, q_len, kv_len, bsz, heads, kv_heads, mask_heads):
    q, k, v = make_qkv(device, dtype, bsz, heads, kv_heads, q_len, kv_len)
    mask = None if mask_heads is None else additive_mask(device, dtype, bsz, mask_heads, q_len, kv_len)
    out = kelpra.gemma2_sdp(q, k, v, mask, SOFTCAP, SCALE)
    check_close(out, reference(q, k, v, mask, SOFTCAP, SCALE, False), dtype, False)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_sdp_one_head_mask_equals_repeated_mask(kelpra, device, dtype):
    q, k, v = make_qkv(device, dtype, 2, 8, 2, 2, 40)
    mask = additive_mask(device, torch.float32, 2, 1, 2, 40)
    out_one = kelpra.gemma2_sdp(q, k, v, mask, SOFTCAP, SCALE)
    out_all = kelpra.gemma2_sdp(q, k, v, mask.repeat(1, 8, 1, 1), SOFTCAP, SCALE)
    assert torch.equal(out_one.cpu(), out_all.cpu())


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_sdp_single_key_is_the_value_row(kelpra, device, dtype):
    q, k, v = make_qkv(device, dtype, 2, 2, 1, 3, 1)
    out = kelpra.gemma2_sdp(q, k, v, None, SOFTCAP, SCALE)
    assert torch.equal(out.cpu(), v.cpu().expand(2, 2, 3, HD))


def test_sdp_rows_without_keys_are_nan(kelpra, device):
    # No keys, or a mask of -inf everywhere in a row, gives 0 / 0: the row is NaN.
    q, k, v = make_qkv(device, torch.float32, 1, 2, 2, 3, 0)
    assert torch.isnan(kelpra.gemma2_sdp(q, k, v, None, SOFTCAP, SCALE).cpu()).all()
    q, k, v = make_qkv(device, torch.float32, 1, 2, 2, 3, 40)
    mask = torch.zeros(1, 1, 3, 40)
    mask[:, :, 1, :] = -math.inf
    out = kelpra.gemma2_sdp(q, k, v, mask.to(device), SOFTCAP, SCALE).cpu()
    assert torch.isnan(out[:, :, 1]).all()
    assert not torch.isnan(out[:, :, 0::2]).any()


# --- gemma2_sdp_causal --------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("length", [1, 5, 31, 32, 33, 40, 65, 70, 100])
@pytest.mark.parametrize("mask_dtype", [None, torch.float32, torch.float16])
def test_causal_lengths(kelpra, device, dtype, length, mask_dtype):
    # Lengths around the 32-row work-groups (surplus work-items in the last one); grouped heads.
    q, k, v = make_qkv(device, dtype, 2, 4, 2, length, length)
    mask = None if mask_dtype is None else dropping_mask(device, mask_dtype, 2, 4, length)
    out = kelpra.gemma2_sdp_causal(q, k, v, mask, SOFTCAP, SCALE)
    check_output_like(out, q)
    check_close(out, reference(q, k, v, mask, SOFTCAP, SCALE, True), dtype, True)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_causal_one_head_mask_is_shared(kelpra, device, dtype):
    q, k, v = make_qkv(device, dtype, 2, 8, 2, 70, 70)
    mask = dropping_mask(device, torch.float16, 2, 1, 70)
    out_one = kelpra.gemma2_sdp_causal(q, k, v, mask, SOFTCAP, SCALE)
    out_all = kelpra.gemma2_sdp_causal(q, k, v, mask.repeat(1, 8, 1, 1), SOFTCAP, SCALE)
    assert torch.equal(out_one.cpu(), out_all.cpu())
    check_close(out_one, reference(q, k, v, mask, SOFTCAP, SCALE, True), dtype, True)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("mask", [
    torch.ones(1, 4, 40, 40),                    # would drop every key
    torch.zeros(3, 2, 1, 7, dtype=torch.bool),   # any shape and type: never looked at
])
def test_causal_batch_of_one_ignores_the_mask(kelpra, device, monkeypatch, dtype, mask):
    # Whatever the mask-drop setting of the other causal operators says.
    monkeypatch.setenv("ZORVEL_LLM_SDP_IGNORE_MASK", "0")
    q, k, v = make_qkv(device, dtype, 1, 4, 2, 40, 40)
    out = kelpra.gemma2_sdp_causal(q, k, v, mask.to(device), SOFTCAP, SCALE)
    assert torch.equal(out.cpu(), kelpra.gemma2_sdp_causal(q, k, v, None, SOFTCAP, SCALE).cpu())


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("masked", [False, True])
def test_causal_row_zero_is_value_row_zero(kelpra, device, dtype, masked):
    q, k, v = make_qkv(device, dtype, 2, 4, 2, 33, 33)
    mask = torch.zeros(2, 1, 33, 33, device=device) if masked else None
    out = kelpra.gemma2_sdp_causal(q, k, v, mask, SOFTCAP, SCALE).cpu()
    assert torch.equal(out[:, :, 0], v.cpu().repeat_interleave(2, dim=1)[:, :, 0])


def test_causal_fully_masked_row_is_zeros(kelpra, device):
    q, k, v = make_qkv(device, torch.float32, 2, 2, 2, 40, 40)
    mask = torch.zeros(2, 2, 40, 40)
    mask[:, :, 35, :36] = 1.0  # columns after the row never matter
    out = kelpra.gemma2_sdp_causal(q, k, v, mask.to(device), SOFTCAP, SCALE).cpu()
    assert torch.equal(out[:, :, 35], torch.zeros(2, 2, HD))
    check_close(out, reference(q, k, v, mask, SOFTCAP, SCALE, True), torch.float32, True)


# --- both operators -----------------------------------------------------------------------------

def call(kelpra, causal, *args):
    return (kelpra.gemma2_sdp_causal if causal else kelpra.gemma2_sdp)(*args)


@pytest.mark.parametrize("causal", [False, True])
@pytest.mark.parametrize("bsz,length", [(0, 5), (2, 0)])
def test_empty_shapes(kelpra, device, causal, bsz, length):
    q, k, v = make_qkv(device, torch.float16, bsz, 2, 1, length, length)
    mask = torch.zeros(bsz, 1, length, length, device=device)
    out = call(kelpra, causal, q, k, v, mask, SOFTCAP, SCALE)
    check_output_like(out, q)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("causal", [False, True])
def test_large_scores_saturate(kelpra, device, dtype, causal):
    # Scores far beyond the soft-cap, and fp16 dot products that overflow half: every capped score
    # saturates at +-softcap instead of turning NaN.
    q, k, v = make_qkv(device, dtype, 2, 2, 1, 40, 40)
    out = call(kelpra, causal, q, k, v, None, SOFTCAP, 64.0)
    ref = reference(q, k, v, None, SOFTCAP, 64.0, causal)
    if dtype == torch.float32:
        check_close(out, ref, dtype, causal)
    else:
        # Half dot products of magnitude ~1000 are off by about one unit, which moves the few
        # unsaturated scores near zero; the saturated ones are exact.
        assert not torch.isnan(out.cpu()).any()
        torch.testing.assert_close(out.cpu().double(), ref, atol=6e-2, rtol=6e-2)

    sign = torch.where(torch.arange(40) % 3 == 0, 1.0, -1.0)
    q = torch.full((2, 2, 40, HD), 16.0, dtype=dtype, device=device)
    k = (16.0 * sign[None, None, :, None]).expand(2, 1, 40, HD).to(dtype).to(device)
    out = call(kelpra, causal, q, k, v, None, SOFTCAP, 1.0)
    check_close(out, reference(q, k, v, None, SOFTCAP, 1.0, causal), dtype, causal)


@pytest.mark.parametrize("causal", [False, True])
def test_softcap_and_scale_are_not_exchangeable(kelpra, device, causal):
    q, k, v = make_qkv(device, torch.float32, 1, 2, 2, 33, 33)
    out = call(kelpra, causal, q, k, v, None, 2.0, 0.5)
    check_close(out, reference(q, k, v, None, 2.0, 0.5, causal), torch.float32, causal)
    swapped = call(kelpra, causal, q, k, v, None, 0.5, 2.0)
    assert (out.cpu() - swapped.cpu()).abs().max() > 0.1


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("causal", [False, True])
def test_layouts_are_mended(kelpra, device, dtype, causal):
    """Strided views give the contiguous result: a query with heads and rows swapped in memory, key
    and value as a window of a longer cache, a transposed (non-contiguous last dim) key, a query and
    a value whose rows start off 16-byte boundaries, and an fp16 mask whose runs start at odd
    elements."""
    bsz, heads, kv_heads, length = 2, 4, 2, 70
    q, k, v = make_qkv(device, dtype, bsz, heads, kv_heads, length, length)
    if causal:
        mask = dropping_mask(device, torch.float16, bsz, heads, length)
    else:
        mask = additive_mask(device, torch.float16, bsz, heads, length, length)
    expected = call(kelpra, causal, q, k, v, mask, SOFTCAP, SCALE).cpu()

    q_swapped = q.transpose(1, 2).contiguous().transpose(1, 2)
    cache = torch.zeros(bsz, kv_heads, length + 30, HD, dtype=dtype, device=device)
    cache[:, :, :length] = k
    k_window = cache[:, :, :length]
    k_transposed = k.transpose(-1, -2).contiguous().transpose(-1, -2)

    def off_alignment(t):
        flat = torch.empty(t.numel() + 1, dtype=dtype, device=device)
        moved = flat[1:].view(t.shape)
        moved.copy_(t)
        return moved
    q_offset, v_offset = off_alignment(q), off_alignment(v)
    wide = torch.zeros(bsz, heads, length, length + 1, dtype=torch.float16, device=device)
    wide[..., 1:] = mask
    mask_offset = wide[..., 1:]

    for args in [(q_swapped, k, v, mask), (q_offset, k, v, mask), (q, k_window, v, mask),
                 (q, k_transposed, v, mask), (q, k, v_offset, mask), (q, k, v, mask_offset)]:
        assert torch.equal(call(kelpra, causal, *args, SOFTCAP, SCALE).cpu(), expected)


@pytest.mark.parametrize("causal", [False, True])
def test_second_device(kelpra, device, causal):
    q, k, v = make_qkv(device, torch.float32, 2, 2, 1, 33, 33)
    mask = torch.zeros(2, 1, 33, 33, device=device)
    expected = call(kelpra, causal, q, k, v, mask, SOFTCAP, SCALE).cpu()
    other = torch.device("xpu", 1)
    out = call(kelpra, causal, q.to(other), k.to(other), v.to(other), mask.to(other), SOFTCAP, SCALE)
    assert out.device == other
    assert torch.equal(out.cpu(), expected)


@pytest.mark.parametrize("causal,masked,name", [
    (False, False, "gemma2 sdp"),
    (False, True, "gemma2 sdp"),
    (True, False, "gemma2 sdp causal"),
    (True, True, "gemma2 sdp causal"),
])
def test_one_record_per_call(kelpra, device, causal, masked, name):
    q, k, v = make_qkv(device, torch.float16, 2, 2, 2, 5, 5)
    mask = torch.zeros(2, 1, 5, 5, device=device) if masked else None
    xpuhost.clear_profiler_records()
    call(kelpra, causal, q, k, v, mask, SOFTCAP, SCALE)
    assert list(xpuhost.profiler_records()) == [name]


# --- checks -------------------------------------------------------------------------------------

def qkv(device, q=(2, 4, 3, HD), k=(2, 2, 3, HD), v=None, dtype=torch.float32, kdtype=None):
    kdtype = kdtype or dtype
    return (torch.zeros(q, dtype=dtype, device=device), torch.zeros(k, dtype=kdtype, device=device),
            torch.zeros(v or k, dtype=kdtype, device=device))


def build_case(device, case):
    """(query, key, value, mask) for one row of the check table."""
    f16, bf16 = torch.float16, torch.bfloat16
    m = lambda shape, dtype=torch.float32: torch.zeros(shape, dtype=dtype, device=device)  # noqa: E731
    return {
        "batch": lambda: (*qkv(device, k=(1, 2, 3, HD)), None),
        "batch_value": lambda: (*qkv(device, v=(1, 2, 3, HD)), None),
        "head_dim": lambda: (*qkv(device, k=(2, 2, 3, 128)), None),
        "head_multiple": lambda: (*qkv(device, q=(2, 6, 3, HD), k=(2, 4, 3, HD)), None),
        "zero_kv_heads": lambda: (*qkv(device, k=(2, 0, 3, HD)), None),
        "kv_heads_differ": lambda: (*qkv(device, v=(2, 1, 3, HD)), None),
        "kv_length": lambda: (*qkv(device, v=(2, 2, 4, HD)), None),
        "dtype_mix": lambda: (*qkv(device, kdtype=f16), None),
        "unsupported_head_dim": lambda: (*qkv(device, q=(2, 4, 3, 128), k=(2, 2, 3, 128)), None),
        "mask_batch": lambda: (*qkv(device), m((1, 4, 3, 3))),
        "mask_heads": lambda: (*qkv(device), m((2, 2, 3, 3))),
        "mask_rows": lambda: (*qkv(device), m((2, 4, 2, 3))),
        "mask_cols": lambda: (*qkv(device), m((2, 1, 3, 4))),
        "bf16": lambda: (*qkv(device, dtype=bf16), None),
        "bool_mask": lambda: (*qkv(device), m((2, 1, 3, 3), torch.bool)),
        "query_3d": lambda: (torch.zeros(4, 3, HD, device=device), *qkv(device)[1:], None),
        "mask_3d": lambda: (*qkv(device), m((4, 3, 3))),
        "key_on_cpu": lambda: (qkv(device)[0], torch.zeros(2, 2, 3, HD), qkv(device)[2], None),
        "value_on_xpu1": lambda: (*qkv(device)[:2], qkv(torch.device("xpu", 1))[2], None),
        "mask_on_cpu": lambda: (*qkv(device), torch.zeros(2, 4, 3, 3)),
        "query_on_cpu": lambda: (*qkv(torch.device("cpu")), None),
        # 512 GiB of output for a query that is one row expanded: the mask is refused before that
        # allocation could fail.
        "mask_rows_huge_query": lambda: (*(torch.zeros(1, 1, 1, HD, device=device).expand(2, h, 1 << 26, HD)
                                           for h in (4, 2, 2)),
                                         torch.zeros(1, 1, 1, 1, device=device).expand(2, 4, 2, 1 << 26)),
    }[case]()


HEADS_TEXT = "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)"
CHECKS = [
    ("batch", "query.size(0) == key.size(0) && key.size(0) == value.size(0)"),
    ("batch_value", "query.size(0) == key.size(0) && key.size(0) == value.size(0)"),
    ("head_dim", "query.size(3) == key.size(3) && key.size(3) == value.size(3)"),
    ("head_multiple", HEADS_TEXT),
    ("zero_kv_heads", HEADS_TEXT),
    ("kv_heads_differ", HEADS_TEXT),
    ("kv_length", "key.size(2) == value.size(2)"),
    ("dtype_mix", "query.scalar_type() == key.scalar_type() && query.scalar_type() == value.scalar_type()"),
    ("unsupported_head_dim", "unsupported head_dim, only 256 is supported"),
    ("mask_batch", "mask->size(0) == bsz"),
    ("mask_heads", "mask->size(1) == num_heads || mask->size(1) == 1"),
    ("mask_rows", "mask->size(2) == input_size"),
    ("mask_cols", "mask->size(3) == context_length"),
    ("bf16", "unsupported dtype, only fp32 and fp16 are supported"),
    ("bool_mask", "unsupported dtype, only fp32 and fp16 are supported"),
    ("query_3d", "query must be a 4-D tensor"),
    ("mask_3d", "mask must be a 4-D tensor"),
    ("key_on_cpu", "all tensors must be on the query's device"),
    ("value_on_xpu1", "all tensors must be on the query's device"),
    ("mask_on_cpu", "all tensors must be on the query's device"),
    ("query_on_cpu", "query must be on an xpu device"),
    ("mask_rows_huge_query", "mask->size(2) == input_size"),
]


@pytest.mark.parametrize("causal", [False, True])
@pytest.mark.parametrize("case,text", CHECKS, ids=[c for c, _ in CHECKS])
def test_checks(kelpra, device, causal, case, text):
    # Query and key lengths are equal (3) in every case, so the causal operator reaches the same
    # checks; its masks are used because the batch is 2.
    args = build_case(device, case)
    xpuhost.clear_profiler_records()
    with pytest.raises(RuntimeError, match=re.escape(text)):
        call(kelpra, causal, *args, SOFTCAP, SCALE)
    assert list(xpuhost.profiler_records()) == []


def test_causal_checks_lengths_first(kelpra, device):
    q, k, v = qkv(device, q=(2, 4, 5, HD), k=(1, 2, 3, HD))
    with pytest.raises(RuntimeError, match=re.escape("input_size == context_length")):
        kelpra.gemma2_sdp_causal(q, k, v, None, SOFTCAP, SCALE)


# --- soft-capping itself ------------------------------------------------------------------------

@pytest.mark.parametrize("lanes", [False, True])
def test_softcapping_values(testing, lanes):
    cap = lambda values, dtype, softcap=50.0: testing.gemma2_softcap(  # noqa: E731
        torch.tensor(values, dtype=dtype), softcap, lanes).tolist()
    # Float form: (e^x - e^-x) * softcap / (e^x + e^-x). Beyond the clamp every finite score is
    # +-softcap, where the unclamped exponentials give +-inf (4241) and NaN (4437).
    assert cap([0.0, 1.0], torch.float32) == pytest.approx([0.0, 0.99986601], abs=1e-7)
    assert cap([4240.0, 4241.0, -4241.0, 4437.0, 3.0e38, -math.inf], torch.float32) == \
        [50.0, 50.0, -50.0, 50.0, 50.0, -50.0]
    # Half form: e^x and e^-x rounded to half before the subtraction, the quotient before the
    # product with softcap. 554.5 overflowed the half exponentials before the clamp.
    assert cap([0.0, 1.0, 554.0, 554.5, -554.5, 65504.0, math.inf], torch.float16) == \
        [0.0, 1.013671875, 50.0, 50.0, -50.0, 50.0, 50.0]
    for dtype in (torch.float32, torch.float16):
        assert math.isnan(cap([math.nan], dtype)[0])
        assert cap([3.0, -7.5], dtype, -50.0) == cap([3.0, -7.5], dtype, 50.0)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_softcapping_lanes_match_scalars(testing, dtype):
    scores = (torch.randn(100, generator=torch.Generator().manual_seed(3)) * 300).to(dtype)
    scalar = testing.gemma2_softcap(scores, 30.0, False)
    assert torch.equal(scalar, testing.gemma2_softcap(scores, 30.0, True))
    ref = 30.0 * torch.tanh(scores.double() / 30.0)
    torch.testing.assert_close(scalar.double(), ref, atol=8e-6 if dtype == torch.float32 else 0.05, rtol=0)
