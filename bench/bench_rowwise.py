"""Row-wise operators beside plain PyTorch on the CPU: layer norm, RMS norm, SiLU-and-multiply, softmax.

Shapes: 4096 rows of hidden size 4096 and 11008, fp32 and fp16. Bandwidth counts the bytes each operator
must read and write once (input, weight, output; gate and up read, gate written; scores read and written).
"""
import torch

import kelpra
from common import nbytes, row, time_call

DEVICE = torch.device("xpu", 0)


def torch_rms_norm(x, w, eps):
    xf = x.float()
    return (xf * torch.rsqrt(xf.pow(2).mean(-1, keepdim=True) + eps)).to(x.dtype) * w


def timed_torch(fn):
    try:
        return time_call(fn)
    except RuntimeError:  # an operator the CPU build lacks for this element type
        return None


def run(quick=False):
    rows_out = []
    rows = 256 if quick else 4096
    for hidden in (4096, 11008):
        for dtype in (torch.float32, torch.float16):
            shape = f"[{rows}, {hidden}]"
            x_cpu = torch.randn(rows, hidden).to(dtype)
            w_cpu = (torch.rand(hidden) + 0.5).to(dtype)
            b_cpu = torch.randn(hidden).to(dtype)
            x, w, b = x_cpu.to(DEVICE), w_cpu.to(DEVICE), b_cpu.to(DEVICE)
            norm_bytes = 2 * nbytes(x) + nbytes(w)

            k = time_call(lambda: kelpra.fused_layer_norm(x, [hidden], w, b, 1e-5))
            t = timed_torch(lambda: torch.nn.functional.layer_norm(x_cpu, [hidden], w_cpu, b_cpu, 1e-5))
            rows_out.append(row("fused_layer_norm", shape, dtype, k, t, norm_bytes + nbytes(b)))

            t_rms = timed_torch(lambda: torch_rms_norm(x_cpu, w_cpu, 1e-6))
            k = time_call(lambda: kelpra.fused_rms_norm(x, [hidden], w, None, 1e-6))
            rows_out.append(row("fused_rms_norm", shape, dtype, k, t_rms, norm_bytes))
            if hidden <= 8192:  # rms_norm keeps the row in 32 KiB of shared local memory
                k = time_call(lambda: kelpra.rms_norm(w, x, 1e-6))
                rows_out.append(row("rms_norm", shape, dtype, k, t_rms, norm_bytes))

            gate_cpu = torch.randn(rows, hidden).to(dtype)
            up_cpu = (torch.rand(rows, hidden) * 0.2 + 1.9).to(dtype)  # keeps repeated in-place calls finite
            gate, up = gate_cpu.to(DEVICE), up_cpu.to(DEVICE)
            k = time_call(lambda: kelpra.mlp_silu_mul_inplaced(gate, up))
            t = timed_torch(lambda: torch.nn.functional.silu(gate_cpu) * up_cpu)
            rows_out.append(row("mlp_silu_mul_inplaced", shape, dtype, k, t, 3 * nbytes(gate)))

            scores_cpu = torch.randn(1, rows, hidden).to(dtype)
            scores = scores_cpu.to(DEVICE)
            k = time_call(lambda: kelpra.attn_softmax_inplaced(scores))
            t = timed_torch(lambda: torch.softmax(scores_cpu, -1))
            rows_out.append(row("attn_softmax_inplaced", f"[1, {rows}, {hidden}]", dtype, k, t, 2 * nbytes(scores)))
    return rows_out
