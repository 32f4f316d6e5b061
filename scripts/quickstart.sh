#!/usr/bin/env bash
# Fresh machine to first capture: installs what is missing, builds, and runs
# the quick start on the built-in virtual device. Output: quickstart-output/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

install_system_packages
make_venv pillow
build_and_install
mkdir -p "$ROOT/quickstart-output"
cd "$ROOT/quickstart-output"
"$VENV/bin/python" "$ROOT/examples/quickstart.py" "$ROOT/quickstart-output"
