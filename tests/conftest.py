"""Shared set-up of the Python tests: the poisoned xpu device and the modules under test."""
import os

# Fresh device memory is filled with all bits set, so reads of unwritten memory show up.
os.environ.setdefault("XPUHOST_POISON", "1")

import pytest  # noqa: E402
import torch  # noqa: E402
import xpuhost  # noqa: E402,F401  (registers the xpu device)

DEVICE = torch.device("xpu", 0)

# The references are small tensor operations: the tensor library's own thread pool only adds
# contention with the kernels' worker threads.
torch.set_num_threads(1)


@pytest.fixture
def device():
    return DEVICE


@pytest.fixture
def kelpra():
    import kelpra as module
    return module


@pytest.fixture
def testing():
    import kelpra_testing as module
    return module


def to_xpu(t, device=DEVICE):
    return t.to(device)


def tol(dtype):
    """Absolute/relative tolerance for comparing against a float64 reference."""
    return {torch.float32: dict(atol=1e-5, rtol=1e-5),
            torch.float16: dict(atol=2e-3, rtol=2e-3),
            torch.bfloat16: dict(atol=1.6e-2, rtol=1.6e-2)}[dtype]
