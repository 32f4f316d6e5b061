"""Speed of the marker tools on one processor core.

    PYTHONPATH=build/<folder> python benchmarks/bench_markers.py [--runs N] [--processes P]

For each camera size (1280x1024 and 2448x2048; a virtual two-camera unit
looking at the built-in marker board, described by a device file), P fresh
processes pinned to one core each capture both cameras once, then time
(median of N runs):
  - DetectCodedCircleMarker on the left image (goals: 20 / 60 ms),
  - GetTwoCameraTransformByCodedCircleMarker on both pairs (goals: 45 / 130 ms),
  - TransformPointCloud on the left point map (goals: 4 / 15 ms).
The table gives the worst median over the processes.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

SIZES = [(1280, 1024), (2448, 2048)]
GOALS_MS = {
    (1280, 1024): {"detect": 20.0, "two_camera": 45.0, "transform": 4.0},
    (2448, 2048): {"detect": 60.0, "two_camera": 130.0, "transform": 15.0},
}

WORKER = r"""
import json, os, statistics, sys, time
import numpy as np
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import PyOXL as oxl
runs = int(sys.argv[1])
assert oxl.SystemInit(), oxl.GetLastErrorMessage()
device = oxl.SystemFindDevice("BENCH-G")
units = []
for camera in (oxl.CameraID_Left, oxl.CameraID_Right):
    unit = oxl.X1.Create(device, camera)
    assert unit.Open()
    opts = oxl.X1_CaptureOptions()
    opts.enable_2d_in_capture = True
    assert unit.Capture(opts), oxl.GetLastErrorMessage()
    units.append(unit)
left, right = units
image_l, points_l, image_r, points_r = left.GetImage(), left.GetPointMap(), right.GetImage(), right.GetPointMap()
marker_type = oxl.CodedCircleMarkerType()

def median_ms(call):
    call()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return 1000.0 * statistics.median(times)

found = oxl.DetectCodedCircleMarker(image_l, marker_type)
result = oxl.GetTwoCameraTransformByCodedCircleMarker(points_l, image_l, points_r, image_r, marker_type)[0]
angle = 1e-3
r = np.array([[np.cos(angle), -np.sin(angle), 0.0], [np.sin(angle), np.cos(angle), 0.0], [0.0, 0.0, 1.0]])
t = np.array([0.1, 0.0, 0.0])
out = {
    "markers": len(found), "used": result,
    "detect": median_ms(lambda: oxl.DetectCodedCircleMarker(image_l, marker_type)),
    "two_camera": median_ms(lambda: oxl.GetTwoCameraTransformByCodedCircleMarker(
        points_l, image_l, points_r, image_r, marker_type)),
    "transform": median_ms(lambda: oxl.TransformPointCloud(r, t, points_l)),
}
for unit in units:
    unit.Close()
    oxl.X1.Destroy(unit)
oxl.SystemShutdown()
print(json.dumps(out))
"""


def run(size, runs, folder):
    path = os.path.join(folder, f"devices-{size[0]}.json")
    with open(path, "w") as f:
        json.dump({"devices": [{"serial": "BENCH-G", "name": "Bench", "port_type": "GigE", "cameras": 2,
                                "scene": "markers", "resolution": {"width": size[0], "height": size[1]}}]}, f)
    env = dict(os.environ, OXL_DEVICE_FILE=path)
    done = subprocess.run([sys.executable, "-c", WORKER, str(runs)], capture_output=True, text=True, env=env,
                          timeout=600)
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--processes", type=int, default=3)
    args = parser.parse_args()
    print(f"{'size':>10} {'what':>12} {'worst median':>13} {'goal':>8}  markers found / used")
    with tempfile.TemporaryDirectory() as folder:
        for size in SIZES:
            results = [run(size, args.runs, folder) for _ in range(args.processes)]
            for what in ("detect", "two_camera", "transform"):
                worst = max(r[what] for r in results)
                goal = GOALS_MS[size][what]
                mark = "ok" if worst <= goal else "OVER"
                print(f"{size[0]:>5}x{size[1]:<4} {what:>12} {worst:>10.2f} ms {goal:>6.0f} ms  {mark}"
                      f"  {results[0]['markers']} / {results[0]['used']}")


if __name__ == "__main__":
    main()
