"""The reference of the 8-bit key/value cache code, written from its formulas: the encoder works on
values (exponent and mantissa of the clamped magnitude), the decoder on the byte layout. Shared by
the tests and the benchmarks (no test set-up needed).
"""
import torch

KINDS = {
    # offset, lowest exponent field, clamp bounds as values
    "key": dict(offset=48, e_low=6, low=0.0020751953125, high=124.0),
    "value": dict(offset=24, e_low=3, low=0.0002593994140625, high=15.5),
}


def encode_reference(x, kind):
    """Codes of the fp16 values x (any shape), as int64."""
    k = KINDS[kind]
    x = x.to(torch.float16)
    sign = (x.view(torch.int16).to(torch.int64) >> 15) & 1  # also for -0.0 and negative NaN
    a = x.to(torch.float64).abs()
    nan = torch.isnan(a)
    a = torch.where(nan, torch.full_like(a, k["high"]), a)  # NaN encodes as the largest magnitude
    a = a.clamp(k["low"], k["high"])
    mantissa, exponent = torch.frexp(a)  # a = mantissa * 2**exponent, mantissa in [0.5, 1)
    field = exponent.to(torch.int64) - 1 + 15
    top3 = torch.floor((mantissa * 2 - 1) * 8).to(torch.int64)
    m = 8 * (field - k["e_low"]) + top3
    assert m.numel() == 0 or (int(m.min()) >= 0 and int(m.max()) <= 127)
    return sign << 7 | m


def decode_reference_bits(code, kind):
    """fp16 bit patterns (int64) of the codes."""
    code = code.to(torch.int64)
    return ((code & 0x80) << 8) | (((code & 0x7F) + KINDS[kind]["offset"]) << 7) | 0x40


def decode_reference(code, kind):
    bits = decode_reference_bits(code, kind)
    return bits.to(torch.int32).to(torch.int16).view(torch.float16)
