"""Causal attention on the matrix engine over the 8-bit cache: the repacks that decode the codes into
the packed fp16 tiles (exact bits against the packing reference over independently decoded codes)
and `sdp_fp8_causal` on the GPUs whose matrix-engine path takes it, against the float64 reference.

Fresh device memory is NaN (XPUHOST_POISON), so the rows that the repacks leave unwritten would
show in every result if the kernel read them."""
import math

import pytest
import torch
import xpuhost

from conftest import DEVICE, assert_refused_untouched, attention_operands
from fp8_code_reference import decode_reference, decode_reference_bits
from packing_reference import causal_kv_block, key_offsets, pack_causal, value_offsets
from test_sdp_fp8 import random_cache, random_query, reference

F32, F16 = torch.float32, torch.float16
BYTE = torch.uint8

# The two GPU groups: dpas execution size N -> a device that selects it (GpuType 2 and 5).
GROUPS = {8: dict(name="Corvo(TM) A Graphics", eu_simd_width=8),
          16: dict(name="Corvo(TM) B Card", eu_simd_width=16)}
MMA_RECORDS = ["reshape key cache", "reshape value cache", "sdp causal"]
TOL = dict(atol=1e-2, rtol=1e-2)  # scores, weights and the diagonal's dot products pass through fp16
FILL = 0x7E55  # a NaN pattern that no repack writes


@pytest.fixture(params=[8, 16], ids=["n8", "n16"])
def dpas_n(request, restore_device_state):
    xpuhost.set_device_properties(0, **GROUPS[request.param])
    return request.param


def xpu(t):
    return None if t is None else t.to(DEVICE)


def case(bsz, heads, kv_heads, n, hd, dtype, seed):
    kcode, vcode = random_cache(bsz, kv_heads, n, hd, seed)
    return random_query(bsz, heads, n, hd, dtype, seed), kcode, vcode


def random_mask(bsz, heads, n, dtype, seed):
    """Random values, with a few visible keys hidden (never a row's own position)."""
    mask = torch.randn(bsz, heads, n, n, generator=torch.Generator().manual_seed(seed)).to(dtype)
    for r in range(1, n, 7):
        mask[..., r, : r // 2] = -math.inf
    return mask


def expected(q, kcode, vcode, mask=None):
    """The float64 reference over the decoded caches, the query scaled by 1/sqrt(head_dim)."""
    return reference(q.double() / math.sqrt(q.shape[-1]), kcode, vcode,
                     None if mask is None else mask.expand(q.shape[:3] + (q.shape[2],)), causal=True)


def run(kelpra, q, kcode, vcode, mask=None):
    return kelpra.sdp_fp8_causal(xpu(q), xpu(kcode), xpu(vcode), xpu(mask)).cpu()


# ------------------------------------------------------------------ repacks

def packed_codes(kcode, vcode, n):
    """The packing reference over the independently decoded codes; unwritten rows keep FILL."""
    return pack_causal(decode_reference(kcode, "key"), decode_reference(vcode, "value"), n, FILL)


def repack(testing, q, kcode, vcode):
    shape = (q.shape[0], kcode.shape[1], kcode.shape[2], q.shape[3])
    pk, pv = (torch.full(shape, FILL, dtype=torch.int16).view(F16).to(DEVICE) for _ in range(2))
    testing.sdp_fp8_causal_mma_repack(xpu(q), xpu(kcode), xpu(vcode), pk, pv)
    return pk.cpu().view(torch.int16), pv.cpu().view(torch.int16)


@pytest.mark.parametrize("hd", [64, 128])
@pytest.mark.parametrize("length", [1, 7, 17, 37, 40, 63, 64, 100, 128])
def test_repacks_decode_every_code_into_place(testing, records, dpas_n, hd, length):
    """Exact bits of both packed caches, two batches of two kv heads under eight query heads; the rows
    past the last whole block are not written (they keep the fill), and every repack records."""
    g = torch.Generator().manual_seed(length + hd)
    kcode = torch.randint(0, 256, (2, 2, length, hd), generator=g, dtype=BYTE)
    vcode = torch.randint(0, 256, (2, 2, length, hd), generator=g, dtype=BYTE)
    pk, pv = repack(testing, torch.zeros(2, 8, 1, hd, dtype=F16), kcode, vcode)
    ek, ev = packed_codes(kcode, vcode, dpas_n)
    assert torch.equal(pk, ek) and torch.equal(pv, ev)
    assert records() == MMA_RECORDS[:2]


def test_repacks_of_every_byte_and_the_worked_example(testing):
    """Each of the 256 bytes in every head-dim column, as key and as value: the bits of the code's
    formula at the layout's places; key 11, element 5 lands at packed element 551 (N 8, HD 64)."""
    codes = (torch.arange(256).view(-1, 1) + torch.arange(64).view(1, -1)).remainder(256).to(BYTE)
    kcode = vcode = codes.view(1, 1, 256, 64)
    pk, pv = repack(testing, torch.zeros(1, 1, 1, 64), kcode, vcode)
    assert torch.equal(pk, packed_codes(kcode, vcode, 8)[0]) and torch.equal(pv, packed_codes(kcode, vcode, 8)[1])
    assert int(pk.flatten()[551]) & 0xFFFF == int(decode_reference_bits(codes[11, 5], "key"))
    table = {0x00: (0x1840, 0x0C40), 0x7F: (0x57C0, 0x4BC0), 0x80: (0x9840, 0x8C40), 0xFF: (0xD7C0, 0xCBC0),
             0x01: (0x18C0, 0x0CC0), 0x40: (0x3840, 0x2C40)}
    key_bits = pk.flatten()[key_offsets(256, 64, 8)[:, 0]].long() & 0xFFFF  # column 0: byte t at token t
    value_bits = pv.flatten()[value_offsets(256, 64, 8, 32)[:, 0]].long() & 0xFFFF
    for byte, (kb, vb) in table.items():
        assert (int(key_bits[byte]), int(value_bits[byte])) == (kb, vb)


def test_repacks_read_a_prefix_of_a_longer_cache(testing, dpas_n):
    """A cache whose head stride spans a longer cache is read in place, a transposed one as its values."""
    n = causal_kv_block(dpas_n) + 5
    long_k, long_v = random_cache(2, 2, 2 * n, 64, 3)
    kcode, vcode = long_k[:, :, :n], long_v[:, :, :n]
    k_view = xpu(long_k)[:, :, :n]
    v_view = vcode.transpose(1, 2).contiguous().to(DEVICE).transpose(1, 2)
    q = torch.zeros(2, 2, 1, 64)
    shape = (2, 2, n, 64)
    pk, pv = (torch.full(shape, FILL, dtype=torch.int16).view(F16).to(DEVICE) for _ in range(2))
    testing.sdp_fp8_causal_mma_repack(xpu(q), k_view, v_view, pk, pv)
    ek, ev = packed_codes(kcode, vcode, dpas_n)
    assert torch.equal(pk.cpu().view(torch.int16), ek) and torch.equal(pv.cpu().view(torch.int16), ev)


# ------------------------------------------------------------------ attention

@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("hd", [64, 128])
@pytest.mark.parametrize("with_mask", [False, True], ids=["nomask", "mask"])
def test_sdp_fp8_causal_matches_reference(kelpra, dpas_n, records, dtype, hd, with_mask):
    """Query lengths at and around both block sizes and over several blocks (odd lengths give masks
    of odd length, whose rows are no multiple of 16 bytes), grouped heads; position 0 is the
    decoded value row of its kv head."""
    for n in [1, 31, 32, 33, 63, 64, 65, 130]:
        q, kcode, vcode = case(2, 4, 2, n, hd, dtype, seed=n + hd)
        mask = random_mask(2, 4, n, dtype, n) if with_mask else None
        xpuhost.clear_profiler_records()
        out = run(kelpra, q, kcode, vcode, mask)
        assert records() == MMA_RECORDS, f"length {n}"
        assert out.shape == q.shape and out.dtype == dtype
        torch.testing.assert_close(out.double(), expected(q, kcode, vcode, mask), **TOL,
                                   msg=lambda m: f"length {n}: {m}")
        row0 = decode_reference(vcode[:, :, 0], "value").to(dtype).repeat_interleave(2, dim=1)
        assert torch.equal(out[:, :, 0], row0), f"length {n}"


@pytest.mark.parametrize("dtype", [F32, F16])
def test_unmasked_equals_zero_masked(kelpra, dpas_n, dtype):
    """The kernel without a mask is the masked one with an all-zero mask, bit for bit."""
    n = 2 * causal_kv_block(dpas_n) + 7
    q, kcode, vcode = case(2, 4, 2, n, 128, dtype, seed=5)
    zeros = torch.zeros(2, 4, n, n, dtype=dtype)
    assert torch.equal(run(kelpra, q, kcode, vcode), run(kelpra, q, kcode, vcode, zeros))


@pytest.mark.parametrize("dtype", [F32, F16])
def test_rows_ignore_later_positions(kelpra, dpas_n, monkeypatch, dtype):
    """Row r depends on codes and mask columns 0 ... r only, bit for bit: at the chunk edges and
    inside the diagonal block."""
    monkeypatch.setenv("ZORVEL_LLM_SDP_IGNORE_MASK", "0")  # keep the mask of a batch of one
    n, kb = 150, causal_kv_block(dpas_n)
    q, kcode, vcode = case(1, 4, 1, n, 64, dtype, seed=6)
    mask = random_mask(1, 4, n, dtype, 7)
    out = run(kelpra, q, kcode, vcode, mask)
    for r in [0, 1, kb - 1, kb, 2 * kb - 1, 2 * kb, 100, n - 2]:
        k2, v2, m2 = kcode.clone(), vcode.clone(), mask.clone()
        k2[:, :, r + 1:] = 0x7F
        v2[:, :, r + 1:] = 0xFF
        m2[..., r + 1:] = 1000
        assert torch.equal(run(kelpra, q, k2, v2, m2)[:, :, : r + 1], out[:, :, : r + 1]), f"row {r}"


def test_grouped_heads_read_their_kv_head(kelpra, dpas_n):
    """32 query heads over 8 kv heads: swapping kv heads 1 and 2 changes query heads 4 to 11 only."""
    q, kcode, vcode = case(1, 32, 8, 70, 128, F16, seed=8)
    out = run(kelpra, q, kcode, vcode)
    torch.testing.assert_close(out.double(), expected(q, kcode, vcode), **TOL)
    k2, v2 = kcode.clone(), vcode.clone()
    k2[:, [1, 2]], v2[:, [1, 2]] = kcode[:, [2, 1]], vcode[:, [2, 1]]
    out2 = run(kelpra, q, k2, v2)
    assert torch.equal(out2[:, :4], out[:, :4]) and torch.equal(out2[:, 12:], out[:, 12:])
    assert not torch.equal(out2[:, 4:12], out[:, 4:12])


@pytest.mark.parametrize("dtype", [F32, F16])
def test_nan_query_rows_give_zero_rows(kelpra, dpas_n, dtype):
    """A NaN anywhere in a query row makes every score of the row NaN: the row is written as zeros,
    in the first block and after the chunk loop alike; the other rows keep their values."""
    n, kb = 2 * causal_kv_block(dpas_n) + 3, causal_kv_block(dpas_n)
    q, kcode, vcode = case(2, 2, 1, n, 64, dtype, seed=9)
    clean = run(kelpra, q, kcode, vcode)
    nan_rows = [0, kb - 1, kb + 3, n - 1]
    for i, r in enumerate(nan_rows):
        q[:, :, r, 7 * i] = math.nan
    out = run(kelpra, q, kcode, vcode)
    assert bool((out[:, :, nan_rows] == 0).all())
    keep = [r for r in range(n) if r not in nan_rows]
    assert torch.equal(out[:, :, keep], clean[:, :, keep])


def test_fully_masked_rows_give_zero_rows(kelpra, dpas_n):
    """Rows whose visible keys all carry -inf are zeros; the chunk phase and the diagonal agree."""
    n, kb = causal_kv_block(dpas_n) + 9, causal_kv_block(dpas_n)
    q, kcode, vcode = case(2, 2, 2, n, 64, F32, seed=10)
    mask = torch.zeros(2, 2, n, n)
    dead = [0, 5, kb, kb + 8]
    for r in dead:
        mask[:, :, r, : r + 1] = -math.inf
    out = run(kelpra, q, kcode, vcode, mask)
    assert bool((out[:, :, dead] == 0).all())
    live = [r for r in range(n) if r not in dead]
    torch.testing.assert_close(out[:, :, live].double(), expected(q, kcode, vcode, mask)[:, :, live], **TOL)


def test_views_are_read_as_their_values(kelpra, testing, dpas_n):
    """A transposed query, a cache that is a prefix of a longer one, a mask starting off an element
    of 16 bytes and an output whose rows are off a 16-byte boundary give the bits of contiguous
    tensors."""
    n = causal_kv_block(dpas_n) + 11
    q, kcode, vcode = case(2, 4, 2, n, 64, F16, seed=11)
    mask = random_mask(2, 4, n, F16, 12)
    want = run(kelpra, q, kcode, vcode, mask)
    q_view = q.transpose(1, 2).contiguous().to(DEVICE).transpose(1, 2)
    k_long = torch.cat([kcode, kcode], dim=2).to(DEVICE)[:, :, :n]
    flat = torch.zeros(mask.numel() + 1, dtype=F16, device=DEVICE)
    flat[1:] = xpu(mask).flatten()
    shifted = flat[1:].view(mask.shape)
    assert not q_view.is_contiguous() and k_long.stride(1) == 2 * n * 64 and shifted.data_ptr() % 16 != 0
    assert torch.equal(kelpra.sdp_fp8_causal(q_view, k_long, xpu(vcode), shifted).cpu(), want)
    buffer = torch.full((2, 4, n, 65), 7.0, dtype=F16, device=DEVICE)
    out = buffer[..., 1:]
    assert testing.sdp_fp8_causal_mma(xpu(q), xpu(kcode), xpu(vcode), shifted, out) is out
    assert torch.equal(out.cpu(), want) and (buffer.cpu()[..., 0] == 7.0).all()


@pytest.mark.parametrize("props,hd,mma", [(GROUPS[8], 80, False), (GROUPS[16], 96, False), (GROUPS[8], 64, True),
                                          (GROUPS[16], 128, True), (dict(name="Lumen Graphics"), 64, False)])
def test_route_of_sdp_fp8_causal(kelpra, testing, records, restore_device_state, props, hd, mma):
    """The matrix-engine path where the predicate accepts the GPU and head size, bit for bit the
    operator's result; the vector path elsewhere."""
    xpuhost.set_device_properties(0, **props)
    q, kcode, vcode = case(1, 2, 1, 40, hd, F16, seed=hd)
    want = torch.empty(q.shape, dtype=F16, device=DEVICE)
    direct = testing.sdp_fp8_causal_mma if mma else testing.sdp_fp8_causal_vec
    direct(xpu(q), xpu(kcode), xpu(vcode), None, want)
    xpuhost.clear_profiler_records()
    out = run(kelpra, q, kcode, vcode)
    assert records() == (MMA_RECORDS if mma else ["sdp fp8 causal"])
    assert torch.equal(out, want.cpu())


# ------------------------------------------------------------------ refusals

DEVICE_TEXT = "unsupported device, only CORVO, FLEX, KSL and LMP are supported"
HEAD_TEXT = "unsupported head_dim, only 128 and 64 are supported"
DTYPE_TEXT = "unsupported dtype, only fp32 and fp16 are supported"


def test_gpu_groups_refuse_type_7(testing):
    for gpu_type in range(9):
        if gpu_type in (1, 2, 6, 5):
            assert testing.sdp_fp8_causal_mma_dpas_n(gpu_type) == (16 if gpu_type == 5 else 8)
        else:
            with pytest.raises(RuntimeError, match=DEVICE_TEXT):
                testing.sdp_fp8_causal_mma_dpas_n(gpu_type)


OPERATOR_REFUSALS = [
    ("device before head size", dict(name="Corvo(TM) Graphics", eu_simd_width=8), dict(q=(1, 4, 3, 80)),
     DEVICE_TEXT),
    ("head size before type", GROUPS[16], dict(q=(1, 4, 3, 96), qd=torch.bfloat16), HEAD_TEXT),
    ("query type", dict(name="Halden GPU Flex Card"), dict(qd=torch.bfloat16), DTYPE_TEXT),
    ("value codes", GROUPS[8], dict(vd=F16), "expected scalar type Byte"),
    ("key codes", GROUPS[16], dict(kd=F16), "expected scalar type Byte"),
    ("no kv heads", GROUPS[8], dict(k=(1, 0, 3, 64)), "query.size(1) % key.size(1) == 0"),
    ("kv heads not dividing", GROUPS[16], dict(k=(1, 3, 3, 64)), "query.size(1) % key.size(1) == 0"),
    ("value heads", GROUPS[8], dict(v=(1, 4, 3, 64)), "query.size(1) % key.size(1) == 0"),
    ("key length", GROUPS[8], dict(k=(1, 2, 4, 64)), "query.size(2) == key.size(2)"),
    ("value length", GROUPS[8], dict(v=(1, 2, 4, 64)), "key.size(2) == value.size(2)"),
    ("cache head size", GROUPS[8], dict(k=(1, 2, 3, 128)), "query.size(3) == key.size(3)"),
    ("mask rows", GROUPS[8], dict(mask=(1, 4, 2, 3)), "mask->size(2) == input_size"),
    ("mask type", GROUPS[8], dict(mask=(1, 4, 3, 3), md=F32), "mask->scalar_type() == query.scalar_type()"),
    ("output shape", GROUPS[8], dict(out=(1, 4, 3, 128)), "output.sizes() == query.sizes()"),
    ("output type", GROUPS[8], dict(od=F32), "output.sizes() == query.sizes() && output.scalar_type()"),
]


@pytest.mark.parametrize("props,kwargs,text", [c[1:] for c in OPERATOR_REFUSALS], ids=[c[0] for c in OPERATOR_REFUSALS])
def test_operator_refuses_before_anything_is_queued(testing, restore_device_state, props, kwargs, text):
    """Every refusal comes before any copy, allocation or launch: nothing is recorded and no caller
    tensor changes (the value's element type included, which the key repack would otherwise precede)."""
    xpuhost.set_device_properties(0, **props)
    args = attention_operands(**{"kd": BYTE, **kwargs})
    assert_refused_untouched(lambda: testing.sdp_fp8_causal_mma(*args), [a for a in args if a is not None], text)


def test_sizes_beyond_32_bits_are_refused(testing, dpas_n):
    q = torch.zeros(1, 1, 1, 64, dtype=F16, device=DEVICE).expand(1, 2 ** 31, 1, 64)
    kv = torch.zeros(1, 1, 1, 64, dtype=BYTE, device=DEVICE)
    assert_refused_untouched(lambda: testing.sdp_fp8_causal_mma(q, kv, kv, None, q), [q, kv],
                             "attention sizes must fit in 32-bit integers")
