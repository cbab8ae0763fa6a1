"""The 8-bit key/value cache conversion beside plain PyTorch on the CPU.

`quantize_key_value` and `dequantize_key_value` over a prompt's keys and values (batch 1, 8 kv heads,
head size 128), fp16 and fp32. The PyTorch side is the code a user would write from the code's
definition: clamp the magnitude, keep the sign, exponent and top three mantissa bits of the fp16
pattern, and rebias them (decoding puts them back with the middle of the dropped bits). Bandwidth
counts the bytes read and written once.

The cache rows write new tokens into a longer fp16-fed cache, once as separate key and value caches
and once as the two halves of one combined cache [bsz, 2, heads, length, head size] (the outputs'
rows interleave over the whole cache there), for a decode step and for a prompt: the two kelpra
times should stay close whatever the cache's length.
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


def cache_rows(quick):
    """New tokens written into separate caches and into one combined cache: codes into a byte cache,
    decoded values into an fp16 cache."""
    import kelpra

    device = torch.device("xpu", 0)

    def caches(layout, bsz, heads, length, dtype):
        if layout == "separate":
            return [torch.empty(bsz, heads, length, 128, dtype=dtype, device=device) for _ in range(2)]
        return list(torch.empty(bsz, 2, heads, length, 128, dtype=dtype, device=device).unbind(1))

    rows = []
    # (bsz, heads, cache length, new tokens at its end)
    shapes = [(2, 8, 1024, 1)] if quick else [(8, 32, 2048, 1), (4, 8, 4096, 1024)]
    for bsz, heads, length, tokens in shapes:
        new = (bsz, heads, tokens, 128)
        at = slice(length - tokens, length)
        k_cpu, v_cpu = torch.randn(new).half(), (torch.randn(new) * 0.5).half()
        k, v = k_cpu.to(device), v_cpu.to(device)
        k_code_cpu, v_code_cpu = torch_encode(k_cpu, "key"), torch_encode(v_cpu, "value")
        kv_cpu = torch.empty(bsz, 2, heads, length, 128, dtype=torch.float16)
        torch_encode_s = time_call(lambda: (torch_encode(k_cpu, "key"), torch_encode(v_cpu, "value")))
        torch_decode_s = time_call(lambda: (kv_cpu[:, 0, :, at].copy_(torch_decode(k_code_cpu, "key", torch.float16)),
                                            kv_cpu[:, 1, :, at].copy_(torch_decode(v_code_cpu, "value", torch.float16))))
        shape = f"{bsz}x{heads}x{tokens}of{length}x128"
        moved = 2 * (nbytes(k) + nbytes(k_code_cpu))
        for layout in ("separate", "combined"):
            kc, vc = (c[:, :, at] for c in caches(layout, bsz, heads, length, torch.uint8))
            kelpra_s = time_call(lambda: kelpra.quantize_key_value(k, v, kc, vc))
            assert torch.equal(kc.cpu(), k_code_cpu), "the two encoders disagree"
            rows.append(row(f"quantize_key_value ({layout} caches)", shape, torch.float16, kelpra_s,
                            torch_encode_s, moved))
            ko, vo = (c[:, :, at] for c in caches(layout, bsz, heads, length, torch.float16))
            kelpra_s = time_call(lambda: kelpra.dequantize_key_value(kc, vc, ko, vo))
            assert torch.equal(ko.cpu(), torch_decode(k_code_cpu, "key", torch.float16)), "the two decoders disagree"
            rows.append(row(f"dequantize_key_value ({layout} caches)", shape, torch.float16, kelpra_s,
                            torch_decode_s, moved))
    return rows


def run(quick=False):
    import kelpra

    device = torch.device("xpu", 0)
    rows = cache_rows(quick)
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
