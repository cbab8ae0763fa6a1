"""quantize_key_value / dequantize_key_value and the 8-bit key/value cache code."""
import math
import os
import subprocess
import sys

import pytest
import torch
import xpuhost

from conftest import DEVICE, assert_refused_untouched
from fp8_code_reference import decode_reference, decode_reference_bits, encode_reference


def bits16(t):
    return t.cpu().contiguous().view(torch.int16).to(torch.int64) & 0xFFFF


def all_halves():
    return torch.arange(65536, dtype=torch.int32).to(torch.int16).view(torch.float16)


def to_dev(t):
    return t.to(DEVICE)


# ---------------------------------------------------------------------------------------------
# The reference itself, on the examples of the code's definition.

EXAMPLES = [
    # x, key code, key decodes to, value code, value decodes to
    (1.0, 0x48, 1.0625, 0x60, 1.0625),
    (-0.5, 0xC0, -0.53125, 0xD8, -0.53125),
    (0.0, 0x00, 0.0020751953125, 0x00, 0.0002593994140625),
    (-0.0, 0x80, -0.0020751953125, 0x80, -0.0002593994140625),
    (0.1, 0x2C, 0.09765625, 0x44, 0.09765625),
    (3.14159, 0x54, 3.125, 0x6C, 3.125),
    (1.12495, 0x49, 1.1875, 0x61, 1.1875),
    (-7.0, 0xDE, -7.25, 0xF6, -7.25),
    (100.0, 0x7C, 100.0, 0x7F, 15.5),
    (200.0, 0x7F, 124.0, 0x7F, 15.5),
    (0.00001, 0x00, 0.0020751953125, 0x00, 0.0002593994140625),
    (math.inf, 0x7F, 124.0, 0x7F, 15.5),
    (-math.inf, 0xFF, -124.0, 0xFF, -15.5),
]


def quantize(key, value):
    ko = torch.empty(key.shape, dtype=torch.uint8, device=DEVICE)
    vo = torch.empty(value.shape, dtype=torch.uint8, device=DEVICE)
    import kelpra
    kelpra.quantize_key_value(to_dev(key), to_dev(value), ko, vo)
    return ko.cpu(), vo.cpu()


def dequantize(kcode, vcode, dtype):
    ko = torch.empty(kcode.shape, dtype=dtype, device=DEVICE)
    vo = torch.empty(vcode.shape, dtype=dtype, device=DEVICE)
    import kelpra
    kelpra.dequantize_key_value(to_dev(kcode), to_dev(vcode), ko, vo)
    return ko.cpu(), vo.cpu()


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_examples(kelpra, dtype):
    xs = torch.tensor([e[0] for e in EXAMPLES], dtype=torch.float32)
    x = torch.zeros(1, 1, 1, 64, dtype=dtype)
    x[0, 0, 0, :len(EXAMPLES)] = xs.to(dtype)
    kc, vc = quantize(x, x)
    kd, vd = dequantize(kc, vc, dtype)
    for i, (_, kcode, kval, vcode, vval) in enumerate(EXAMPLES):
        assert int(kc[0, 0, 0, i]) == kcode, EXAMPLES[i]
        assert int(vc[0, 0, 0, i]) == vcode, EXAMPLES[i]
        assert float(kd[0, 0, 0, i]) == kval and math.copysign(1, kd[0, 0, 0, i]) == math.copysign(1, kval)
        assert float(vd[0, 0, 0, i]) == vval and math.copysign(1, vd[0, 0, 0, i]) == math.copysign(1, vval)
    ref = encode_reference(x, "key")
    assert torch.equal(ref[0, 0, 0, :len(EXAMPLES)], torch.tensor([e[1] for e in EXAMPLES]))


# ---------------------------------------------------------------------------------------------
# Every fp16 input, both kinds, both element types, every head size.

def layout_for(head_dim, n):
    """A [bsz, heads, seq, head_dim] shape holding at least n elements."""
    rows = -(-n // head_dim)
    return (2, 4, -(-rows // 8), head_dim)


@pytest.mark.parametrize("head_dim", [128, 96, 80, 64])
@pytest.mark.parametrize("dtype", [torch.float16, torch.float32])
def test_all_fp16_inputs_round_trip(kelpra, head_dim, dtype):
    halves = all_halves()
    shape = layout_for(head_dim, halves.numel())
    n = math.prod(shape)
    # Keys in order, values in another order, so the two rows of a work-item differ.
    key = torch.cat([halves, halves[: n - halves.numel()]]).view(shape)
    value = torch.cat([halves.flip(0), halves[: n - halves.numel()]]).view(shape)
    kc, vc = quantize(key.to(dtype), value.to(dtype))
    assert kc.dtype == torch.uint8
    assert torch.equal(kc.to(torch.int64), encode_reference(key, "key"))
    assert torch.equal(vc.to(torch.int64), encode_reference(value, "value"))
    kd, vd = dequantize(kc, vc, dtype)
    assert kd.dtype == dtype and vd.dtype == dtype
    assert torch.equal(bits16(kd.to(torch.float16)), decode_reference_bits(kc, "key"))
    assert torch.equal(bits16(vd.to(torch.float16)), decode_reference_bits(vc, "value"))
    # Widening to fp32 is exact.
    assert torch.equal(kd.to(torch.float64), decode_reference(kc, "key").to(torch.float64))


def test_float_inputs_round_to_half_first(kelpra):
    # Each float lies next to a half rounding boundary; the code truncates the rounded half.
    halves = all_halves().to(torch.float32)
    finite = halves[torch.isfinite(halves)]
    up = torch.nextafter(finite, torch.full_like(finite, math.inf))
    down = torch.nextafter(finite, torch.full_like(finite, -math.inf))
    specials = torch.tensor([1.12495, 65519.99, 65520.0, 1e6, -1e6, 1e-9, -1e-9, 2.0 ** -25, -(2.0 ** -25),
                             math.nan, -math.nan, math.inf, -math.inf, 0.0, -0.0])
    x = torch.cat([up, down, specials])
    shape = layout_for(128, x.numel())
    x = torch.cat([x, torch.zeros(math.prod(shape) - x.numel())]).view(shape)
    kc, vc = quantize(x, x)
    as_half = x.to(torch.float16)
    assert torch.equal(kc.to(torch.int64), encode_reference(as_half, "key"))
    assert torch.equal(vc.to(torch.int64), encode_reference(as_half, "value"))
    flat = kc.flatten()
    assert int(flat[2 * finite.numel()]) == 0x49  # 1.12495 -> half 1.125, not a truncated float


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32])
def test_every_code_survives_decode_then_encode(kelpra, dtype):
    codes = torch.arange(256, dtype=torch.uint8).repeat(2).view(1, 1, 4, 128)
    kd, vd = dequantize(codes, codes, dtype)
    kc, vc = quantize(kd, vd)
    assert torch.equal(kc, codes) and torch.equal(vc, codes)
    # Decoding never gives zero, infinity or NaN.
    assert bool(torch.isfinite(kd).all()) and bool((kd != 0).all()) and bool((vd != 0).all())


def test_nan_and_signed_zeros(kelpra):
    x = torch.tensor([math.nan, -math.nan, 0.0, -0.0] * 16, dtype=torch.float16).view(1, 1, 1, 64)
    x[0, 0, 0, 1] = -x[0, 0, 0, 1].abs()  # a NaN with the sign bit set
    kc, vc = quantize(x, x)
    assert kc.flatten()[:4].tolist() == [0x7F, 0xFF, 0x00, 0x80]
    assert vc.flatten()[:4].tolist() == [0x7F, 0xFF, 0x00, 0x80]


# ---------------------------------------------------------------------------------------------
# Layouts: strided views are read and written through their strides.

def test_output_slice_of_longer_cache(kelpra):
    torch.manual_seed(0)
    key = torch.randn(2, 3, 5, 64, dtype=torch.float16)
    value = torch.randn(2, 3, 5, 64, dtype=torch.float16)
    kcache = torch.full((2, 3, 12, 64), 0xAB, dtype=torch.uint8, device=DEVICE)
    vcache = torch.full((2, 3, 12, 64), 0xCD, dtype=torch.uint8, device=DEVICE)
    kelpra.quantize_key_value(to_dev(key), to_dev(value), kcache[:, :, 4:9], vcache[:, :, 4:9])
    kcache, vcache = kcache.cpu(), vcache.cpu()
    assert torch.equal(kcache[:, :, 4:9].to(torch.int64), encode_reference(key, "key"))
    assert torch.equal(vcache[:, :, 4:9].to(torch.int64), encode_reference(value, "value"))
    assert bool((kcache[:, :, :4] == 0xAB).all()) and bool((kcache[:, :, 9:] == 0xAB).all())
    assert bool((vcache[:, :, :4] == 0xCD).all()) and bool((vcache[:, :, 9:] == 0xCD).all())
    # And back out of the slice into a slice of a longer float cache.
    fcache = torch.full((2, 3, 12, 64), 7.0, device=DEVICE)
    gcache = torch.full((2, 3, 12, 64), 7.0, device=DEVICE)
    kelpra.dequantize_key_value(to_dev(kcache)[:, :, 4:9], to_dev(vcache)[:, :, 4:9], fcache[:, :, 2:7],
                                gcache[:, :, 2:7])
    fcache, gcache = fcache.cpu(), gcache.cpu()
    assert torch.equal(fcache[:, :, 2:7], decode_reference(kcache[:, :, 4:9], "key").float())
    assert torch.equal(gcache[:, :, 2:7], decode_reference(vcache[:, :, 4:9], "value").float())
    assert bool((fcache[:, :, :2] == 7).all()) and bool((fcache[:, :, 7:] == 7).all())


@pytest.mark.parametrize("case", ["transposed_input", "transposed_output", "misaligned_input",
                                  "misaligned_output"])
def test_nonconforming_layouts(kelpra, case):
    torch.manual_seed(1)
    key = torch.randn(2, 4, 3, 64, dtype=torch.float16)
    value = torch.randn(2, 4, 3, 64, dtype=torch.float16)
    kin, vin = to_dev(key), to_dev(value)
    ko = torch.empty(2, 4, 3, 64, dtype=torch.uint8, device=DEVICE)
    vo = torch.empty(2, 4, 3, 64, dtype=torch.uint8, device=DEVICE)
    if case == "transposed_input":
        kin = to_dev(key.transpose(2, 3).contiguous()).transpose(2, 3)
    elif case == "transposed_output":
        ko = torch.empty(2, 4, 64, 3, dtype=torch.uint8, device=DEVICE).transpose(2, 3)
    elif case == "misaligned_input":
        buf = torch.empty(key.numel() + 1, dtype=torch.float16, device=DEVICE)
        kin = buf[1:].view(key.shape)
        kin.copy_(to_dev(key))
    else:
        buf = torch.empty(ko.numel() + 1, dtype=torch.uint8, device=DEVICE)
        ko = buf[1:].view(ko.shape)
    kelpra.quantize_key_value(kin, vin, ko, vo)
    assert torch.equal(ko.cpu().to(torch.int64), encode_reference(key, "key"))
    assert torch.equal(vo.cpu().to(torch.int64), encode_reference(value, "value"))


# ---------------------------------------------------------------------------------------------
# Checks: every refusal raises before anything is queued, and each call queues one kernel.

def kv_args(key, value, ko, vo, kd, vd, kod, vod, expanded):
    """The four tensors; those named in `expanded` are one head expanded over the heads."""
    def t(name, shape, dtype):
        if name in expanded:
            return torch.zeros(shape[:1] + (1,) + shape[2:], dtype=dtype, device=DEVICE).expand(shape)
        return torch.zeros(shape, dtype=dtype, device=DEVICE)
    return (t("key", key, kd), t("value", value or key, vd or kd), t("ko", ko or key, kod),
            t("vo", vo or key, vod or kod))


def quantize_args(key=(1, 2, 3, 64), value=None, ko=None, vo=None, kd=torch.float16, vd=None, kod=torch.uint8,
                  vod=None, expanded=()):
    return kv_args(key, value, ko, vo, kd, vd, kod, vod, expanded)


def dequantize_args(key=(1, 2, 3, 64), value=None, ko=None, vo=None, kd=torch.uint8, vd=None, kod=torch.float16,
                    vod=None, expanded=()):
    return kv_args(key, value, ko, vo, kd, vd, kod, vod, expanded)


SIZE0 = "value.size(0) == bsz && key_output.size(0) == bsz && value_output.size(0) == bsz"
SIZE1 = "value.size(1) == num_heads && key_output.size(1) == num_heads && value_output.size(1) == num_heads"
SIZE2 = "value.size(2) == seq_len && key_output.size(2) == seq_len && value_output.size(2) == seq_len"
SIZE3 = "value.size(3) == head_dim && key_output.size(3) == head_dim && value_output.size(3) == head_dim"
HEAD = "unsupported head_dim, only 128, 96, 80 and 64 are supported"
DTYPE = "unsupported dtype, only fp32 and fp16 are supported"
BYTE = "expected scalar type Byte"
SELF_OVERLAP = "more than one element of the written-to tensor refers to a single memory location"

CHECKS = [
    ("quantize", dict(vd=torch.float32), "key.scalar_type() == value.scalar_type()"),
    ("quantize", dict(value=(2, 2, 3, 64)), SIZE0),
    ("quantize", dict(ko=(1, 3, 3, 64)), SIZE1),
    ("quantize", dict(vo=(1, 2, 4, 64)), SIZE2),
    ("quantize", dict(value=(1, 2, 3, 80)), SIZE3),
    ("quantize", dict(key=(1, 2, 3, 112)), HEAD),
    ("quantize", dict(key=(1, 2, 3, 32)), HEAD),
    ("quantize", dict(kd=torch.bfloat16), DTYPE),
    ("quantize", dict(key=(1, 2, 3, 100), kd=torch.bfloat16), HEAD),
    ("quantize", dict(kod=torch.float32), BYTE),
    ("quantize", dict(key=(1, 2, 3, 64, 1)), "key must be a 4-D tensor"),
    ("dequantize", dict(vod=torch.float32), "key_output.scalar_type() == value_output.scalar_type()"),
    ("dequantize", dict(vo=(2, 2, 3, 64)), SIZE0),
    ("dequantize", dict(value=(1, 3, 3, 64)), SIZE1),
    ("dequantize", dict(ko=(1, 2, 2, 64)), SIZE2),
    ("dequantize", dict(vo=(1, 2, 3, 128)), SIZE3),
    ("dequantize", dict(key=(1, 2, 3, 112)), HEAD),
    ("dequantize", dict(kod=torch.bfloat16), DTYPE),
    ("dequantize", dict(kd=torch.float16, vd=torch.float16), BYTE),
    # Outputs whose heads are one head of memory, written by several work-items: refused before the
    # other output is written.
    ("quantize", dict(expanded=("ko",)), SELF_OVERLAP),
    ("quantize", dict(expanded=("vo",)), SELF_OVERLAP),
    ("dequantize", dict(expanded=("vo",)), SELF_OVERLAP),
    ("dequantize", dict(expanded=("ko", "key")), SELF_OVERLAP),
]


@pytest.mark.parametrize("op,kwargs,text", CHECKS, ids=[f"{c[0]}-{c[2][:40]}" for c in CHECKS])
def test_checks(kelpra, op, kwargs, text):
    args = (quantize_args if op == "quantize" else dequantize_args)(**kwargs)
    assert_refused_untouched(lambda: getattr(kelpra, f"{op}_key_value")(*args), args, text)


# Outputs sharing memory with each other: refused before either is written, also when the outputs
# go through conforming temporaries (views one element off the row alignment) and when they are not
# dense (slices of a cache with several heads); outputs of one buffer that share no element work.
OVERLAP = "some elements of the input tensor and the written-to tensor refer to a single memory location"
ROW = 64

# Both outputs as views of one flat buffer: their sizes, their strides and the value output's offset
# (the key output's is 0). "same" passes the key output as the value output.
OUTPUT_LAYOUTS = {
    "same": ((1, 2, 3, ROW), (6 * ROW, 3 * ROW, ROW, 1), 0),
    "one_row": ((1, 2, 3, ROW), (6 * ROW, 3 * ROW, ROW, 1), 5 * ROW),
    # Tokens 0:5 and 3:8 of one [1, 2, 10, ROW] cache share tokens 3 and 4 of every head.
    "token_slices": ((1, 2, 5, ROW), (20 * ROW, 10 * ROW, ROW, 1), 3 * ROW),
    # The value output's first element is the key output's last one; nothing else is shared.
    "one_element": ((1, 2, 5, ROW), (20 * ROW, 10 * ROW, ROW, 1), 15 * ROW - 1),
    "adjacent": ((1, 2, 3, ROW), (6 * ROW, 3 * ROW, ROW, 1), 6 * ROW),
    # kv[:, 0] and kv[:, 1] of one [2, 2, 2, 3, ROW] cache: their batches interleave.
    "combined_cache": ((2, 2, 3, ROW), (12 * ROW, 3 * ROW, ROW, 1), 6 * ROW),
    # cache[..., 0::2] and cache[..., 1::2] of one [1, 2, 3, 2 * ROW] cache.
    "interleaved": ((1, 2, 3, ROW), (12 * ROW, 6 * ROW, 2 * ROW, 2), 1),
}


def output_pair(op, layout, misaligned):
    """Inputs of `op` with distinct key and value rows, the buffer and the two outputs in it."""
    shape, strides, value_offset = OUTPUT_LAYOUTS[layout]
    if op == "quantize":
        key, value = (torch.randn(shape, generator=torch.Generator().manual_seed(s)).half() for s in (2, 3))
        out_dtype = torch.uint8
    else:
        key, value = (torch.randint(0, 256, shape, generator=torch.Generator().manual_seed(s),
                                    dtype=torch.uint8) for s in (2, 3))
        out_dtype = torch.float16
    start = int(misaligned)
    extent = 1 + sum((n - 1) * s for n, s in zip(shape, strides))
    buf = torch.arange(start + value_offset + extent).to(out_dtype).to(DEVICE)
    ko = buf.as_strided(shape, strides, start)
    vo = ko if layout == "same" else buf.as_strided(shape, strides, start + value_offset)
    return key, value, buf, ko, vo


@pytest.mark.parametrize("misaligned", [False, True], ids=["aligned", "misaligned"])
@pytest.mark.parametrize("layout", ["same", "one_row", "token_slices", "one_element"])
@pytest.mark.parametrize("op", ["quantize", "dequantize"])
def test_overlapping_outputs_refused(kelpra, op, layout, misaligned):
    key, value, _, ko, vo = output_pair(op, layout, misaligned)
    args = (to_dev(key), to_dev(value), ko, vo)
    assert_refused_untouched(lambda: getattr(kelpra, f"{op}_key_value")(*args), args, OVERLAP)


@pytest.mark.parametrize("misaligned", [False, True], ids=["aligned", "misaligned"])
@pytest.mark.parametrize("layout", ["adjacent", "combined_cache", "interleaved"])
@pytest.mark.parametrize("op", ["quantize", "dequantize"])
def test_disjoint_outputs_of_one_buffer(kelpra, op, layout, misaligned):
    key, value, buf, ko, vo = output_pair(op, layout, misaligned)
    before = buf.cpu()
    getattr(kelpra, f"{op}_key_value")(to_dev(key), to_dev(value), ko, vo)
    assert_converted_into(op, key, value, ko, vo, before, buf.cpu())


def assert_converted_into(op, key, value, ko, vo, before, after):
    """The outputs, views of one buffer, hold the conversion of key and value (the inputs' values
    before the call), and nothing else of the buffer changed from `before` to `after`."""
    if op == "quantize":
        assert torch.equal(ko.cpu().to(torch.int64), encode_reference(key, "key"))
        assert torch.equal(vo.cpu().to(torch.int64), encode_reference(value, "value"))
    else:
        assert torch.equal(bits16(ko), decode_reference_bits(key, "key"))
        assert torch.equal(bits16(vo), decode_reference_bits(value, "value"))
    for out in (ko, vo):
        b, a = (x.view(out.dtype).as_strided(out.shape, out.stride(), out.storage_offset()) for x in (before, after))
        b.copy_(a)
    assert torch.equal(before.view(torch.uint8), after.view(torch.uint8))


# All four tensors as views of one byte buffer: for each, its byte offset and its byte strides; the
# shape is [1, 2, 3, ROW]. The inputs of quantize are fp16, those of dequantize codes, and the
# outputs the other kind.
def rows_of(row_bytes, item):
    """One row of every tensor in each buffer row of `row_bytes`."""
    return (6 * row_bytes, 3 * row_bytes, row_bytes, item)


def packed(item):
    """A whole tensor, its rows back to back."""
    return rows_of(ROW * item, item)


# op -> case -> (key, value, key_output, value_output), whether an output shares memory with an
# input. Whole tensors back to back (dense, judged by the tensor library), or their rows interleaved
# in the buffer's rows (not dense, judged exactly).
INPUT_LAYOUTS = {
    "quantize": {
        "key_output_over_key": (((0, packed(2)), (768, packed(2)), (0, packed(1)), (1536, packed(1))), True),
        "value_output_over_value": (((0, packed(2)), (768, packed(2)), (1536, packed(1)), (1152, packed(1))), True),
        "back_to_back": (((0, packed(2)), (768, packed(2)), (1536, packed(1)), (1920, packed(1))), False),
        # Buffer rows: key row | value row | key codes | value codes.
        "rows": (((0, rows_of(384, 2)), (128, rows_of(384, 2)), (256, rows_of(384, 1)), (320, rows_of(384, 1))),
                 False),
        "codes_over_value_rows": (((0, rows_of(384, 2)), (128, rows_of(384, 2)), (192, rows_of(384, 1)),
                                   (320, rows_of(384, 1))), True),
    },
    "dequantize": {
        # The codes are the first bytes of each row of the decoded output.
        "codes_in_own_output": (((0, rows_of(128, 1)), (768, rows_of(128, 1)), (0, packed(2)), (768, packed(2))),
                                True),
        "value_codes_in_key_output": (((1536, packed(1)), (384, packed(1)), (0, packed(2)), (768, packed(2))), True),
        "back_to_back": (((1536, packed(1)), (1920, packed(1)), (0, packed(2)), (768, packed(2))), False),
        # Buffer rows: key codes | value codes | key row | value row.
        "rows": (((0, rows_of(384, 1)), (64, rows_of(384, 1)), (128, rows_of(384, 2)), (256, rows_of(384, 2))),
                 False),
        "value_codes_in_key_rows": (((0, rows_of(384, 1)), (160, rows_of(384, 1)), (128, rows_of(384, 2)),
                                     (256, rows_of(384, 2))), True),
    },
}


def views_of_one_buffer(op, case):
    layouts, _ = INPUT_LAYOUTS[op][case]
    in_dtype, out_dtype = (torch.float16, torch.uint8) if op == "quantize" else (torch.uint8, torch.float16)
    dtypes = (in_dtype, in_dtype, out_dtype, out_dtype)
    items = [torch.empty((), dtype=d).element_size() for d in dtypes]
    extent = max(offset + item + sum((n - 1) * s for n, s in zip((1, 2, 3, ROW), strides))
                 for (offset, strides), item in zip(layouts, items))
    buf = torch.randint(0, 256, (-(-extent // 4) * 4,), generator=torch.Generator().manual_seed(5),
                        dtype=torch.uint8).to(DEVICE)
    tensors = []
    for (offset, strides), dtype, item in zip(layouts, dtypes, items):
        tensors.append(buf.view(dtype).as_strided((1, 2, 3, ROW), [s // item for s in strides], offset // item))
    if op == "quantize":  # finite inputs
        for t in tensors[:2]:
            t.copy_(torch.randn(t.shape, generator=torch.Generator().manual_seed(6)).half())
    return buf, tensors


@pytest.mark.parametrize("op,case", [(op, case) for op in INPUT_LAYOUTS for case in INPUT_LAYOUTS[op]])
def test_inputs_sharing_an_output(kelpra, op, case):
    buf, args = views_of_one_buffer(op, case)
    call = lambda: getattr(kelpra, f"{op}_key_value")(*args)  # noqa: E731
    if INPUT_LAYOUTS[op][case][1]:
        assert_refused_untouched(call, args, OVERLAP)
        return
    key, value = (t.cpu() for t in args[:2])
    before = buf.cpu()
    call()
    assert_converted_into(op, key, value, *args[2:], before, buf.cpu())


# New tokens written into the two halves of one combined cache [bsz, 2, heads, length, head_dim]: the
# halves' rows interleave over the whole cache, and the call must need memory for what it writes,
# not for the cache. The peak resident memory of the call is measured in a process of its own.
COMBINED_CACHE = r"""
import torch, xpuhost, kelpra
from fp8_code_reference import decode_reference_bits, encode_reference

def peak_growth(call):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak restarts from what is resident now
    def status(field):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field)) * 1024
    resident = status("VmRSS:")
    call()
    xpuhost.synchronize()
    return status("VmHWM:") - resident

dev = torch.device("xpu", 0)
bsz, heads, length, tokens = 2, 8, 32768, 16
at = slice(length - tokens, length)
key, value = (torch.randn(bsz, heads, tokens, 128, generator=torch.Generator().manual_seed(s)).half() for s in (1, 2))
codes = torch.empty(bsz, 2, heads, length, 128, dtype=torch.uint8, device=dev)
halves = torch.empty(bsz, 2, heads, length, 128, dtype=torch.float16, device=dev)
kc, vc = codes[:, 0, :, at], codes[:, 1, :, at]
kh, vh = halves[:, 0, :, at], halves[:, 1, :, at]
kd, vd = key.to(dev), value.to(dev)
kelpra.quantize_key_value(kd, vd, kc, vc)  # every pool started
for name, call in (("quantize", lambda: kelpra.quantize_key_value(kd, vd, kc, vc)),
                   ("dequantize", lambda: kelpra.dequantize_key_value(kc, vc, kh, vh))):
    print(name, peak_growth(call), flush=True)
assert torch.equal(kc.cpu().to(torch.int64), encode_reference(key, "key"))
assert torch.equal(vc.cpu().to(torch.int64), encode_reference(value, "value"))
assert torch.equal(kh.cpu().view(torch.int16).to(torch.int64) & 0xFFFF, decode_reference_bits(kc.cpu(), "key"))
assert torch.equal(vh.cpu().view(torch.int16).to(torch.int64) & 0xFFFF, decode_reference_bits(vc.cpu(), "value"))
print("codes", "right")
"""


def test_combined_cache_needs_no_memory_of_its_size():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", COMBINED_CACHE], capture_output=True, text=True, timeout=300, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = dict(line.split() for line in out.stdout.splitlines())
    assert lines.pop("codes") == "right"
    half_of_the_byte_cache = 2 * 8 * 32768 * 128
    for name, growth in lines.items():
        # A few MiB at most: the call writes 1 MiB; the byte cache is 128 MiB, the fp16 one 256 MiB.
        assert int(growth) < half_of_the_byte_cache // 4, (name, growth)


def test_fewer_dimensions_refused(kelpra):
    with pytest.raises(RuntimeError, match="^key must be a 4-D tensor"):
        kelpra.quantize_key_value(*quantize_args(key=(1, 2, 3)))
    with pytest.raises(RuntimeError, match="^value_output must be a 4-D tensor"):
        kelpra.dequantize_key_value(*dequantize_args(vo=(1, 2, 3)))


def test_other_device_refused(kelpra):
    args = list(quantize_args())
    args[1] = args[1].cpu()
    with pytest.raises(RuntimeError, match="device"):
        kelpra.quantize_key_value(*args)


@pytest.mark.parametrize("op", ["quantize", "dequantize"])
def test_one_record_per_call(kelpra, op):
    args = (quantize_args if op == "quantize" else dequantize_args)()
    xpuhost.clear_profiler_records()
    getattr(kelpra, f"{op}_key_value")(*args)
    getattr(kelpra, f"{op}_key_value")(*args)
    assert xpuhost.profiler_records() == [f"{op} kv cache"] * 2
