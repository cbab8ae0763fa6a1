"""Causal attention on the matrix engine: the repacks into the packed fp16 tiles (exact bits against
the layout's offset maps) and `sdp_causal` on the matrix-engine GPUs against the float64 reference."""
import math

import pytest
import torch
import xpuhost

from attention_reference import attention
from conftest import DEVICE, MMA_OPERAND_REFUSALS, assert_refused_untouched, attention_operands, gen, rand
from packing_reference import FILL, causal_kv_block, key_offsets, pack, pack_causal, unpack, value_offsets

F32, F16 = torch.float32, torch.float16


def packed_pair(k, v, n):
    return pack_causal(k, v, n, FILL)


def filled(shape):
    return torch.full(shape, FILL, dtype=torch.int16).view(F16).to(DEVICE)


def repack(testing, q, k, v):
    """Both repacks of the set that the query selects, into caches filled with FILL; their bits."""
    shape = (q.shape[0], k.shape[1], k.shape[2], q.shape[3])
    pk, pv = filled(shape), filled(shape)
    testing.sdp_causal_mma_repack(q, k, v, pk, pv)
    return pk.cpu().view(torch.int16), pv.cpu().view(torch.int16)


# Offsets of the layout's worked examples: keys with N 8 and D 64, values with N 8, KB 32, D 64.
KEY_EXAMPLE = {(0, 0): 0, (0, 1): 1, (0, 2): 16, (0, 3): 17, (1, 0): 2, (1, 3): 19, (7, 0): 14, (7, 3): 31,
               (8, 0): 512, (8, 1): 513, (8, 2): 528, (9, 3): 531}
VALUE_EXAMPLE = {(0, 0): 0, (0, 1): 2, (0, 7): 14, (0, 8): 256, (0, 9): 258, (0, 63): 1806, (1, 0): 1, (1, 63): 1807,
                 (2, 0): 16, (3, 9): 275, (30, 0): 240, (30, 63): 2046, (31, 8): 497, (31, 63): 2047,
                 (32, 0): 2048, (32, 10): 2308, (33, 10): 2309, (33, 63): 3855}


def test_offset_maps_match_the_worked_examples():
    keys = key_offsets(10, 64, 8)
    assert all(keys[t, d] == off for (t, d), off in KEY_EXAMPLE.items())
    assert key_offsets(18, 128, 16)[17, 5] == 2115
    values = value_offsets(34, 64, 8, 32)
    assert all(values[t, d] == off for (t, d), off in VALUE_EXAMPLE.items())
    # Both maps are one-to-one onto a plane of whole blocks.
    for n in (8, 16):
        for hd in (64, 128):
            length = 2 * causal_kv_block(n)
            assert torch.equal(key_offsets(length, hd, n).flatten().sort().values, torch.arange(length * hd))
            assert torch.equal(value_offsets(length, hd, n, causal_kv_block(n)).flatten().sort().values,
                               torch.arange(length * hd))


# ------------------------------------------------------------------ repacks

@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("hd", [64, 128])
@pytest.mark.parametrize("length", [1, 7, 15, 17, 33, 64, 100, 128])
def test_repacks_place_every_element_by_the_offset_maps(testing, dpas_n, dtype, hd, length):
    """Exact bits of both packed caches, grouped heads and two batches; the last rows of a partial
    block are not written (they keep the fill)."""
    q = torch.zeros(2, 8, 1, hd, dtype=dtype)
    k, v = rand((2, 2, length, hd), dtype, length), rand((2, 2, length, hd), dtype, length + 1)
    pk, pv = repack(testing, q.to(DEVICE), k.to(DEVICE), v.to(DEVICE))
    ek, ev = packed_pair(k, v, dpas_n)
    assert torch.equal(pk, ek) and torch.equal(pv, ev)


def test_repacks_of_the_worked_examples(testing):
    """Element (t, d) carries the bit pattern t * 64 + d: the patterns land where the layout's
    examples say."""
    code = (torch.arange(64).view(-1, 1) * 64 + torch.arange(64).view(1, -1)).to(torch.int16)
    code = code.view(F16).view(1, 1, 64, 64)
    pk, pv = repack(testing, torch.zeros(1, 1, 1, 64, dtype=F16, device=DEVICE), code.to(DEVICE), code.to(DEVICE))
    pk, pv = pk.flatten(), pv.flatten()
    assert all(pk[off] == t * 64 + d for (t, d), off in KEY_EXAMPLE.items())
    assert all(pv[off] == t * 64 + d for (t, d), off in VALUE_EXAMPLE.items())


FP32_ROUNDING = [  # fp32 value -> fp16 bits
    (1.0, 0x3C00), (1 / 3, 0x3555), (-0.0, 0x8000), (65519.996, 0x7BFF), (65520.0, 0x7C00), (-65520.0, 0xFC00),
    (1.0e5, 0x7C00), (1 + 2 ** -11, 0x3C00), (1 + 3 * 2 ** -11, 0x3C02), (2 ** -25, 0x0000), (3 * 2 ** -25, 0x0002),
    (2 ** -24, 0x0001), (-(2 ** -14), 0x8400), (math.inf, 0x7C00), (-math.inf, 0xFC00),
]


def test_fp32_sources_round_to_nearest_even(testing, dpas_n):
    n = 2 * causal_kv_block(dpas_n)
    k = rand((1, 1, n, 64), F32, 3)
    specials = torch.tensor([x for x, _ in FP32_ROUNDING], dtype=F32)
    k.view(-1)[: 5 * len(specials):5] = specials
    k.view(-1)[-1] = math.nan
    v = k.flip(2)
    pk, pv = repack(testing, torch.zeros(1, 1, 1, 64, device=DEVICE), k.to(DEVICE), v.to(DEVICE))
    ek, ev = packed_pair(k, v, dpas_n)
    assert torch.equal(pk, ek) and torch.equal(pv, ev)
    # The reference conversion itself, against the fixed bits.
    assert [int(b) & 0xFFFF for b in specials.to(F16).view(torch.int16)] == [b for _, b in FP32_ROUNDING]
    unpacked = unpack(pk, key_offsets(n, 64, dpas_n))[0, 0]
    assert int(unpacked[-1, -1]) & 0x7C00 == 0x7C00 and int(unpacked[-1, -1]) & 0x3FF != 0  # NaN stays NaN


def test_fp16_sources_move_bit_for_bit(testing, dpas_n):
    n = causal_kv_block(dpas_n)
    bits = torch.randint(-0x8000, 0x8000, (1, 2, n, 128), generator=gen(4), dtype=torch.int16)
    bits.view(-1)[:6] = torch.tensor([0x7C01, 0x7E12, -0x0200, 0x0001, -0x8000, 0x7C00],
                                     dtype=torch.int16)
    k = bits.view(F16)
    pk, pv = repack(testing, torch.zeros(1, 2, 1, 128, dtype=F16, device=DEVICE), k.to(DEVICE), k.to(DEVICE))
    ek, ev = packed_pair(k, k, dpas_n)
    assert torch.equal(pk, ek) and torch.equal(pv, ev)
    # Unpacking with the offset maps gives the source bits back.
    assert torch.equal(unpack(pk, key_offsets(n, 128, dpas_n)), bits)
    assert torch.equal(unpack(pv, value_offsets(n, 128, dpas_n, n)), bits)


def test_repacks_read_strided_caches(testing, dpas_n):
    """A cache that is the first rows of a longer one (head stride beyond the rows) is read in
    place; a transposed view is read as its values."""
    n = causal_kv_block(dpas_n) + 3
    long_k = rand((2, 2, 2 * n, 64), F16, 5)
    long_v = rand((2, 2, 2 * n, 64), F16, 6)
    k, v = long_k[:, :, :n], long_v[:, :, :n]
    q = torch.zeros(2, 2, 1, 64, dtype=F16, device=DEVICE)
    expected = packed_pair(k, v, dpas_n)
    k_x = long_k.to(DEVICE)[:, :, :n]
    v_t = v.transpose(1, 2).contiguous().to(DEVICE).transpose(1, 2)
    assert k_x.stride(1) == 2 * n * 64 and not v_t.is_contiguous()
    pk, pv = repack(testing, q, k_x, v_t)
    assert torch.equal(pk, expected[0]) and torch.equal(pv, expected[1])


def test_repacks_record_even_without_a_block(testing, dpas_n, records):
    q = torch.zeros(1, 1, 1, 64, device=DEVICE)
    k = torch.ones(1, 1, dpas_n - 1, 64, device=DEVICE)
    pk, pv = repack(testing, q, k, k)
    assert records() == ["reshape key cache", "reshape value cache"]
    assert (pk == FILL).all() and (pv == FILL).all()


# ------------------------------------------------------------------ attention

TOL = dict(atol=1e-2, rtol=1e-2)  # every score and weight passes through fp16, whatever the input type


def qkv(bsz, heads, kv_heads, length, hd, dtype, seed):
    return (rand((bsz, heads, length, hd), dtype, seed), rand((bsz, kv_heads, length, hd), dtype, seed + 1),
            rand((bsz, kv_heads, length, hd), dtype, seed + 2))


def causal_mask(bsz, heads, length, dtype, seed):
    """Random values, with a few visible keys hidden (never a row's own position)."""
    mask = rand((bsz, heads, length, length), dtype, seed, scale=0.5)
    for r in range(1, length, 7):
        mask[..., r, : r // 2] = -math.inf
    return mask


def xpu(t):
    return None if t is None else t.to(DEVICE)


@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("hd", [64, 128])
@pytest.mark.parametrize("length", [1, 31, 32, 33, 63, 64, 65, 100, 300])
@pytest.mark.parametrize("with_mask", [False, True], ids=["nomask", "mask"])
def test_sdp_causal_matches_reference(kelpra, dpas_n, records, dtype, hd, length, with_mask):
    q, k, v = qkv(2, 4, 2, length, hd, dtype, seed=length + hd)
    mask = causal_mask(2, 4, length, dtype, 7) if with_mask else None
    out = kelpra.sdp_causal(xpu(q), xpu(k), xpu(v), xpu(mask))
    assert records() == ["reshape key cache", "reshape value cache", "sdp causal"]
    assert out.shape == q.shape and out.dtype == dtype and out.is_contiguous()
    torch.testing.assert_close(out.cpu().double(), attention(q, k, v, mask, causal=True), **TOL)
    # Position 0 sees one key: its value row, as fp16 (stored in the output's type).
    row0 = v.to(F16).to(dtype).repeat_interleave(2, dim=1)[:, :, 0]
    assert torch.equal(out.cpu()[:, :, 0], row0)


@pytest.mark.parametrize("dtype", [F32, F16])
def test_rows_ignore_later_positions(kelpra, dpas_n, monkeypatch, dtype):
    """Row r depends on keys, values and mask columns 0 ... r only, bit for bit: across the chunk
    edges and inside the diagonal block."""
    monkeypatch.setenv("ZORVEL_LLM_SDP_IGNORE_MASK", "0")  # keep the mask of a batch of one
    n = 150
    q, k, v = qkv(1, 4, 1, n, 64, dtype, seed=11)
    mask = rand((1, 4, n, n), dtype, 12)
    out = kelpra.sdp_causal(xpu(q), xpu(k), xpu(v), xpu(mask)).cpu()
    for r in [0, 1, 31, 32, 63, 64, 100, 127, 128]:
        k2, v2, m2 = k.clone(), v.clone(), mask.clone()
        k2[:, :, r + 1:] = rand(k2[:, :, r + 1:].shape, dtype, 13)
        v2[:, :, r + 1:] = rand(v2[:, :, r + 1:].shape, dtype, 14)
        m2[..., r + 1:] = rand(m2[..., r + 1:].shape, dtype, 15)
        out2 = kelpra.sdp_causal(xpu(q), xpu(k2), xpu(v2), xpu(m2)).cpu()
        assert torch.equal(out2[:, :, : r + 1], out[:, :, : r + 1])


@pytest.mark.parametrize("dtype", [F32, F16])
def test_grouped_heads_read_their_kv_head(kelpra, dpas_n, dtype):
    """32 query heads over 8 kv heads: swapping kv heads 1 and 2 changes query heads 4 to 11 only."""
    q, k, v = qkv(1, 32, 8, 70, 128, dtype, seed=16)
    out = kelpra.sdp_causal(xpu(q), xpu(k), xpu(v), None).cpu()
    torch.testing.assert_close(out.double(), attention(q, k, v, causal=True), **TOL)
    k2, v2 = k.clone(), v.clone()
    k2[:, [1, 2]], v2[:, [1, 2]] = k[:, [2, 1]], v[:, [2, 1]]
    out2 = kelpra.sdp_causal(xpu(q), xpu(k2), xpu(v2), None).cpu()
    assert torch.equal(out2[:, :4], out[:, :4]) and torch.equal(out2[:, 12:], out[:, 12:])
    assert not torch.equal(out2[:, 4:12], out[:, 4:12])


@pytest.mark.parametrize("dtype", [F32, F16])
def test_large_weighted_sums_stay_in_fp32(kelpra, dpas_n, dtype):
    """Values about 1000 over three chunks and more before a row's diagonal block, weighted almost
    alike (a small query): a row's weighted value sums pass the fp16 range (65504) long before the
    row is divided by its sum, which only an fp32 accumulator holds."""
    n = 3 * causal_kv_block(dpas_n) + 2
    q, k, v = qkv(1, 2, 2, n, 64, dtype, seed=23)
    q = (0.1 * q.double()).to(dtype)
    v = (1000.0 + v.double()).to(dtype)
    out = kelpra.sdp_causal(xpu(q), xpu(k), xpu(v), None).cpu()
    assert torch.isfinite(out).all()
    torch.testing.assert_close(out.double(), attention(q, k, v, causal=True), atol=0.5, rtol=1e-3)


@pytest.mark.parametrize("length", [100, 128])
def test_rows_the_repacks_leave_unwritten_are_never_read(testing, dpas_n, length):
    """The operator's packed caches, filled beforehand with NaN or with zeros: the rows past the last
    whole block keep their fill, and the result does not depend on it."""
    q, k, v = qkv(1, 2, 2, length, 64, F16, seed=17)
    mask = causal_mask(1, 2, length, F16, 18)
    results = []
    for fill in (FILL, 0):
        pk = torch.full((1, 2, length, 64), fill, dtype=torch.int16).view(F16).to(DEVICE)
        pv = torch.full((1, 2, length, 64), fill, dtype=torch.int16).view(F16).to(DEVICE)
        out = torch.empty(q.shape, dtype=F16, device=DEVICE)
        testing.sdp_causal_mma_with_caches(xpu(q), xpu(k), xpu(v), xpu(mask), out, pk, pv)
        ek, ev = packed_pair(k, v, dpas_n)
        keep = lambda t: t.masked_fill(t == FILL, fill)  # noqa: E731
        assert torch.equal(pk.cpu().view(torch.int16), keep(ek)) and torch.equal(pv.cpu().view(torch.int16), keep(ev))
        results.append(out.cpu())
    assert torch.equal(results[0], results[1])
    torch.testing.assert_close(results[0].double(), attention(q, k, v, mask, causal=True), **TOL)


@pytest.mark.parametrize("dtype,length", [(F16, 100), (F16, 33), (F32, 33), (F32, 70)])
def test_masks_of_any_row_stride(kelpra, dpas_n, dtype, length):
    """Mask rows whose byte stride is no multiple of 16 (fp16 with 100 keys, fp32 with 33), also one
    starting off a 16-byte boundary, give the result of an aligned mask."""
    q, k, v = qkv(2, 2, 2, length, 64, dtype, seed=19)
    mask = causal_mask(2, 2, length, dtype, 20)
    flat = torch.zeros(mask.numel() + 1, dtype=dtype, device=DEVICE)
    flat[1:] = xpu(mask).flatten()
    shifted = flat[1:].view(mask.shape)
    for m in (xpu(mask), shifted, xpu(mask[:, :1]).expand(-1, 2, -1, -1)):
        out = kelpra.sdp_causal(xpu(q), xpu(k), xpu(v), m).cpu()
        torch.testing.assert_close(out.double(), attention(q, k, v, m.cpu(), causal=True), **TOL)


def test_views_are_read_as_their_values(kelpra, testing, dpas_n):
    """Transposed and sliced inputs, a cache that is a prefix of a longer one and an output whose rows
    are off a 16-byte boundary give the bits of contiguous tensors."""
    n = 70
    q, k, v = qkv(2, 4, 2, n, 64, F16, seed=21)
    mask = causal_mask(2, 4, n, F16, 22)
    expected = kelpra.sdp_causal(xpu(q), xpu(k), xpu(v), xpu(mask)).cpu()
    q_view = q.transpose(1, 2).contiguous().to(DEVICE).transpose(1, 2)
    k_long = torch.cat([k, k], dim=2).to(DEVICE)[:, :, :n]
    v_view = v.permute(0, 2, 1, 3).contiguous().to(DEVICE).permute(0, 2, 1, 3)
    assert not q_view.is_contiguous() and not v_view.is_contiguous() and k_long.stride(1) == 2 * n * 64
    assert torch.equal(kelpra.sdp_causal(q_view, k_long, v_view, xpu(mask)).cpu(), expected)
    buffer = torch.full((2, 4, n, 65), 7.0, dtype=F16, device=DEVICE)
    out = buffer[..., 1:]
    testing.sdp_causal_mma(xpu(q), xpu(k), xpu(v), xpu(mask), out)
    assert torch.equal(out.cpu(), expected) and (buffer.cpu()[..., 0] == 7.0).all()


@pytest.mark.parametrize("bsz,heads,length", [(0, 2, 3), (1, 0, 3), (1, 2, 0)])
def test_empty_sizes_launch_nothing(kelpra, records, bsz, heads, length):
    q = torch.zeros(bsz, heads, length, 64, dtype=F16, device=DEVICE)
    kv = torch.zeros(bsz, 1, length, 64, dtype=F16, device=DEVICE)
    assert kelpra.sdp_causal(q, kv, kv, None).shape == (bsz, heads, length, 64)
    assert records() == ["reshape key cache", "reshape value cache", "sdp causal"]


REFUSED = [("Halden GPU Max Card", 16), ("Corvo(TM) Graphics", 8), ("Lumen Graphics", 8), ("Some GPU", 8)]


@pytest.mark.parametrize("name,simd", REFUSED)
def test_device_is_refused_before_head_size_and_type(testing, records, restore_device_state, name, simd):
    xpuhost.set_device_properties(0, name=name, eu_simd_width=simd)
    for hd, dtype in [(64, F16), (80, F16), (64, torch.bfloat16)]:
        q = torch.zeros(1, 1, 4, hd, dtype=dtype, device=DEVICE)
        with pytest.raises(RuntimeError, match="unsupported device, only CORVO, FLEX, KSL and LMP are supported"):
            testing.sdp_causal_mma(q, q, q, None, torch.empty_like(q))
    assert records() == []


def test_head_size_is_refused_before_type(testing, dpas_n, records):
    for hd, dtype, text in [(80, torch.bfloat16, "unsupported head_dim, only 128 and 64 are supported"),
                            (96, F16, "unsupported head_dim, only 128 and 64 are supported"),
                            (64, torch.bfloat16, "unsupported dtype, only fp32 and fp16 are supported")]:
        q = torch.zeros(1, 1, 4, hd, dtype=dtype, device=DEVICE)
        out = torch.full_like(q, 3.0)
        with pytest.raises(RuntimeError, match=text):
            testing.sdp_causal_mma(q, q, q, None, out)
        assert (out.cpu() == 3.0).all()
    assert records() == []


def test_sizes_beyond_32_bits_are_refused(testing, records):
    q = torch.zeros(1, 1, 1, 64, device=DEVICE).expand(1, 2 ** 31, 1, 64)
    kv = torch.zeros(1, 1, 1, 64, device=DEVICE)
    with pytest.raises(RuntimeError, match="attention sizes must fit in 32-bit integers"):
        testing.sdp_causal_mma(q, kv, kv, None, q)
    assert records() == []


# ------------------------------------------------------------------ the kernels' matrix-engine tiles

def fp32_ascending(a, b):
    """a [8, K] times b [K, N] with products exact in fp32, summed in fp32 in ascending K."""
    acc = torch.zeros(a.shape[0], b.shape[1], dtype=F32)
    for k in range(a.shape[1]):
        acc = acc + a[:, k:k + 1].float() * b[k:k + 1].float()
    return acc


@pytest.mark.parametrize("n,hd", [(8, 64), (8, 128), (16, 64), (16, 128)])
def test_score_and_value_tiles_equal_the_plain_product(testing, n, hd):
    kb = causal_kv_block(n)
    g = gen(n + hd)
    keys = (torch.randn(kb, hd, generator=g) * 4).to(F16)
    rows = torch.randn(8, hd, generator=g).to(F16)
    chunk = pack(keys.view(1, kb, hd), key_offsets(kb, hd, n), n, FILL).view(F16).flatten()
    for q in range(4):
        out = testing.mma_score_tile(rows.to(DEVICE), chunk.to(DEVICE), n, hd, q).cpu()
        assert torch.equal(out, fp32_ascending(rows, keys[q * n:(q + 1) * n].T))
    probabilities = torch.rand(8, kb, generator=g).to(F16)
    values = torch.randn(kb, hd, generator=g).to(F16)
    chunk = pack(values.view(1, kb, hd), value_offsets(kb, hd, n, kb), kb, FILL).view(F16).flatten()
    for s in range(hd // n):
        out = testing.mma_value_tile(probabilities.to(DEVICE), chunk.to(DEVICE), n, hd, s).cpu()
        assert torch.equal(out, fp32_ascending(probabilities, values[:, s * n:(s + 1) * n]))


# A direct call of the operator (the tests' entry point) with operands that its dispatcher never
# hands it: each is refused before anything is queued.
OPERAND_REFUSALS = MMA_OPERAND_REFUSALS + [
    ("key length", dict(k=(1, 2, 4, 64)), "query.size(2) == key.size(2)"),
    ("mask rows", dict(mask=(1, 4, 2, 3)), "mask->size(2) == input_size"),
]


@pytest.mark.parametrize("kwargs,text", [c[1:] for c in OPERAND_REFUSALS], ids=[c[0] for c in OPERAND_REFUSALS])
def test_operator_checks_its_operands(testing, dpas_n, kwargs, text):
    """Both entry points, with and without caller-given packed caches."""
    args = attention_operands(**kwargs)
    caches = [torch.zeros(1, 2, 3, 64, dtype=F16, device=DEVICE) for _ in range(2)]
    for call in (lambda: testing.sdp_causal_mma(*args), lambda: testing.sdp_causal_mma_with_caches(*args, *caches)):
        assert_refused_untouched(call, [a for a in args if a is not None] + caches, text)
