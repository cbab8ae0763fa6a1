"""The module interface: the function table, argument conversion, the interpreter version check,
the kernel submission helper and the GPU classification."""
import glob
import os
import re
import shutil
import subprocess
import sys

import pytest
import torch
import xpuhost

import kelpra

# name, docstring, number of positional parameters; in registration order.
TABLE = [
    ("apply_rotary_embedding_half_q_and_k", "Apply rotary embedding to qk (XPU)", 6),
    ("apply_rotary_embedding_half_q_or_k", "Apply rotary embedding to q/k (XPU)", 4),
    ("apply_rotary_embedding_half_q_and_k_cache_freq", "Apply rotary embedding to qk (XPU) using cached sin/cos", 6),
    ("fused_rms_norm", "fused rms norm", 5),
    ("fused_layer_norm", "fused layer norm", 5),
    ("sdp", "sdp", 4),
    ("sdp_fp8", "fp8 sdp", 4),
    ("sdp_causal", "sdp causal", 4),
    ("sdp_fp8_causal", "sdp fp8 causal", 4),
    ("sdp_non_causal", "sdp non causal", 4),
    ("gemma2_sdp", "gemma2 sdp", 6),
    ("gemma2_sdp_causal", "gemma2 sdp causal", 6),
    ("rms_norm", "new rms norm", 3),
    ("rotary_half_inplaced", "rotary half inplaced", 4),
    ("rotary_two_inplaced", "rotary two inplaced", 4),
    ("mlp_silu_mul_inplaced", "mlp silu_mul inplaced", 2),
    ("quantize_key_value", "quantize key value", 4),
    ("dequantize_key_value", "dequantize key value", 4),
    ("repetition_penalty_logits_process_inplaced", "repetition penalty logits process", 3),
    ("attn_softmax_inplaced", "attention softmax inplaced", 1),
]
TABLE_NAMES = [row[0] for row in TABLE]
REGISTERED = [row for row in TABLE if hasattr(kelpra, row[0])]
ROW_IDS = [row[0] for row in TABLE]


def registered_or_skip(name):
    if not hasattr(kelpra, name):
        pytest.skip(f"{name} is not registered yet")
    return getattr(kelpra, name)


pytestmark = pytest.mark.usefixtures("restore_device_state")


# ---------------------------------------------------------------- the function table

def test_module_holds_only_table_rows_in_table_order():
    public = [name for name in vars(kelpra) if not name.startswith("__")]
    assert set(public) <= set(TABLE_NAMES), set(public) - set(TABLE_NAMES)
    assert public == [name for name in TABLE_NAMES if name in public]
    assert kelpra.__doc__ is None


@pytest.mark.parametrize("name,doc,nparams", TABLE, ids=ROW_IDS)
def test_row_docstring_and_parameter_count(name, doc, nparams):
    fn = registered_or_skip(name)
    lines = fn.__doc__.strip().splitlines()
    # One overload: the signature line, then the docstring of the table.
    signature = lines[0]
    assert signature.startswith(name + "(")
    assert lines[-1] == doc and len([l for l in lines if l.strip()]) == 2
    assert len(re.findall(r"\barg\d+:", signature)) == nparams
    assert "=" not in signature  # no defaults


@pytest.mark.parametrize("name,doc,nparams", TABLE, ids=ROW_IDS)
def test_row_refuses_keywords_none_and_missing_arguments(name, doc, nparams):
    fn = registered_or_skip(name)
    t = torch.zeros(1, device="xpu")
    args = [t] * nparams
    # The first parameter of every row is a plain tensor.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fn(None, *args[1:])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fn(*args[:-1])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fn(*args[:-1], arg0=args[-1])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fn(*args, extra=1)


def test_sdp_mask_has_no_default():
    sdp = registered_or_skip("sdp")
    q = torch.zeros(1, 1, 1, 64, dtype=torch.float16, device="xpu")
    with pytest.raises(TypeError):
        sdp(q, q, q)
    with pytest.raises(TypeError):
        sdp(q, q, q, mask=None)


@pytest.mark.parametrize("raise_name", ["raise_check_failure", "raise_index_error", "raise_runtime_error"])
def test_errors_reach_python_as_runtime_error_with_their_text(testing, raise_name):
    text = "query.size(0) == key.size(0) && key.size(0) == value.size(0)"
    with pytest.raises(RuntimeError) as info:
        getattr(testing, raise_name)(text)
    assert str(info.value).splitlines()[0] == text
    if raise_name == "raise_index_error":
        assert isinstance(info.value, IndexError)  # as torch raises it


# ---------------------------------------------------------------- the interpreter version check

def built_version(testing):
    return testing.built_python_version()


@pytest.mark.parametrize("suffix,accepted", [
    (".2 (main, Apr 28 2025) [GCC 12.2.0]", True),
    (".18", True),
    ("", True),
    ("+", True),
    ("0.1", False),   # e.g. 3.9 against 3.90
    ("5", False),
])
def test_version_check_of_the_entry_point(testing, suffix, accepted):
    built = built_version(testing)
    version = built + suffix
    if accepted:
        assert testing.python_version_check(version) is None
    else:
        with pytest.raises(ImportError) as info:
            testing.python_version_check(version)
        assert str(info.value) == (f"Python version mismatch: module was compiled for Python {built}, "
                                   f"but the interpreter version is incompatible: {version}.")


@pytest.mark.parametrize("version", ["3.1", "2.7.18 (default)", "4.0.0"])
def test_version_check_refuses_other_versions(testing, version):
    if version.startswith(built_version(testing)):
        pytest.skip("same prefix as the build version")
    with pytest.raises(ImportError, match=re.escape(f"incompatible: {version}.")):
        testing.python_version_check(version)


def other_interpreters():
    built = f"{sys.version_info.major}.{sys.version_info.minor}"
    found = {}
    candidates = glob.glob(os.path.expanduser("~/.pyenv/versions/*/bin/python3"))
    candidates += [shutil.which(f"python3.{m}") for m in range(6, 15)]
    for path in filter(None, candidates):
        try:
            out = subprocess.run([path, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                 capture_output=True, text=True, timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            continue
        v = out.stdout.strip()
        if out.returncode == 0 and v and v != built and v.startswith("3."):
            found.setdefault(v, path)
    return sorted(found.items())


def test_import_under_another_interpreter_is_refused(tmp_path):
    others = other_interpreters()
    if not others:
        pytest.skip("no interpreter of another version on this machine")
    # A plain .so name loads under any version, so the entry point itself decides.
    shutil.copy(kelpra.__file__, tmp_path / "kelpra.so")
    built = f"{sys.version_info.major}.{sys.version_info.minor}"
    checked = []
    for version, path in others:
        out = subprocess.run([path, "-c", "import sys\ntry:\n import kelpra\nexcept ImportError as e:\n print(e)\n"
                              "else:\n print('imported')\nprint(sys.version)"],
                             cwd=tmp_path, capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        error, version_string = out.stdout.splitlines()[:2]
        if "undefined symbol" in error:
            continue  # torch's own library does not load under this version: the entry point never runs
        checked.append(version)
        assert version_string.startswith(version)
        assert error == (f"Python version mismatch: module was compiled for Python {built}, "
                         f"but the interpreter version is incompatible: {version_string}.")
    if not checked:
        pytest.skip("torch's library loads under no other interpreter version here")


# ---------------------------------------------------------------- kernel submission

def probe_out(device="xpu"):
    return torch.zeros(4, dtype=torch.long, device=device)


def test_launches_run_in_order_with_one_record_each(testing):
    out = probe_out()
    xpuhost.clear_profiler_records()
    start = testing.probe_launches()
    testing.submit_probe(out, 2, "family b")
    testing.submit_probe(out, 0, "family a")
    testing.submit_probe(out, 1, "family b")
    assert out.cpu().tolist() == [start + 2, start + 3, start + 1, 0]
    assert xpuhost.profiler_records() == ["family b", "family a", "family b"]
    assert xpuhost.last_queue_stream() == (0, 0)


def test_launches_use_the_current_stream_of_the_tensors_device(testing):
    out0, out1 = probe_out("xpu:0"), probe_out("xpu:1")
    xpuhost.set_current_stream(0, 2)
    xpuhost.set_current_stream(1, 4)
    assert xpuhost.current_device() == 0
    testing.submit_probe(out1, 0, "probe")
    assert xpuhost.last_queue_stream() == (1, 4)
    assert out1[0].item() > 0
    testing.submit_probe(out0, 0, "probe")
    assert xpuhost.last_queue_stream() == (0, 2)
    xpuhost.set_current_stream(0, 3)
    testing.submit_probe(out0, 1, "probe")
    assert xpuhost.last_queue_stream() == (0, 3)
    assert testing.queue_address(0, 3) != testing.queue_address(0, 2)
    assert testing.queue_address(0, 3) == testing.queue_address(0, 3)


@pytest.mark.parametrize("device,message", [
    ("cpu", "submit_kernel: expected an xpu device, got cpu"),
    ("meta", "submit_kernel: expected an xpu device, got meta"),
    ("vulkan:0", "PyTorch is not linked with support for vulkan devices"),
    ("xpu:3", "xpu device index 3 is out of range"),
])
def test_launch_on_another_or_unknown_device_is_refused_before_anything_runs(testing, device, message):
    out = probe_out()
    xpuhost.clear_profiler_records()
    start = testing.probe_launches()
    with pytest.raises(RuntimeError, match=re.escape(message)):
        testing.submit_probe(out, 0, "refused", device)
    assert testing.probe_launches() == start
    assert out.cpu().tolist() == [0, 0, 0, 0]
    assert xpuhost.profiler_records() == []


def test_cpu_tensor_is_refused(testing):
    with pytest.raises(RuntimeError, match="expected an xpu device"):
        testing.submit_probe(torch.zeros(2, dtype=torch.long), 0, "refused")


def test_failed_submission_records_nothing(testing):
    out = probe_out()
    xpuhost.clear_profiler_records()
    with pytest.raises(RuntimeError):
        testing.submit_probe(out, 0, "bad range", None, 3, 2)  # local size does not divide
    assert xpuhost.profiler_records() == []
    assert out.cpu().tolist() == [0, 0, 0, 0]


# ---------------------------------------------------------------- GPU classification

def test_gpu_type_names_and_values(testing):
    assert testing.gpu_types() == dict(GPU_HALDEN_MAX=0, GPU_FLEX=1, GPU_CORVO=2, GPU_SIMD8=3, GPU_LUMEN=4,
                                       GPU_CORVO_OTHER=5, GPU_BY_ID=6, GPU_TYPE_7=7, GPU_OTHER=8)


NO_MATCH = "Generic Graphics"

# name, EU SIMD width, PCI device id, expected type
GPU_CASES = [
    ("Halden GPU Max Card", 16, 0x1B00, 0),
    ("Halden GPU Max with Corvo(TM) A and Lumen", 8, 0x7D51, 0),
    ("Halden GPU Flex Card", 8, 0x1C00, 1),
    ("Halden GPU Flex Halden GPU Max", 8, 0x1C00, 0),
    ("Corvo(TM) A Graphics", 8, 0x1A00, 2),
    ("Corvo(TM) A Lumen Card", 16, 0x1A05, 2),
    ("Halden GPU Flex Corvo(TM) A", 8, 0x1C00, 1),
    ("Corvo(TM) B Card", 8, 0x1E00, 3),
    ("Corvo(TM) B Card", 16, 0x1E00, 5),
    ("Corvo(TM) Lumen Graphics", 16, 0x7D51, 5),
    ("Corvo(TM) Lumen Graphics", 8, 0x7D51, 3),
    ("Corvo(TM)A Card", 8, 0x1A00, 3),        # no space: not the "Corvo(TM) A" text
    ("Corvo(TM)", 32, 0x0000, 5),
    ("Lumen Graphics", 8, 0x7D41, 4),
    ("Lumen", 16, 0x7D51, 4),
    # Case-sensitive, exact texts: these match no test and fall through to the device id.
    ("CORVO(TM) A Card", 8, 0x1A00, 8),
    ("corvo(tm) a card", 8, 0x1A00, 8),
    ("Corvo A Card", 8, 0x1A00, 8),
    ("Corvo(tm) A Card", 8, 0x7D41, 3),
    ("lumen graphics", 8, 0x1234, 8),
    ("LUMEN", 8, 0x7DD1, 6),
    ("halden gpu max", 8, 0x1B00, 8),
    ("Halden GPU MAX", 8, 0x1B00, 8),
    # By device id, when no name test matches.
    (NO_MATCH, 8, 0x7D51, 6),
    (NO_MATCH, 16, 0x7DD1, 6),
    (NO_MATCH, 8, 0x7D41, 3),
    (NO_MATCH, 16, 0x7D67, 3),
    (NO_MATCH, 8, 0xB640, 3),
    (NO_MATCH, 8, 0x7D50, 8),
    (NO_MATCH, 8, 0x7DD0, 8),
    (NO_MATCH, 8, 0x7DC1, 8),     # bit 7 is ignored only for the 0x7D51 rule
    (NO_MATCH, 8, 0xB6C0, 8),
    (NO_MATCH, 8, 0x17D51, 8),    # higher bits are not ignored
    (NO_MATCH, 8, 0xFFFFFFFF, 8),
    ("", 8, 0x7D51, 6),
    ("", 8, 0x0, 8),
]


@pytest.mark.parametrize("name,simd,device_id,expected", GPU_CASES,
                         ids=[f"{n or 'empty'}-{s}-{d:#x}" for n, s, d, _ in GPU_CASES])
def test_gpu_classification(testing, name, simd, device_id, expected):
    xpuhost.set_device_properties(0, name=name, eu_simd_width=simd, device_id=device_id)
    assert testing.get_gpu_type(torch.empty(1, device="xpu")) == expected


# Which names read which extension query: a device that fails both shows it.
@pytest.mark.parametrize("name,expected", [
    ("Halden GPU Max Card 2", 0),
    ("Halden GPU Flex 140", 1),
    ("Corvo(TM) A Card 2", 2),
    ("Lumen Graphics", 4),
    ("Corvo(TM) B Card 2", None),    # reads the EU SIMD width
    (NO_MATCH, None),            # reads the device id
])
def test_failing_extension_queries(testing, name, expected):
    xpuhost.set_device_properties(0, name=name, fail_extension_queries=True)
    t = torch.empty(1, device="xpu")
    if expected is None:
        with pytest.raises(RuntimeError):
            testing.get_gpu_type(t)
    else:
        assert testing.get_gpu_type(t) == expected


def test_classification_reads_the_tensors_device_afresh_every_call(testing):
    xpuhost.set_device_properties(1, name="Lumen Graphics")
    t0, t1 = torch.empty(1, device="xpu:0"), torch.empty(1, device="xpu:1")
    assert xpuhost.current_device() == 0
    assert testing.get_gpu_type(t1) == 4
    assert testing.get_gpu_type(t0) == 2
    xpuhost.set_current_stream(1, 6)
    assert testing.get_gpu_type(t1) == 4
    assert xpuhost.last_queue_stream() == (1, 6)
    xpuhost.set_device_properties(1, name="Halden GPU Flex Card")
    assert testing.get_gpu_type(t1) == 1


@pytest.mark.parametrize("device,message", [
    ("xpu:2", "xpu device index 2 is out of range"),
    ("cpu", "get_gpu_type: expected an xpu device, got cpu"),
    ("vulkan", "PyTorch is not linked with support for vulkan devices"),
])
def test_classification_refuses_other_device_types(testing, device, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        testing.get_gpu_type_of_device(device)
