"""The main job: runs the decoder example (arguments go to it). With --list, or while an operator
the decoder uses is missing from the module, it lists the module's functions and the device they
run on instead."""
import os
import re
import sys

import torch

import xpuhost
import kelpra


def decoder_needs():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "decode.py")
    if not os.path.exists(path):
        return None, path
    with open(path) as f:
        return sorted(set(re.findall(r"kelpra\.([A-Za-z_][A-Za-z0-9_]*)", f.read()))), path


def main():
    functions = [name for name in vars(kelpra) if not name.startswith("_")]  # table order
    device = torch.device("xpu", xpuhost.current_device())
    needs, path = decoder_needs()
    missing = [n for n in needs if not hasattr(kelpra, n)] if needs is not None else None
    listing = "--list" in sys.argv[1:]
    if missing == [] and not listing:
        sys.path.insert(0, os.path.dirname(path))
        import decode
        return decode.main(sys.argv[1:])
    print(f"kelpra: {len(functions)} functions on {device} "
          f"({xpuhost.device_count()} xpu devices, torch {torch.__version__})")
    for name in functions:
        doc = (getattr(kelpra, name).__doc__ or "").strip().splitlines()
        print(f"  {name}: {doc[-1] if doc else ''}")
    if missing:
        print(f"the decoder example waits for: {', '.join(missing)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
