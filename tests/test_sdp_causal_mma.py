"""Causal attention on the matrix engine: the repacks into the packed fp16 tiles (exact bits against
the layout's offset maps) and `sdp_causal` on the matrix-engine GPUs against the float64 reference."""
import math

import pytest
import torch
import xpuhost

from conftest import DEVICE

F32, F16 = torch.float32, torch.float16

# The two GPU groups: dpas execution size N -> a device that selects it.
GROUPS = {8: dict(name="Corvo(TM) A Graphics", eu_simd_width=8),
          16: dict(name="Corvo(TM) Graphics", eu_simd_width=16)}
KV_BLOCK = {8: 32, 16: 64}
FILL = 0x7E55  # a NaN pattern that no repack writes


@pytest.fixture(params=[8, 16], ids=["n8", "n16"])
def dpas_n(request):
    saved = xpuhost.device_properties(0)
    xpuhost.set_device_properties(0, **GROUPS[request.param])
    yield request.param
    xpuhost.set_device_properties(0, name=saved["name"], eu_simd_width=saved["eu_simd_width"])


@pytest.fixture
def records():
    xpuhost.clear_profiler_records()
    yield lambda: list(xpuhost.profiler_records())
    xpuhost.clear_profiler_records()


def gen(seed):
    return torch.Generator().manual_seed(seed)


def rand(shape, dtype, seed, scale=1.0):
    return (torch.randn(shape, generator=gen(seed), dtype=torch.float64) * scale).to(dtype)


# ------------------------------------------------------------------ the packing reference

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
    bits = rows.to(F16).view(torch.int16).reshape(-1, length * hd)
    out = torch.full_like(bits, FILL)
    out[:, offsets[:whole].flatten()] = bits[:, : whole * hd]
    return out.view(rows.shape)


def packed_pair(k, v, n):
    return pack(k, key_offsets(k.shape[2], k.shape[3], n), n), \
        pack(v, value_offsets(v.shape[2], v.shape[3], n, KV_BLOCK[n]), KV_BLOCK[n])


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
            length = 2 * KV_BLOCK[n]
            assert torch.equal(key_offsets(length, hd, n).flatten().sort().values, torch.arange(length * hd))
            assert torch.equal(value_offsets(length, hd, n, KV_BLOCK[n]).flatten().sort().values,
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
    n = 2 * KV_BLOCK[dpas_n]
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
    unpacked = pk.flatten()[key_offsets(n, 64, dpas_n).flatten()].view(n, 64)
    assert int(unpacked[-1, -1]) & 0x7C00 == 0x7C00 and int(unpacked[-1, -1]) & 0x3FF != 0  # NaN stays NaN


def test_fp16_sources_move_bit_for_bit(testing, dpas_n):
    n = KV_BLOCK[dpas_n]
    bits = torch.randint(-0x8000, 0x8000, (1, 2, n, 128), generator=gen(4), dtype=torch.int16)
    bits.view(-1)[:6] = torch.tensor([0x7C01, 0x7E12, -0x0200, 0x0001, -0x8000, 0x7C00],
                                     dtype=torch.int16)
    k = bits.view(F16)
    pk, pv = repack(testing, torch.zeros(1, 2, 1, 128, dtype=F16, device=DEVICE), k.to(DEVICE), k.to(DEVICE))
    ek, ev = packed_pair(k, k, dpas_n)
    assert torch.equal(pk, ek) and torch.equal(pv, ev)
    # Unpacking with the offset maps gives the source bits back.
    assert torch.equal(pk[0, 1].flatten()[key_offsets(n, 128, dpas_n).flatten()].view(n, 128), bits[0, 1])
    assert torch.equal(pv[0, 1].flatten()[value_offsets(n, 128, dpas_n, n).flatten()].view(n, 128), bits[0, 1])


def test_repacks_read_strided_caches(testing, dpas_n):
    """A cache that is the first rows of a longer one (head stride beyond the rows) is read in
    place; a transposed view is read as its values."""
    n = KV_BLOCK[dpas_n] + 3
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
