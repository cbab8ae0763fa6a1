"""RMS norm and the fused layer / RMS norms against float64 references on the CPU."""
import contextlib
import os
import subprocess
import sys

import pytest
import torch
import xpuhost

from conftest import assert_refused_untouched, tol

FLOATS = [torch.float32, torch.float16, torch.bfloat16, torch.float64]


def fused_tol(dtype):
    if dtype == torch.float64:
        return dict(atol=1e-10, rtol=1e-10)
    return tol(dtype)


@contextlib.contextmanager
def max_work_group_size(n):
    old = xpuhost.device_properties(0)["max_work_group_size"]
    xpuhost.set_device_properties(0, max_work_group_size=n)
    try:
        yield
    finally:
        xpuhost.set_device_properties(0, max_work_group_size=old)


def layer_norm_ref(x, k, w, b, eps):
    x = x.double()
    dims = tuple(range(x.dim() - k, x.dim()))
    mean = x.mean(dim=dims, keepdim=True) if k else x
    var = ((x - mean) ** 2).mean(dim=dims, keepdim=True) if k else torch.zeros_like(x)
    y = (x - mean) / torch.sqrt(var + eps)
    shape = x.shape[x.dim() - k:]
    if w is not None:
        y = y * w.double().reshape(shape)
    if b is not None:
        y = y + b.double().reshape(shape)
    return y


def rms_ref(x, k, w, b, eps):
    x = x.double()
    dims = tuple(range(x.dim() - k, x.dim()))
    ms = (x * x).mean(dim=dims, keepdim=True) if k else x * x
    y = x * torch.rsqrt(ms + eps)
    shape = x.shape[x.dim() - k:]
    if w is not None:
        y = y * w.double().reshape(shape)
    if b is not None:
        y = y + b.double().reshape(shape)
    return y


def make(shape, dtype, device, seed=0, scale=1.0, shift=0.0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(shape, generator=g, dtype=torch.float64) * scale + shift).to(dtype).to(device)


def affine(n_shape, dtype, device, with_weight, with_bias):
    w = make(n_shape, dtype, device, seed=1, scale=0.5, shift=1.0) if with_weight else None
    b = make(n_shape, dtype, device, seed=2, scale=0.5) if with_bias else None
    return w, b


FUSED = [("fused_layer_norm", layer_norm_ref), ("fused_rms_norm", rms_ref)]


# ------------------------------------------------------------------------------------------ fused norms
@pytest.mark.parametrize("name,ref", FUSED)
@pytest.mark.parametrize("dtype", FLOATS)
@pytest.mark.parametrize("shape,k", [((1, 1), 1), ((3, 10), 1), ((4, 769), 1), ((2, 4097), 1), ((2, 3, 8), 1),
                                     ((2, 3, 8), 2), ((5, 1024), 1), ((3, 1025), 1), ((2, 4096), 1)])
@pytest.mark.parametrize("with_weight,with_bias", [(True, True), (True, False), (False, True), (False, False)])
def test_fused_norm_matches_reference(kelpra, device, name, ref, dtype, shape, k, with_weight, with_bias):
    x = make(shape, dtype, device)
    w, b = affine(shape[len(shape) - k:], dtype, device, with_weight, with_bias)
    out = getattr(kelpra, name)(x, list(shape[len(shape) - k:]), w, b, 1e-5)
    assert out.dtype == dtype and out.device == x.device and out.shape == x.shape
    expected = ref(x.cpu(), k, None if w is None else w.cpu(), None if b is None else b.cpu(), 1e-5)
    torch.testing.assert_close(out.cpu().double(), expected, **fused_tol(dtype))


# Rows longer than one work-group holds in registers (max work-group size x 32 bytes), for the default device
# and for smaller maximum sizes, including ones that are not powers of two.
@pytest.mark.parametrize("name,ref", FUSED)
@pytest.mark.parametrize("dtype,n,wg", [(torch.float16, 16384, 1024), (torch.float16, 16385, 1024),
                                        (torch.float32, 8193, 1024), (torch.float64, 4097, 1024),
                                        (torch.bfloat16, 20000, 1024), (torch.float32, 1000, 64),
                                        (torch.float16, 3001, 96), (torch.float32, 7000, 768),
                                        (torch.float16, 5000, 1000), (torch.float64, 333, 1000),
                                        (torch.float32, 100, 1000), (torch.float32, 4100, 1024),
                                        (torch.float32, 700, 160), (torch.float32, 9000, 2048),
                                        (torch.bfloat16, 70000, 2048)])
def test_fused_norm_long_rows_and_odd_work_groups(kelpra, device, name, ref, dtype, n, wg):
    x = make((3, n), dtype, device, seed=3)
    w, b = affine((n,), dtype, device, True, True)
    with max_work_group_size(wg):
        out = getattr(kelpra, name)(x, [n], w, b, 1e-6)
    assert out.shape == x.shape and out.device == x.device
    expected = ref(x.cpu(), 1, w.cpu(), b.cpu(), 1e-6)
    torch.testing.assert_close(out.cpu().double(), expected, **fused_tol(dtype))


@pytest.mark.parametrize("name,ref", FUSED)
@pytest.mark.parametrize("dtype", FLOATS)
@pytest.mark.parametrize("offset", [1, 2, 3])
def test_fused_norm_misaligned_views(kelpra, device, name, ref, dtype, offset):
    # Views whose data starts off the 16-byte grid fall back to narrower vector accesses.
    rows, n = 3, 4096
    base = make((rows * n + 8,), dtype, device, seed=4)
    x = base[offset:offset + rows * n].view(rows, n)
    wb = make((n + 8,), dtype, device, seed=5, shift=1.0)
    w = wb[offset:offset + n]
    out = getattr(kelpra, name)(x, [n], w, None, 1e-5)
    expected = ref(x.cpu(), 1, w.cpu(), None, 1e-5)
    torch.testing.assert_close(out.cpu().double(), expected, **fused_tol(dtype))


@pytest.mark.parametrize("name,ref", FUSED)
def test_fused_norm_non_contiguous_input(kelpra, device, name, ref):
    x = make((64, 48), torch.float32, device).t()
    out = getattr(kelpra, name)(x, [64], None, None, 1e-5)
    assert out.is_contiguous() and out.shape == (48, 64)
    torch.testing.assert_close(out.cpu().double(), ref(x.cpu(), 1, None, None, 1e-5), **tol(torch.float32))


@pytest.mark.parametrize("name,ref", FUSED)
def test_fused_norm_shape_values_ignored_and_row_extremes(kelpra, device, name, ref):
    x = make((2, 3, 8), torch.float32, device)
    fn = getattr(kelpra, name)
    # Only the number of entries counts.
    assert torch.equal(fn(x, [5], None, None, 1e-5).cpu(), fn(x, (8,), None, None, 1e-5).cpu())
    # No entries: every element is a row of its own. All entries: one row.
    torch.testing.assert_close(fn(x, [], None, None, 1e-5).cpu().double(), ref(x.cpu(), 0, None, None, 1e-5),
                               **tol(torch.float32))
    torch.testing.assert_close(fn(x, [1, 1, 1], None, None, 1e-5).cpu().double(),
                               ref(x.cpu(), 3, None, None, 1e-5), **tol(torch.float32))


@pytest.mark.parametrize("name", ["fused_layer_norm", "fused_rms_norm"])
@pytest.mark.parametrize("dtype", FLOATS + [torch.int64])
def test_fused_norm_empty_input(kelpra, device, name, dtype):
    x = torch.empty((0, 8), dtype=dtype, device=device)
    out = getattr(kelpra, name)(x, [8], None, None, 1e-5)
    assert out.shape == (0, 8) and out.dtype == dtype and out.device == device
    # An empty input returns before any check.
    out = getattr(kelpra, name)(x, [1, 2, 3], None, None, 1e-5)
    assert out.shape == (0, 8)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32])
@pytest.mark.parametrize("eps", [1e-12, 1e-6])
def test_layer_norm_constant_row_is_finite(kelpra, device, dtype, eps):
    # A constant row has zero variance; with an eps that rounds to zero in the element type the row would
    # turn into NaN, so such an eps is kept in float.
    n = 777
    x = torch.full((4, n), 3.0, dtype=dtype, device=device)
    b = make((n,), dtype, device, seed=6)
    w = make((n,), dtype, device, seed=7)
    out = kelpra.fused_layer_norm(x, [n], w, b, eps).cpu()
    assert torch.equal(out, b.cpu().expand(4, n))
    out = kelpra.fused_rms_norm(torch.zeros_like(x), [n], None, b, eps).cpu()
    assert torch.equal(out, b.cpu().expand(4, n))


def test_fused_norm_nan_row_stays_nan(kelpra, device):
    x = make((2, 100), torch.float32, device)
    x[1, 17] = float("nan")
    out = kelpra.fused_layer_norm(x, [100], None, None, 1e-5).cpu()
    assert torch.isfinite(out[0]).all() and torch.isnan(out[1]).all()


def test_fused_norm_other_device_index(kelpra):
    dev1 = torch.device("xpu", 1)
    x = make((3, 300), torch.float16, dev1)
    w, b = affine((300,), torch.float16, dev1, True, True)
    out = kelpra.fused_rms_norm(x, [300], w, b, 1e-6)
    assert out.device == dev1
    torch.testing.assert_close(out.cpu().double(), rms_ref(x.cpu(), 1, w.cpu(), b.cpu(), 1e-6), **tol(torch.float16))


@pytest.mark.parametrize("name,range_name", [("fused_layer_norm", "fast_layer_norm"),
                                             ("fused_rms_norm", "fused_rms_norm")])
def test_fused_norm_profiler_range_and_record(kelpra, device, name, range_name):
    x = make((4, 64), torch.float32, device)
    xpuhost.clear_profiler_records()
    with torch.autograd.profiler.profile(record_shapes=True) as prof:
        getattr(kelpra, name)(x, [64], None, None, 1e-5)
    names = [e.name for e in prof.function_events]
    assert range_name in names
    assert xpuhost.profiler_records() == ["fused norm"]
    # Without a profiler running, the call still records one kernel per launch.
    getattr(kelpra, name)(x, [64], None, None, 1e-5)
    getattr(kelpra, name)(x, [64], None, None, 1e-5)
    assert xpuhost.profiler_records() == ["fused norm"] * 3


def _cpu_weight(n):
    return torch.ones(n)


FUSED_ERRORS = [
    (lambda x, dev: (x.long(), [8], None, None), "\"LayerNormKernelImpl\" not implemented for 'Long'"),
    (lambda x, dev: (x, [1, 2, 3, 4], None, None), "normalized_shape.size() <= input.dim()"),
    (lambda x, dev: (x.cpu(), [8], None, None), "input.device().is_xpu()"),
    (lambda x, dev: (x, [8], torch.ones(7, device=dev), None), "weight.numel() == N"),
    (lambda x, dev: (x, [8], torch.ones(8, device=dev, dtype=torch.float16), None),
     "weight.scalar_type() == input.scalar_type()"),
    (lambda x, dev: (x, [8], torch.ones(8), None), "weight.device() == input.device()"),
    (lambda x, dev: (x, [8], torch.ones(8, device=torch.device("xpu", 1)), None), "weight.device() == input.device()"),
    (lambda x, dev: (x, [8], None, torch.ones(16, device=dev)), "bias.numel() == N"),
    (lambda x, dev: (x, [8], None, torch.ones(8, device=dev, dtype=torch.float64)),
     "bias.scalar_type() == input.scalar_type()"),
    (lambda x, dev: (x, [8], None, torch.ones(8)), "bias.device() == input.device()"),
]


@pytest.mark.parametrize("name", ["fused_layer_norm", "fused_rms_norm"])
@pytest.mark.parametrize("build,message", FUSED_ERRORS)
def test_fused_norm_errors(kelpra, device, name, build, message):
    x = make((2, 3, 8), torch.float32, device)
    args = build(x, device)
    xpuhost.clear_profiler_records()
    with pytest.raises(RuntimeError) as info:
        getattr(kelpra, name)(*args, 1e-5)
    assert message in str(info.value)
    assert xpuhost.profiler_records() == []


# ------------------------------------------------------------------------------------- launch choices
@pytest.mark.parametrize("elem,n,vec", [
    (2, 1, 1), (2, 1024, 1), (2, 1025, 2), (2, 2048, 2), (2, 2049, 4), (2, 4096, 4), (2, 4097, 8), (2, 16384, 8),
    (2, 1 << 20, 8), (4, 1024, 1), (4, 1025, 2), (4, 2048, 2), (4, 2049, 4), (4, 8192, 4), (4, 1 << 20, 4),
    (8, 1024, 1), (8, 1025, 2), (8, 4096, 2), (8, 4097, 2)])
def test_vec_size_for_row_length(testing, elem, n, vec):
    # A width of 2, 4, 8 needs the row length to be a multiple of it; odd lengths step down.
    expected = vec
    while expected > 1 and n % expected:
        expected //= 2
    assert testing.fused_norm_vec_size(n, 1024, elem, [0x1000]) == expected


@pytest.mark.parametrize("elem,addresses,vec", [
    (2, [0x1000, 0x1008], 4), (2, [0x1000, 0x1004], 2), (2, [0x1002, 0x1000], 1), (2, [0x1000, 0, 0x1010], 8),
    (4, [0x1000, 0x1008], 2), (4, [0x1004], 1), (8, [0x1008], 1), (8, [0x1010, 0x1020], 2)])
def test_vec_size_steps_down_on_misaligned_addresses(testing, elem, addresses, vec):
    assert testing.fused_norm_vec_size(1 << 20, 1024, elem, addresses) == vec


@pytest.mark.parametrize("max_wg,usable", [(1024, 1024), (1000, 992), (768, 768), (100, 96), (32, 32), (16, 32)])
def test_usable_work_group_size(testing, max_wg, usable):
    assert testing.fused_norm_usable_work_group_size(max_wg) == usable


@pytest.mark.parametrize("usable,vec,n,wg", [
    (1024, 1, 1000, 1024), (1024, 1, 100, 128), (1024, 1, 10, 32), (1024, 1, 1, 32), (1024, 1, 32, 32),
    (1024, 1, 33, 64), (1024, 2, 1026, 1024), (1024, 8, 16384, 1024), (992, 1, 992, 992), (992, 1, 100, 128),
    (992, 1, 500, 512), (992, 1, 497, 512), (768, 1, 300, 384), (768, 1, 385, 768), (96, 1, 40, 64)])
def test_work_group_size_is_whole_sub_groups(testing, usable, vec, n, wg):
    got = testing.fused_norm_work_group_size(usable, vec, n)
    assert got == wg and got % 32 == 0


@pytest.mark.parametrize("eps,dtype,value", [
    (1e-6, torch.float16, 1.0132789611816406e-06), (1e-6, torch.bfloat16, 9.98377799987793e-07),
    (1e-5, torch.float32, 9.999999747378752e-06), (1e-5, torch.float64, 9.999999747378752e-06),
    (1e-12, torch.float16, 9.999999960041972e-13), (0.0, torch.float16, 0.0),
    (1e-41, torch.bfloat16, torch.tensor(1e-41, dtype=torch.float32).item())])
def test_kernel_eps(testing, eps, dtype, value):
    # A positive eps that would round to zero in the element type keeps its float value.
    assert testing.fused_norm_kernel_eps(eps, torch.empty(0, dtype=dtype)) == value


def test_can_use_32bit_index_math(testing):
    meta = torch.device("meta")
    assert testing.can_use_32bit_index_math(torch.empty(0, device=meta))
    assert not testing.can_use_32bit_index_math(torch.empty(2147483647, device=meta))
    assert testing.can_use_32bit_index_math(torch.empty(2147483646, device=meta))
    storage = torch.empty(1 << 32, device=meta)
    far = storage.as_strided((2, 2), (2147483646, 1))
    assert not testing.can_use_32bit_index_math(far)
    near = storage.as_strided((2, 2), (2147483645, 1))
    assert testing.can_use_32bit_index_math(near)


@pytest.mark.parametrize("layer", [True, False])
def test_residual_entry_points_ignore_residuals(kelpra, testing, device, layer):
    x = make((3, 5, 40), torch.float16, device)
    w, b = affine((40,), torch.float16, device, True, True)
    fused = (kelpra.fused_layer_norm if layer else kelpra.fused_rms_norm)(x, [40], w, b, 1e-5)
    names = ["add_add_layer_norm", "add_layer_norm"] if layer else ["add_add_rms_norm", "add_rms_norm"]
    for name in names:
        for residuals in [(None, None), (torch.ones(7, device=device), torch.randn(2, 2))]:
            out = getattr(testing, name)(*residuals, x, [40], w, b, 1e-5)
            assert torch.equal(out.cpu(), fused.cpu())


@pytest.mark.parametrize("name,range_name", [("add_layer_norm", "add_layer_norm"), ("add_rms_norm", "add_rms_norm")])
def test_residual_entry_point_ranges(testing, device, name, range_name):
    x = make((2, 16), torch.float32, device)
    with torch.autograd.profiler.profile() as prof:
        getattr(testing, name)(None, None, x, [16], None, None, 1e-5)
    assert range_name in [e.name for e in prof.function_events]


# The kernel's residual rows, which no operator passes, through a test launcher.
@pytest.mark.parametrize("is_rms", [False, True])
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32])
@pytest.mark.parametrize("index64", [False, True])
def test_kernel_residual_rows(testing, device, dtype, is_rms, index64):
    n = 300
    x = make((3, n), dtype, device, seed=8)
    a = make((3, n), dtype, device, seed=9)
    b = make((3, n), dtype, device, seed=10)
    ref = rms_ref if is_rms else layer_norm_ref
    both = testing.fused_norm_with_residuals(x, a, b, is_rms, index64, 1e-5)
    # x + (a + b), each sum rounded to the element type
    summed = (x.cpu().float() + (a.cpu().float() + b.cpu().float()).to(dtype).float()).to(dtype)
    torch.testing.assert_close(both.cpu().double(), ref(summed, 1, None, None, 1e-5), **tol(dtype))
    only_a = testing.fused_norm_with_residuals(x, a, None, is_rms, index64, 1e-5)
    summed = (x.cpu().float() + a.cpu().float()).to(dtype)
    torch.testing.assert_close(only_a.cpu().double(), ref(summed, 1, None, None, 1e-5), **tol(dtype))
    only_b = testing.fused_norm_with_residuals(x, None, b, is_rms, index64, 1e-5)
    torch.testing.assert_close(only_b.cpu().double(), ref(x.cpu(), 1, None, None, 1e-5), **tol(dtype))


# ---------------------------------------------------------------------------------------------- rms_norm
def rms_norm_ref(w, x, eps):
    x = x.double()
    r = torch.rsqrt((x * x).mean(dim=1, keepdim=True) + eps)
    return (w.double() * x) * r


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16])
@pytest.mark.parametrize("rows,hidden", [(1, 32), (3, 1056), (2, 4000), (5, 4096), (2, 8192), (7, 96)])
def test_rms_norm_matches_reference(kelpra, device, dtype, rows, hidden):
    x = make((rows, hidden), dtype, device, seed=11)
    w = make((hidden,), dtype, device, seed=12, shift=1.0)
    x_before = x.cpu().clone()
    out = kelpra.rms_norm(w, x, 1e-6)
    assert out.dtype == dtype and out.shape == (rows, hidden) and out.device == x.device
    torch.testing.assert_close(out.cpu().double(), rms_norm_ref(w.cpu(), x.cpu(), 1e-6), **tol(dtype))
    assert torch.equal(x.cpu(), x_before)


def test_rms_norm_bf16_beyond_fp16_range(kelpra, device):
    x = make((2, 64), torch.bfloat16, device) * 1e6
    w = torch.ones(64, dtype=torch.bfloat16, device=device)
    out = kelpra.rms_norm(w, x, 1e-6).cpu()
    assert torch.isfinite(out).all()
    torch.testing.assert_close(out.double(), rms_norm_ref(w.cpu(), x.cpu(), 1e-6), **tol(torch.bfloat16))


def test_rms_norm_edges(kelpra, device):
    w = torch.ones(64, device=device)
    assert torch.equal(kelpra.rms_norm(w, torch.zeros(3, 64, device=device), 1e-6).cpu(), torch.zeros(3, 64))
    assert kelpra.rms_norm(torch.ones(0, device=device), torch.ones(3, 0, device=device), 1e-6).shape == (3, 0)
    assert kelpra.rms_norm(w, torch.ones(0, 64, device=device), 1e-6).shape == (0, 64)
    # An int epsilon arrives as the equal float.
    x = make((2, 64), torch.float32, device)
    assert torch.equal(kelpra.rms_norm(w, x, 1).cpu(), kelpra.rms_norm(w, x, 1.0).cpu())


@pytest.mark.parametrize("layout", ["transposed", "misaligned", "broadcast_weight"])
def test_rms_norm_layouts(kelpra, device, layout):
    hidden = 128
    if layout == "transposed":
        x = make((hidden, 4), torch.float16, device).t()
        w = make((hidden,), torch.float16, device, shift=1.0)
    elif layout == "misaligned":
        x = make((4 * hidden + 1,), torch.float16, device)[1:].view(4, hidden)
        w = make((hidden + 3,), torch.float16, device, shift=1.0)[3:]
    else:
        x = make((4, hidden), torch.float16, device)
        w = torch.full((1,), 1.5, dtype=torch.float16, device=device).expand(hidden)
    out = kelpra.rms_norm(w, x, 1e-6)
    torch.testing.assert_close(out.cpu().double(), rms_norm_ref(w.cpu(), x.cpu(), 1e-6), **tol(torch.float16))


def test_rms_norm_record(kelpra, device):
    xpuhost.clear_profiler_records()
    kelpra.rms_norm(torch.ones(32, device=device), torch.ones(2, 32, device=device), 1e-6)
    kelpra.rms_norm(torch.ones(32, device=device).bfloat16(), torch.ones(2, 32, device=device).bfloat16(), 1e-6)
    assert xpuhost.profiler_records() == ["rms norm", "rms norm"]


RMS_ERRORS = [
    ((32,), torch.bfloat16, (2, 32), torch.float32, "input.scalar_type() == weight.scalar_type()"),
    ((2, 32), torch.float32, (2, 32), torch.float32, "weight.dim() == 1"),
    ((32,), torch.float32, (2, 2, 32), torch.float32, "input.dim() == 2"),
    ((31,), torch.float32, (2, 32), torch.float32, "weight.size(0) == input.size(1)"),
    ((32,), torch.float64, (2, 32), torch.float64, "unsupported dtype, only fp32 and fp16 are supported"),
    ((4100,), torch.float32, (2, 4100), torch.float32, "hidden_size % BS == 0"),
    ((8224,), torch.float16, (2, 8224), torch.float16, "hidden_size * sizeof(float) <= 32 * 1024"),
]


@pytest.mark.parametrize("wshape,wtype,xshape,xtype,message", RMS_ERRORS)
def test_rms_norm_errors(kelpra, device, wshape, wtype, xshape, xtype, message):
    xpuhost.clear_profiler_records()
    with pytest.raises(RuntimeError) as info:
        kelpra.rms_norm(torch.ones(wshape, dtype=wtype, device=device), torch.ones(xshape, dtype=xtype, device=device),
                        1e-6)
    assert message in str(info.value)
    assert xpuhost.profiler_records() == []


# Operands off the input's xpu device: refused before the output is allocated or anything queued.
XPU1 = torch.device("xpu", 1)
RMS_DEVICE_ERRORS = [
    ("cpu", None, torch.float32, "weight.device() == input.device()"),
    (XPU1, None, torch.float16, "weight.device() == input.device()"),
    (XPU1, None, torch.bfloat16, "weight.device() == input.device()"),
    (None, "cpu", torch.float32, "input.device().is_xpu()"),
    ("cpu", "cpu", torch.float32, "input.device().is_xpu()"),
]


@pytest.mark.parametrize("wdevice,xdevice,dtype,message", RMS_DEVICE_ERRORS)
def test_rms_norm_device_errors(kelpra, device, wdevice, xdevice, dtype, message):
    weight = torch.ones(32, dtype=dtype, device=wdevice or device)
    x = torch.ones(2, 32, dtype=dtype, device=xdevice or device)
    assert_refused_untouched(lambda: kelpra.rms_norm(weight, x, 1e-6), [weight, x], message)


def test_rms_norm_one_dimensional_input(kelpra, device):
    # The row count is read before the checks: the tensor library's dimension-range error.
    xpuhost.clear_profiler_records()
    with pytest.raises(IndexError, match="Dimension out of range"):
        kelpra.rms_norm(torch.ones(32, device=device), torch.ones(32, device=device), 1e-6)
    assert xpuhost.profiler_records() == []


# ------------------------------------------------------------------------------------ the module's rows
@pytest.mark.parametrize("name,doc,arity", [
    ("fused_rms_norm", "fused rms norm", 5), ("fused_layer_norm", "fused layer norm", 5),
    ("rms_norm", "new rms norm", 3), ("mlp_silu_mul_inplaced", "mlp silu_mul inplaced", 2),
    ("repetition_penalty_logits_process_inplaced", "repetition penalty logits process", 3),
    ("attn_softmax_inplaced", "attention softmax inplaced", 1)])
def test_rowwise_rows(kelpra, name, doc, arity):
    fn = getattr(kelpra, name)
    lines = fn.__doc__.strip().splitlines()
    assert lines[-1] == doc
    assert lines[0].startswith(name + "(") and lines[0].count("arg") == arity
    with pytest.raises(TypeError):
        fn(*([None] * arity))


def test_fused_norm_accepts_tuple_and_list_shapes(kelpra, device):
    x = make((3, 16), torch.float32, device)
    assert torch.equal(kelpra.fused_layer_norm(x, (16,), None, None, 1e-5).cpu(),
                       kelpra.fused_layer_norm(x, [16], None, None, 1e-5).cpu())
    with pytest.raises(TypeError):
        kelpra.fused_layer_norm(x, [16], None, None, eps=1e-5)


WIDE_NORMS = """
import torch
import xpuhost
import kelpra
from conftest import tol
from test_norm import layer_norm_ref, rms_ref

assert xpuhost.get_num_threads() == 64
g = torch.Generator().manual_seed(3)
x, w, b = (torch.randn(shape, generator=g).half() for shape in ((512, 4096), (4096,), (4096,)))
xd, wd, bd = (t.to("xpu") for t in (x, w, b))
for _ in range(2):  # the second time on the stacks the first left
    torch.testing.assert_close(kelpra.fused_rms_norm(xd, [4096], wd, bd, 1e-6).cpu().double(),
                               rms_ref(x, 1, w, b, 1e-6), **tol(torch.float16))
    torch.testing.assert_close(kelpra.fused_layer_norm(xd, [4096], wd, bd, 1e-6).cpu().double(),
                               layer_norm_ref(x, 1, w, b, 1e-6), **tol(torch.float16))
with open("/proc/self/maps") as maps, open("/proc/sys/vm/max_map_count") as limit:
    print(sum(1 for _ in maps), limit.read().strip())
"""


def test_wide_norms_on_64_workers_without_guard_markers():
    # The prefill of a 7B-sized model on a kernel without guard markers, where each waiting work-item's
    # stack takes two mappings: 64 workers on work-groups of 1024 would need some 131,000 of them.
    here = os.path.dirname(__file__)
    env = dict(os.environ, SYCLCPU_GUARD_MARKERS="0", SYCLCPU_THREADS="64",
               PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", WIDE_NORMS], capture_output=True, text=True, timeout=600, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    mappings, limit = map(int, out.stdout.split())
    # The stacks take at most half of the limit; the rest of the process (some 2,000) keeps room.
    assert mappings < 0.6 * limit
