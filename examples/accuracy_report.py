"""Acceptance test of a 3D camera in the terms of VDI/VDE 2634 Part 2:
probing errors (form and size) of two spheres, the sphere-spacing error
between them, and the flatness error of a plane, each measured with the
artefacts at several positions and orientations in the measuring volume.

    python examples/accuracy_report.py [OUTPUT_FOLDER] [--device-file PATH] [--serial SERIAL ...]

The artefacts (two spheres of 40 mm diameter whose centres are 200 mm apart,
and a flat board) are described by examples/scenes/accuracy_artefacts.json,
and the cameras by examples/scenes/accuracy_devices.json (by default both of
its devices: a plain one and one whose camera model has a scale error of
1.001, which shows in the sphere-spacing error). For every device and pose
the example writes a moved copy of the scene and a device file naming it into
a temporary folder, starts the library on that file, captures once per pose
with the points in the device frame (so that the nominal positions of the
artefacts find their points) and measures:

- probing error, form (PF): range of the radial distances of a sphere's
  points from their best-fit sphere;
- probing error, size (PS): fitted diameter minus calibrated diameter;
- sphere-spacing error (SD): measured minus calibrated centre distance;
- flatness error (F): range of the distances of the plane's points from
  their best-fit plane (a disc of 50 mm radius around the board's centre).

Writes accuracy_report.md, accuracy_report.json and accuracy_report.png (the
errors against the distance from the camera) into OUTPUT_FOLDER (default: the
current folder).
"""
import argparse
import json
import os
import tempfile
from dataclasses import asdict, dataclass
from typing import Any, Dict, List, NoReturn, Tuple

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402

import PyOXL as oxl  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DEVICE_FILE = os.path.join(HERE, "scenes", "accuracy_devices.json")
PIVOT = np.array([0.0, 0.0, 600.0])  # the poses turn the artefacts about this point (device frame, mm)
SPHERE_MARGIN_MM = 4.0   # points this far outside a nominal sphere still count as its points
PLANE_BAND_MM = 3.0      # points this close to the nominal plane count as its points
PLANE_RADIUS_MM = 50.0   # flatness is measured on a disc of this radius around the board's centre

Vector = npt.NDArray[np.float64]


@dataclass
class Pose:
    name: str
    rotation_deg: Tuple[float, float, float]  # about x, then y, then z (device frame)
    shift_mm: Tuple[float, float, float]


# Positions and orientations in the measuring volume (300 .. 900 mm).
POSES = [
    Pose("centre", (0.0, 0.0, 0.0), (0.0, 0.0, 0.0)),
    Pose("near", (0.0, 0.0, 0.0), (0.0, 0.0, -150.0)),
    Pose("far", (0.0, 0.0, 0.0), (0.0, 0.0, 200.0)),
    Pose("turned +40 deg", (0.0, 0.0, 40.0), (0.0, 0.0, 0.0)),
    Pose("turned -40 deg", (0.0, 0.0, -40.0), (0.0, 0.0, 0.0)),
    Pose("in depth +30 deg", (0.0, 30.0, 0.0), (0.0, 0.0, 50.0)),
    Pose("up left, near", (0.0, -20.0, 20.0), (-60.0, -40.0, -80.0)),
]


def rotation(deg: Tuple[float, float, float]) -> Vector:
    rx, ry, rz = np.radians(deg)
    cx, sx, cy, sy, cz, sz = np.cos(rx), np.sin(rx), np.cos(ry), np.sin(ry), np.cos(rz), np.sin(rz)
    x = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    y = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    z = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    result: Vector = z @ y @ x
    return result


@dataclass
class Artefacts:
    """Nominal (calibrated) geometry of the artefacts at one pose, device frame."""
    spheres: List[Tuple[Vector, float]]  # centre, radius
    plane_centre: Vector
    plane_normal: Vector


def moved_scene(scene: Dict[str, Any], pose: Pose) -> Tuple[Dict[str, Any], Artefacts]:
    """The scene with its spheres and board moved to the pose, and their nominal geometry."""
    r = rotation(pose.rotation_deg)
    shift = np.array(pose.shift_mm)

    def place(p: List[float]) -> Vector:
        moved: Vector = r @ (np.array(p, dtype=np.float64) - PIVOT) + PIVOT + shift
        return moved

    objects: List[Dict[str, Any]] = []
    spheres: List[Tuple[Vector, float]] = []
    plane: Tuple[Vector, Vector] | None = None
    for obj in scene["objects"]:
        obj = dict(obj)
        if obj["type"] == "sphere":
            centre = place(obj["center"])
            obj["center"] = centre.tolist()
            spheres.append((centre, float(obj["radius"])))
        elif obj["type"] == "board":
            centre = place(obj["center"])
            normal = r @ np.array(obj["normal"], dtype=np.float64)
            normal /= np.linalg.norm(normal)
            obj["center"], obj["normal"] = centre.tolist(), normal.tolist()
            plane = (centre, normal)
        objects.append(obj)
    if len(spheres) != 2 or plane is None:
        raise SystemExit("the artefact scene needs two spheres and one board")
    return {"name": f"{scene.get('name', 'artefacts')}, {pose.name}", "objects": objects}, \
        Artefacts(spheres, plane[0], plane[1])


def fit_sphere(points: Vector) -> Tuple[Vector, float]:
    """Least-squares sphere (algebraic start, then Gauss-Newton on the radial distances)."""
    a = np.column_stack([2.0 * points, np.ones(len(points))])
    b = (points ** 2).sum(axis=1)
    solution = np.linalg.lstsq(a, b, rcond=None)[0]
    centre = solution[:3]
    radius = float(np.sqrt(solution[3] + centre @ centre))
    for _ in range(10):
        d = points - centre
        dist = np.linalg.norm(d, axis=1)
        jac = np.column_stack([-d / dist[:, None], -np.ones(len(points))])
        step = np.linalg.lstsq(jac, -(dist - radius), rcond=None)[0]
        centre = centre + step[:3]
        radius += float(step[3])
        if np.abs(step).max() < 1e-9:
            break
    return centre, radius


def fit_plane(points: Vector) -> Tuple[Vector, Vector]:
    centre = points.mean(axis=0)
    normal = np.linalg.svd(points - centre, full_matrices=False)[2][-1]
    return centre, normal


@dataclass
class PoseResult:
    device: str
    pose: str
    distance_mm: float               # camera distance of the artefacts' middle (z in the device frame)
    sphere_centres_mm: List[List[float]]
    probing_form_mm: List[float]      # per sphere
    probing_size_mm: List[float]      # per sphere
    sphere_points: List[int]
    spacing_error_mm: float
    plane_centre_mm: List[float]
    flatness_mm: float
    plane_points: int


def fail(what: str) -> NoReturn:
    raise SystemExit(f"{what} failed: {oxl.GetLastErrorMessage()} (error {oxl.GetLastError()})")


def capture_device_frame(serial: str) -> Vector:
    """The points of one capture in the device frame, valid ones only (N x 3)."""
    device = oxl.SystemFindDevice(serial)
    if not device.IsValid():
        fail(f"SystemFindDevice({serial})")
    unit = oxl.X1.Create(device)
    try:
        if not unit.Open():
            fail("Open")
        try:
            frame = oxl.X1_CustomTransformOptions()
            frame.coordinate_select = oxl.X1CustomTransformCoordinate.CoordinateSelect_CaliBoard
            frame.SetTransform(np.eye(4))  # the device frame itself
            if not unit.SetCustomTransformation(frame):
                fail("SetCustomTransformation")
            if not unit.Capture(oxl.X1_CaptureOptions()):
                fail("Capture")
            xyz = np.array(unit.GetPointMap(), dtype=np.float64).reshape(-1, 3)
        finally:
            unit.Close()
    finally:
        oxl.X1.Destroy(unit)
    valid: Vector = xyz[np.isfinite(xyz).all(axis=1)]
    return valid


def measure(points: Vector, nominal: Artefacts, device: str, pose: str) -> PoseResult:
    centres, forms, sizes, counts = [], [], [], []
    for centre0, radius0 in nominal.spheres:
        near = points[np.linalg.norm(points - centre0, axis=1) < radius0 + SPHERE_MARGIN_MM]
        if len(near) < 100:
            raise SystemExit(f"{device}, {pose}: only {len(near)} points on a sphere")
        centre, radius = fit_sphere(near)
        radial = np.linalg.norm(near - centre, axis=1) - radius
        centres.append(centre)
        forms.append(float(radial.max() - radial.min()))
        sizes.append(2.0 * (radius - radius0))
        counts.append(len(near))
    calibrated = float(np.linalg.norm(nominal.spheres[0][0] - nominal.spheres[1][0]))
    spacing = float(np.linalg.norm(centres[0] - centres[1])) - calibrated
    offset = points - nominal.plane_centre
    height = offset @ nominal.plane_normal
    across = np.linalg.norm(offset - height[:, None] * nominal.plane_normal, axis=1)
    flat = points[(np.abs(height) < PLANE_BAND_MM) & (across < PLANE_RADIUS_MM)]
    if len(flat) < 100:
        raise SystemExit(f"{device}, {pose}: only {len(flat)} points on the plane")
    plane_centre, plane_normal = fit_plane(flat)
    distances = (flat - plane_centre) @ plane_normal
    middle = (nominal.spheres[0][0] + nominal.spheres[1][0] + nominal.plane_centre) / 3.0
    return PoseResult(device, pose, float(middle[2]), [c.tolist() for c in centres], forms, sizes, counts, spacing,
                      plane_centre.tolist(), float(distances.max() - distances.min()), len(flat))


def run(device_file: str, serials: List[str]) -> List[PoseResult]:
    with open(device_file) as f:
        devices = {d["serial"]: d for d in json.load(f)["devices"]}
    base_dir = os.path.dirname(os.path.abspath(device_file))
    results: List[PoseResult] = []
    with tempfile.TemporaryDirectory() as tmp:
        entries, nominal = [], {}
        for serial in serials:
            if serial not in devices:
                raise SystemExit(f"no device {serial} in {device_file}")
            with open(os.path.join(base_dir, devices[serial]["scene"])) as f:
                scene = json.load(f)
            for k, pose in enumerate(POSES):
                moved, artefacts = moved_scene(scene, pose)
                scene_path = os.path.join(tmp, f"{serial}-{k}.json")
                with open(scene_path, "w") as f:
                    json.dump(moved, f)
                entry = dict(devices[serial], serial=f"{serial}-P{k}", scene=scene_path)
                entries.append(entry)
                nominal[entry["serial"]] = (serial, pose.name, artefacts)
        posed_file = os.path.join(tmp, "devices.json")
        with open(posed_file, "w") as f:
            json.dump({"devices": entries}, f)
        os.environ["OXL_DEVICE_FILE"] = posed_file
        if not oxl.SystemInit():
            fail("SystemInit")
        try:  # a unit loads its scene when it is made: the files stay until the end
            for posed_serial, (serial, pose_name, artefacts) in nominal.items():
                result = measure(capture_device_frame(posed_serial), artefacts, serial, pose_name)
                print(f"{serial:20s} {pose_name:18s} z {result.distance_mm:6.1f} mm: "
                      f"SD {result.spacing_error_mm:+.3f}  PF {max(result.probing_form_mm):.3f}  "
                      f"PS {result.probing_size_mm[0]:+.3f} {result.probing_size_mm[1]:+.3f}  "
                      f"F {result.flatness_mm:.3f} mm")
                results.append(result)
        finally:
            oxl.SystemShutdown()
    return results


def summary(results: List[PoseResult]) -> Dict[str, Dict[str, float]]:
    """Per device: the largest magnitude of each error over all poses, and the mean spacing error."""
    out: Dict[str, Dict[str, float]] = {}
    for device in dict.fromkeys(r.device for r in results):
        mine = [r for r in results if r.device == device]
        out[device] = {
            "sphere_spacing_max_mm": max(abs(r.spacing_error_mm) for r in mine),
            "sphere_spacing_mean_mm": float(np.mean([r.spacing_error_mm for r in mine])),
            "probing_form_max_mm": max(max(r.probing_form_mm) for r in mine),
            "probing_size_max_mm": max(max(abs(s) for s in r.probing_size_mm) for r in mine),
            "flatness_max_mm": max(r.flatness_mm for r in mine),
        }
    return out


def write_report(results: List[PoseResult], out_dir: str) -> None:
    os.makedirs(out_dir, exist_ok=True)
    totals = summary(results)
    json_path = os.path.join(out_dir, "accuracy_report.json")
    with open(json_path, "w") as f:
        json.dump({"summary": totals, "poses": [asdict(r) for r in results]}, f, indent=2)
    print(f"wrote {json_path}")

    fig, axes = plt.subplots(1, 3, figsize=(15, 4.5))
    for device in totals:
        mine = [r for r in results if r.device == device]
        z = [r.distance_mm for r in mine]
        axes[0].plot(z, [r.spacing_error_mm for r in mine], "o", label=device)
        sphere_z = [c[2] for r in mine for c in r.sphere_centres_mm]
        axes[1].plot(sphere_z, [s for r in mine for s in r.probing_form_mm], "o", label=f"{device}: form")
        axes[1].plot(sphere_z, [s for r in mine for s in r.probing_size_mm], "x", label=f"{device}: size")
        axes[2].plot([r.plane_centre_mm[2] for r in mine], [r.flatness_mm for r in mine], "o", label=device)
    titles = ["sphere-spacing error SD", "probing errors PF, PS", "flatness error F"]
    for ax, title in zip(axes, titles):
        ax.set_title(title)
        ax.set_xlabel("distance from the device (z, mm)")
        ax.set_ylabel("error (mm)")
        ax.axhline(0.0, color="grey", linewidth=0.5)
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=7)
    fig.tight_layout()
    png_path = os.path.join(out_dir, "accuracy_report.png")
    fig.savefig(png_path, dpi=100)
    plt.close(fig)
    print(f"wrote {png_path}")

    lines = ["# Accuracy report (VDI/VDE 2634 Part 2)", "",
             "Two spheres of 40 mm nominal diameter, 200 mm apart, and a flat board, measured at "
             f"{len(POSES)} positions and orientations per device. Errors in mm.", "",
             "| Device | Pose | z (mm) | SD | PF A | PF B | PS A | PS B | F |", "|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        lines.append(f"| {r.device} | {r.pose} | {r.distance_mm:.0f} | {r.spacing_error_mm:+.3f} | "
                     f"{r.probing_form_mm[0]:.3f} | {r.probing_form_mm[1]:.3f} | {r.probing_size_mm[0]:+.3f} | "
                     f"{r.probing_size_mm[1]:+.3f} | {r.flatness_mm:.3f} |")
    lines += ["", "| Device | max abs SD | mean SD | max PF | max abs PS | max F |", "|---|---|---|---|---|---|"]
    for device, t in totals.items():
        lines.append(f"| {device} | {t['sphere_spacing_max_mm']:.3f} | {t['sphere_spacing_mean_mm']:+.3f} | "
                     f"{t['probing_form_max_mm']:.3f} | {t['probing_size_max_mm']:.3f} | {t['flatness_max_mm']:.3f} |")
    lines += ["", "![errors against position](accuracy_report.png)", ""]
    md_path = os.path.join(out_dir, "accuracy_report.md")
    with open(md_path, "w") as f:
        f.write("\n".join(lines))
    print(f"wrote {md_path}")
    for device, t in totals.items():
        print(f"{device}: mean sphere-spacing error {t['sphere_spacing_mean_mm']:+.3f} mm "
              f"({1000.0 * t['sphere_spacing_mean_mm'] / 200.0:+.2f} per mille of 200 mm)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out", nargs="?", default=".", help="output folder")
    parser.add_argument("--device-file", default=DEFAULT_DEVICE_FILE, help="device file naming the artefact scene")
    parser.add_argument("--serial", action="append", help="device of the file to test (repeatable; default: all)")
    args = parser.parse_args()
    with open(args.device_file) as f:
        serials: List[str] = args.serial or [d["serial"] for d in json.load(f)["devices"]]
    write_report(run(args.device_file, serials), args.out)


if __name__ == "__main__":
    main()
