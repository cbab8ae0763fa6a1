#!/usr/bin/env bash
# Prints the path of a Python interpreter that imports torch: $PYTHON if set, else the first of
# /usr/bin/python3, python3, python that does (the first python3 on PATH may lack torch).
set -euo pipefail
if [[ -n "${PYTHON:-}" ]]; then
  if "$PYTHON" -c "import torch" >/dev/null 2>&1; then
    command -v "$PYTHON"
    exit 0
  fi
  echo "find_python.sh: PYTHON=$PYTHON cannot import torch" >&2
  exit 1
fi
for candidate in /usr/bin/python3 python3 python; do
  path="$(command -v "$candidate" 2>/dev/null || true)"
  if [[ -n "$path" ]] && "$path" -c "import torch" >/dev/null 2>&1; then
    echo "$path"
    exit 0
  fi
done
echo "find_python.sh: no Python interpreter that imports torch (run scripts/setup.sh, or set PYTHON=)" >&2
exit 1
