"""Non-causal attention on the matrix engine: the padded repacks (exact bits against the packing
reference) and `sdp_non_causal` on the matrix-engine GPUs against the float64 reference, with the key
length padded to a multiple of 128 keys that the mask hides."""
import math

import pytest
import torch
import xpuhost

from attention_reference import attention
from conftest import DEVICE, MMA_GROUPS, MMA_OPERAND_REFUSALS, assert_refused_untouched, attention_operands, rand
from packing_reference import FILL, key_offsets, pack_padded, padded_length, value_offsets

F32, F16, BF16 = torch.float32, torch.float16, torch.bfloat16

# Query rows per work-group by head size.
ROW_BAND = {64: 512, 80: 512, 128: 256}
RECORDS = ["reshape key cache", "reshape value cache", "sdp causal"]
PAD = -math.inf
TOL = dict(atol=1e-2, rtol=1e-2)  # scores, weights and row sums are fp16 whatever the input type


def xpu(t):
    return None if t is None else t.to(DEVICE)


# ------------------------------------------------------------------ padded repacks

def repack(testing, q, k, v):
    """Both padded repacks of the set that the query selects, into caches filled with FILL."""
    shape = (q.shape[0], k.shape[1], padded_length(k.shape[2]), q.shape[3])
    pk, pv = (torch.full(shape, FILL, dtype=torch.int16).view(F16).to(DEVICE) for _ in range(2))
    testing.sdp_non_causal_mma_repack(q, k, v, pk, pv)
    return pk.cpu().view(torch.int16), pv.cpu().view(torch.int16)


def test_offset_maps_match_the_padded_examples():
    keys = key_offsets(10, 64, 8)
    assert keys[3, 5] == 39 and keys[9, 0] == 514
    values = value_offsets(71, 64, 8, 64)
    assert values[5, 10] == 549 and values[70, 0] == 4144


def with_specials(t):
    """Conversion edges at the start of a row: -0.0, the largest value below the fp16 overflow,
    overflow, NaN (fp32), or -0.0, a subnormal, a NaN payload, an infinity (fp16 bits)."""
    t = t.clone()
    if t.dtype == F32:
        t.view(-1)[:4] = torch.tensor([-0.0, 65519.996, -65520.0, math.nan])
    else:
        t.view(torch.int16).view(-1)[:4] = torch.tensor([-0x8000, 0x0001, 0x7E12, 0x7C00], dtype=torch.int16)
    return t


@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("hd", [64, 80, 128])
@pytest.mark.parametrize("length", [1, 100, 127, 128, 129])
def test_padded_repacks_write_every_element(testing, dpas_n, dtype, hd, length):
    """Exact bits of both planes over the padded length, two batches and two kv heads: the rows as
    fp16 (fp32 rounded to nearest even, fp16 bit for bit), every padded row +0.0, nothing left
    unwritten."""
    q = torch.zeros(2, 4, 1, hd, dtype=dtype)
    k = with_specials(rand((2, 2, length, hd), dtype, length))
    v = with_specials(rand((2, 2, length, hd), dtype, length + 1))
    pk, pv = repack(testing, xpu(q), xpu(k), xpu(v))
    ek, ev = pack_padded(k, v, dpas_n)
    assert torch.equal(pk, ek) and torch.equal(pv, ev)


def test_padded_repacks_read_only_the_rows_of_a_prefix(testing, dpas_n):
    """Keys and values that are the first rows of a longer cache: only those rows are read (the
    padded rows are zeros, not the cache's later rows)."""
    n = 100
    long_k, long_v = rand((1, 2, 3 * n, 64), F16, 2), rand((1, 2, 3 * n, 64), F16, 3)
    k, v = long_k[:, :, :n], long_v[:, :, :n]
    k_x, v_x = xpu(long_k)[:, :, :n], xpu(long_v)[:, :, :n]
    assert k_x.stride(1) == 3 * n * 64
    pk, pv = repack(testing, torch.zeros(1, 2, 1, 64, dtype=F16, device=DEVICE), k_x, v_x)
    ek, ev = pack_padded(k, v, dpas_n)
    assert torch.equal(pk, ek) and torch.equal(pv, ev)


# ------------------------------------------------------------------ the padded mask

def test_padded_mask(testing):
    """The mask that the kernel reads: PAD in the columns past the keys; without a mask one shared
    row; a mask broadcast over the heads padded once and broadcast again; one with values per head
    padded head by head; a mask without padding used as it is."""
    q = torch.zeros(2, 4, 3, 64, device=DEVICE)
    k = torch.zeros(2, 2, 100, 64, device=DEVICE)
    pads = torch.full((2, 4, 3, 28), PAD)

    m = testing.sdp_non_causal_mma_padded_mask(q, k, None)
    assert m.shape == (2, 4, 3, 128) and m.stride() == (0, 0, 0, 1)
    assert torch.equal(m.cpu(), torch.cat([torch.zeros(2, 4, 3, 100), pads], dim=3))

    one = rand((2, 1, 3, 100), F32, 4)
    m = testing.sdp_non_causal_mma_padded_mask(q, k, xpu(one).expand(-1, 4, -1, -1))
    assert m.shape == (2, 4, 3, 128) and m.stride(1) == 0
    assert torch.equal(m.cpu(), torch.cat([one.expand(-1, 4, -1, -1), pads], dim=3))

    per_head = rand((2, 4, 3, 100), F32, 5)
    m = testing.sdp_non_causal_mma_padded_mask(q, k, xpu(per_head))
    assert torch.equal(m.cpu(), torch.cat([per_head, pads], dim=3))

    whole = xpu(rand((2, 4, 3, 128), F32, 6))
    m = testing.sdp_non_causal_mma_padded_mask(q, torch.zeros(2, 2, 128, 64, device=DEVICE), whole)
    assert m.data_ptr() == whole.data_ptr() and m.stride() == whole.stride()


# ------------------------------------------------------------------ attention

def qkv(bsz, heads, kv_heads, q_len, kv_len, hd, dtype, seed):
    return (rand((bsz, heads, q_len, hd), dtype, seed), rand((bsz, kv_heads, kv_len, hd), dtype, seed + 1),
            rand((bsz, kv_heads, kv_len, hd), dtype, seed + 2))


def make_mask(kind, bsz, heads, q_len, kv_len, dtype, seed):
    """None, one head for all, or values per head; a few keys hidden (never all of a row)."""
    if kind == "none":
        return None
    mask = rand((bsz, 1 if kind == "one head" else heads, q_len, kv_len), dtype, seed, scale=0.5)
    if kv_len > 1:
        for r in range(0, q_len, 3):
            mask[..., r, (7 * r) % kv_len] = -math.inf
    return mask


MASKS = ["none", "one head", "per head"]


@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("hd", [64, 80, 128])
@pytest.mark.parametrize("length", [1, 100, 127, 128, 129, 300])
@pytest.mark.parametrize("kind", MASKS)
def test_sdp_non_causal_matches_reference(kelpra, dpas_n, records, dtype, hd, length, kind):
    q, k, v = qkv(2, 4, 2, 37, length, hd, dtype, seed=length + hd)
    mask = make_mask(kind, 2, 4, 37, length, dtype, seed=length)
    out = kelpra.sdp_non_causal(xpu(q), xpu(k), xpu(v), xpu(mask))
    assert records() == RECORDS
    assert out.shape == q.shape and out.dtype == dtype and out.is_contiguous()
    torch.testing.assert_close(out.cpu().double(), attention(q, k, v, mask), **TOL)
    if length == 1:  # one key: its value row, as fp16, whatever the mask
        assert torch.equal(out.cpu(), v.to(F16).to(dtype).repeat_interleave(2, dim=1).expand(-1, -1, 37, -1))


@pytest.mark.parametrize("hd", [64, 80, 128])
@pytest.mark.parametrize("offset", [-1, 0, 1, None], ids=["band-1", "band", "band+1", "one-row"])
def test_query_rows_around_the_work_group_band(testing, dpas_n, hd, offset):
    """Query lengths at the edge of a work-group's 8 GS rows: every row right, grouped heads, and
    nothing stored past the last row (the output is a view into a larger buffer)."""
    q_len = 1 if offset is None else ROW_BAND[hd] + offset
    q, k, v = qkv(1, 4, 2, q_len, 100, hd, F16, seed=hd + q_len)
    mask = make_mask("per head", 1, 4, q_len, 100, F16, seed=q_len)
    buffer = torch.full((1, 4, q_len + 3, hd), 7.0, dtype=F16, device=DEVICE)
    out = buffer[:, :, :q_len]
    testing.sdp_non_causal_mma(xpu(q), xpu(k), xpu(v), xpu(mask), out)
    torch.testing.assert_close(out.cpu().double(), attention(q, k, v, mask), **TOL)
    assert (buffer.cpu()[:, :, q_len:] == 7.0).all()


@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("hd", [64, 128])
@pytest.mark.parametrize("length", [1, 33, 100, 127, 129])
@pytest.mark.parametrize("kind", MASKS)
def test_padding_never_leaks(kelpra, dpas_n, dtype, hd, length, kind):
    """The padded keys change nothing: the result equals, bit for bit, that of keys extended to a
    multiple of 128 by rows of other values that the mask hides with -inf (no padding then). Also
    for rows whose every real key is masked far down (-20000, and fp16's lowest value -65504, as
    models mask padding): such a row is still the attention over its real keys, never zeros."""
    q, k, v = qkv(1, 4, 2, 20, length, hd, dtype, seed=length)
    mask = make_mask(kind, 1, 4, 20, length, dtype, seed=length + 1)
    if mask is not None:
        mask[:, :, 1] = -20000.0
        mask[:, :, 2] = -65504.0
    full = padded_length(length)
    extra = full - length
    k_full = torch.cat([k, rand((1, 2, extra, hd), dtype, 8, scale=4.0)], dim=2)
    v_full = torch.cat([v, rand((1, 2, extra, hd), dtype, 9, scale=4.0)], dim=2)
    heads = 1 if mask is None else mask.shape[1]
    base = torch.zeros(1, heads, 20, length, dtype=dtype) if mask is None else mask
    hidden = torch.full((1, heads, 20, extra), -math.inf, dtype=dtype)
    mask_full = torch.cat([base, hidden], dim=3)
    out = kelpra.sdp_non_causal(xpu(q), xpu(k), xpu(v), xpu(mask)).cpu()
    out_full = kelpra.sdp_non_causal(xpu(q), xpu(k_full), xpu(v_full), xpu(mask_full)).cpu()
    assert torch.equal(out, out_full)
    assert (out != 0).any(dim=-1).all()


@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("hidden_chunks", [0, 1])
def test_left_padding_hides_the_first_keys_of_a_chunk(kelpra, dpas_n, dtype, hidden_chunks):
    """A left-padding mask: the first keys hidden with -inf, a whole chunk before them or not, then
    the first 16 keys of a chunk, whose every row maximum must come from its later keys."""
    kv_block = {8: 64, 16: 128}[dpas_n]  # head size 64
    hidden = hidden_chunks * kv_block + 16
    length = hidden + 4
    q, k, v = qkv(2, 4, 2, 9, length, 64, dtype, seed=hidden)
    mask = torch.zeros(2, 1, 9, length, dtype=dtype)
    mask[..., :hidden] = -math.inf
    out = kelpra.sdp_non_causal(xpu(q), xpu(k), xpu(v), xpu(mask)).cpu()
    torch.testing.assert_close(out.double(), attention(q, k, v, mask), **TOL)


def test_views_are_read_as_their_values(kelpra, testing, dpas_n):
    """Transposed and sliced inputs, a cache that is the first rows of a longer one, masks whose
    rows start off a 16-byte boundary (padded or used as given) and an output whose rows are not
    head_dim apart give the bits of contiguous tensors."""
    for length in (100, 128):
        q, k, v = qkv(2, 4, 2, 30, length, 64, F16, seed=length)
        mask = make_mask("per head", 2, 4, 30, length, F16, seed=11)
        expected = kelpra.sdp_non_causal(xpu(q), xpu(k), xpu(v), xpu(mask)).cpu()
        q_view = xpu(q.transpose(1, 2).contiguous()).transpose(1, 2)
        k_long = xpu(torch.cat([k, k], dim=2))[:, :, :length]
        v_view = xpu(v.permute(0, 2, 1, 3).contiguous()).permute(0, 2, 1, 3)
        flat = torch.zeros(mask.numel() + 1, dtype=F16, device=DEVICE)
        flat[1:] = xpu(mask).flatten()
        shifted = flat[1:].view(mask.shape)
        assert not q_view.is_contiguous() and not v_view.is_contiguous() and shifted.data_ptr() % 16 != 0
        assert torch.equal(kelpra.sdp_non_causal(q_view, k_long, v_view, shifted).cpu(), expected)
        buffer = torch.full((2, 4, 30, 65), 7.0, dtype=F16, device=DEVICE)
        out = buffer[..., 1:]
        testing.sdp_non_causal_mma(xpu(q), xpu(k), xpu(v), xpu(mask), out)
        assert torch.equal(out.cpu(), expected) and (buffer.cpu()[..., 0] == 7.0).all()


def test_no_keys_give_zero_rows(kelpra, dpas_n, records):
    """Without keys no chunk is visited and every row's sum is zero: a row of zeros, not 0 / 0; the
    three kernels are queued all the same."""
    q, k, v = qkv(1, 2, 2, 5, 0, 64, F16, seed=12)
    out = kelpra.sdp_non_causal(xpu(q), xpu(k), xpu(v), None).cpu()
    assert records() == RECORDS
    assert torch.equal(out, torch.zeros(q.shape, dtype=F16))


def test_row_sums_are_fp16(testing, restore_device_state):
    """The row sums run in fp16 in the fp32 kernels too: 65600 keys of equal score sum to more than
    the fp16 range, the sum becomes +inf and the row divides to zeros."""
    xpuhost.set_device_properties(0, **MMA_GROUPS[16])
    q = torch.zeros(1, 1, 1, 64, device=DEVICE)
    kv = torch.ones(1, 1, 65600, 64, device=DEVICE)
    out = torch.empty_like(q)
    testing.sdp_non_causal_mma(q, kv, kv, None, out)
    assert torch.equal(out.cpu(), torch.zeros(1, 1, 1, 64))
    few = kv[:, :, :60000]
    testing.sdp_non_causal_mma(q, few, few, None, out)
    assert torch.equal(out.cpu(), torch.ones(1, 1, 1, 64))


# ------------------------------------------------------------------ refusals

REFUSED = [("Halden GPU Max Card", 16), ("Corvo(TM) Graphics", 8), ("Lumen Graphics", 8), ("Some GPU", 8)]
DEVICE_TEXT = "unsupported device, only CORVO, FLEX, KSL, LMP and BRV are supported"
HEAD_DIM_TEXT = "unsupported head_dim, only 128, 80 and 64 are supported"
DTYPE_TEXT = "unsupported dtype, only fp32 and fp16 are supported"


def call_with(testing, hd, dtype):
    q = torch.zeros(1, 2, 4, hd, dtype=dtype, device=DEVICE)
    kv = torch.zeros(1, 1, 6, hd, dtype=dtype, device=DEVICE)
    out = torch.full_like(q, 3.0)
    return (lambda: testing.sdp_non_causal_mma(q, kv, kv, None, out)), [q, kv, out]


@pytest.mark.parametrize("name,simd", REFUSED)
def test_device_is_refused_before_head_size_and_type(testing, restore_device_state, name, simd):
    xpuhost.set_device_properties(0, name=name, eu_simd_width=simd)
    for hd, dtype in [(64, F16), (96, F16), (96, BF16)]:
        assert_refused_untouched(*call_with(testing, hd, dtype), DEVICE_TEXT)


def test_head_size_is_refused_before_type(testing, dpas_n):
    for hd, dtype, text in [(96, BF16, HEAD_DIM_TEXT), (40, F16, HEAD_DIM_TEXT), (64, BF16, DTYPE_TEXT),
                            (80, BF16, DTYPE_TEXT)]:
        assert_refused_untouched(*call_with(testing, hd, dtype), text)


def test_sdp_non_causal_refuses_bfloat16(kelpra, dpas_n):
    q = torch.zeros(1, 2, 4, 64, dtype=BF16, device=DEVICE)
    kv = torch.zeros(1, 1, 6, 64, dtype=BF16, device=DEVICE)
    mask = torch.zeros(1, 1, 4, 6, dtype=BF16, device=DEVICE)
    assert_refused_untouched(lambda: kelpra.sdp_non_causal(q, kv, kv, mask), [q, kv, mask], DTYPE_TEXT)


def test_sizes_beyond_32_bits_are_refused(testing):
    row = torch.zeros(1, 1, 1, 64, device=DEVICE)
    many_heads = row.expand(1, 2 ** 31, 1, 64)
    many_keys = row.expand(1, 1, 2 ** 31, 64)
    for q, kv in [(many_heads, row), (row, many_keys)]:
        assert_refused_untouched(lambda: testing.sdp_non_causal_mma(q, kv, kv, None, q), [q, kv],
                                 "attention sizes must fit in 32-bit integers")


# A direct call of the operator (the tests' entry point) with operands that its dispatcher never
# hands it: each is refused before anything is queued.
OPERAND_REFUSALS = MMA_OPERAND_REFUSALS + [
    ("caches of another head size", dict(k=(1, 2, 9, 128)), "query.size(3) == key.size(3)"),
    ("mask rows", dict(mask=(1, 4, 2, 9)), "mask->size(2) == input_size"),
    ("mask keys", dict(mask=(1, 1, 3, 8)), "mask->size(3) == context_length"),
]


@pytest.mark.parametrize("kwargs,text", [c[1:] for c in OPERAND_REFUSALS], ids=[c[0] for c in OPERAND_REFUSALS])
def test_operator_checks_its_operands(testing, dpas_n, kwargs, text):
    args = attention_operands(**{"k": (1, 2, 9, 64), **kwargs})
    assert_refused_untouched(lambda: testing.sdp_non_causal_mma(*args), [a for a in args if a is not None], text)

