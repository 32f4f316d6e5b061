"""Cost of the buffer views of captured data from Python.

    PYTHONPATH=build/<folder> python benchmarks/bench_views.py [--repeat N]

Prints one table, all figures from this one run:
  - numpy.asarray over a point map at 64x48, 1280x1024 and 2448x2048, and
    memoryview of the same map: the view is made from the library's size and
    data pointer without touching the points, so its cost must not grow with
    the map (goal: below 5 microseconds);
  - a full copy of the 2448x2048 map (numpy.asarray(...).copy(), 120 MB) for
    comparison, and the ratio of copy to view;
  - numpy.asarray over a BGR8 image and the normals of a point map at
    2448x2048, for the other view shapes.
Each figure is the best of --repeat rounds, per call.
"""
import argparse
import timeit

import numpy as np

import PyOXL as oxl

SIZES = [(64, 48), (1280, 1024), (2448, 2048)]


def per_call(statement, repeat, number):
    """Best time per call in seconds over `repeat` rounds of `number` calls."""
    return min(timeit.repeat(statement, repeat=repeat, number=number)) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="rounds per figure (best is kept)")
    args = parser.parse_args()

    rows = []  # (what, size, seconds per call)
    maps, images = [], []
    try:
        for width, height in SIZES:
            point_map = oxl.PointMapCreate(oxl.PointMapTypeEnum.PointsOnly, oxl.Size(width, height))
            if not point_map.IsValid():
                raise SystemExit(f"PointMapCreate {width}x{height} failed: {oxl.GetLastErrorMessage()}")
            maps.append(point_map)
            np.asarray(point_map)[...] = 1.0  # touch the memory once so that no page fault is timed
            label = f"{width}x{height}"
            rows.append(("numpy.asarray(PointMap)", label, per_call(lambda: np.asarray(point_map), args.repeat, 20000)))
            rows.append(("memoryview(PointMap)", label, per_call(lambda: memoryview(point_map), args.repeat, 20000)))

        width, height = SIZES[-1]
        label = f"{width}x{height}"
        largest = maps[-1]
        copy_time = per_call(lambda: np.asarray(largest).copy(), args.repeat, 3)
        rows.append(("numpy.asarray(PointMap).copy()", label, copy_time))

        normals_map = oxl.PointMapCreate(oxl.PointMapTypeEnum.PointsNormals, oxl.Size(width, height))
        maps.append(normals_map)
        normals = normals_map.GetNormalDataPtr()
        rows.append(("numpy.asarray(NormalData)", label, per_call(lambda: np.asarray(normals), args.repeat, 20000)))

        image = oxl.ImageCreate(oxl.ImageTypeEnum.BGR8, oxl.Size(width, height))
        images.append(image)
        rows.append(("numpy.asarray(Image BGR8)", label, per_call(lambda: np.asarray(image), args.repeat, 20000)))
    finally:
        for point_map in maps:
            oxl.PointMapDestroy(point_map)
        for image in images:
            oxl.ImageDestroy(image)

    print(f"{'operation':34} {'size':>10} {'per call':>14}")
    for what, label, seconds in rows:
        print(f"{what:34} {label:>10} {seconds * 1e6:11.3f} us")

    views = {label: s for what, label, s in rows if what == "numpy.asarray(PointMap)"}
    smallest, biggest = views[f"{SIZES[0][0]}x{SIZES[0][1]}"], views[label]
    print()
    print(f"view at {label} / view at {SIZES[0][0]}x{SIZES[0][1]}: {biggest / smallest:.2f}x (flat: about 1)")
    print(f"copy / view at {label}: {copy_time / biggest:,.0f}x")
    worst = max(s for what, _, s in rows if not what.endswith(".copy()"))
    print(f"slowest view: {worst * 1e6:.3f} us (goal: below 5 us) -> {'met' if worst < 5e-6 else 'NOT met'}")


if __name__ == "__main__":
    main()
