"""Speed of the one-camera unit X1 from Python.

    PYTHONPATH=build/<folder> python benchmarks/bench_x1.py [--frames N] [--processes P]

Prints two tables:
  - the cost of a trivial X1 method (IsValid) against a no-op pybind11 method
    with the same lock-releasing call guard, compiled here on the fly with
    the module's compiler flags (goal: within 1.2x);
  - the capture figures, each measured in P (default 8) fresh processes of
    different memory layout (environment padded by 0 to 4 KiB, with and
    without PYTHONMALLOC=malloc; see processes.py), with the best, median and
    worst process. A goal holds only if the worst process meets it. The
    processes of the full-capture figures are all started first and then
    capture in turns (--turns rounds, each process a turn a round), so that
    a drift of the machine's speed weighs on every process alike. Every
    figure is a ratio within one process:
      * a full capture (Capture, then numpy views of the point map, depth map,
        confidence map and image) at 1280x1024 and 2448x2048 against numpy
        filling the same number of bytes (ndarray.fill over an array already
        touched), interleaved in the same process (goal: <= 3x);
      * the worst process's capture time against the best's (goal: <= 1.3x);
      * two units captured from two threads at once against one unit in one
        thread (throughput over --thread-turns short turns of each, taken in
        alternation, --thread-frames frames per unit a turn, so that a change
        of the machine's memory traffic weighs on both alike; goal: >= 1.7x),
        beside the same ratio for numpy filling a capture's bytes (what the
        machine's memory allows);
      * every capture setting (colour camera, with a white balance and with a
        2D gamma, a mono 2D gamma, HDR, projector frame, custom transform)
        against the default options of the same kind of camera at the same
        size: the mono unit's settings and the colour camera itself against
        the mono default, the colour camera's settings against the colour
        camera's default (and shown, not judged, against the mono default:
        colour and the setting together); each setting's capture right after
        one with the default options, the median of those ratios (goal:
        <= 1.3x);
      * the first capture of a new unit (which traces the scene's geometry),
        in fresh processes run one after another (a process started while
        the others of a figure hold their memory pays for fresh pages).
    Times are medians over the frames of a process, as wall time and as CPU
    time of the capturing thread (which leaves out time the machine gave to
    other processes; on a shared machine the CPU figures are the steadier).
"""
import argparse
import importlib.util
import json
import os
import subprocess
import sys
from statistics import median
import sysconfig
import tempfile
import threading
import time
import timeit

import numpy as np

import PyOXL as oxl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from processes import layouts, run_in_turns, run_processes, serve_turns, summarise  # noqa: E402

# The module's own build flags (Release, as CMake builds it with pybind11_add_module).
CXX_FLAGS = ["-O3", "-DNDEBUG", "-std=c++20", "-fPIC", "-fvisibility=hidden", "-flto", "-fno-fat-lto-objects"]

REFERENCE_SOURCE = r"""
#include <pybind11/pybind11.h>
namespace py = pybind11;
namespace {
struct Handle { unsigned slot = 0, generation = 0; };
}
PYBIND11_MODULE(oxl_bench_reference, m) {
  py::class_<Handle>(m, "Handle")
      .def(py::init<>())
      .def("NoOp", [](Handle&) { return false; }, py::call_guard<py::gil_scoped_release>());
  m.def("NoOp", []() { return false; }, py::call_guard<py::gil_scoped_release>());
}
"""


def usb_unit(serial, width, height):
    return {"serial": serial, "name": f"Bench {width}x{height}", "port_type": "USB", "cameras": 1,
            "resolution": {"width": width, "height": height}}


# ------------------------------------------------------------ call overhead

def build_reference(folder):
    import pybind11

    source = os.path.join(folder, "reference.cpp")
    with open(source, "w") as f:
        f.write(REFERENCE_SOURCE)
    target = os.path.join(folder, "oxl_bench_reference" + sysconfig.get_config_var("EXT_SUFFIX"))
    includes = ["-I" + pybind11.get_include(), "-I" + sysconfig.get_paths()["include"]]
    compiler = os.environ.get("CXX", "c++")
    build = subprocess.run([compiler, *CXX_FLAGS, *includes, "-shared", source, "-o", target],
                           capture_output=True, text=True)
    if build.returncode != 0:
        raise SystemExit(f"Building the reference extension failed:\n{build.stderr}")
    module_spec = importlib.util.spec_from_file_location("oxl_bench_reference", target)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def best_per_call(functions, number=10_000, rounds=90):
    """Best time per call in seconds of each function, over short rounds in
    which the functions take turns: a slow spell of a shared machine spoils a
    few rounds of each rather than the whole measurement of one."""
    best = [float("inf")] * len(functions)
    for _ in range(rounds):
        for k, function in enumerate(functions):
            best[k] = min(best[k], timeit.timeit(function, number=number) / number)
    return best


def call_overhead():
    with tempfile.TemporaryDirectory() as folder:
        reference = build_reference(folder)
        assert oxl.SystemInit(), oxl.GetLastErrorMessage()
        try:
            x1 = oxl.X1.Create(oxl.SystemFindDevice("OXLV-U-0001"))
            assert x1.IsValid(), oxl.GetLastErrorMessage()
            handle = reference.Handle()
            names = ("x1", "empty_x1", "reference_method", "reference_function")
            figures = dict(zip(names, best_per_call([x1.IsValid, oxl.X1().IsValid, handle.NoOp, reference.NoOp])))
            oxl.X1.Destroy(x1)
        finally:
            oxl.SystemShutdown()
    return figures


# ------------------------------------------------------------ captures (worker processes)

def open_units(serials):
    assert oxl.SystemInit(), oxl.GetLastErrorMessage()
    units = []
    for serial in serials:
        x1 = oxl.X1.Create(oxl.SystemFindDevice(serial))
        assert x1.IsValid() and x1.Open(), oxl.GetLastErrorMessage()
        units.append(x1)
    return units


def close_units(units):
    for x1 in units:
        x1.Close()
        oxl.X1.Destroy(x1)
    oxl.SystemShutdown()


def frames(x1, count):
    """Captures `count` frames, each read as a numpy view of the point map;
    returns the number of points per frame."""
    opts = oxl.X1_CaptureOptions()
    points = None
    for _ in range(count):
        if not x1.Capture(opts):
            raise RuntimeError(oxl.GetLastErrorMessage())
        points = np.asarray(x1.GetPointMap())
    return 0 if points is None else points.shape[0] * points.shape[1]


def full_capture(x1, opts):
    """One capture with all its results read as numpy views."""
    if not x1.Capture(opts):
        raise RuntimeError(oxl.GetLastErrorMessage())
    views = (np.asarray(x1.GetPointMap()), np.asarray(x1.GetDepthMap()),
             np.asarray(x1.GetConfidenceMap()), np.asarray(x1.GetImage()))
    return views[0].shape[0] * views[0].shape[1]


def result_bytes(x1):
    """Bytes of a full capture's results (points, depth, confidence, image)."""
    views = (np.asarray(x1.GetPointMap()), np.asarray(x1.GetDepthMap()),
             np.asarray(x1.GetConfidenceMap()), np.asarray(x1.GetImage()))
    return sum(v.nbytes for v in views)


def timed(function):
    """(wall, thread CPU) seconds of one call."""
    wall, cpu = time.perf_counter(), time.thread_time()
    function()
    return time.perf_counter() - wall, time.thread_time() - cpu


class CaptureSession:
    """Full captures against numpy filling the same bytes, interleaved frame
    by frame, `count` frames a turn; and the first capture."""

    def __init__(self, serial, count):
        self.serial, self.count = serial, count
        self.capture, self.fill = [], []

    def start(self):
        (self.x1,) = open_units([self.serial])
        self.opts = oxl.X1_CaptureOptions()
        wall, cpu = time.perf_counter(), time.process_time()
        full_capture(self.x1, self.opts)  # the first capture traces the scene's geometry
        self.first = (time.perf_counter() - wall, time.process_time() - cpu)
        self.filler = np.empty(result_bytes(self.x1) // 8)
        self.filler.fill(0.0)  # touched: no page faults in the timed fills

    def turn(self):
        for i in range(self.count):
            self.fill.append(timed(lambda: self.filler.fill(float(i))))
            self.capture.append(timed(lambda: full_capture(self.x1, self.opts)))

    def finish(self):
        close_units([self.x1])
        out = {"first_ms": self.first[0] * 1e3, "first_cpu_ms": self.first[1] * 1e3}
        if not self.capture:
            return out
        for k, name in ((0, "wall"), (1, "cpu")):
            c, f = median(t[k] for t in self.capture), median(t[k] for t in self.fill)
            out[f"capture_{name}_ms"] = c * 1e3
            out[f"fill_{name}_ms"] = f * 1e3
            out[f"ratio_{name}"] = c / f
        return out


def worker_capture(serial, count):
    """CaptureSession in one turn (none: the first capture alone)."""
    session = CaptureSession(serial, count)
    session.start()
    if count > 0:
        session.turn()
    return session.finish()


def worker_threads(serials, count, rounds):
    """Frames per second of one unit alone and of the units together, each
    in its own thread; the two take turns `rounds` times (count frames per
    unit each time), so that a change of the machine's load touches both
    (short turns, as other work on a shared machine comes and goes within
    seconds).
    For reference, the same for numpy filling arrays of a capture's result
    bytes (ndarray.fill lets other threads run): what the machine's memory
    gives a second thread."""
    units = open_units(serials)
    try:
        for x1 in units:
            frames(x1, 1)
        fillers = [np.empty(result_bytes(units[0]) // 8) for _ in units]
        for filler in fillers:
            filler.fill(0.0)  # touched: no page faults in the timed fills

        def fills(filler, n):
            for i in range(n):
                filler.fill(float(i))

        def together(work, items, n):
            threads = [threading.Thread(target=work, args=(item, n)) for item in items]
            start = time.perf_counter()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return time.perf_counter() - start

        spent = {"alone": 0.0, "together": 0.0, "fill_alone": 0.0, "fill_together": 0.0}
        for _ in range(rounds):
            spent["alone"] += timed(lambda: frames(units[0], count))[0]
            spent["together"] += together(frames, units, count)
            spent["fill_alone"] += timed(lambda: fills(fillers[0], count))[0]
            spent["fill_together"] += together(fills, fillers, count)
    finally:
        close_units(units)
    alone = rounds * count / spent["alone"]
    both = rounds * len(units) * count / spent["together"]
    fill_ratio = len(units) * spent["fill_alone"] / spent["fill_together"]
    return {"alone": alone, "together": both, "ratio": both / alone, "fill_ratio": fill_ratio}


def settings_cases():
    """(name, unit index, options, index of the unit whose default capture it
    is measured against, whether the figure is judged) of each capture
    setting; unit 0 is a mono unit with default options, unit 1 the same with
    a custom transformation set, unit 2 a colour unit, unit 3 a colour unit
    with a white balance set. A setting is judged against the default capture
    of the same kind of camera: the mono unit's settings against the mono
    default, the colour camera (a path of its own) against the mono default,
    the colour camera's settings against the colour camera's default. The
    colour camera's settings are also shown against the mono default (the
    costs of colour and of the setting together), not judged."""
    hdr = oxl.X1_CaptureOptions()
    hdr.hdr_exposure_times = 3
    for i, (exposure, gain) in enumerate(((3, 0.0), (11, 0.0), (30, 6.0))):
        hdr.SetHDRExposureTimeContent(i, exposure)
        hdr.SetHDRGainContent(i, gain)
    projector = oxl.X1_CaptureOptions()
    projector.transform_to_camera = False
    gamma = oxl.X1_CaptureOptions()
    gamma.gamma_2d = 0.6
    return [("default options", 0, oxl.X1_CaptureOptions(), 0, True),
            ("colour camera", 2, oxl.X1_CaptureOptions(), 0, True),
            ("colour camera, white balance", 3, oxl.X1_CaptureOptions(), 2, True),
            ("colour camera, white balance", 3, oxl.X1_CaptureOptions(), 0, False),
            ("colour camera, 2D gamma 0.6", 2, gamma, 2, True),
            ("colour camera, 2D gamma 0.6", 2, gamma, 0, False),
            ("2D gamma 0.6", 0, gamma, 0, True),
            ("HDR, 3 exposures", 0, hdr, 0, True),
            ("points in the projector's frame", 0, projector, 0, True),
            ("custom transformation", 1, oxl.X1_CaptureOptions(), 0, True)]


def settings_figure(name, base_unit):
    """The figure of a setting measured against unit `base_unit`'s default capture."""
    base = "default options" if base_unit == 0 else "colour camera's default options"
    return f"{name} / {base}"


def worker_settings(count, *serials):
    units = open_units(serials)
    try:
        transform = oxl.X1_CustomTransformOptions()
        transform.coordinate_select = oxl.CoordinateSelect_Camera
        c, s = np.cos(0.3), np.sin(0.3)
        transform.SetTransform(np.array([[c, 0, s, 10], [0, 1, 0, -20], [-s, 0, c, 30], [0, 0, 0, 1]], dtype=float))
        assert units[1].SetCustomTransformation(transform), oxl.GetLastErrorMessage()
        assert units[3].SetBalanceRatio(oxl.BalanceSelector_Red, 1.3), oxl.GetLastErrorMessage()
        assert units[3].SetBalanceRatio(oxl.BalanceSelector_Blue, 0.8), oxl.GetLastErrorMessage()
        cases = settings_cases()
        for _, unit, opts, _, _ in cases:
            full_capture(units[unit], opts)
        # Each setting's capture right after a capture with the default
        # options, in rounds over the settings: a setting's figure is the
        # median over the rounds of its time over that default capture's,
        # so that a slow spell of a shared machine weighs on both alike.
        default_opts = cases[0][2]
        ratios = {settings_figure(name, base_unit): [] for name, _, _, base_unit, _ in cases[1:]}
        for _ in range(count):
            for name, unit, opts, base_unit, _ in cases[1:]:
                base = timed(lambda: full_capture(units[base_unit], default_opts))
                spent = timed(lambda: full_capture(units[unit], opts))
                ratios[settings_figure(name, base_unit)].append((spent[0] / base[0], spent[1] / base[1]))
    finally:
        close_units(units)
    out = {}
    for figure, pairs in ratios.items():
        for j, kind in ((0, "wall"), (1, "cpu")):
            out[f"{figure}|{kind}"] = median(pair[j] for pair in pairs)
    return out


def worker(kind, rest):
    if kind == "capture":
        return worker_capture(rest[0], int(rest[1]))
    if kind == "threads":
        return worker_threads(rest[2:], int(rest[0]), int(rest[1]))
    if kind == "settings":
        return worker_settings(int(rest[0]), *rest[1:])
    if kind == "median":  # one process's median full capture (a quick look)
        result = worker_capture(rest[0], int(rest[1]))
        return {"median_ms": result["capture_wall_ms"], **result}
    raise SystemExit(f"unknown worker {kind}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=24, help="frames per capture figure and process (default 24)")
    parser.add_argument("--turns", type=int, default=8,
                        help="turns the processes of a capture figure take in rounds, the frames split over them "
                             "(default 8)")
    parser.add_argument("--processes", type=int, default=8, help="fresh processes per figure (default 8)")
    parser.add_argument("--thread-frames", type=int, default=9,
                        help="frames per unit and turn for the two-thread figure (default 9)")
    parser.add_argument("--thread-turns", type=int, default=10,
                        help="turns of one unit alone and of two together for the two-thread figure (default 10)")
    parser.add_argument("--skip-calls", action="store_true", help="leave out the call-overhead table")
    parser.add_argument("--worker", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.worker:
        if args.worker[0] == "capture-turns":
            serve_turns(CaptureSession(args.worker[1], int(args.worker[2])))
        else:
            print(json.dumps(worker(args.worker[0], args.worker[1:])))
        return

    if not args.skip_calls:
        calls = call_overhead()
        ratio = calls["x1"] / calls["reference_method"]
        rows = [
            ("X1.IsValid (open unit)", f"{calls['x1'] * 1e9:.0f} ns per call"),
            ("X1.IsValid (empty handle)", f"{calls['empty_x1'] * 1e9:.0f} ns per call"),
            ("no-op method, same call guard", f"{calls['reference_method'] * 1e9:.0f} ns per call"),
            ("no-op function, same call guard", f"{calls['reference_function'] * 1e9:.0f} ns per call"),
            ("IsValid / no-op method", f"{ratio:.2f}x (goal <= 1.20x)"),
        ]
        width = max(len(label) for label, _ in rows)
        print(f"{'Measurement':<{width}}  Result")
        print(f"{'-' * width}  {'-' * 36}")
        for label, value in rows:
            print(f"{label:<{width}}  {value}")
        print()

    layout_list = layouts(args.processes)
    me = os.path.abspath(__file__)
    table = []  # (figure, best, median, worst, unit, goal text, met)

    def add(figure, values, goal=None, lower_is_better=True, unit="x"):
        best, mid, worst = summarise(values, lower_is_better)
        met = None if goal is None else (worst <= goal if lower_is_better else worst >= goal)
        goal_text = "" if goal is None else f"{'<=' if lower_is_better else '>='} {goal:g}{unit}"
        table.append((figure, best, mid, worst, unit, goal_text, met))

    with tempfile.TemporaryDirectory() as folder:
        def device_file(name, units):
            path = os.path.join(folder, name)
            with open(path, "w") as f:
                json.dump({"devices": units}, f)
            return path

        large = device_file("large.json", [usb_unit("BENCH-L-0001", 2448, 2048)])
        pair = device_file("pair.json", [usb_unit("BENCH-A-0001", 1280, 1024), usb_unit("BENCH-B-0001", 1280, 1024)])
        colour, balanced = usb_unit("BENCH-C-0001", 1280, 1024), usb_unit("BENCH-W-0001", 1280, 1024)
        for unit in (colour, balanced):
            unit["capabilities"] = {"color_cameras": True}
        quartet = device_file("settings.json", [usb_unit("BENCH-D-0001", 1280, 1024),
                                                usb_unit("BENCH-T-0001", 1280, 1024), colour, balanced])
        n = str(args.frames)
        for label, serial, env in (("1280x1024", "OXLV-U-0001", {"OXL_DEVICE_FILE": None}),
                                   ("2448x2048", "BENCH-L-0001", {"OXL_DEVICE_FILE": large})):
            per_turn = str(-(-args.frames // args.turns))
            results = run_in_turns(me, ["--worker", "capture-turns", serial, per_turn], layout_list, args.turns, env)
            add(f"capture / numpy fill, {label} (wall)", [r["ratio_wall"] for r in results], 3.0)
            add(f"capture / numpy fill, {label} (CPU)", [r["ratio_cpu"] for r in results], 3.0)
            add(f"  capture {label}, ms (wall)", [r["capture_wall_ms"] for r in results], unit=" ms")
            add(f"  capture {label}, ms (CPU)", [r["capture_cpu_ms"] for r in results], unit=" ms")
            add("  numpy fill of the same bytes, ms (wall)", [r["fill_wall_ms"] for r in results], unit=" ms")
            for kind in ("wall", "cpu"):
                times = [r[f"capture_{kind}_ms"] for r in results]
                spread = max(times) / min(times)
                table.append((f"worst process / best process, {label} ({kind})", None, None, spread, "x",
                              "<= 1.3x", spread <= 1.3))
            firsts = run_processes(me, ["--worker", "capture", serial, "0"], layout_list, env)
            add(f"first capture of a new unit, {label}, ms (wall)", [r["first_ms"] for r in firsts], unit=" ms")
            add(f"first capture of a new unit, {label}, ms (CPU, all threads)",
                [r["first_cpu_ms"] for r in firsts], unit=" ms")
        results = run_processes(me, ["--worker", "threads", str(args.thread_frames), str(args.thread_turns),
                                     "BENCH-A-0001", "BENCH-B-0001"],
                                layout_list,
                                {"OXL_DEVICE_FILE": pair})
        add(f"two units in two threads / one unit ({os.cpu_count()} cores)", [r["ratio"] for r in results], 1.7,
            lower_is_better=False)
        add("  numpy fill of a capture's bytes, two threads / one (the machine's memory)",
            [r["fill_ratio"] for r in results], lower_is_better=False)
        results = run_processes(me, ["--worker", "settings", n, "BENCH-D-0001", "BENCH-T-0001", "BENCH-C-0001",
                                     "BENCH-W-0001"],
                                layout_list, {"OXL_DEVICE_FILE": quartet})
        for name, _, _, base_unit, judged in settings_cases()[1:]:
            figure = settings_figure(name, base_unit)
            for kind in ("wall", "cpu"):
                add(f"{'' if judged else '  '}{figure}, 1280x1024 ({kind})", [r[f"{figure}|{kind}"] for r in results],
                    1.3 if judged else None)

    print(f"Capture figures over {len(layout_list)} fresh processes each "
          f"({'; '.join(layout.describe() for layout in layout_list)}); {args.frames} frames per process "
          f"(the full captures in {args.turns} turns)")
    width = max(len(row[0]) for row in table)
    print(f"{'Figure':<{width}}  {'best':>8}  {'median':>8}  {'worst':>8}  goal (judged on the worst)")
    print(f"{'-' * width}  {'-' * 8}  {'-' * 8}  {'-' * 8}  {'-' * 26}")
    for figure, best, mid, worst, _unit, goal, met in table:
        verdict = "" if met is None else (" met" if met else " MISSED")
        cells = "  ".join(f"{v:8.2f}" if v is not None else " " * 8 for v in (best, mid, worst))
        print(f"{figure:<{width}}  {cells}  {goal}{verdict}")


if __name__ == "__main__":
    main()
