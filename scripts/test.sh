#!/usr/bin/env bash
# Fresh machine to full test run: installs what is missing, builds, then runs
#   1. the module's pytest suite against the installed PyOXL,
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer build of module,
#      library and the library's GoogleTest suite: the GoogleTest suite under
#      CTest, then the whole pytest suite again (sanitizer runtime preloaded
#      into the stock interpreter, leak detection off),
#   3. the library's GoogleTest suite under ThreadSanitizer.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

install_system_packages
make_venv pytest hypothesis pillow tifffile plyfile pypcd4
build_and_install
echo "   (setup and release build took $SECONDS s)"

CMAKE="$VENV/bin/cmake"
CTEST="$VENV/bin/ctest"
PYBIND11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)"
configure() {  # configure BUILD_DIR extra-cmake-args...
  local dir="$1"; shift
  "$CMAKE" -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DPython_EXECUTABLE="$VENV/bin/python" -Dpybind11_DIR="$PYBIND11_DIR" "$@" >/dev/null
}

status=0
cd "$ROOT"
stage_start=$SECONDS
stage_done() { echo "   ($1 took $((SECONDS - stage_start)) s)"; stage_start=$SECONDS; }

echo "== 1/3 pytest (installed module)"
"$VENV/bin/python" -m pytest -q -p no:cacheprovider tests || status=1
stage_done pytest

echo "== 2/3 AddressSanitizer + UndefinedBehaviorSanitizer: GoogleTest (CTest), then pytest"
configure "$ROOT/build/asan" -DOXL_SANITIZE=address,undefined -DOXL_BUILD_TESTS=ON
"$CMAKE" --build "$ROOT/build/asan" -j2
stage_done "sanitizer build"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_OPTIONS=detect_leaks=0 "$CTEST" --test-dir "$ROOT/build/asan" --output-on-failure -j2 || status=1
# The C++ runtime is preloaded beside the sanitizer runtime: the interpreter
# does not link it, and the sanitizer must find its exception entry points.
ASAN_RUNTIME="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
LD_PRELOAD="$ASAN_RUNTIME" PYTHONMALLOC=malloc PYTHONPATH="$ROOT/build/asan" ASAN_OPTIONS=detect_leaks=0 \
  OXL_SANITIZED_RUN=1 "$VENV/bin/python" -m pytest -q -p no:cacheprovider --capture=sys tests || status=1
stage_done "sanitizer runs"

echo "== 3/3 GoogleTest under ThreadSanitizer"
configure "$ROOT/build/tsan" -DOXL_SANITIZE=thread -DOXL_BUILD_TESTS=ON -DOXL_BUILD_MODULE=OFF
"$CMAKE" --build "$ROOT/build/tsan" -j2
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/libOXL/tests/tsan.supp" "$CTEST" --test-dir "$ROOT/build/tsan" --output-on-failure -j2 || status=1
stage_done "ThreadSanitizer build and GoogleTest"

if [ "$status" = 0 ]; then echo "== all test stages passed"; else echo "== some test stage failed"; fi
exit "$status"
