"""The 8-bit key/value cache conversion beside plain PyTorch on the CPU.

`quantize_key_value` and `dequantize_key_value` over a prompt's keys and values (batch 1, 8 kv heads,
head size 128), fp16 and fp32. The PyTorch side is the code a user would write from the code's
definition: clamp the magnitude, keep the sign, exponent and top three mantissa bits of the fp16
pattern, and rebias them (decoding puts them back with the middle of the dropped bits). Bandwidth
counts the bytes read and written once.
"""
import torch

from common import nbytes, row, time_call
from fp8_code_reference import KINDS


def torch_encode(x, kind):
    offset, low, high = (KINDS[kind][name] for name in ("offset", "low", "high"))
    h = x.half()
    # In float (the CPU build has no fp16 clamp); the bounds are fp16 values, so the result is exact.
    magnitude = h.float().abs().nan_to_num(nan=high).clamp(low, high).half()  # NaN: the largest magnitude
    sign = h.view(torch.int16).lt(0).to(torch.uint8) << 7
    return sign | ((magnitude.view(torch.int16) >> 7) - offset).to(torch.uint8)


def torch_decode(code, kind, dtype):
    offset = KINDS[kind]["offset"]
    c = code.to(torch.int16)
    bits = ((c & 0x80) << 8) | (((c & 0x7F) + offset) << 7) | 0x40
    return bits.view(torch.float16).to(dtype)


def run(quick=False):
    import kelpra

    device = torch.device("xpu", 0)
    rows = []
    for n in ([512] if quick else [512, 4096]):
        shape = f"1x8x{n}x128"
        for dtype in (torch.float16, torch.float32):
            k_cpu = torch.randn(1, 8, n, 128).to(dtype)
            v_cpu = (torch.randn(1, 8, n, 128) * 0.5).to(dtype)
            k, v = k_cpu.to(device), v_cpu.to(device)
            k_code = torch.empty(k.shape, dtype=torch.uint8, device=device)
            v_code = torch.empty(v.shape, dtype=torch.uint8, device=device)

            kelpra_s = time_call(lambda: kelpra.quantize_key_value(k, v, k_code, v_code))
            torch_s = time_call(lambda: (torch_encode(k_cpu, "key"), torch_encode(v_cpu, "value")))
            assert torch.equal(k_code.cpu(), torch_encode(k_cpu, "key")), "the two encoders disagree"
            rows.append(row("quantize_key_value", shape, dtype, kelpra_s, torch_s, 2 * (nbytes(k) + nbytes(k_code))))

            k_out, v_out = torch.empty_like(k), torch.empty_like(v)
            k_code_cpu, v_code_cpu = k_code.cpu(), v_code.cpu()
            kelpra_s = time_call(lambda: kelpra.dequantize_key_value(k_code, v_code, k_out, v_out))
            torch_s = time_call(lambda: (torch_decode(k_code_cpu, "key", dtype), torch_decode(v_code_cpu, "value", dtype)))
            assert torch.equal(k_out.cpu(), torch_decode(k_code_cpu, "key", dtype)), "the two decoders disagree"
            rows.append(row("dequantize_key_value", shape, dtype, kelpra_s, torch_s, 2 * (nbytes(k) + nbytes(k_code))))
    return rows
