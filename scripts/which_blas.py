"""Prints which BLAS the tensor library loaded, so a slow reference BLAS is visible at once."""
import os

import torch

torch.ones(2, 2) @ torch.ones(2, 2)  # make sure the BLAS is mapped


def loaded_blas():
    with open("/proc/self/maps") as f:
        paths = {line.split()[-1] for line in f if "/" in line}
    return sorted(p for p in paths if "blas" in os.path.basename(p).lower())


def describe(path):
    real = os.path.realpath(path)
    name = real.lower()
    if "openblas" in name:
        kind = "OpenBLAS"
    elif "blis" in name:
        kind = "BLIS"
    elif "atlas" in name:
        kind = "ATLAS"
    elif "/blas/libblas.so" in name:
        kind = "the reference BLAS (slow: run scripts/setup.sh)"
    else:
        kind = "another BLAS"
    return f"{kind}: {real}"


if __name__ == "__main__":
    libs = loaded_blas()
    print("BLAS of the tensor library:", "; ".join(describe(p) for p in libs) if libs else "none loaded")
