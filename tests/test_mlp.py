"""SiLU-and-multiply of a gated MLP against a float64 reference on the CPU."""
import pytest
import torch
import xpuhost

from conftest import assert_refused_untouched, tol


def make(shape, dtype, device, seed):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(shape, generator=g, dtype=torch.float64) * 3).to(dtype).to(device)


def silu_mul_ref(gate, up):
    g = gate.double()
    return torch.nn.functional.silu(g) * up.double()


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("gate_shape,up_shape", [((128,), (128,)), ((4, 11008), (4, 11008)), ((2, 64), (128,)),
                                                 ((3, 5, 256), (15, 256)), ((0,), (0,))])
def test_silu_mul_matches_reference(kelpra, device, dtype, gate_shape, up_shape):
    gate = make(gate_shape, dtype, device, 0)
    up = make(up_shape, dtype, device, 1)
    gate_before, up_before = gate.cpu().clone(), up.cpu().clone()
    assert kelpra.mlp_silu_mul_inplaced(gate, up) is None
    expected = silu_mul_ref(gate_before, up_before.reshape(gate_shape))
    torch.testing.assert_close(gate.cpu().double(), expected, **tol(dtype))
    assert torch.equal(up.cpu(), up_before)


def test_silu_mul_zeros_and_same_tensor(kelpra, device):
    gate = make((256,), torch.float32, device, 2)
    gate[:128] = 0
    up = make((256,), torch.float32, device, 3)
    up[200:] = 0
    kelpra.mlp_silu_mul_inplaced(gate, up)
    out = gate.cpu()
    assert torch.equal(out[:128], torch.zeros(128)) and torch.equal(out[200:], torch.zeros(56))
    # gate and up the same tensor: silu(g) * g.
    g = make((384,), torch.float16, device, 4)
    before = g.cpu().clone()
    kelpra.mlp_silu_mul_inplaced(g, g)
    torch.testing.assert_close(g.cpu().double(), silu_mul_ref(before, before), **tol(torch.float16))


@pytest.mark.parametrize("which", ["gate", "up", "both"])
def test_silu_mul_misaligned_views(kelpra, device, which):
    # Contiguous views that start off the 16-byte grid are computed through aligned copies.
    base_g = make((1024 + 3,), torch.float16, device, 5)
    base_u = make((1024 + 3,), torch.float16, device, 6)
    gate = base_g[3:] if which in ("gate", "both") else base_g[:1024]
    up = base_u[1:1025] if which in ("up", "both") else base_u[:1024]
    before = base_g.cpu().clone()
    expected = silu_mul_ref(gate.cpu(), up.cpu())
    kelpra.mlp_silu_mul_inplaced(gate, up)
    torch.testing.assert_close(gate.cpu().double(), expected, **tol(torch.float16))
    # Nothing outside the view is touched.
    after = base_g.cpu()
    if which in ("gate", "both"):
        assert torch.equal(after[:3], before[:3])
    else:
        assert torch.equal(after[1024:], before[1024:])


def test_silu_mul_record(kelpra, device):
    xpuhost.clear_profiler_records()
    kelpra.mlp_silu_mul_inplaced(torch.ones(256, device=device), torch.ones(256, device=device))
    assert xpuhost.profiler_records() == ["mlp silu_mul"]


ERRORS = [
    (lambda d: (torch.ones(128, 2, device=d).t(), torch.ones(2, 128, device=d)),
     "gate.is_contiguous() && up.is_contiguous()"),
    (lambda d: (torch.ones(2, 128, device=d), torch.ones(128, 2, device=d).t()),
     "gate.is_contiguous() && up.is_contiguous()"),
    (lambda d: (torch.ones(256, device=d), torch.ones(128, device=d)), "gate.numel() == up.numel()"),
    (lambda d: (torch.ones(128, device=d), torch.ones(128, device=d).half()), "gate.scalar_type() == up.scalar_type()"),
    (lambda d: (torch.ones(128, device=d).bfloat16(), torch.ones(128, device=d).bfloat16()),
     "unsupported dtype, only fp32 and fp16 are supported"),
    (lambda d: (torch.ones(128, device=d).double(), torch.ones(128, device=d).double()),
     "unsupported dtype, only fp32 and fp16 are supported"),
    (lambda d: (torch.ones(4000, device=d), torch.ones(4000, device=d)), "nelem % BS == 0"),
    # Off-device operands (the kernel would read up through a pointer of another device).
    (lambda d: (torch.ones(128, device=d), torch.ones(128)), "up.device() == gate.device()"),
    (lambda d: (torch.ones(128, device=d), torch.ones(128, device=torch.device("xpu", 1))),
     "up.device() == gate.device()"),
    (lambda d: (torch.ones(128), torch.ones(128)), "gate.device().is_xpu()"),
    (lambda d: (torch.ones(128), torch.ones(128, device=d)), "gate.device().is_xpu()"),
]


@pytest.mark.parametrize("build,message", ERRORS)
def test_silu_mul_errors(kelpra, device, build, message):
    gate, up = build(device)
    assert_refused_untouched(lambda: kelpra.mlp_silu_mul_inplaced(gate, up), [gate, up], message)
