"""The xpu device stand-in: factories, copies, views, in-place and out= aliasing, devices, streams,
the profiler log and poisoned fresh memory."""
import json
import os
import re
import subprocess
import sys

import pytest
import torch
import xpuhost

from conftest import sanitized

XPU = torch.device("xpu", 0)
XPU1 = torch.device("xpu", 1)


def same_memory(a, b):
    return a.storage().data_ptr() == b.storage().data_ptr()


pytestmark = pytest.mark.usefixtures("restore_device_state")


# ---------------------------------------------------------------- factories and copies

@pytest.mark.parametrize("make", [
    lambda: torch.empty(3, 5, device="xpu"),
    lambda: torch.zeros(3, 5, device="xpu"),
    lambda: torch.ones(3, 5, device="xpu", dtype=torch.float16),
    lambda: torch.randn(3, 5, device="xpu"),
    lambda: torch.arange(15, device="xpu").reshape(3, 5),
    lambda: torch.full((3, 5), 2.5, device="xpu"),
    lambda: torch.empty_strided((3, 5), (1, 3), device="xpu"),
    lambda: torch.tensor([[1.0, 2.0]], device="xpu"),
], ids=["empty", "zeros", "ones_half", "randn", "arange", "full", "empty_strided", "tensor"])
def test_factories_make_xpu_tensors(make):
    t = make()
    assert t.device == XPU
    assert t.is_xpu


def test_factory_values():
    assert torch.equal(torch.zeros(2, 3, device="xpu").cpu(), torch.zeros(2, 3))
    assert torch.equal(torch.arange(7, device="xpu").cpu(), torch.arange(7))
    assert torch.equal(torch.full((4,), 3, device="xpu", dtype=torch.int32).cpu(), torch.full((4,), 3, dtype=torch.int32))
    g = torch.randn(1000, device="xpu")
    assert abs(g.mean().item()) < 0.2 and 0.8 < g.std().item() < 1.2
    s = torch.empty_strided((3, 5), (1, 3), device="xpu")
    assert s.stride() == (1, 3)


def test_memory_is_64_byte_aligned():
    for n in [1, 3, 17, 1000]:
        assert torch.empty(n, dtype=torch.uint8, device="xpu").data_ptr() % 64 == 0


@pytest.mark.parametrize("src_dtype,dst_dtype", [
    (torch.float32, torch.float32), (torch.float32, torch.float16), (torch.float16, torch.float32),
    (torch.float64, torch.bfloat16), (torch.int64, torch.float32), (torch.float32, torch.int32),
])
def test_round_trip_and_dtype_conversion(src_dtype, dst_dtype):
    base = (torch.arange(24, dtype=torch.float64).reshape(2, 3, 4) - 11.5) * 0.75
    cpu = base.to(src_dtype)
    x = cpu.to("xpu")
    assert x.dtype == src_dtype and torch.equal(x.cpu(), cpu)
    # xpu -> xpu, cpu -> xpu and xpu -> cpu copies with conversion, all exact as on the CPU.
    expected = cpu.to(dst_dtype)
    assert torch.equal(x.to(dst_dtype).cpu(), expected)
    dst = torch.empty(2, 3, 4, dtype=dst_dtype, device="xpu")
    dst.copy_(cpu)
    assert torch.equal(dst.cpu(), expected)
    back = torch.empty(2, 3, 4, dtype=dst_dtype)
    back.copy_(x)
    assert torch.equal(back, expected)


def test_copy_broadcasts_and_follows_strides():
    src = torch.arange(4.0).to("xpu")
    dst = torch.zeros(3, 4, device="xpu").t()  # non-contiguous destination
    dst.copy_(torch.arange(3.0).to("xpu"))
    assert torch.equal(dst.cpu(), torch.arange(3.0).expand(4, 3))
    wide = torch.zeros(3, 4, device="xpu")
    wide.copy_(src)
    assert torch.equal(wide.cpu(), torch.arange(4.0).expand(3, 4))


def test_copy_keeps_the_destination():
    dst = torch.zeros(5, device="xpu")
    ptr = dst.data_ptr()
    out = dst.copy_(torch.ones(5))
    assert out is dst and dst.data_ptr() == ptr


# ---------------------------------------------------------------- views share storage

def test_views_share_storage():
    x = torch.arange(24.0).to("xpu").reshape(2, 3, 4)
    views = {
        "view": x.view(6, 4), "reshape": x.reshape(4, 6), "transpose": x.transpose(0, 2),
        "slice": x[:, 1:], "select": x[1], "narrow": x.narrow(2, 1, 2), "expand": x[:, :1].expand(2, 5, 4),
        "unsqueeze": x.unsqueeze(1), "permute": x.permute(2, 0, 1), "as_strided": x.as_strided((2, 2), (1, 4), 3),
        "unfold": x.view(-1).unfold(0, 4, 2), "flatten": x.flatten(), "diagonal": x.diagonal(dim1=1, dim2=2),
        "view_dtype": x.view(torch.int32),
    }
    for name, v in views.items():
        assert v.device == XPU, name
        assert same_memory(v, x), name
    # Writes through a view land in the base.
    x[1].narrow(1, 0, 2).fill_(-1.0)
    expected = torch.arange(24.0).reshape(2, 3, 4)
    expected[1, :, :2] = -1.0
    assert torch.equal(x.cpu(), expected)


def test_as_strided_on_an_offset_view_uses_the_whole_storage():
    x = torch.arange(10.0).to("xpu")
    tail = x[4:]
    v = tail.as_strided((3,), (1,), 1)  # storage offset 1 of the shared storage
    assert torch.equal(v.cpu(), torch.tensor([1.0, 2.0, 3.0]))
    assert same_memory(v, x)


def test_contiguous_copies_only_when_needed():
    x = torch.arange(12.0).to("xpu").reshape(3, 4)
    assert x.contiguous() is x
    t = x.t().contiguous()
    assert t.is_contiguous() and not same_memory(t, x)
    assert torch.equal(t.cpu(), torch.arange(12.0).reshape(3, 4).t())


# ---------------------------------------------------------------- in-place and out= keep aliasing

def test_in_place_returns_the_same_tensor():
    x = torch.arange(6.0).to("xpu")
    ptr = x.data_ptr()
    assert x.add_(1.0) is x
    assert x.masked_fill_(x > 4, -1.0) is x
    assert x.mul_(torch.full((6,), 2.0, device="xpu")) is x
    assert x.data_ptr() == ptr
    assert torch.equal(x.cpu(), torch.tensor([2.0, 4.0, 6.0, 8.0, -2.0, -2.0]))


def test_in_place_on_a_view_writes_the_base():
    x = torch.zeros(4, 4, device="xpu")
    col = x[:, 1]
    col.add_(3.0)
    x.diagonal().copy_(torch.arange(4.0))
    expected = torch.zeros(4, 4)
    expected[:, 1] = 3.0
    expected.diagonal().copy_(torch.arange(4.0))
    assert torch.equal(x.cpu(), expected)


def test_out_variants_write_the_given_tensor():
    a = torch.arange(6.0).to("xpu")
    b = torch.ones(6, device="xpu")
    out = torch.empty(6, device="xpu")
    ptr = out.data_ptr()
    r = torch.add(a, b, out=out)
    assert r is out and out.data_ptr() == ptr
    assert torch.equal(out.cpu(), torch.arange(6.0) + 1)


def test_out_variant_resizes_an_empty_tensor_on_its_device():
    out = torch.empty(0, device="xpu:1")
    r = torch.mul(torch.arange(5.0).to("xpu:1"), 2.0, out=out)
    assert r is out and out.shape == (5,) and out.device == XPU1
    assert torch.equal(out.cpu(), torch.arange(5.0) * 2)
    values, indices = torch.empty(0, device="xpu"), torch.empty(0, dtype=torch.long, device="xpu")
    torch.max(torch.tensor([[1.0, 5.0], [7.0, 2.0]], device="xpu"), 1, out=(values, indices))
    assert torch.equal(values.cpu(), torch.tensor([5.0, 7.0])) and torch.equal(indices.cpu(), torch.tensor([1, 0]))


def test_resize_keeps_views_on_the_same_storage():
    x = torch.arange(4.0).to("xpu")
    x.resize_(8)
    assert x.shape == (8,) and torch.equal(x[:4].cpu(), torch.arange(4.0))
    assert x.device == XPU


# ---------------------------------------------------------------- ordinary PyTorch code on xpu

def test_ordinary_operations():
    a_cpu = torch.randn(4, 6, dtype=torch.float64)
    b_cpu = torch.randn(6, 3, dtype=torch.float64)
    a, b = a_cpu.to("xpu"), b_cpu.to("xpu")
    torch.testing.assert_close((a @ b).cpu(), a_cpu @ b_cpu)
    torch.testing.assert_close(a.softmax(-1), a_cpu.softmax(-1).to("xpu"))
    assert torch.equal(a[torch.tensor([2, 0])].cpu(), a_cpu[torch.tensor([2, 0])])
    assert torch.equal(a[a > 0].cpu(), a_cpu[a_cpu > 0])
    assert torch.equal(torch.cat([a, a]).cpu(), torch.cat([a_cpu, a_cpu]))
    parts = a.split(2)
    assert all(same_memory(p, a) for p in parts)
    assert a.sum().item() == pytest.approx(a_cpu.sum().item())
    assert repr(a.half()).endswith("device='xpu:0', dtype=torch.float16)")


def test_assert_close_reports_a_difference():
    a = torch.zeros(3, device="xpu")
    b = a.clone()
    b[1] = 1.0
    torch.testing.assert_close(a, a.clone())
    with pytest.raises(AssertionError):
        torch.testing.assert_close(a, b)


def test_index_put_and_scatter():
    x = torch.zeros(5, device="xpu")
    x[torch.tensor([1, 3], device="xpu")] = torch.tensor([2.0, 4.0], device="xpu")
    x.scatter_(0, torch.tensor([0], device="xpu"), torch.tensor([9.0], device="xpu"))
    assert torch.equal(x.cpu(), torch.tensor([9.0, 2.0, 0.0, 4.0, 0.0]))


# ---------------------------------------------------------------- devices

def test_two_devices():
    assert xpuhost.device_count() == 2
    y = torch.arange(3.0).to("xpu:1")
    assert y.device == XPU1
    assert (y + 1).device == XPU1 and y.view(3, 1).device == XPU1
    z = y.to("xpu:0")
    assert z.device == XPU and torch.equal(z.cpu(), torch.arange(3.0))
    with pytest.raises(RuntimeError, match="same device"):
        y + z
    with pytest.raises(RuntimeError, match="out of range"):
        torch.empty(1, device="xpu:2")


def test_current_device_decides_where_unindexed_tensors_go():
    xpuhost.set_device(1)
    assert xpuhost.current_device() == 1
    assert torch.empty(2, device="xpu").device == XPU1
    assert torch.arange(3.0).to("xpu").device == XPU1
    with pytest.raises(RuntimeError, match="out of range"):
        xpuhost.set_device(2)


# ---------------------------------------------------------------- streams and queues

def test_streams_are_per_device():
    assert xpuhost.current_stream(0) == 0 and xpuhost.current_stream(1) == 0
    xpuhost.set_current_stream(1, 3)
    assert xpuhost.current_stream(1) == 3 and xpuhost.current_stream(0) == 0
    xpuhost.set_current_stream(0, 5)
    assert (xpuhost.current_stream(0), xpuhost.current_stream(1)) == (5, 3)
    with pytest.raises(RuntimeError):
        xpuhost.set_current_stream(0, -1)
    with pytest.raises(RuntimeError, match="out of range"):
        xpuhost.current_stream(2)
    xpuhost.synchronize()


def test_one_queue_per_stream(testing):
    q00 = testing.queue_address(0, 0)
    assert testing.queue_address(0, 0) == q00
    assert len({q00, testing.queue_address(0, 1), testing.queue_address(1, 0), testing.queue_address(1, 1)}) == 4
    assert xpuhost.last_queue_stream() == (1, 1)


def test_platform_thread_count_is_set_at_run_time():
    default = xpuhost.get_num_threads()
    assert default >= 1
    try:
        xpuhost.set_num_threads(2)
        assert xpuhost.get_num_threads() == 2
    finally:
        xpuhost.set_num_threads(0)
    assert xpuhost.get_num_threads() == default
    with pytest.raises(ValueError):
        xpuhost.set_num_threads(-1)


@pytest.mark.parametrize("setting,expected", [(None, "allowed"), ("3", 3)])
def test_default_thread_count_is_the_cpus_the_process_may_use(setting, expected):
    # As under taskset or a container's cpuset: the platform starts a worker per allowed CPU, not per
    # CPU of the machine; SYCLCPU_THREADS still sets the count outright.
    allowed = sorted(os.sched_getaffinity(0))[:2]
    script = f"import os; os.sched_setaffinity(0, {allowed}); import xpuhost; print(xpuhost.get_num_threads())"
    env = {k: v for k, v in os.environ.items() if k != "SYCLCPU_THREADS"}
    if setting is not None:
        env["SYCLCPU_THREADS"] = setting
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    assert int(out.stdout) == (len(allowed) if expected == "allowed" else expected)


# ---------------------------------------------------------------- device properties

def test_device_properties_round_trip():
    default = xpuhost.device_properties(1)
    assert "Corvo(TM) A" in default["name"] and default["eu_simd_width"] == 8
    xpuhost.set_device_properties(1, name="Lumen X", device_id=0x1234)
    p = xpuhost.device_properties(1)
    assert (p["name"], p["device_id"], p["eu_simd_width"]) == ("Lumen X", 0x1234, 8)
    assert xpuhost.device_properties(0) == default | {"name": xpuhost.device_properties(0)["name"]}
    xpuhost.reset_device_properties()
    assert xpuhost.device_properties(1) == default


# ---------------------------------------------------------------- profiler log

def test_profiler_log_keeps_order_and_clears(testing):
    out = torch.zeros(3, dtype=torch.long, device="xpu")
    xpuhost.clear_profiler_records()
    for i, name in enumerate(["first", "second", "first"]):
        testing.submit_probe(out, i, name)
    assert xpuhost.profiler_records() == ["first", "second", "first"]
    xpuhost.clear_profiler_records()
    assert xpuhost.profiler_records() == []


# ---------------------------------------------------------------- poison

def test_fresh_memory_is_poisoned():
    assert os.environ.get("XPUHOST_POISON") == "1"
    assert torch.empty(7, device="xpu").isnan().all().item()
    raw = torch.empty(9, dtype=torch.uint8, device="xpu")
    assert torch.equal(raw.cpu(), torch.full((9,), 0xFF, dtype=torch.uint8))
    assert torch.empty(3, dtype=torch.float16, device="xpu").isnan().all().item()
    # Memory an out= variant grows into is fresh as well.
    out = torch.empty(0, device="xpu")
    torch.empty(4, out=out)
    assert out.isnan().all().item()



# ---------------------------------------------------------------- limits of the process
# Each case runs in a child process that sets its own limit after importing the tensor library and
# before importing xpuhost (whose import starts the workers), and prints what it saw as JSON.

CHILD_PRELUDE = """
import json, os, resource, sys
import torch

def address_space_in_use():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()

def rms_norm_ref(x, w, b, eps):
    x = x.double()
    return (x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w.double() + b.double()).float()

def excess(y, ref):  # the largest difference in units of the fp16 tolerance (at most 1 passes)
    return ((y.cpu().float() - ref).abs() / (2e-3 + 2e-3 * ref.abs())).max().item()

seen = {}
"""

WIDE_NORM_UNDER_AN_ADDRESS_SPACE_LIMIT = CHILD_PRELUDE + """
g = torch.Generator().manual_seed(5)
x, w, b = (torch.randn(shape, generator=g).half() for shape in ((512, 4096), (4096,), (4096,)))
fused_ref, plain_ref = rms_norm_ref(x, w, b, 1e-6), rms_norm_ref(x, w, torch.zeros(4096), 1e-6)
limit = address_space_in_use() + int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
import xpuhost, kelpra
seen["workers"] = xpuhost.get_num_threads() - 1
seen["first stacks"] = xpuhost.work_item_stacks()["mapped"]
xd, wd, bd = (t.to("xpu") for t in (x, w, b))
seen["free before"] = limit - address_space_in_use()
try:
    y = kelpra.fused_rms_norm(xd, [4096], wd, bd, 1e-6)
    seen["excess"] = excess(y, fused_ref)
except RuntimeError as e:
    seen["refused"] = str(e)
seen["free after"] = limit - address_space_in_use()
torch.empty(seen["free before"] // 4, dtype=torch.uint8, device="xpu").fill_(1)
# The process goes on, on the threads that have stacks.
seen["next excess"] = excess(kelpra.rms_norm(wd, xd, 1e-6), plain_ref)
print(json.dumps(seen))
"""


def run_child(script, *args, **env):
    """What the child saw, and its output when it failed."""
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                         timeout=300, env=dict(os.environ, **env))
    assert out.returncode == 0, out.stdout + out.stderr
    return json.loads(out.stdout.splitlines()[-1])


@pytest.mark.skipif(sanitized(), reason="the sanitizer's shadow memory needs an unlimited address space")
def test_wide_launch_under_an_address_space_limit():
    # 64 workers whose first stacks cannot all be mapped in 384 MiB above the tensor library: the
    # import starts them all, a launch of 1024-item work-groups that wait at barriers gives the right
    # rows or a clear refusal, at least half of the free address space stays free, and the process
    # goes on. (One malloc heap: the C library gives each thread that allocates a heap of 64 MiB of
    # address space while the limit leaves room; here the limit is to bind the stacks alone.)
    seen = run_child(WIDE_NORM_UNDER_AN_ADDRESS_SPACE_LIMIT, 384 << 20, SYCLCPU_THREADS="64", MALLOC_ARENA_MAX="1")
    assert seen["workers"] == 63 and seen["first stacks"] < 63 * 64, seen
    if "refused" in seen:
        assert "ulimit -v" in seen["refused"] and "SYCLCPU_STACK_SIZE" in seen["refused"], seen
    else:
        assert seen["excess"] <= 1, seen
    assert 2 * seen["free after"] >= seen["free before"], seen
    assert seen["next excess"] <= 1, seen


THREADS_UNDER_A_THREAD_LIMIT = CHILD_PRELUDE + """
# As an unprivileged user (the limit binds only them), its tasks limited to those it has now and
# three more (the limit counts every task of the user, in any process).
import glob, importlib.util
os.setgid(65534)
os.setuid(65534)
if not all(os.access(getattr(importlib.util.find_spec(m), "origin", None) or "/nonexistent", os.R_OK)
           for m in ("xpuhost", "kelpra")):
    print(json.dumps({"skip": "the build is not readable by an unprivileged user"}))
    sys.exit(0)
def user_tasks():
    n = 0
    for status in glob.glob("/proc/[0-9]*/task/*/status"):
        try:
            with open(status) as f:
                n += any(line.split()[:2] == ["Uid:", "65534"] for line in f)
        except OSError:
            pass
    return n
resource.setrlimit(resource.RLIMIT_NPROC, (user_tasks() + 3, resource.getrlimit(resource.RLIMIT_NPROC)[1]))
try:
    import xpuhost
except ImportError as e:
    seen["import"] = str(e)
    print(json.dumps(seen))
    sys.exit(0)
import kelpra
try:
    xpuhost.set_num_threads(32)
except RuntimeError as e:
    seen["set_num_threads"] = str(e)
seen["threads"] = xpuhost.get_num_threads()
x, w = torch.ones(4, 256).to("xpu"), torch.ones(256).to("xpu")
seen["norm"] = kelpra.rms_norm(w, x, 1e-6).cpu().sum().item()
print(json.dumps(seen))
"""


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                    reason="takes an unprivileged user's identity, which needs root")
@pytest.mark.parametrize("threads,refused_by", [("16", "import"), ("2", "set_num_threads")])
def test_worker_threads_under_a_thread_limit(threads, refused_by):
    # A worker that cannot be started is named, with the limits that stop it and the setting to
    # change: at import (an ImportError) or when the count grows (a RuntimeError, the count kept).
    env = dict(SYCLCPU_THREADS=threads)
    if sanitized():  # the run's report files are not the unprivileged user's to write
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":log_path=stderr"
    seen = run_child(THREADS_UNDER_A_THREAD_LIMIT, **env)
    if "skip" in seen:
        pytest.skip(seen["skip"])
    text = seen[refused_by]
    workers = int(threads) - 1 if refused_by == "import" else 31
    assert re.match(r"cannot start worker thread \d+ of %d \(kernels run on %d threads" % (workers, workers + 1), text)
    for part in ("ulimit -u", "ulimit -v", "SYCLCPU_THREADS="):
        assert part in text, text
    if refused_by == "set_num_threads":
        assert seen["threads"] == 2 and seen["norm"] == pytest.approx(4 * 256, rel=1e-3), seen
