#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are present.
# The tensor library gets OpenBLAS (built for OpenMP, the tensor library's own threading runtime)
# unless the machine already selects an optimized BLAS: Debian's default reference BLAS is 10 to 20
# times slower, and every plain-PyTorch reference and projection runs on it.
set -euo pipefail
packages=(python3-torch libtorch-dev pybind11-dev python3-dev python3-pytest python3-pytest-xdist python3-numpy
          libboost-context-dev cmake g++ libgtest-dev libbenchmark-dev ninja-build python3-matplotlib)

arch="$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)"
blas_link() {  # what libblas.so.3 resolves to now ("" when no alternative is set up)
  update-alternatives --query "libblas.so.3-$arch" 2>/dev/null | sed -n 's/^Value: //p'
}
reference_blas="/usr/lib/$arch/blas/libblas.so.3"
current="$(blas_link)"
if [[ -z "$current" || "$current" == "$reference_blas" ]]; then
  packages+=(libopenblas0-openmp)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [[ "$(id -u)" -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  as_root=(false)
fi

if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ "${as_root[*]}" == "false" ]]; then
    echo "setup.sh: missing packages (${missing[*]}) and neither root nor sudo" >&2
    exit 1
  fi
  echo "setup.sh: installing ${missing[*]}"
  "${as_root[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# A manual selection of the reference BLAS survives the install; point it at OpenBLAS.
openblas="/usr/lib/$arch/openblas-openmp"
if [[ "$(blas_link)" == "$reference_blas" && -e "$openblas/libblas.so.3" && "${as_root[*]}" != "false" ]]; then
  "${as_root[@]}" update-alternatives --set "libblas.so.3-$arch" "$openblas/libblas.so.3"
  if [[ -e "$openblas/liblapack.so.3" ]]; then
    "${as_root[@]}" update-alternatives --set "liblapack.so.3-$arch" "$openblas/liblapack.so.3"
  fi
fi
