#!/usr/bin/env bash
# Fresh machine to full test run: installs what is missing, builds, then runs
#   1. the library's GoogleTest suite (CTest) and the module's pytest suite
#      against the installed PyOXL (release build),
#   2. the whole pytest suite again against an AddressSanitizer +
#      UndefinedBehaviorSanitizer build of module and library (sanitizer
#      runtime preloaded into the stock interpreter, leak detection off),
#   3. the library's GoogleTest suite under ThreadSanitizer (all but the
#      single-threaded measurement-tool suites) and under AddressSanitizer +
#      UndefinedBehaviorSanitizer, side by side, while the libFuzzer targets of
#      the file readers (built with Debian's clang) each run for
#      $OXL_FUZZ_SECONDS seconds (default 8) from seed corpora that the
#      library writes.
# Before them, the type stubs are checked against the installed module
# (stubtest) and the examples against the stubs (mypy --strict).
# Sanitizer builds are compiled at -O0 with line tables (the library's own
# sources at -O1, so that captures and the measurement tools stay quick; the
# fuzz targets at -O1), and only the targets the runs need are built. Each background run,
# which keeps one core busy, overlaps the next build or run; its output
# follows when it ends.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

install_system_packages
# Optional packages of the examples (numpy below 2: OpenCV 4.12 and later need numpy 2) and the type checker.
make_venv pytest hypothesis pillow tifffile plyfile pypcd4 "opencv-python<4.12" "open3d>=0.18" "matplotlib>=3.7" \
  "mypy>=1.11"
build_and_install -C cmake.define.OXL_BUILD_TESTS=ON
echo "   (setup and release build took $SECONDS s)"

CMAKE="$VENV/bin/cmake"
CTEST="$VENV/bin/ctest"
PYBIND11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)"
LOGS="$ROOT/build/test-logs"
mkdir -p "$LOGS"
configure() {  # configure BUILD_DIR extra-cmake-args...
  local dir="$1"; shift
  "$CMAKE" -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
    -DOXL_SANITIZE_LIBRARY_FLAGS=-O1 -DPython_EXECUTABLE="$VENV/bin/python" -Dpybind11_DIR="$PYBIND11_DIR" \
    "$@" >/dev/null
}
background() {  # background NAME command...: runs the command, output to $LOGS/NAME.log
  local name="$1"; shift
  ( "$@" >"$LOGS/$name.log" 2>&1; echo $? >"$LOGS/$name.status" ) &
}
finish() {  # finish NAME: waits for a background run, shows its output and result
  wait
  cat "$LOGS/$1.log"
  [ "$(cat "$LOGS/$1.status")" = 0 ] || status=1
}

status=0
cd "$ROOT"
stage_start=$SECONDS
stage_done() { echo "   ($1 took $((SECONDS - stage_start)) s)"; stage_start=$SECONDS; }

echo "== type stubs: stubtest against the installed module, mypy --strict over the examples"
"$VENV/bin/python" -m mypy.stubtest PyOXL --allowlist "$ROOT/module/stubtest-allowlist.txt" || status=1
"$VENV/bin/python" -m mypy --strict --cache-dir "$ROOT/build/mypy-cache" "$ROOT/examples" || status=1
stage_done "type stubs"

echo "== 1/3 GoogleTest (CTest) and pytest, release build"
"$CTEST" --test-dir "$ROOT/build/wheel" --output-on-failure -j2 || status=1
background pytest "$VENV/bin/python" -m pytest -q -p no:cacheprovider tests

echo "== 2/3 pytest under AddressSanitizer + UndefinedBehaviorSanitizer (built while pytest runs)"
configure "$ROOT/build/asan" -DOXL_SANITIZE=address,undefined -DOXL_BUILD_TESTS=ON
"$CMAKE" --build "$ROOT/build/asan" -j2 --target PyOXL oxl_tests || status=1
finish pytest
stage_done "release tests and sanitizer build"
# The C++ runtime is preloaded beside the sanitizer runtime: the interpreter
# does not link it, and the sanitizer must find its exception entry points.
ASAN_RUNTIME="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
background asan-pytest env LD_PRELOAD="$ASAN_RUNTIME" PYTHONMALLOC=malloc PYTHONPATH="$ROOT/build/asan" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 OXL_SANITIZED_RUN=1 \
  "$VENV/bin/python" -m pytest -q -p no:cacheprovider --capture=sys tests

echo "== 3/3 GoogleTest under ThreadSanitizer and AddressSanitizer, fuzzing of the file readers"
echo "   (the ThreadSanitizer and fuzz builds are made while the sanitizer pytest runs)"
configure "$ROOT/build/tsan" -DOXL_SANITIZE=thread -DOXL_BUILD_TESTS=ON -DOXL_BUILD_MODULE=OFF
"$CMAKE" --build "$ROOT/build/tsan" -j2 --target oxl_tests || status=1
# The fuzz targets: clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, everything at -O1.
"$CMAKE" -S "$ROOT" -B "$ROOT/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DCMAKE_CXX_COMPILER=clang++ -DOXL_BUILD_MODULE=OFF -DOXL_BUILD_FUZZERS=ON -DOXL_SANITIZE=address,undefined \
  >/dev/null || status=1
"$CMAKE" --build "$ROOT/build/fuzz" -j2 || status=1
finish asan-pytest
stage_done "sanitizer pytest, ThreadSanitizer and fuzz builds"
# ThreadSanitizer looks for races, so it runs every suite that starts threads
# or calls into code that does (renders trace on all cores; units, devices,
# the cover and the registries have workers and locks) and leaves out the
# measurement tools' accuracy suites, which compute on the calling thread
# only (their memory use is checked under AddressSanitizer below; the
# compensator, which locks, stays in).
TSAN_FILTER="-ToolsMarkers.*:ToolsTwoCameras.*:ToolsAccuracy.*:ToolsExternalCamera.*"
background tsan env TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/libOXL/tests/tsan.supp" \
  "$ROOT/build/tsan/libOXL/tests/oxl_tests" --gtest_brief=1 --gtest_filter="$TSAN_FILTER"
background asan-gtest env ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$ROOT/build/asan/libOXL/tests/oxl_tests" --gtest_brief=1
FUZZ="$ROOT/build/fuzz"
rm -rf "$FUZZ/seeds" && "$FUZZ/libOXL/fuzz/oxl_fuzz_seeds" "$FUZZ/seeds" || status=1
for target in ply pcd image settings device_file scene; do
  mkdir -p "$FUZZ/corpus/$target"
  if env ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$FUZZ/libOXL/fuzz/oxl_fuzz_$target" -max_total_time="${OXL_FUZZ_SECONDS:-8}" -timeout=20 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$LOGS/fuzz-$target-" \
      "$FUZZ/corpus/$target" "$FUZZ/seeds/$target" >"$LOGS/fuzz-$target.log" 2>&1; then
    echo "   fuzz $target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$LOGS/fuzz-$target.log")"
  else
    tail -n 40 "$LOGS/fuzz-$target.log"
    echo "   fuzz $target: FAILED (input kept as $LOGS/fuzz-$target-*)"
    status=1
  fi
done
finish tsan
finish asan-gtest
stage_done "ThreadSanitizer and AddressSanitizer GoogleTest, fuzzing"

if [ "$status" = 0 ]; then echo "== all test stages passed"; else echo "== some test stage failed"; fi
exit "$status"
