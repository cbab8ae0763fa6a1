"""Repetition penalty and in-place attention softmax against float64 references on the CPU."""
import pytest
import torch
import xpuhost

from conftest import assert_refused_untouched, tol


def make(shape, dtype, device, seed, scale=3.0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(shape, generator=g, dtype=torch.float64) * scale).to(dtype).to(device)


def ids_of(shape, vocab, device, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(0, vocab, shape, generator=g, dtype=torch.int64).to(device)


# ----------------------------------------------------------------------------------- repetition penalty
def penalty_ref(scores, ids, penalty):
    s = scores.double().clone()
    picked = torch.gather(s, 1, ids)
    picked = torch.where(picked > 0, picked / penalty, picked * penalty)
    return s.scatter(1, ids, picked)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("bsz,vocab,num_ids", [(1, 10, 3), (2, 1000, 100), (3, 32000, 31), (4, 769, 0),
                                               (1, 50, 200), (5, 4097, 33)])
def test_penalty_matches_reference(kelpra, device, dtype, bsz, vocab, num_ids):
    scores = make((bsz, vocab), dtype, device, 0)
    ids = ids_of((bsz, num_ids), vocab, device, 1)
    before = scores.cpu().clone()
    assert kelpra.repetition_penalty_logits_process_inplaced(scores, ids, 1.3) is None
    expected = penalty_ref(before, ids.cpu(), 1.3)
    torch.testing.assert_close(scores.cpu().double(), expected, **tol(dtype))


def test_penalty_values_and_repeats(kelpra, device):
    scores = torch.tensor([[3.0, -3.0, 0.0, 1.0, 2.0, 7.0], [3.0, -3.0, 0.0, 1.0, 2.0, 7.0]], device=device)
    ids = torch.tensor([[0, 1, 2, 5, 5, 5], [5, 5, 4, 4, 4, 4]], device=device)
    kelpra.repetition_penalty_logits_process_inplaced(scores, ids, 2.0)
    expected = torch.tensor([[1.5, -6.0, 0.0, 1.0, 2.0, 3.5], [3.0, -3.0, 0.0, 1.0, 1.0, 3.5]])
    assert torch.equal(scores.cpu(), expected)


def test_penalty_ids_outside_vocabulary_are_skipped(kelpra, device):
    # Ids below 0 or at/after the vocabulary size would reach other rows or beyond the tensor.
    base = make((4, 8), torch.float32, device, 2)
    scores = base[1:3]
    ids = torch.tensor([[-1, 8, 3, 100], [-9, 2, 16, 8]], device=device)
    before = base.cpu().clone()
    kelpra.repetition_penalty_logits_process_inplaced(scores, ids, 1.5)
    expected = before.double().clone()
    expected[1:3] = penalty_ref(before[1:3], torch.tensor([[3, 3, 3, 3], [2, 2, 2, 2]]), 1.5)
    torch.testing.assert_close(base.cpu().double(), expected, **tol(torch.float32))


@pytest.mark.parametrize("layout", ["transposed", "strided_ids", "more_score_rows", "wide_rows"])
def test_penalty_layouts(kelpra, device, layout):
    vocab = 50
    if layout == "transposed":
        scores = make((vocab, 3), torch.float32, device, 3).t()
        ids = ids_of((3, 20), vocab, device, 4)
    elif layout == "strided_ids":
        scores = make((3, vocab), torch.float32, device, 3)
        ids = ids_of((40, 3), vocab, device, 4).t()
    elif layout == "more_score_rows":
        scores = make((5, vocab), torch.float32, device, 3)
        ids = ids_of((3, 20), vocab, device, 4)
    else:
        scores = make((3, 2 * vocab), torch.float32, device, 3)[:, 10:10 + vocab]
        ids = ids_of((3, 20), vocab, device, 4)
    before = scores.cpu().clone()
    kelpra.repetition_penalty_logits_process_inplaced(scores, ids, 1.7)
    rows = ids.shape[0]
    expected = before.double().clone()
    expected[:rows] = penalty_ref(before[:rows], ids.cpu(), 1.7)
    torch.testing.assert_close(scores.cpu().double(), expected, **tol(torch.float32))


def test_penalty_record(kelpra, device):
    xpuhost.clear_profiler_records()
    kelpra.repetition_penalty_logits_process_inplaced(torch.ones(2, 8, device=device),
                                                      torch.zeros(2, 3, dtype=torch.int64, device=device), 2.0)
    kelpra.repetition_penalty_logits_process_inplaced(torch.ones(2, 8, device=device).half(),
                                                      torch.zeros(2, 3, dtype=torch.int64, device=device), 2.0)
    assert xpuhost.profiler_records() == ["repetition penalty logits process"] * 2


PENALTY_ERRORS = [
    (lambda d: (torch.ones(2, 3, 8, device=d), torch.zeros(2, 3, dtype=torch.int64, device=d)),
     "scores.dim() == 2 && input_ids.dim() == 2"),
    (lambda d: (torch.ones(2, 8, device=d), torch.zeros(3, dtype=torch.int64, device=d)),
     "scores.dim() == 2 && input_ids.dim() == 2"),
    (lambda d: (torch.ones(2, 8, device=d), torch.zeros(2, 3, dtype=torch.int32, device=d)),
     "input_ids.scalar_type() == AT::Long"),
    (lambda d: (torch.ones(2, 8), torch.zeros(2, 3, dtype=torch.int64, device=d)),
     "scores.device().is_xpu() && input_ids.device().is_xpu()"),
    (lambda d: (torch.ones(2, 8, device=d), torch.zeros(2, 3, dtype=torch.int64)),
     "scores.device().is_xpu() && input_ids.device().is_xpu()"),
    (lambda d: (torch.ones(2, 8, device=d), torch.zeros(3, 3, dtype=torch.int64, device=d)),
     "scores.size(0) >= input_ids.size(0)"),
    (lambda d: (torch.ones(2, 8, device=d).bfloat16(), torch.zeros(2, 3, dtype=torch.int64, device=d)),
     "unsupported dtype, only fp32 and fp16 are supported"),
    (lambda d: (torch.ones(2, 8, device=d).double(), torch.zeros(2, 3, dtype=torch.int64, device=d)),
     "unsupported dtype, only fp32 and fp16 are supported"),
    # Ids on the other xpu device, and scores whose rows are one row of memory.
    (lambda d: (torch.ones(2, 8, device=d), torch.zeros(2, 3, dtype=torch.int64, device=torch.device("xpu", 1))),
     "input_ids.device() == scores.device()"),
    (lambda d: (torch.arange(8., device=d).expand(2, 8), torch.tensor([[1], [2]], device=d)),
     "more than one element of the written-to tensor refers to a single memory location"),
]


@pytest.mark.parametrize("build,message", PENALTY_ERRORS)
def test_penalty_errors(kelpra, device, build, message):
    scores, ids = build(device)
    assert_refused_untouched(lambda: kelpra.repetition_penalty_logits_process_inplaced(scores, ids, 2.0),
                             [scores, ids], message)


# ------------------------------------------------------------------------------------ attention softmax
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("shape", [(1, 1, 1), (2, 3, 10), (2, 2, 5, 31), (1, 3, 2, 33), (1, 1, 3, 769),
                                   (2, 1, 4097), (0, 3, 7)])
def test_softmax_matches_reference(kelpra, device, dtype, shape):
    attn = make(shape, dtype, device, 5)
    expected = torch.softmax(attn.cpu().double(), dim=-1)
    assert kelpra.attn_softmax_inplaced(attn) is None
    assert attn.shape == shape
    torch.testing.assert_close(attn.cpu().double(), expected, **tol(dtype))


def test_softmax_constant_rows_and_large_values(kelpra, device):
    attn = torch.full((2, 3, 40), 7.5, device=device)
    attn[1, 2] = torch.linspace(-1e4, 3e4, 40)
    kelpra.attn_softmax_inplaced(attn)
    out = attn.cpu().double()
    torch.testing.assert_close(out[0], torch.full((3, 40), 1 / 40, dtype=torch.float64), **tol(torch.float32))
    torch.testing.assert_close(out.sum(-1), torch.ones(2, 3, dtype=torch.float64), **tol(torch.float32))
    assert out[1, 2, -1] == pytest.approx(1.0)


def test_softmax_record(kelpra, device):
    xpuhost.clear_profiler_records()
    kelpra.attn_softmax_inplaced(torch.ones(2, 3, 4, device=device))
    kelpra.attn_softmax_inplaced(torch.ones(1, 2, 3, 4, device=device).half())
    assert xpuhost.profiler_records() == ["attention softmax in fp32 inplaced"] * 2


SOFTMAX_ERRORS = [
    (lambda d: torch.ones(3, 4, device=d), "attn.dim() == 4 || attn.dim() == 3"),
    (lambda d: torch.ones(1, 2, 3, 4, 5, device=d), "attn.dim() == 4 || attn.dim() == 3"),
    (lambda d: torch.ones(2, 4, 3, device=d).transpose(1, 2), "attn.is_contiguous()"),
    (lambda d: torch.ones(2, 3, 4, device=d).bfloat16(), "unsupported dtype, only fp32 and fp16 are supported"),
    (lambda d: torch.ones(2, 3, 4, device=d).double(), "unsupported dtype, only fp32 and fp16 are supported"),
    (lambda d: torch.ones(2, 3, 4), "attn.device().is_xpu()"),
]


@pytest.mark.parametrize("build,message", SOFTMAX_ERRORS)
def test_softmax_errors(kelpra, device, build, message):
    attn = build(device)
    assert_refused_untouched(lambda: kelpra.attn_softmax_inplaced(attn), [attn], message)
