#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian machine (system packages,
# a project virtual environment with CPython 3.11) and builds + installs
# PyOXL and libOXL.so.1 into it. Sourced by quickstart.sh and test.sh.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
export PATH="$VENV/bin:$PATH"
# clang and its runtime libraries: the libFuzzer targets of the file readers.
APT_PACKAGES=(build-essential libopencv-dev libeigen3-dev nlohmann-json3-dev libgtest-dev clang libclang-rt-dev)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

install_system_packages() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "== installing system packages: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

find_python311() {
  for candidate in python3.11 /root/.pyenv/versions/3.11*/bin/python3.11 /usr/bin/python3.11; do
    if command -v "$candidate" >/dev/null 2>&1 &&
       "$candidate" -c 'import sys, venv; assert sys.version_info[:2] == (3, 11)' 2>/dev/null; then
      command -v "$candidate"; return 0
    fi
  done
  echo "== installing CPython 3.11 from Debian" >&2
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3.11 python3.11-venv python3.11-dev >/dev/null
  echo /usr/bin/python3.11
}

make_venv() {
  if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 11)' 2>/dev/null; then
    rm -rf "$VENV"
    "$(find_python311)" -m venv "$VENV"
  fi
  # Build tools pinned as the project needs them; numpy below 2 (see pyproject.toml).
  "$VENV/bin/python" -m pip install -q --upgrade pip >/dev/null
  "$VENV/bin/python" -m pip install -q "scikit-build-core>=0.8" "pybind11==2.11.1" "cmake>=3.18" ninja \
    "numpy>=1.7,<2" "$@"
}

build_and_install() {
  # Builds module and library (and, when asked, the library's test suite) in
  # build/wheel and installs both side by side into the virtual environment.
  echo "== building and installing PyOXL"
  "$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps "$@" "$ROOT"
}
