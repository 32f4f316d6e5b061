"""Cost of call tracing (OXL_LOG) on a cheap library call, from Python.

    PYTHONPATH=build/<folder> python benchmarks/bench_tracing.py [--processes N]
        [--baseline-library path/to/an/earlier/libOXL.so.1]

Each figure is measured in a fresh process (OXL_LOG is read when the library
loads): the time of X1.IsValid on an open unit, divided by the time of a
no-op pybind11 method with the same lock-releasing call guard, compiled here
on the fly with the module's flags and measured in the same process. Printed
per process and judged by the worst:
  - OXL_LOG unset: the goal is the ratio of a build without tracing (no
    measurable cost; within 1.2x of the no-op method, as bench_x1.py asks);
  - OXL_LOG=<file>: what logging every call costs, for information;
  - with --baseline-library, the same module beside another build of the
    library (for example one from before tracing existed), OXL_LOG unset, so
    that the two builds are compared within one run.
The three kinds of process take turns, so that a busy moment of the machine
does not fall on one kind alone.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import importlib.util, json, sys, timeit
import PyOXL as oxl
module_spec = importlib.util.spec_from_file_location("oxl_bench_reference", sys.argv[1])
reference = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(reference)
number = int(sys.argv[2])
def per_call(f):
    return min(timeit.repeat(f, number=number, repeat=3)) / number
assert oxl.SystemInit(), oxl.GetLastErrorMessage()
x1 = oxl.X1.Create(oxl.SystemFindDevice("OXLV-U-0001"))
assert x1.IsValid(), oxl.GetLastErrorMessage()
handle = reference.Handle()
# interleaved, so that a busy moment of the machine hits both
figures = {"x1": [], "noop": []}
for _ in range(10):
    figures["x1"].append(per_call(x1.IsValid))
    figures["noop"].append(per_call(handle.NoOp))
oxl.X1.Destroy(x1)
oxl.SystemShutdown()
print(json.dumps({k: min(v) for k, v in figures.items()}))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--processes", type=int, default=5)
    parser.add_argument("--number", type=int, default=20_000)
    parser.add_argument("--baseline-library", help="another libOXL.so.1 to measure beside the module")
    args = parser.parse_args()
    sys.path.insert(0, HERE)
    from bench_x1 import build_reference  # noqa: E402 (needs PyOXL importable)
    import PyOXL

    with tempfile.TemporaryDirectory() as folder:
        reference = build_reference(folder).__file__
        log = os.path.join(folder, "calls.log")
        module_dir = os.path.dirname(os.path.abspath(PyOXL.__file__))
        modes = {"unset": (module_dir, None), "file": (module_dir, log)}
        if args.baseline_library:
            baseline_dir = os.path.join(folder, "baseline")
            os.mkdir(baseline_dir)
            shutil.copy(PyOXL.__file__, baseline_dir)  # finds the library beside it (run path $ORIGIN)
            shutil.copy(args.baseline_library, os.path.join(baseline_dir, "libOXL.so.1"))
            modes = {"baseline": (baseline_dir, None), **modes}
        results = {mode: [] for mode in modes}
        for _ in range(args.processes):
            for mode, (path, oxl_log) in modes.items():
                env = {k: v for k, v in os.environ.items() if k not in ("OXL_LOG", "OXL_DEVICE_FILE")}
                env["PYTHONPATH"] = path
                if oxl_log:
                    env["OXL_LOG"] = oxl_log
                out = subprocess.run([sys.executable, "-c", CHILD, reference, str(args.number)], env=env,
                                     capture_output=True, text=True, check=True)
                f = json.loads(out.stdout.strip().splitlines()[-1])
                results[mode].append((f["x1"] / f["noop"], f["x1"], f["noop"]))
                if os.path.exists(log):
                    os.remove(log)
    print(f"{'library, OXL_LOG':18} {'X1.IsValid ns':>14} {'no-op ns':>9} {'ratio':>6}")
    for mode, ratios in results.items():
        for ratio, x1, noop in ratios:
            print(f"{mode:18} {x1 * 1e9:14.1f} {noop * 1e9:9.1f} {ratio:6.2f}")
    for mode, ratios in results.items():
        print(f"{mode:18} worst ratio {max(r[0] for r in ratios):.2f}, median {sorted(r[0] for r in ratios)[len(ratios) // 2]:.2f}")


if __name__ == "__main__":
    main()
