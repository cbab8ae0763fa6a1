"""Rotary position embeddings: the in-place rotate-half and interleaved operators, the strided
rotate-half operators behind the profiled wrappers, against plain float64 PyTorch on the CPU."""
import ctypes

import numpy as np
import pytest
import torch
import xpuhost

from conftest import DEVICE, assert_caller_state, assert_refused_untouched, caller_state, tol

HEAD_SIZES = [16, 20, 32, 40, 64, 80, 96, 128, 256]
STRIDED_DTYPES = [torch.float64, torch.float32, torch.float16, torch.bfloat16]

_libm = ctypes.CDLL("libm.so.6")
for _name in ("powf", "exp2f"):
    getattr(_libm, _name).restype = ctypes.c_float
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]
_libm.exp2f.argtypes = [ctypes.c_float]


@pytest.fixture(autouse=True)
def fresh_records():
    xpuhost.clear_profiler_records()
    yield


# ------------------------------------------------------------------------------ references

def rotate_half(x):
    half = x.shape[-1] // 2
    return torch.cat([-x[..., half:], x[..., :half]], dim=-1)


def rope_half_ref(x, angles):
    """x * cos + rotate_half(x) * sin, angles [..., head_dim / 2] broadcast against x's rows."""
    cos, sin = angles.cos(), angles.sin()
    return x * torch.cat([cos, cos], -1) + rotate_half(x) * torch.cat([sin, sin], -1)


def rope_two_ref(x, angles):
    """Interleaved pairs (2i, 2i + 1) rotated by angle i."""
    cos, sin = angles.cos(), angles.sin()
    x1, x2 = x[..., 0::2], x[..., 1::2]
    out = torch.empty(torch.broadcast_shapes(x.shape, angles.shape[:-1] + (x.shape[-1],)), dtype=x.dtype)
    out[..., 0::2] = x1 * cos - x2 * sin
    out[..., 1::2] = x2 * cos + x1 * sin
    return out


def position_angles(position_ids, freq):
    """Angles [P, 1, seq, half] as the kernels form them: an fp32 product of the id converted to fp32
    and the fp32 frequency, returned in float64 (sine and cosine are then taken exactly)."""
    pos = position_ids.cpu().to(torch.float32)
    return (pos[:, None, :, None] * freq.cpu().to(torch.float32)).double()


def base_frequencies(head_dim, rope_base):
    """rope_base^(-2d / head_dim) as ratio^d, both powers in fp32 like the host and the kernel."""
    ratio = _libm.powf(rope_base, np.float32(-2.0) / np.float32(head_dim))
    return torch.tensor([_libm.powf(ratio, float(d)) for d in range(head_dim // 2)], dtype=torch.float32)


def base10000_frequencies(head_dim):
    ratio = _libm.exp2f(np.float32(-26.5754242) / np.float32(head_dim))
    return torch.tensor([_libm.powf(ratio, float(d)) for d in range(head_dim // 2)], dtype=torch.float32)


def uniform(shape, dtype, seed=0):
    g = torch.Generator().manual_seed(seed)
    return (torch.rand(shape, generator=g, dtype=torch.float64) * 2 - 1).to(dtype)


def positions(bsz, seq_len, seed=1, high=100):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(0, high, (bsz, seq_len), generator=g, dtype=torch.int64)


def inv_frequencies(head_dim, dtype):
    return (1.0 / 10000 ** (torch.arange(0, head_dim, 2, dtype=torch.float64) / head_dim)).to(dtype)


# In-place fp16 rows are rotated in fp16 arithmetic (each product and sum rounded), from cosines
# and sines rounded to fp16: inputs in [-1, 1] keep that within these bounds.
INPLACED_TOL = {torch.float32: dict(atol=1e-5, rtol=1e-5), torch.float16: dict(atol=3e-3, rtol=3e-3)}


def strided_tol(dtype):
    # fp64 tensors are rotated in fp32.
    return tol(torch.float32 if dtype == torch.float64 else dtype)


# The tensor library's overlap refusals: of a written tensor with itself, and with another tensor.
SELF_OVERLAP = "more than one element of the written-to tensor refers to a single memory location"
OVERLAP = "some elements of the input tensor and the written-to tensor refer to a single memory location"


def library_error(message):
    # The tensor library's dimension-range error may arrive as its own IndexError.
    return (RuntimeError, IndexError) if message.startswith("Dimension out of range") else RuntimeError


def on_device(t):
    return t.to(DEVICE)


# ------------------------------------------------------------------------------ in-place operators

INPLACED = {"half": ("rotary_half_inplaced", rope_half_ref), "two": ("rotary_two_inplaced", rope_two_ref)}


def run_inplaced(kelpra, form, inv_freq, position_ids, query, key):
    getattr(kelpra, INPLACED[form][0])(inv_freq, position_ids, query, key)


def check_inplaced(kelpra, form, head_dim, dtype, *, bsz=2, heads=3, kv_heads=2, seq_len=5,
                   key_len=None, transposed=False, pos=None):
    """Rotates on the device and compares every row of query and key with the reference; key rows
    at or beyond seq_len must be left as they were."""
    key_len = key_len or seq_len
    ref_fn = INPLACED[form][1]
    inv = inv_frequencies(head_dim, dtype)
    pos = positions(bsz, seq_len) if pos is None else pos
    if transposed:  # [bsz, seq, heads, dim] storage viewed as [bsz, heads, seq, dim]
        q_cpu = uniform((bsz, seq_len, heads, head_dim), dtype, 2).transpose(1, 2)
        k_cpu = uniform((bsz, key_len, kv_heads, head_dim), dtype, 3).transpose(1, 2)
        q, k = on_device(q_cpu.transpose(1, 2)).transpose(1, 2), on_device(k_cpu.transpose(1, 2)).transpose(1, 2)
    else:
        q_cpu = uniform((bsz, heads, seq_len, head_dim), dtype, 2)
        k_cpu = uniform((bsz, kv_heads, key_len, head_dim), dtype, 3)
        q, k = on_device(q_cpu), on_device(k_cpu)
    run_inplaced(kelpra, form, on_device(inv), on_device(pos), q, k)

    angles = position_angles(pos, inv)
    t = INPLACED_TOL[dtype]
    torch.testing.assert_close(q.cpu().double(), ref_fn(q_cpu.double(), angles), **t)
    torch.testing.assert_close(k.cpu()[:, :, :seq_len].double(), ref_fn(k_cpu[:, :, :seq_len].double(), angles), **t)
    assert torch.equal(k.cpu()[:, :, seq_len:], k_cpu[:, :, seq_len:])
    assert xpuhost.profiler_records() == ["rotary half" if form == "half" else "rotary every two"]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("head_dim", HEAD_SIZES)
def test_rotary_half_inplaced(kelpra, head_dim, dtype):
    # Grouped heads, a position row per batch, and a key longer than the query.
    check_inplaced(kelpra, "half", head_dim, dtype, key_len=7)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("head_dim", [64, 96, 128])
def test_rotary_two_inplaced(kelpra, head_dim, dtype):
    check_inplaced(kelpra, "two", head_dim, dtype, heads=2, kv_heads=4, key_len=6)


@pytest.mark.parametrize("form,head_dim", [("half", 20), ("half", 128), ("two", 64)])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_inplaced_strided_rows_and_broadcast_positions(kelpra, form, head_dim, dtype):
    # Rows where the tensor lies ([bsz, seq, heads, dim] viewed transposed), one position row for
    # every batch.
    check_inplaced(kelpra, form, head_dim, dtype, bsz=3, transposed=True, pos=positions(1, 5, seed=4))


def test_inplaced_position_rows_at_their_stride(kelpra):
    # Rows of position_ids further apart than seq_len (a slice of a longer table).
    table = positions(2, 12, seed=5)
    pos = on_device(table)[:, 3:8]
    assert pos.stride(0) == 12
    inv = inv_frequencies(64, torch.float32)
    q_cpu, k_cpu = uniform((2, 3, 5, 64), torch.float32, 2), uniform((2, 2, 5, 64), torch.float32, 3)
    q, k = on_device(q_cpu), on_device(k_cpu)
    kelpra.rotary_half_inplaced(on_device(inv), pos, q, k)
    angles = position_angles(table[:, 3:8], inv)
    torch.testing.assert_close(q.cpu().double(), rope_half_ref(q_cpu.double(), angles), **tol(torch.float32))
    torch.testing.assert_close(k.cpu().double(), rope_half_ref(k_cpu.double(), angles), **tol(torch.float32))


@pytest.mark.parametrize("form", ["half", "two"])
def test_inplaced_special_positions(kelpra, form):
    # Position 0 is the identity; ids above 2^24 are rounded to fp32 before the product, so
    # 2^24 + 1 rotates like 2^24; a negative id rotates by the negated angle.
    head_dim = 64
    inv = inv_frequencies(head_dim, torch.float32)
    x = uniform((1, 1, 4, head_dim), torch.float32, 7)
    x[:, :, 2] = x[:, :, 1]
    pos = torch.tensor([[0, 1 << 24, (1 << 24) + 1, -37]])
    q = on_device(x)
    run_inplaced(kelpra, form, on_device(inv), on_device(pos), q, on_device(x.clone()))
    got = q.cpu()[0, 0]
    assert torch.equal(got[0], x[0, 0, 0])
    assert torch.equal(got[1], got[2])
    ref = INPLACED[form][1](x[0, 0, 3].double(), position_angles(pos[:, 3:], inv)[0, 0, 0])
    torch.testing.assert_close(got[3].double(), ref, **tol(torch.float32))


def test_inplaced_fp16_rotation_is_fp16_arithmetic(kelpra):
    # Cosine and sine are rounded to fp16 and every product, difference and sum is rounded to
    # fp16: an emulation in fp16 steps matches to the last bit where fp32 with one rounding does not.
    head_dim = 128
    inv = inv_frequencies(head_dim, torch.float16)
    pos = torch.arange(64).view(1, 64) * 7
    x = uniform((1, 1, 64, head_dim), torch.float16, 9)
    q = on_device(x)
    kelpra.rotary_half_inplaced(on_device(inv), on_device(pos), q, on_device(x.clone()))
    angles = position_angles(pos, inv)[0, 0].float()
    c, s = angles.cos().half(), angles.sin().half()
    x1, x2 = x[0, 0, :, :64], x[0, 0, :, 64:]
    steps = torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], -1)
    single = torch.cat([x1.float() * c.float() - x2.float() * s.float(),
                        x2.float() * c.float() + x1.float() * s.float()], -1).half()
    got = q.cpu()[0, 0]
    mismatches = (got != steps).sum().item()
    assert mismatches <= got.numel() // 1000, mismatches  # cosine rounding ties may differ
    assert (got != single).sum().item() > 10 * max(mismatches, 1)


def test_inplaced_empty_and_one_sided(kelpra):
    inv = on_device(inv_frequencies(64, torch.float32))
    pos = on_device(positions(2, 5))
    # No rows at all: nothing is queued.
    kelpra.rotary_half_inplaced(inv, pos[:, :0], on_device(torch.zeros(2, 3, 0, 64)), on_device(torch.zeros(2, 2, 0, 64)))
    kelpra.rotary_half_inplaced(inv, pos, on_device(torch.zeros(0, 3, 5, 64)), on_device(torch.zeros(0, 2, 5, 64)))
    assert xpuhost.profiler_records() == []
    # No query heads: the key is still rotated.
    k_cpu = uniform((2, 2, 5, 64), torch.float32, 3)
    k = on_device(k_cpu)
    kelpra.rotary_half_inplaced(inv, pos, on_device(torch.zeros(2, 0, 5, 64)), k)
    torch.testing.assert_close(k.cpu().double(), rope_half_ref(k_cpu.double(), position_angles(pos, inv)),
                               **INPLACED_TOL[torch.float32])


def test_inplaced_on_second_device(kelpra):
    dev = torch.device("xpu", 1)
    inv = inv_frequencies(32, torch.float32)
    pos = positions(1, 3)
    q_cpu, k_cpu = uniform((1, 2, 3, 32), torch.float32, 2), uniform((1, 1, 3, 32), torch.float32, 3)
    q, k = q_cpu.to(dev), k_cpu.to(dev)
    kelpra.rotary_half_inplaced(inv.to(dev), pos.to(dev), q, k)
    torch.testing.assert_close(q.cpu().double(), rope_half_ref(q_cpu.double(), position_angles(pos, inv)), **tol(torch.float32))


def test_inplaced_nd_range_limit(kelpra):
    # bsz * (heads + kv heads) * seq_len above 2^31 - 1 work-items is refused before anything runs.
    # Rows one element apart need almost no memory; the overlap test cannot decide such strides
    # and lets them pass (an expanded tensor, stride 0, would be refused by it).
    base = on_device(torch.zeros(1 << 18))
    q = base.as_strided((1 << 16, 1 << 10, 1 << 6, 16), (1, 1, 1, 1))
    k = base.as_strided((1 << 16, 1, 1 << 6, 16), (1, 1, 1, 1), 1 << 17)
    pos = on_device(torch.zeros(1, 1 << 6, dtype=torch.int64))
    with pytest.raises(RuntimeError, match="work-items"):
        kelpra.rotary_half_inplaced(on_device(torch.zeros(8)), pos, q, k)
    assert xpuhost.profiler_records() == []


def _inplaced_case(head_dim=64, dtype=torch.float32, **change):
    args = dict(inv_freq=on_device(inv_frequencies(head_dim, dtype)), position_ids=on_device(positions(2, 5)),
                query=on_device(uniform((2, 3, 5, head_dim), dtype, 2)),
                key=on_device(uniform((2, 2, 5, head_dim), dtype, 3)))
    for name, fn in change.items():
        # A name instead of a function: that argument is the same tensor as the named one.
        args[name] = args[fn] if isinstance(fn, str) else fn(args[name])
    return args


def _dev1(t):
    return t.to(torch.device("xpu", 1))


INPLACED_CHECKS = [
    ("inv_freq on the host", "half", dict(inv_freq=lambda t: t.cpu()), "inv_freq.device().is_xpu()"),
    ("position ids on the host", "half", dict(position_ids=lambda t: t.cpu()), "position_ids.device().is_xpu()"),
    ("fp32 inv_freq for fp16 tensors", "half",
     dict(query=lambda t: t.half(), key=lambda t: t.half()),
     "inv_freq.scalar_type() == query.scalar_type() && inv_freq.scalar_type() == key.scalar_type()"),
    ("inv_freq not contiguous", "half", dict(inv_freq=lambda t: t.repeat(2)[::2]), "inv_freq.is_contiguous()"),
    ("inv_freq of the wrong length", "two", dict(inv_freq=lambda t: t[:31]), "inv_freq.numel() == head_dim / 2"),
    ("unsupported rotate-half head size", "half",
     dict(inv_freq=lambda t: t[:24], query=lambda t: t[..., :48], key=lambda t: t[..., :48]),
     "unsupported head_dim, only 256, 128, 96, 80, 64, 40, 32, 20 and 16 are supported"),
    ("unsupported interleaved head size", "two",
     dict(inv_freq=lambda t: torch.cat([t, t[:8]]), query=lambda t: torch.cat([t, t[..., :16]], -1),
          key=lambda t: torch.cat([t, t[..., :16]], -1)),
     "unsupported head_dim, only 128, 96 and 64 are supported"),
    ("bf16 tensors", "half", dict(inv_freq=lambda t: t.bfloat16(), query=lambda t: t.bfloat16(), key=lambda t: t.bfloat16()),
     "unsupported dtype, only fp32 and fp16 are supported"),
    ("int32 position ids", "half", dict(position_ids=lambda t: t.int()), "expected scalar type Long but found Int"),
    ("query of three dimensions", "half", dict(query=lambda t: t[0]), "Dimension out of range"),
    ("tensors on two devices", "half", dict(key=_dev1, inv_freq=_dev1, position_ids=_dev1),
     "query.device() == key.device() && inv_freq.device() == key.device() && position_ids.device() == key.device()"),
    ("key of three dimensions", "half", dict(key=lambda t: t[0]), "query.dim() == 4 && key.dim() == 4"),
    ("key with fewer batches", "half", dict(key=lambda t: t[:1]),
     "key.size(0) == bsz && key.size(2) >= seq_len && key.size(3) == head_dim"),
    ("key shorter than the query", "two", dict(key=lambda t: t[:, :, :4]),
     "key.size(0) == bsz && key.size(2) >= seq_len && key.size(3) == head_dim"),
    ("key of another head size", "half", dict(key=lambda t: torch.cat([t, t], -1)),
     "key.size(0) == bsz && key.size(2) >= seq_len && key.size(3) == head_dim"),
    ("position ids of one dimension", "half", dict(position_ids=lambda t: t[0]),
     "position_ids.dim() == 2 && (position_ids.size(0) == 1 || position_ids.size(0) >= bsz) && position_ids.size(1) >= seq_len"),
    ("too few position rows", "half", dict(query=lambda t: torch.cat([t, t]), key=lambda t: torch.cat([t, t])),
     "position_ids.dim() == 2 && (position_ids.size(0) == 1 || position_ids.size(0) >= bsz) && position_ids.size(1) >= seq_len"),
    ("too few positions", "half", dict(position_ids=lambda t: t[:, :4]),
     "position_ids.dim() == 2 && (position_ids.size(0) == 1 || position_ids.size(0) >= bsz) && position_ids.size(1) >= seq_len"),
    ("strided last dimension", "half", dict(query=lambda t: torch.cat([t, t], -1)[..., ::2]),
     "query.stride(3) == 1 && key.stride(3) == 1 && (position_ids.size(1) <= 1 || position_ids.stride(1) == 1)"),
    ("strided position ids", "half", dict(position_ids=lambda t: torch.cat([t, t], -1)[:, ::2]),
     "query.stride(3) == 1 && key.stride(3) == 1 && (position_ids.size(1) <= 1 || position_ids.stride(1) == 1)"),
    # Rows that share memory would be rotated by several work-items.
    ("expanded key", "half", dict(key=lambda t: t[:, :1].expand(-1, 2, -1, -1)), SELF_OVERLAP),
    ("expanded query", "two", dict(query=lambda t: t[:, :1].expand(-1, 3, -1, -1)), SELF_OVERLAP),
    ("key is the query", "half", dict(query=lambda t: t[:, :2], key="query"), OVERLAP),
]


@pytest.mark.parametrize("form,change,message", [c[1:] for c in INPLACED_CHECKS], ids=[c[0] for c in INPLACED_CHECKS])
def test_inplaced_checks(kelpra, form, change, message):
    args = _inplaced_case(**change)
    assert_refused_untouched(
        lambda: run_inplaced(kelpra, form, args["inv_freq"], args["position_ids"], args["query"], args["key"]),
        list(args.values()), message, error=library_error(message))


# ------------------------------------------------------------------------------ strided operators

def strided_inputs(head_dim, dtype, *, bsz=2, heads=3, kv_heads=2, seq_len=5):
    """A query stored as [bsz, seq, heads, dim] and viewed transposed; a contiguous key."""
    q_cpu = uniform((bsz, seq_len, heads, head_dim), dtype, 2).transpose(1, 2)
    k_cpu = uniform((bsz, kv_heads, seq_len, head_dim), dtype, 3)
    q = on_device(q_cpu.transpose(1, 2)).transpose(1, 2)
    return q_cpu, k_cpu, q, on_device(k_cpu)


def empty_out(t):
    return torch.empty(t.shape, dtype=t.dtype, device=DEVICE)


@pytest.mark.parametrize("dtype", STRIDED_DTYPES)
@pytest.mark.parametrize("head_dim", HEAD_SIZES)
def test_q_and_k(kelpra, head_dim, dtype):
    rope_base = 500000.0 if head_dim == 128 else 10000.0
    q_cpu, k_cpu, q, k = strided_inputs(head_dim, dtype)
    pos = positions(2, 5)
    q_out, k_out = empty_out(q), empty_out(k)
    kelpra.apply_rotary_embedding_half_q_and_k(q, k, on_device(pos), q_out, k_out, rope_base)
    angles = position_angles(pos, base_frequencies(head_dim, rope_base))
    torch.testing.assert_close(q_out.cpu().double(), rope_half_ref(q_cpu.double(), angles), **strided_tol(dtype))
    torch.testing.assert_close(k_out.cpu().double(), rope_half_ref(k_cpu.double(), angles), **strided_tol(dtype))
    assert xpuhost.profiler_records() == ["rotary half"]


@pytest.mark.parametrize("dtype", STRIDED_DTYPES)
@pytest.mark.parametrize("head_dim", [16, 20, 64, 128, 256])
def test_q_or_k_forward_and_backward(kelpra, head_dim, dtype):
    q_cpu, _, q, _ = strided_inputs(head_dim, dtype, bsz=3)
    pos = positions(1, 5)  # one row for every batch
    angles = position_angles(pos, base10000_frequencies(head_dim))
    for backward, sign in ((False, 1.0), (True, -1.0)):
        out = empty_out(q)
        kelpra.apply_rotary_embedding_half_q_or_k(q, on_device(pos), out, backward)
        torch.testing.assert_close(out.cpu().double(), rope_half_ref(q_cpu.double(), sign * angles),
                                   **strided_tol(dtype))
    # Backward undoes forward up to rounding.
    fwd, back = empty_out(q), empty_out(q)
    kelpra.apply_rotary_embedding_half_q_or_k(q, on_device(pos), fwd, False)
    kelpra.apply_rotary_embedding_half_q_or_k(fwd, on_device(pos), back, True)
    t = strided_tol(dtype)
    torch.testing.assert_close(back.cpu().double(), q_cpu.double(), atol=2 * t["atol"], rtol=2 * t["rtol"])


@pytest.mark.parametrize("dtype", STRIDED_DTYPES)
@pytest.mark.parametrize("head_dim", [16, 40, 64, 96, 256])
def test_q_and_k_cache_freq(kelpra, head_dim, dtype):
    q_cpu, k_cpu, q, k = strided_inputs(head_dim, dtype, heads=4, kv_heads=1)
    angles = uniform((1, 1, 5, head_dim // 2), torch.float64, 11) * 50
    sin = torch.cat([angles.sin(), angles.sin()], -1).to(dtype)
    cos = torch.cat([angles.cos(), angles.cos()], -1).to(dtype)
    q_out, k_out = empty_out(q), empty_out(k)
    kelpra.apply_rotary_embedding_half_q_and_k_cache_freq(q, k, on_device(sin), on_device(cos), q_out, k_out)
    c, s = cos.double(), sin.double()
    for got, x in ((q_out, q_cpu), (k_out, k_cpu)):
        ref = x.double() * c + rotate_half(x.double()) * s
        torch.testing.assert_close(got.cpu().double(), ref, **strided_tol(dtype))
    assert xpuhost.profiler_records() == ["rotary half"]


def test_cache_freq_reads_first_half_of_tables(kelpra):
    q_cpu, k_cpu, q, k = strided_inputs(64, torch.float32)
    angles = uniform((1, 1, 5, 32), torch.float64, 11) * 10
    sin = torch.cat([angles.sin(), angles.sin()], -1).float()
    cos = torch.cat([angles.cos(), angles.cos()], -1).float()
    noisy_sin, noisy_cos = sin.clone(), cos.clone()
    noisy_sin[..., 32:] = 7.0
    noisy_cos[..., 32:] = -3.0
    outs = []
    for s, c in ((sin, cos), (noisy_sin, noisy_cos)):
        q_out, k_out = empty_out(q), empty_out(k)
        kelpra.apply_rotary_embedding_half_q_and_k_cache_freq(q, k, on_device(s), on_device(c), q_out, k_out)
        outs.append((q_out.cpu(), k_out.cpu()))
    assert torch.equal(outs[0][0], outs[1][0]) and torch.equal(outs[0][1], outs[1][1])


def test_cache_freq_other_dimension_counts(kelpra):
    # Three-dimensional tensors of equal counts are accepted; tables broadcast over the heads.
    q_cpu = uniform((3, 5, 32), torch.float32, 2)
    k_cpu = uniform((1, 5, 32), torch.float32, 3)
    angles = uniform((1, 5, 16), torch.float64, 4) * 5
    sin = torch.cat([angles.sin()] * 2, -1).float()
    cos = torch.cat([angles.cos()] * 2, -1).float()
    q_out, k_out = empty_out(q_cpu), empty_out(k_cpu)
    kelpra.apply_rotary_embedding_half_q_and_k_cache_freq(on_device(q_cpu), on_device(k_cpu), on_device(sin),
                                                          on_device(cos), q_out, k_out)
    for got, x in ((q_out, q_cpu), (k_out, k_cpu)):
        ref = x.double() * cos.double() + rotate_half(x.double()) * sin.double()
        torch.testing.assert_close(got.cpu().double(), ref, **tol(torch.float32))


@pytest.mark.parametrize("row_major", [True, False])
def test_cache_freq_tables_that_broadcast_the_query(kelpra, row_major):
    # Tables with more batches than the query: the iteration space (and the output, which the
    # tensor library resizes to it when it has the query's shape) covers every table batch.
    q_cpu = uniform((1, 3, 5, 32), torch.float32, 2)
    k_cpu = uniform((2, 1, 5, 32), torch.float32, 3)
    angles = uniform((2, 1, 5, 16), torch.float64, 4) * 5
    sin = torch.cat([angles.sin()] * 2, -1).float()
    cos = torch.cat([angles.cos()] * 2, -1).float()
    if row_major:
        q_out = empty_out(q_cpu)
    else:
        q_out = on_device(torch.zeros(2, 5, 3, 32)).transpose(1, 2)
    k_out = empty_out(k_cpu)
    kelpra.apply_rotary_embedding_half_q_and_k_cache_freq(on_device(q_cpu), on_device(k_cpu), on_device(sin),
                                                          on_device(cos), q_out, k_out)
    for got, x in ((q_out, q_cpu), (k_out, k_cpu)):
        ref = x.double() * cos.double() + rotate_half(x.double()) * sin.double()
        assert got.shape == ref.shape
        torch.testing.assert_close(got.cpu().double(), ref, **tol(torch.float32))


def test_strided_in_place_and_non_row_major_outputs(kelpra):
    # The output may be its input; an output or position table laid out column-major still gets
    # every row at its own position (through a contiguous temporary).
    q_cpu, k_cpu, q, k = strided_inputs(64, torch.float16, bsz=2, heads=4, kv_heads=2, seq_len=6)
    pos = positions(2, 6, seed=8)
    angles = position_angles(pos, base_frequencies(64, 10000.0))
    ref_q, ref_k = rope_half_ref(q_cpu.double(), angles), rope_half_ref(k_cpu.double(), angles)
    t = tol(torch.float16)

    k_inplace = k.clone()
    q_out = on_device(torch.zeros(2, 6, 4, 64, dtype=torch.float16)).transpose(1, 2)  # not row-major
    pos_cm = on_device(pos.t().contiguous()).t()  # column-major [2, 6]
    kelpra.apply_rotary_embedding_half_q_and_k(q, k_inplace, pos_cm, q_out, k_inplace, 10000.0)
    torch.testing.assert_close(q_out.cpu().double(), ref_q, **t)
    torch.testing.assert_close(k_inplace.cpu().double(), ref_k, **t)

    q_inplace = q.clone()  # a transposed view, rotated into itself
    kelpra.apply_rotary_embedding_half_q_or_k(q_inplace, on_device(pos), q_inplace, False)
    fwd = empty_out(q)
    kelpra.apply_rotary_embedding_half_q_or_k(q, on_device(pos), fwd, False)
    assert torch.equal(q_inplace.cpu(), fwd.cpu())


def test_q_and_k_matches_q_or_k_at_base_10000(kelpra):
    q_cpu, k_cpu, q, k = strided_inputs(128, torch.float32)
    pos = on_device(positions(2, 5))
    q_out, k_out, single = empty_out(q), empty_out(k), empty_out(q)
    kelpra.apply_rotary_embedding_half_q_and_k(q, k, pos, q_out, k_out, 10000.0)
    kelpra.apply_rotary_embedding_half_q_or_k(q, pos, single, False)
    torch.testing.assert_close(q_out.cpu(), single.cpu(), atol=1e-5, rtol=1e-5)


def test_strided_more_rows_than_work_groups(kelpra):
    # 32768 query rows and 32768 key rows: work-group g rotates query row g, then key row g.
    q_cpu = uniform((2, 64, 256, 16), torch.float32, 2)
    k_cpu = uniform((2, 64, 256, 16), torch.float32, 3)
    pos = positions(2, 256, high=4096)
    q_out, k_out = empty_out(q_cpu), empty_out(k_cpu)
    kelpra.apply_rotary_embedding_half_q_and_k(on_device(q_cpu), on_device(k_cpu), on_device(pos), q_out, k_out, 10000.0)
    angles = position_angles(pos, base_frequencies(16, 10000.0))
    torch.testing.assert_close(q_out.cpu().double(), rope_half_ref(q_cpu.double(), angles), atol=2e-5, rtol=2e-5)
    torch.testing.assert_close(k_out.cpu().double(), rope_half_ref(k_cpu.double(), angles), atol=2e-5, rtol=2e-5)


def test_strided_special_positions(kelpra):
    x = uniform((1, 1, 4, 32), torch.float32, 5)
    x[:, :, 2] = x[:, :, 1]
    pos = on_device(torch.tensor([[0, 1 << 24, (1 << 24) + 1, -9]]))
    out = empty_out(x)
    kelpra.apply_rotary_embedding_half_q_or_k(on_device(x), pos, out, False)
    got = out.cpu()
    assert torch.equal(got[0, 0, 0], x[0, 0, 0])
    assert torch.equal(got[0, 0, 1], got[0, 0, 2])
    back = empty_out(x)
    kelpra.apply_rotary_embedding_half_q_or_k(on_device(x), on_device(torch.tensor([[0, 0, 0, 9]])), back, True)
    assert torch.equal(got[0, 0, 3], back.cpu()[0, 0, 3])


def test_bf16_rounding_ties_to_even(kelpra):
    # x1 * cos - x2 * sin lands exactly between two bf16 values: 1 + 2^-8 (0x3F808000) is written
    # as 0x3F80 and 1 + 3 * 2^-8 (0x3F818000) as 0x3F82.
    x = torch.tensor([[1 + 2 ** -7, 1.0], [1 + 2 ** -6, 1.0]], dtype=torch.bfloat16).view(1, 1, 2, 2)
    sin = torch.full((1, 1, 2, 2), 2 ** -8, dtype=torch.bfloat16)
    cos = torch.ones((1, 1, 2, 2), dtype=torch.bfloat16)
    q_out, k_out = empty_out(x), empty_out(x)
    kelpra.apply_rotary_embedding_half_q_and_k_cache_freq(on_device(x), on_device(x), on_device(sin), on_device(cos),
                                                          q_out, k_out)
    bits = q_out.cpu().view(torch.int16)[0, 0, :, 0].tolist()
    assert bits == [0x3F80, 0x3F82]


def test_fp64_below_fp32_precision(kelpra):
    x = uniform((1, 2, 3, 16), torch.float64, 6).float().double()
    # A quarter of an fp32 step: every element still rounds to the same fp32 value.
    y = x + torch.from_numpy(np.spacing(x.float().abs().numpy())).double() / 4
    assert not torch.equal(x, y)
    pos = on_device(positions(1, 3))
    out_x, out_y = empty_out(x), empty_out(y)
    kelpra.apply_rotary_embedding_half_q_or_k(on_device(x), pos, out_x, False)
    kelpra.apply_rotary_embedding_half_q_or_k(on_device(y), pos, out_y, False)
    assert torch.equal(out_x.cpu(), out_y.cpu())


def test_strided_flag_is_not_read(testing):
    q_cpu, k_cpu, q, k = strided_inputs(32, torch.float32)
    pos = on_device(positions(2, 5))
    results = []
    for flag in (True, False):
        q_out, k_out, single = empty_out(q), empty_out(k), empty_out(q)
        testing.apply_rotary_embedding_q_and_k(q, k, pos, q_out, k_out, 10000.0, flag)
        testing.apply_rotary_embedding_q_or_k(q, pos, single, flag, True)
        results.append([t.cpu() for t in (q_out, k_out, single)])
    for a, b in zip(*results):
        assert torch.equal(a, b)


def test_strided_empty_tensors(kelpra):
    pos = on_device(positions(2, 5))
    # Nothing to rotate: nothing is queued, even for a zero head size.
    none_q, none_k = on_device(torch.zeros(2, 3, 5, 0)), on_device(torch.zeros(2, 2, 5, 0))
    none_table = on_device(torch.zeros(1, 1, 5, 0))
    kelpra.apply_rotary_embedding_half_q_and_k(none_q, none_k, pos, empty_out(none_q), empty_out(none_k), 10000.0)
    kelpra.apply_rotary_embedding_half_q_or_k(none_q, pos, empty_out(none_q), False)
    kelpra.apply_rotary_embedding_half_q_and_k_cache_freq(none_q, none_k, none_table, none_table, empty_out(none_q),
                                                          empty_out(none_k))
    assert xpuhost.profiler_records() == []
    # An empty query leaves the key to be rotated, and the other way round.
    k_cpu = uniform((2, 2, 5, 32), torch.float32, 3)
    angles = position_angles(pos, base_frequencies(32, 10000.0))
    for q_shape, k_shape in (((2, 0, 5, 32), (2, 2, 5, 32)), ((2, 3, 5, 0), (2, 2, 5, 32)), ((2, 2, 5, 32), (2, 0, 5, 32))):
        q_cpu = k_cpu if q_shape == k_cpu.shape else torch.zeros(q_shape)
        kk = k_cpu if k_shape == k_cpu.shape else torch.zeros(k_shape)
        q_out, k_out = empty_out(q_cpu), empty_out(kk)
        kelpra.apply_rotary_embedding_half_q_and_k(on_device(q_cpu), on_device(kk), pos, q_out, k_out, 10000.0)
        rotated = k_out if kk.numel() else q_out
        torch.testing.assert_close(rotated.cpu().double(), rope_half_ref(k_cpu.double(), angles), **tol(torch.float32))
    # Empty position ids for rows that need positions are refused.
    with pytest.raises(RuntimeError, match="The position_ids should not be empty"):
        kelpra.apply_rotary_embedding_half_q_or_k(on_device(k_cpu), pos[:, :0], empty_out(k_cpu), False)


# ------------------------------------------------------------------------------ profiler ranges

def test_profiler_ranges(kelpra):
    q_cpu, k_cpu, q, k = strided_inputs(32, torch.float32)
    pos = on_device(positions(2, 5))
    sin = on_device(torch.zeros(1, 1, 5, 32))
    cos = on_device(torch.ones(1, 1, 5, 32))
    with torch.autograd.profiler.profile(record_shapes=True) as prof:
        kelpra.apply_rotary_embedding_half_q_and_k(q, k, pos, empty_out(q), empty_out(k), 10000.0)
        kelpra.apply_rotary_embedding_half_q_or_k(k, pos, empty_out(k), True)
        kelpra.apply_rotary_embedding_half_q_or_k(k, pos, empty_out(k), False)
        kelpra.apply_rotary_embedding_half_q_and_k_cache_freq(q, k, sin, cos, empty_out(q), empty_out(k))
        with pytest.raises(RuntimeError):
            kelpra.apply_rotary_embedding_half_q_or_k(k[0], pos, empty_out(k[0]), True)
    events = [e for e in prof.function_events if e.name.startswith("zorvel_rope")]
    assert [e.name for e in events] == ["zorvel_rope_forward", "zorvel_rope_backward", "zorvel_rope_forward",
                                        "zorvel_rope_forward", "zorvel_rope_backward"]
    # Each range records exactly one input: the first tensor argument.
    assert [e.input_shapes for e in events] == [[list(q.shape)], [list(k.shape)], [list(k.shape)],
                                                [list(q.shape)], [list(k[0].shape)]]
    # The range closed on the refusal: later work is not nested in it.
    assert events[-1].cpu_children == []
    # Without a profiler the operations run the same.
    out = empty_out(k)
    kelpra.apply_rotary_embedding_half_q_or_k(k, pos, out, False)
    assert xpuhost.profiler_records().count("rotary half") == 5


# ------------------------------------------------------------------------------ strided check table

def _strided(head_dim=32, dtype=torch.float32):
    q = on_device(uniform((2, 3, 5, head_dim), dtype, 2))
    k = on_device(uniform((2, 2, 5, head_dim), dtype, 3))
    return q, k


def _q_and_k(q, k, pos=None, q_out=None, k_out=None):
    pos = on_device(positions(2, 5)) if pos is None else pos
    q_out = empty_out(q) if q_out is None else q_out
    k_out = empty_out(k) if k_out is None else k_out

    def call(kelpra):
        kelpra.apply_rotary_embedding_half_q_and_k(q, k, pos, q_out, k_out, 10000.0)
    call.tensors = [q, k, pos, q_out, k_out]
    return call


def _q_or_k(x, pos=None, out=None):
    pos = on_device(positions(2, 5)) if pos is None else pos
    out = empty_out(x) if out is None else out

    def call(kelpra):
        kelpra.apply_rotary_embedding_half_q_or_k(x, pos, out, False)
    call.tensors = [x, pos, out]
    return call


def _cache(q, k, sin=None, cos=None, q_out=None, k_out=None):
    table = on_device(torch.zeros((1,) * (q.dim() - 1) + (q.shape[-1],), dtype=q.dtype))
    sin = table if sin is None else sin
    cos = table if cos is None else cos
    q_out = empty_out(q) if q_out is None else q_out
    k_out = empty_out(k) if k_out is None else k_out

    def call(kelpra):
        kelpra.apply_rotary_embedding_half_q_and_k_cache_freq(q, k, sin, cos, q_out, k_out)
    call.tensors = [q, k, sin, cos, q_out, k_out]
    return call


def _thirteen_dims():
    # Strides 3^i over sizes of 2 merge with nothing: 13 iteration dimensions.
    sizes = [2] * 12 + [2]
    strides = [3 ** (12 - d) for d in range(13)]
    base = on_device(torch.zeros(3 ** 13))
    return base.as_strided(sizes, strides)


def _overlapping():
    # Two contiguous [2, 3, 5, 32] views of one buffer, one row apart.
    base = on_device(torch.zeros(2 * 3 * 5 * 32 + 32))
    return base[:960].view(2, 3, 5, 32), None, base[32:].view(2, 3, 5, 32)


def _huge():
    # 2^31 elements without storage: an expanded scalar.
    return on_device(torch.zeros(1, 1, 1, 2)).expand(1 << 10, 1 << 10, 1 << 10, 2)


def covers(name):
    return (f"{name}.numel() == 0 || ((position_ids.size(0) == 1 || position_ids.size(0) >= {name}.size(0)) && "
            f"position_ids.size(1) == {name}.size(2))")


def _query_out_is_key():
    # The key, resized to the empty query's shape, would have been rotated through a null pointer.
    key = on_device(uniform((1, 1, 1, 32), torch.float32, 3))
    return _q_and_k(on_device(torch.zeros(1, 1, 1, 0)), key, pos=on_device(positions(1, 1)), q_out=key)


def _one_output():
    out = empty_out(_k)
    return _q_and_k(_k.clone(), _k, q_out=out, k_out=out)


XPU1 = torch.device("xpu", 1)
_q, _k = _strided()
_q3, _k3 = (torch.cat([t, t[:1]]) for t in _strided())
_qi = lambda: _strided(dtype=torch.float32)[0].int()  # noqa: E731
STRIDED_CHECKS = [
    ("q_and_k three-dimensional query", _q_and_k(_q[0], _k), "The dimensions of all tensor should be 4"),
    ("q_and_k three-dimensional output", _q_and_k(_q, _k, k_out=empty_out(_k[0])), "The dimensions of all tensor should be 4"),
    ("q_and_k position ids of three dimensions", _q_and_k(_q, _k, pos=on_device(positions(2, 5)).view(2, 5, 1)),
     "The dimensions of position_ids should be 2"),
    ("q_and_k position ids of one dimension", _q_and_k(_q, _k, pos=on_device(positions(1, 5))[0]), "Dimension out of range"),
    ("q_and_k odd query head size", _q_and_k(_q[..., :31], _k), "The problem size should be divisible by 2"),
    ("q_and_k odd key head size", _q_and_k(_q, _k[..., :31]), "The problem size should be divisible by 2"),
    ("q_and_k int32 tensors", _q_and_k(_q.int(), _k.int()), "\"apply_rotary_embedding\" not implemented for 'Int'"),
    ("q_and_k key of another type", _q_and_k(_q, _k.half()), "The element type of all tensor should be that of query"),
    ("q_and_k output of another type", _q_and_k(_q, _k, q_out=empty_out(_q.double())),
     "The element type of all tensor should be that of query"),
    ("q_and_k int32 position ids", _q_and_k(_q, _k, pos=on_device(positions(2, 5)).int()),
     "The element type of position_ids should be int64"),
    ("q_and_k beyond 32-bit indexing", _q_and_k(_huge(), _k[..., :2], q_out=_huge()),
     "The element count and offsets of all tensor should fit in 32 bits"),
    ("q_and_k tensors on two devices", _q_and_k(_q, _k.to(torch.device("xpu", 1))), "Expected all tensors to be on the same device"),
    ("q_or_k output partially overlapping its input", _q_or_k(*_overlapping()),
     "some elements of the input tensor and the written-to tensor refer to a single memory location"),
    ("q_or_k three-dimensional input", _q_or_k(_q[0]), "The dimensions of all tensor should be 4"),
    ("q_or_k three-dimensional output", _q_or_k(_q, out=empty_out(_q[0])), "The dimensions of all tensor should be 4"),
    ("q_or_k position ids of three dimensions", _q_or_k(_q, pos=on_device(positions(2, 5)).view(2, 5, 1)),
     "The dimensions of position_ids should be 2"),
    ("q_or_k odd head size", _q_or_k(_q[..., :9]), "The problem size should be divisible by 2"),
    ("q_or_k int64 tensors", _q_or_k(_q.long()), "\"apply_rotary_embedding\" not implemented for 'Long'"),
    ("q_or_k output of another type", _q_or_k(_q, out=empty_out(_q.bfloat16())),
     "The element type of all tensor should be that of input"),
    ("q_or_k int32 position ids", _q_or_k(_q, pos=on_device(positions(2, 5)).int()),
     "The element type of position_ids should be int64"),
    ("q_or_k beyond 32-bit indexing", _q_or_k(_huge(), out=_huge()), "The element count and offsets of all tensor should fit in 32 bits"),
    ("cache_freq table of other dimensions", _cache(_q, _k, sin=on_device(torch.zeros(5, 32))),
     "The dimensions of all tensor should be equal"),
    ("cache_freq query output of other dimensions", _cache(_q, _k, q_out=empty_out(_q[0])),
     "The dimensions of all tensor should be equal"),
    ("cache_freq key of other dimensions", _cache(_q, _k[0]), "The dimensions of all tensor should be equal"),
    ("cache_freq table of another head size", _cache(_q, _k, cos=on_device(torch.zeros(1, 1, 5, 16))),
     "The problem size of all tensor should be equal"),
    ("cache_freq key of another head size", _cache(_q, _k[..., :16]), "The problem size of all tensor should be equal"),
    ("cache_freq odd head size", _cache(_q[..., :31], _k[..., :31]), "The problem size should be divisible by 2"),
    ("cache_freq int16 tensors", _cache(_q.short(), _k.short()), "\"apply_rotary_embedding\" not implemented for 'Short'"),
    ("cache_freq table of another type", _cache(_q, _k, sin=on_device(torch.zeros(1, 1, 5, 32, dtype=torch.float16))),
     "The element type of all tensor should be that of query"),
    ("cache_freq tables that do not broadcast", _cache(_q, _k, sin=on_device(torch.zeros(1, 1, 4, 32))),
     "must match the size of tensor"),
    ("cache_freq thirteen iteration dimensions", _cache(_thirteen_dims(), _thirteen_dims()),
     "tensor has too many (>12) dims"),
    # Hostile inputs: each is refused before anything is resized, allocated or queued.
    ("q_and_k query output is the key, query empty", _query_out_is_key(), OVERLAP),
    ("q_and_k key output is the query", _q_and_k(_q, _k, k_out=_q), OVERLAP),
    ("q_and_k both outputs one tensor", _one_output(), OVERLAP),
    ("cache_freq key output is the query", _cache(_q, _q, k_out=_q), OVERLAP),
    ("q_or_k expanded output", _q_or_k(_q, out=on_device(torch.zeros(2, 1, 5, 32)).expand(2, 3, 5, 32)),
     SELF_OVERLAP),
    ("q_and_k longer position rows", _q_and_k(_q, _k, pos=on_device(positions(1, 7))), covers("query")),
    ("q_and_k fewer position rows than batches", _q_and_k(_q3, _k3, pos=on_device(positions(2, 5))),
     covers("query")),
    ("q_and_k key shorter than the query", _q_and_k(_q, _k[:, :, :4]), covers("key")),
    ("q_and_k key with more batches", _q_and_k(_q, torch.cat([_k, _k[:1]])), covers("key")),
    ("q_and_k key of another head size", _q_and_k(_q, _k[..., :16]),
     "query.numel() == 0 || key.numel() == 0 || key.size(3) == query.size(3)"),
    ("q_or_k shorter position rows", _q_or_k(_q, pos=on_device(positions(2, 4))), covers("input")),
    ("q_or_k fewer position rows than batches", _q_or_k(_q3, pos=on_device(positions(2, 5))), covers("input")),
    ("q_and_k position ids on the host", _q_and_k(_q, _k, pos=positions(2, 5)),
     "key.device() == query.device() && position_ids.device() == query.device()"),
    ("q_and_k position ids on xpu:1", _q_and_k(_q, _k, pos=positions(2, 5).to(XPU1)),
     "key.device() == query.device() && position_ids.device() == query.device()"),
    ("q_and_k key and its output on xpu:1", _q_and_k(_q, _k.to(XPU1), k_out=empty_out(_k).to(XPU1)),
     "key.device() == query.device() && position_ids.device() == query.device()"),
    ("q_and_k key output on the host, query output to be resized",
     _q_and_k(_q, _k, q_out=on_device(torch.zeros(0, 3, 5, 32)), k_out=_k.cpu()),
     "Expected all tensors to be on the same device, but found at least two devices, xpu:0 and cpu!"),
    ("q_and_k everything on the host", _q_and_k(_q.cpu(), _k.cpu(), pos=positions(2, 5), q_out=_q.cpu(),
                                               k_out=_k.cpu()), "query.device().is_xpu()"),
    ("q_or_k position ids on the host", _q_or_k(_q, pos=positions(2, 5)), "position_ids.device() == input.device()"),
    ("q_or_k position ids on xpu:1", _q_or_k(_q, pos=positions(2, 5).to(XPU1)),
     "position_ids.device() == input.device()"),
    ("cache_freq everything on the host", _cache(_q.cpu(), _k.cpu(), sin=torch.zeros(1, 1, 5, 32),
                                                 cos=torch.zeros(1, 1, 5, 32), q_out=_q.cpu(), k_out=_k.cpu()),
     "query.device().is_xpu()"),
    ("q_and_k int32 tensors, query output to be resized",
     _q_and_k(_q.int(), _k.int(), q_out=on_device(torch.zeros(0, 3, 5, 32, dtype=torch.int32))),
     "\"apply_rotary_embedding\" not implemented for 'Int'"),
]


@pytest.mark.parametrize("call,message", [c[1:] for c in STRIDED_CHECKS], ids=[c[0] for c in STRIDED_CHECKS])
def test_strided_checks(kelpra, call, message):
    assert_refused_untouched(lambda: call(kelpra), call.tensors, message, error=library_error(message))


# Hostile inputs that are computed: outputs of another shape come back in the iteration shape, row-major,
# with every row at its own position; id tables that cover the rows in other ways are read right.
def _transposed(shape, seed):
    """A [b, h, s, d] view of [b, s, h, d] storage, and its CPU copy."""
    b, h, seq, d = shape
    x = uniform((b, seq, h, d), torch.float32, seed)
    return on_device(x).transpose(1, 2), x.transpose(1, 2)


def _rotated(x_cpu, pos, rope_base=10000.0):
    return rope_half_ref(x_cpu.double(), position_angles(pos, base_frequencies(x_cpu.shape[-1], rope_base)))


def _resized_q_or_k():
    x, x_cpu = _transposed((1, 2, 4, 64), 4)
    pos, out = positions(1, 4), on_device(torch.zeros(0, 2, 4, 64))
    return (lambda k: k.apply_rotary_embedding_half_q_or_k(x, on_device(pos), out, False),
            [x], [(out, _rotated(x_cpu, pos))])


def _resized_q_and_k():
    q, q_cpu = _transposed((2, 3, 5, 32), 5)
    k_cpu = uniform((2, 2, 5, 32), torch.float32, 6)
    k, pos = on_device(k_cpu), on_device(positions(2, 5))
    q_out, k_out = on_device(torch.zeros(0, 3, 5, 32)), on_device(torch.zeros(3, 1, 1, 32))
    return (lambda kl: kl.apply_rotary_embedding_half_q_and_k(q, k, pos, q_out, k_out, 10000.0),
            [q, k, pos], [(q_out, _rotated(q_cpu, pos.cpu())), (k_out, _rotated(k_cpu, pos.cpu()))])


def _resized_cache_freq():
    q, q_cpu = _transposed((2, 3, 5, 32), 7)
    k_cpu = uniform((2, 1, 5, 32), torch.float32, 8)
    angles = uniform((1, 1, 5, 16), torch.float64, 9) * 5
    sin, cos = (torch.cat([f(angles)] * 2, -1).float() for f in (torch.sin, torch.cos))
    k, sin_d, cos_d = on_device(k_cpu), on_device(sin), on_device(cos)
    q_out, k_out = on_device(torch.zeros(0, 1, 1, 32)), empty_out(k_cpu)

    def ref(x):
        return x.double() * cos.double() + rotate_half(x.double()) * sin.double()
    return (lambda kl: kl.apply_rotary_embedding_half_q_and_k_cache_freq(q, k, sin_d, cos_d, q_out, k_out),
            [q, k, sin_d, cos_d], [(q_out, ref(q_cpu)), (k_out, ref(k_cpu))])


def _one_position_row_other_key_batches():
    q_cpu, k_cpu = uniform((2, 3, 5, 32), torch.float32, 2), uniform((3, 2, 5, 32), torch.float32, 3)
    q, k, pos = on_device(q_cpu), on_device(k_cpu), positions(1, 5)
    q_out, k_out = empty_out(q_cpu), empty_out(k_cpu)
    return (lambda kl: kl.apply_rotary_embedding_half_q_and_k(q, k, on_device(pos), q_out, k_out, 10000.0),
            [q, k], [(q_out, _rotated(q_cpu, pos)), (k_out, _rotated(k_cpu, pos))])


def _more_position_rows_than_batches():
    x_cpu, pos = uniform((2, 3, 5, 32), torch.float32, 2), positions(3, 5, seed=4)
    x, out = on_device(x_cpu), empty_out(x_cpu)
    return (lambda kl: kl.apply_rotary_embedding_half_q_or_k(x, on_device(pos), out, False),
            [x], [(out, _rotated(x_cpu, pos[:2]))])


def _empty_query_of_another_length():
    k_cpu, pos = uniform((2, 2, 5, 32), torch.float32, 3), positions(2, 5)
    q, k = on_device(torch.zeros(2, 3, 0, 32)), on_device(k_cpu)
    k_out = empty_out(k_cpu)
    return (lambda kl: kl.apply_rotary_embedding_half_q_and_k(q, k, on_device(pos), empty_out(q), k_out, 10000.0),
            [q, k], [(k_out, _rotated(k_cpu, pos))])


STRIDED_RESULTS = [
    ("q_or_k transposed input, output of another shape", _resized_q_or_k),
    ("q_and_k transposed query, both outputs of other shapes", _resized_q_and_k),
    ("cache_freq transposed query, output of another shape", _resized_cache_freq),
    ("q_and_k one position row, key of other batches", _one_position_row_other_key_batches),
    ("q_or_k more position rows than batches", _more_position_rows_than_batches),
    ("q_and_k empty query of another length", _empty_query_of_another_length),
]


@pytest.mark.parametrize("build", [c[1] for c in STRIDED_RESULTS], ids=[c[0] for c in STRIDED_RESULTS])
def test_strided_hostile_results(kelpra, build):
    call, inputs, expected = build()
    before = caller_state(*inputs)
    call(kelpra)
    assert_caller_state(before, inputs)
    assert xpuhost.profiler_records() == ["rotary half"]
    for out, ref in expected:
        assert out.shape == ref.shape and out.is_contiguous()
        torch.testing.assert_close(out.cpu().double(), ref, **tol(torch.float32))
