"""The decoder example, shortened, as a test: kelpra's decoder must agree with the plain PyTorch one."""
import os
import re
import subprocess
import sys

import pytest

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "decode.py")


@pytest.mark.parametrize("cache", ["fp16", "fp8"])
def test_decoder_agrees_with_plain_pytorch(cache):
    args = [sys.executable, EXAMPLE, "--layers", "2", "--prompt-len", "9", "--new-tokens", "5", "--vocab", "512"]
    if cache == "fp8":
        args.append("--fp8")
    out = subprocess.run(args, capture_output=True, text=True, timeout=600, env=dict(os.environ))
    assert out.returncode == 0, out.stdout + out.stderr
    assert "5/5 tokens agree" in out.stdout, out.stdout
    # The rates are of warm models; the untimed first pass is reported on its own line.
    start_up = re.search(r"^start-up .*: kelpra (\d+\.\d) ms, reference (\d+\.\d) ms$", out.stdout, re.M)
    assert start_up and all(float(ms) > 0 for ms in start_up.groups()), out.stdout
    for name in ("kelpra", "reference"):
        assert re.search(rf"^{name} *: prefill +\d+\.\d prompt tokens/s, decode +\d+\.\d\d generated tokens/s$",
                         out.stdout, re.M), out.stdout
