"""Shared set-up of the Python tests: the poisoned xpu device and the modules under test."""
import ctypes
import os
import re

# Fresh device memory is filled with all bits set, so reads of unwritten memory show up.
os.environ.setdefault("XPUHOST_POISON", "1")


def _sanitizer_reports_to_their_files():
    """With the sanitizer runtimes preloaded (scripts/test.sh on the sanitizer build): each runtime
    keeps its own report file, but their log_path options are applied through one shared entry
    point, the first loaded runtime's, so UBSan's reports would stay on stderr, lost with a crashed
    test process. Applies each runtime's option to its own report file."""
    preloaded = re.split(r"[ :]", os.environ.get("LD_PRELOAD", ""))
    for runtime, options in (("libasan.", "ASAN_OPTIONS"), ("libubsan.", "UBSAN_OPTIONS")):
        lib = next((p for p in preloaded if os.path.basename(p).startswith(runtime)), None)
        path = next((o[len("log_path="):] for o in os.environ.get(options, "").split(":")
                     if o.startswith("log_path=")), None)
        if lib and path:
            ctypes.CDLL(lib, mode=os.RTLD_NOLOAD).__sanitizer_set_report_path(path.encode())


_sanitizer_reports_to_their_files()

import pytest  # noqa: E402
import torch  # noqa: E402
import xpuhost  # noqa: E402  (registers the xpu device)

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


@pytest.fixture
def records():
    """The profiler's record names since the test began (read through the returned function)."""
    xpuhost.clear_profiler_records()
    yield lambda: list(xpuhost.profiler_records())
    xpuhost.clear_profiler_records()


# The two GPU groups of the matrix-engine paths: dpas execution size N -> a device that selects it.
MMA_GROUPS = {8: dict(name="Corvo(TM) A Graphics", eu_simd_width=8),
              16: dict(name="Corvo(TM) Graphics", eu_simd_width=16)}


@pytest.fixture(params=[8, 16], ids=["n8", "n16"])
def dpas_n(request, restore_device_state):
    """Device 0 presented as a GPU of each matrix-engine group in turn; the group's N."""
    xpuhost.set_device_properties(0, **MMA_GROUPS[request.param])
    return request.param


@pytest.fixture
def restore_device_state():
    """After the test: device 0 current, stream 0 current on every device, the default device
    properties."""
    yield
    xpuhost.set_device(0)
    for i in range(xpuhost.device_count()):
        xpuhost.set_current_stream(i, 0)
    xpuhost.reset_device_properties()


def sanitized():
    """Whether the sanitizer runtime is loaded (its shadow memory needs an unlimited address space)."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def gen(seed):
    return torch.Generator().manual_seed(seed)


def rand(shape, dtype, seed, scale=1.0):
    """Random CPU tensor rounded to `dtype` (the kernel and the reference read the same values)."""
    return (torch.randn(shape, generator=gen(seed), dtype=torch.float64) * scale).to(dtype)


def to_xpu(t, device=DEVICE):
    return t.to(device)


def tol(dtype):
    """Absolute/relative tolerance for comparing against a float64 reference."""
    return {torch.float32: dict(atol=1e-5, rtol=1e-5),
            torch.float16: dict(atol=2e-3, rtol=2e-3),
            torch.bfloat16: dict(atol=1.6e-2, rtol=1.6e-2)}[dtype]


def caller_state(*tensors):
    """What a call may not change in the tensors its caller passed: shape, strides, storage offset,
    device, element type and every byte of the storage behind them (NaN patterns included; an
    expanded view costs only its storage)."""
    state = []
    for t in tensors:
        whole = t.detach().as_strided((t.storage().size(),), (1,), 0)
        state.append(((tuple(t.shape), t.stride(), t.storage_offset(), t.device, t.dtype),
                      whole.cpu().view(torch.uint8)))
    return state


def assert_caller_state(before, tensors):
    for i, ((layout, data), (now_layout, now_data)) in enumerate(zip(before, caller_state(*tensors))):
        assert layout == now_layout, f"tensor {i}: layout {layout} became {now_layout}"
        assert torch.equal(data, now_data), f"tensor {i}: contents changed"


def assert_refused_untouched(call, tensors, message, error=RuntimeError):
    """The call raises `error` with `message` in its text, queues nothing and leaves every tensor of
    `tensors` (all that the caller passed) as it was."""
    before = caller_state(*tensors)
    xpuhost.clear_profiler_records()
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)
    assert xpuhost.profiler_records() == []
    assert_caller_state(before, tensors)


# Operands of attention_operands that every matrix-engine operator refuses when called directly, as
# (id, keyword arguments, text): an output it would write past or fill with bits of another element
# type, an output on another device, caches of another element type.
MMA_OPERAND_REFUSALS = [
    ("output too small", dict(out=(1, 4, 2, 64)), "output.sizes() == query.sizes()"),
    ("fp32 output of fp16", dict(od=torch.float32), "output.sizes() == query.sizes() && output.scalar_type()"),
    ("output on another device", dict(out_device="xpu:1"), "all tensors must be on the query's device"),
    ("caches of another type", dict(kd=torch.float32), "query.scalar_type() == key.scalar_type()"),
]


def attention_operands(q=(1, 4, 3, 64), k=(1, 2, 3, 64), v=None, qd=torch.float16, kd=None, vd=None, mask=None,
                       md=None, out=None, od=None, out_device=DEVICE):
    """Zero query, key, value and mask (None unless its shape is given) and an output filled with 3
    on the device, for refusal tests: shapes and element types default to the query's."""
    m_t = None if mask is None else torch.zeros(mask, dtype=md or qd, device=DEVICE)
    kd = kd or qd
    return (torch.zeros(q, dtype=qd, device=DEVICE), torch.zeros(k, dtype=kd, device=DEVICE),
            torch.zeros(v or k, dtype=vd or kd, device=DEVICE), m_t,
            torch.full(out or q, 3.0, dtype=od or qd, device=out_device))


# ---------------------------------------------------------------- work-item stacks
# The default work-item stack size rests on the deepest stack the kernels reach: every run measures
# it (each test process reports the deepest its kernels used) and, at the default size, holds it to
# a third of the size at most.
STACK_MARGIN = 3
_stack_uses = []
_stack_summary = []


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    use = getattr(node, "workeroutput", {}).get("work_item_stacks")
    if use:
        _stack_uses.append(use)


def pytest_sessionfinish(session):
    use = xpuhost.work_item_stacks()
    workeroutput = getattr(session.config, "workeroutput", None)
    if workeroutput is not None:  # a test process of pytest-xdist: its controller judges
        workeroutput["work_item_stacks"] = use
        return
    uses = _stack_uses + [use]
    deepest, size = max(u["deepest_use"] for u in uses), uses[0]["size"]
    line = f"work-item stacks: the kernels used at most {deepest} bytes of {size}"
    if "SYCLCPU_STACK_SIZE" not in os.environ and deepest * STACK_MARGIN > size:
        line += f": less than {STACK_MARGIN} times that, raise the default stack size"
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
    _stack_summary.append(line)


def pytest_terminal_summary(terminalreporter):
    for line in _stack_summary:
        terminalreporter.write_line(line)
