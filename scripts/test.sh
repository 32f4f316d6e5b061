#!/usr/bin/env bash
# Fresh machine to full test run: installs what is missing, builds, then runs
#   1. the library's GoogleTest suite (CTest) and the module's pytest suite
#      against the installed PyOXL (release build), and checks the type stubs
#      against the installed module (stubtest) and the examples against the
#      stubs (mypy --strict);
#   2. the module's pytest suite (all but the example programs) and the
#      library's GoogleTest suites of bad input, files and handles against an
#      AddressSanitizer + UndefinedBehaviorSanitizer build of module and
#      library (sanitizer runtime preloaded into the stock interpreter, leak
#      detection off), while the libFuzzer targets of the file readers (built
#      with Debian's clang) each run for $OXL_FUZZ_SECONDS seconds (default 8)
#      from seed corpora that the library writes;
#   3. with OXL_TEST_THREAD_SANITIZER=1, the library's GoogleTest suites that
#      start threads under ThreadSanitizer (about three minutes more on two
#      cores, so left out of the default run, which stays under twenty).
# Sanitizer builds instrument the library (at -O1, so that captures run at a
# usable speed) and the module (at -O0); under AddressSanitizer the tests
# are linked with the sanitizer runtime but not instrumented; only the
# targets and test suites each run needs are built (the ThreadSanitizer and fuzz builds leave
# out the measurement tools, which neither reaches). Each background run
# overlaps the next build or run; its output follows when it ends.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

install_system_packages
# Optional packages of the examples (numpy below 2: OpenCV 4.12 and later need numpy 2) and the type checker.
make_venv pytest hypothesis pillow tifffile plyfile pypcd4 "opencv-python<4.12" "open3d>=0.18" "matplotlib>=3.7" \
  "mypy>=1.11"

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
finish() {  # finish NAME...: waits for the background runs, shows their output and results
  wait
  for name in "$@"; do
    cat "$LOGS/$name.log"
    [ "$(cat "$LOGS/$name.status")" = 0 ] || status=1
  done
}

status=0
cd "$ROOT"
stage_start=0
stage_done() { echo "   ($1 took $((SECONDS - stage_start)) s)"; stage_start=$SECONDS; }
SANITIZER_ENV=(ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)

# The sanitizer build of the next stage is made while the release build and
# its tests run (the two builds together keep both cores busy).
# The GoogleTest suites of malformed files, bad handles and arguments, and
# scripted results: the library's own paths of bad input.
configure "$ROOT/build/asan" -DOXL_SANITIZE=address,undefined -DOXL_BUILD_TESTS=ON \
  -DOXL_TEST_FILES="test_data_|test_handle_registry|test_validity|test_scripted|test_system_device_file|test_units_(replay|settings|result_memory)"
background asan-build "$CMAKE" --build "$ROOT/build/asan" -j2 --target PyOXL oxl_tests
build_and_install -C cmake.define.OXL_BUILD_TESTS=ON
stage_done "setup and release build"

echo "== 1/3 release build: GoogleTest (CTest), pytest, type stubs"
background stubs sh -c "'$VENV/bin/python' -m mypy.stubtest PyOXL --allowlist '$ROOT/module/stubtest-allowlist.txt'; s=\$?
  '$VENV/bin/python' -m mypy --strict --cache-dir '$ROOT/build/mypy-cache' '$ROOT/examples' || s=1; exit \$s"
"$CTEST" --test-dir "$ROOT/build/wheel" --output-on-failure -j2 || status=1
background pytest "$VENV/bin/python" -m pytest -q -p no:cacheprovider tests
finish stubs pytest asan-build
stage_done "release tests, type stubs and sanitizer build"

echo "== 2/3 AddressSanitizer + UndefinedBehaviorSanitizer: pytest and GoogleTest; fuzzing of the file readers"
# The C++ runtime is preloaded beside the sanitizer runtime: the interpreter
# does not link it, and the sanitizer must find its exception entry points.
# The example programs, which only combine what the tests call, run in the
# release pass above.
ASAN_RUNTIME="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
background asan-pytest env LD_PRELOAD="$ASAN_RUNTIME" PYTHONMALLOC=malloc PYTHONPATH="$ROOT/build/asan" \
  "${SANITIZER_ENV[@]}" OXL_SANITIZED_RUN=1 "$VENV/bin/python" -m pytest -q -p no:cacheprovider --capture=sys \
  --ignore=tests/test_examples.py --deselect tests/test_x1.py::test_quickstart_example tests
env "${SANITIZER_ENV[@]}" "$ROOT/build/asan/libOXL/tests/oxl_tests" --gtest_brief=1 || status=1
# The fuzz targets: clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, unoptimised (builds in half the time of -O1;
# the targets run about half as many inputs in their seconds).
"$CMAKE" -S "$ROOT" -B "$ROOT/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DCMAKE_CXX_COMPILER=clang++ -DOXL_BUILD_MODULE=OFF -DOXL_BUILD_TOOLS=OFF -DOXL_BUILD_FUZZERS=ON \
  -DOXL_SANITIZE=address,undefined >/dev/null || status=1
"$CMAKE" --build "$ROOT/build/fuzz" -j2 || status=1
FUZZ="$ROOT/build/fuzz"
rm -rf "$FUZZ/seeds" && "$FUZZ/libOXL/fuzz/oxl_fuzz_seeds" "$FUZZ/seeds" || status=1
for target in ply pcd image settings device_file scene; do
  mkdir -p "$FUZZ/corpus/$target"
  if env "${SANITIZER_ENV[@]}" \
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
finish asan-pytest
stage_done "sanitizer pytest and GoogleTest, fuzzing"

if [ -n "${OXL_TEST_THREAD_SANITIZER:-}" ]; then
  echo "== 3/3 GoogleTest under ThreadSanitizer"
  # ThreadSanitizer looks for races, so it runs the suites that start threads
  # or whose calls do (captures trace on all cores; units, devices, the cover
  # and the registries have workers and locks).
  configure "$ROOT/build/tsan" -DOXL_SANITIZE=thread -DOXL_BUILD_TESTS=ON -DOXL_BUILD_MODULE=OFF -DOXL_BUILD_TOOLS=OFF \
    -DOXL_TEST_FILES="test_call_trace|test_camera_(cache|render)|test_data_threads|test_handle_registry\.|test_system_threads|test_units_(capture|devices|parts|result_memory)"
  "$CMAKE" --build "$ROOT/build/tsan" -j2 --target oxl_tests || status=1
  env TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/libOXL/tests/tsan.supp" \
    "$ROOT/build/tsan/libOXL/tests/oxl_tests" --gtest_brief=1 || status=1
  stage_done "ThreadSanitizer build and GoogleTest"
else
  echo "== 3/3 ThreadSanitizer run left out (OXL_TEST_THREAD_SANITIZER=1 adds it)"
fi

if [ "$status" = 0 ]; then echo "== all test stages passed (in $SECONDS s)"; else echo "== some test stage failed"; fi
exit "$status"
