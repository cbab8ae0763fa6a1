"""A small Llama-style decoder run through kelpra's operators on the xpu device.

The model (random weights from a fixed seed) prefills a prompt with causal attention, then
generates tokens one at a time with single-query attention over a growing KV cache, kept in
fp16 or, with --fp8, as 8-bit codes. The same model written in plain PyTorch runs on the CPU
beside it; per step the example prints the largest difference of the logits and whether the
two chose the same token, then the prefill (prompt tokens per second) and decode (generated tokens
per second) throughput of both, with the thread counts used. The rates are those of warm models:
before the timed run both make one untimed pass on the run's shapes, whose time is printed apart as
their one-time start-up. It exits non-zero when the two disagree beyond the tolerance.
"""
import argparse
import math
import os
import sys
import time

import torch

import xpuhost  # noqa: F401  (registers the xpu device)
import kelpra


class Config:
    def __init__(self, args):
        self.layers = args.layers
        self.hidden = 512
        self.heads = 8
        self.kv_heads = 2
        self.head_dim = 64
        self.intermediate = 1408
        self.vocab = args.vocab
        self.eps = 1e-6
        self.rope_base = 10000.0
        self.penalty = args.penalty


def make_weights(cfg, seed):
    """Master weights in float32 on the CPU, scaled so activations stay near unit size."""
    g = torch.Generator().manual_seed(seed)

    def linear(n_in, n_out):
        return torch.randn(n_in, n_out, generator=g) / math.sqrt(n_in)

    def norm_weight(n):
        return 1.0 + 0.1 * torch.randn(n, generator=g)

    kv = cfg.kv_heads * cfg.head_dim
    layers = []
    for _ in range(cfg.layers):
        layers.append(dict(
            attn_norm=norm_weight(cfg.hidden),
            wq=linear(cfg.hidden, cfg.hidden), wk=linear(cfg.hidden, kv), wv=linear(cfg.hidden, kv),
            wo=linear(cfg.hidden, cfg.hidden),
            mlp_norm=norm_weight(cfg.hidden),
            w_gate=linear(cfg.hidden, cfg.intermediate), w_up=linear(cfg.hidden, cfg.intermediate),
            w_down=linear(cfg.intermediate, cfg.hidden)))
    return dict(embed=torch.randn(cfg.vocab, cfg.hidden, generator=g), layers=layers,
                final_norm=norm_weight(cfg.hidden), lm_head=linear(cfg.hidden, cfg.vocab))


def inverse_frequencies(cfg):
    return 1.0 / (cfg.rope_base ** (torch.arange(0, cfg.head_dim, 2, dtype=torch.float64) / cfg.head_dim))


# ---------------------------------------------------------------------------------------------
# 8-bit cache code, written independently in plain PyTorch for the reference model.

FP8_OFFSET = {"key": 48, "value": 24}
FP8_CLAMP = {"key": (0x1840, 0x57C0), "value": (0x0C40, 0x4BC0)}


def fp8_round_trip(x, kind):
    """Encode to the 8-bit cache code and decode again: what the cache gives back for x."""
    bits = x.to(torch.float16).view(torch.int16).to(torch.int32) & 0xFFFF
    sign = bits & 0x8000
    low, high = FP8_CLAMP[kind]
    magnitude = (bits & 0x7FFF).clamp(low, high)
    decoded = sign | (magnitude >> 7 << 7) | 0x40
    return decoded.to(torch.int16).view(torch.float16).to(x.dtype)


# ---------------------------------------------------------------------------------------------
# The reference: plain PyTorch, float32, on the CPU.

class ReferenceModel:
    def __init__(self, cfg, weights, fp8, max_len):
        self.cfg, self.w, self.fp8 = cfg, weights, fp8
        self.inv_freq = inverse_frequencies(cfg).float()
        shape = (cfg.layers, 1, cfg.kv_heads, max_len, cfg.head_dim)
        self.k_cache = torch.zeros(shape)
        self.v_cache = torch.zeros(shape)
        self.length = 0

    def reset(self):
        """Starts again from an empty cache."""
        self.length = 0

    @staticmethod
    def rms_norm(x, weight, eps):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * weight

    def rotate(self, x, positions):
        angle = positions[:, None].float() * self.inv_freq[None, :]
        cos, sin = angle.cos(), angle.sin()
        half = x.shape[-1] // 2
        x1, x2 = x[..., :half], x[..., half:]
        return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1)

    def forward(self, tokens):
        cfg = self.cfg
        n = tokens.numel()
        start = self.length
        positions = torch.arange(start, start + n)
        x = self.w["embed"][tokens]
        for i, lw in enumerate(self.w["layers"]):
            h = self.rms_norm(x, lw["attn_norm"], cfg.eps)
            q = (h @ lw["wq"]).view(n, cfg.heads, cfg.head_dim).transpose(0, 1)
            k = (h @ lw["wk"]).view(n, cfg.kv_heads, cfg.head_dim).transpose(0, 1)
            v = (h @ lw["wv"]).view(n, cfg.kv_heads, cfg.head_dim).transpose(0, 1)
            q, k = self.rotate(q, positions), self.rotate(k, positions)
            if self.fp8:
                k, v = fp8_round_trip(k, "key"), fp8_round_trip(v, "value")
            self.k_cache[i, 0, :, start:start + n] = k
            self.v_cache[i, 0, :, start:start + n] = v
            keys = self.k_cache[i, 0, :, :start + n].repeat_interleave(cfg.heads // cfg.kv_heads, 0)
            values = self.v_cache[i, 0, :, :start + n].repeat_interleave(cfg.heads // cfg.kv_heads, 0)
            scores = q @ keys.transpose(1, 2) / math.sqrt(cfg.head_dim)
            causal = torch.arange(start + n)[None, :] > positions[:, None]
            scores = scores.masked_fill(causal, float("-inf"))
            attn = torch.softmax(scores, -1) @ values
            x = x + attn.transpose(0, 1).reshape(n, cfg.hidden) @ lw["wo"]
            h = self.rms_norm(x, lw["mlp_norm"], cfg.eps)
            x = x + (torch.nn.functional.silu(h @ lw["w_gate"]) * (h @ lw["w_up"])) @ lw["w_down"]
        self.length += n
        x = self.rms_norm(x[-1:], self.w["final_norm"], cfg.eps)
        return x @ self.w["lm_head"]


def penalise(logits, history, penalty):
    """The repetition penalty: scores of tokens already seen are divided (if positive) or multiplied."""
    out = logits.clone()
    seen = torch.unique(history)
    picked = out[:, seen]
    out[:, seen] = torch.where(picked > 0, picked / penalty, picked * penalty)
    return out


# ---------------------------------------------------------------------------------------------
# The same model through kelpra: fp16 activations on the xpu device.

class KelpraModel:
    def __init__(self, cfg, weights, fp8, max_len, device):
        self.cfg, self.fp8, self.device = cfg, fp8, device

        def dev(t, dtype=torch.float16):
            return t.to(dtype).to(device)

        # Projections run in float32 on the tensor library; kelpra's operators take the fp16 activations.
        self.layers = [{name: dev(t, torch.float32 if name.startswith("w") else torch.float16)
                        for name, t in lw.items()} for lw in weights["layers"]]
        self.embed = dev(weights["embed"])
        self.final_norm = dev(weights["final_norm"])
        self.lm_head = dev(weights["lm_head"], torch.float32)
        self.inv_freq = dev(inverse_frequencies(cfg))
        cache_dtype = torch.uint8 if fp8 else torch.float16
        shape = (cfg.layers, 1, cfg.kv_heads, max_len, cfg.head_dim)
        self.k_cache = torch.empty(shape, dtype=cache_dtype, device=device)
        self.v_cache = torch.empty(shape, dtype=cache_dtype, device=device)
        self.length = 0

    def reset(self):
        """Starts again from an empty cache (every position is written before it is read)."""
        self.length = 0

    def norm(self, x, weight, use_fused):
        if use_fused:
            return kelpra.fused_rms_norm(x, [self.cfg.hidden], weight, None, self.cfg.eps)
        return kelpra.rms_norm(weight, x, self.cfg.eps)

    @staticmethod
    def project(x, weight):
        return (x.float() @ weight).half()

    def forward(self, tokens):
        cfg = self.cfg
        n = tokens.numel()
        start = self.length
        positions = torch.arange(start, start + n, device=self.device).view(1, n)
        x = self.embed[tokens.to(self.device)]
        for i, lw in enumerate(self.layers):
            h = self.norm(x, lw["attn_norm"], use_fused=(i % 2 == 1))
            q = self.project(h, lw["wq"]).view(1, n, cfg.heads, cfg.head_dim).transpose(1, 2).contiguous()
            k = self.project(h, lw["wk"]).view(1, n, cfg.kv_heads, cfg.head_dim).transpose(1, 2).contiguous()
            v = self.project(h, lw["wv"]).view(1, n, cfg.kv_heads, cfg.head_dim).transpose(1, 2).contiguous()
            kelpra.rotary_half_inplaced(self.inv_freq, positions, q, k)
            if self.fp8:
                k_code = torch.empty(k.shape, dtype=torch.uint8, device=self.device)
                v_code = torch.empty(v.shape, dtype=torch.uint8, device=self.device)
                kelpra.quantize_key_value(k, v, k_code, v_code)
                k, v = k_code, v_code
            self.k_cache[i, :, :, start:start + n] = k
            self.v_cache[i, :, :, start:start + n] = v
            keys = self.k_cache[i, :, :, :start + n]
            values = self.v_cache[i, :, :, :start + n]
            if start == 0:
                attend = kelpra.sdp_fp8_causal if self.fp8 else kelpra.sdp_causal
            else:
                assert n == 1, "decode steps take one token at a time"
                attend = kelpra.sdp_fp8 if self.fp8 else kelpra.sdp
            attn = attend(q, keys, values, None)
            x = x + self.project(attn.transpose(1, 2).reshape(n, cfg.hidden), lw["wo"])
            h = self.norm(x, lw["mlp_norm"], use_fused=(i % 2 == 0))
            gate = self.project(h, lw["w_gate"])
            up = self.project(h, lw["w_up"])
            kelpra.mlp_silu_mul_inplaced(gate, up)
            x = x + self.project(gate, lw["w_down"])
        self.length += n
        x = kelpra.rms_norm(self.final_norm, x[-1:].contiguous(), cfg.eps)
        return (x.float() @ self.lm_head)


def reference_step(reference, tokens, history, penalty):
    """One step of the reference: its logits for the next token, penalised."""
    return penalise(reference.forward(tokens), history, penalty)


def kelpra_step(model, tokens, history, penalty):
    """One step through kelpra: its logits for the next token, penalised, back on the CPU."""
    logits = model.forward(tokens)
    kelpra.repetition_penalty_logits_process_inplaced(logits, history.to(model.device), penalty)
    return logits.cpu()


def start_up(step, model, prompt, history, decodes, penalty):
    """One untimed pass of a model on the run's shapes: a prefill of the prompt and, when the run
    decodes, one decode step; then it starts again from an empty cache. Returns its seconds: the
    one-time costs of a fresh process (first launches, first allocations), kept out of the rates."""
    t0 = time.perf_counter()
    step(model, prompt, history, penalty)
    if decodes:
        token = prompt[-1:]
        step(model, token, torch.cat([history, token.view(1, 1)], dim=1), penalty)
    xpuhost.synchronize()
    seconds = time.perf_counter() - t0
    model.reset()
    return seconds


def set_threads(n):
    """The platform's and the tensor library's thread counts, from the next operator on."""
    xpuhost.set_num_threads(n)
    torch.set_num_threads(n)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layers", type=int, default=4)
    parser.add_argument("--vocab", type=int, default=2048)
    parser.add_argument("--prompt-len", type=int, default=24)
    parser.add_argument("--new-tokens", type=int, default=24)
    parser.add_argument("--penalty", type=float, default=1.2)
    parser.add_argument("--fp8", action="store_true", help="keep the KV cache as 8-bit codes")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--tolerance", type=float, default=None,
                        help="largest allowed logit difference relative to the largest reference logit")
    parser.add_argument("--quiet", action="store_true", help="print only the summary")
    parser.add_argument("--threads", type=int, default=None,
                        help="threads of the platform and of the tensor library alike (default: their own, "
                             "the tensor library's at most the CPUs the process may run on)")
    args = parser.parse_args(argv)
    if args.threads is not None:
        set_threads(args.threads)
    else:
        # The tensor library counts the machine's cores whatever the affinity mask allows (under
        # taskset or a container's cpuset): more threads than CPUs slow both models.
        torch.set_num_threads(min(torch.get_num_threads(), len(os.sched_getaffinity(0))))

    cfg = Config(args)
    device = torch.device("xpu", 0)
    tolerance = args.tolerance if args.tolerance is not None else (0.02 if args.fp8 else 0.01)
    max_len = args.prompt_len + args.new_tokens
    weights = make_weights(cfg, args.seed)
    reference = ReferenceModel(cfg, weights, args.fp8, max_len)
    model = KelpraModel(cfg, weights, args.fp8, max_len, device)

    print(f"kelpra decoder on {device} ({xpuhost.device_properties(0)['name']}): {cfg.layers} layers, "
          f"hidden {cfg.hidden}, {cfg.heads} heads over {cfg.kv_heads} kv heads, head size {cfg.head_dim}, "
          f"{'8-bit' if args.fp8 else 'fp16'} KV cache", flush=True)

    g = torch.Generator().manual_seed(args.seed + 1)
    history = torch.randint(0, cfg.vocab, (1, args.prompt_len), generator=g)
    step_input = history[0]
    decodes = args.new_tokens > 1
    start_up_seconds = {"reference": start_up(reference_step, reference, step_input, history, decodes, cfg.penalty),
                        "kelpra": start_up(kelpra_step, model, step_input, history, decodes, cfg.penalty)}
    # Step 0 is the prefill (the whole prompt); every later step decodes one token.
    times = {name: {"prefill": 0.0, "decode": 0.0} for name in ("kelpra", "reference")}
    worst, disagreements, failures = 0.0, 0, 0
    for step in range(args.new_tokens):
        t0 = time.perf_counter()
        ref_logits = reference_step(reference, step_input, history, cfg.penalty)
        t1 = time.perf_counter()
        logits = kelpra_step(model, step_input, history, cfg.penalty)
        t2 = time.perf_counter()
        phase = "prefill" if step == 0 else "decode"
        times["reference"][phase] += t1 - t0
        times["kelpra"][phase] += t2 - t1

        scale = ref_logits.abs().max().item()
        diff = (logits - ref_logits).abs().max().item() / scale
        worst = max(worst, diff)
        ref_token = int(ref_logits.argmax())
        token = int(logits.argmax())
        agree = token == ref_token
        if not agree:
            disagreements += 1
            # A different choice is a fault only when the reference's choice was clear.
            top2 = ref_logits[0].topk(2).values
            if (top2[0] - top2[1]).item() / scale > 2 * tolerance:
                failures += 1
        if diff > tolerance:
            failures += 1
        if not args.quiet:
            print(f"step {step + 1:3d}/{args.new_tokens}  logits max diff {diff:.2e}  "
                  f"token {token:5d} {'==' if agree else '!='} {ref_token:5d}", flush=True)
        # Both models continue with the reference's token, so one near tie cannot derail the rest.
        step_input = torch.tensor([ref_token])
        history = torch.cat([history, step_input.view(1, 1)], dim=1)

    xpuhost.synchronize()
    steps = args.new_tokens
    print(f"largest relative logit difference {worst:.2e} (tolerance {tolerance:.0e}); "
          f"{steps - disagreements}/{steps} tokens agree")
    print(f"threads: platform {xpuhost.get_num_threads()}, tensor library {torch.get_num_threads()}")

    def rate(tokens, seconds):
        return tokens / seconds if seconds > 0 else float("inf")

    print(f"start-up (one untimed prefill{' and decode step' if decodes else ''} before the timed run): "
          f"kelpra {start_up_seconds['kelpra'] * 1e3:.1f} ms, reference {start_up_seconds['reference'] * 1e3:.1f} ms")
    for name in ("kelpra", "reference"):
        t = times[name]
        print(f"{name:9s}: prefill {rate(args.prompt_len, t['prefill']):9.1f} prompt tokens/s, "
              f"decode {rate(steps - 1, t['decode']):8.2f} generated tokens/s")
    if failures:
        print(f"FAILED: {failures} step(s) beyond tolerance", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
