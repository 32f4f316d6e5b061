"""PointMap and NormalData: point and normal views over library memory, the
exact arguments of create/destroy/save, files read back by independent
readers, and stale handles."""
import gc

import numpy as np
import pytest
from plyfile import PlyData, PlyElement
from pypcd4 import PointCloud

import PyOXL
from conftest import handle_of

W, H = 4, 2
POINTS_ONLY = PyOXL.PointMapTypeEnum.PointsOnly
POINTS_NORMALS = PyOXL.PointMapTypeEnum.PointsNormals
NO_IMAGE = [0, 0]


def grid_points(width=W, height=H):
    """Points exact in float32 (the files store 4-byte floats), one NaN."""
    rows, cols = np.mgrid[0:height, 0:width]
    points = np.stack([cols * 1.5 - 2.0, rows * 2.25 + 1.0, 500.0 + rows * width + cols], axis=-1).astype(np.float64)
    points[0, 1] = np.nan
    return points


@pytest.fixture
def created(oxl):
    """Point maps and images made by the test; destroyed afterwards."""
    maps, images = [], []

    def make(map_type=POINTS_ONLY, width=W, height=H):
        point_map = PyOXL.PointMapCreate(map_type, PyOXL.Size(width, height))
        assert point_map.IsValid()
        maps.append(point_map)
        return point_map

    def make_image(image_type, width=W, height=H):
        image = PyOXL.ImageCreate(image_type, PyOXL.Size(width, height))
        images.append(image)
        return image

    make.image = make_image
    yield make
    for point_map in maps:
        PyOXL.PointMapDestroy(point_map)
    for image in images:
        PyOXL.ImageDestroy(image)


def assert_packed_points(view, shape):
    assert (view.format, view.itemsize, view.ndim) == ("d", 8, 3)
    assert view.shape == shape
    assert view.strides == (24 * shape[1], 24, 8)
    assert not view.readonly


@pytest.mark.parametrize("width, height", [(4, 2), (1, 1), (7, 3)])
def test_point_view_layout(created, width, height):
    point_map = created(POINTS_ONLY, width, height)
    view = memoryview(point_map)
    assert_packed_points(view, (height, width, 3))
    array = np.asarray(point_map)
    assert array.dtype == np.float64 and array.flags.writeable and not array.flags.owndata
    assert np.isnan(array).all()  # the library starts a map as all NaN
    assert array.ctypes.data == np.asarray(point_map).ctypes.data


def test_normals_view_and_record(created):
    point_map = created(POINTS_NORMALS)
    normals = point_map.GetNormalDataPtr()
    assert isinstance(normals, PyOXL.NormalData)
    assert normals.IsValid()
    size = normals.GetSize()
    assert (size.width, size.height) == (W, H)
    view = memoryview(normals)
    assert_packed_points(view, (H, W, 3))
    # The normals are a separate block of library memory, seen in place.
    array = np.asarray(normals)
    assert array.ctypes.data != np.asarray(point_map).ctypes.data
    array[1, 3] = (0.0, 0.0, 1.0)
    np.testing.assert_array_equal(np.asarray(point_map.GetNormalDataPtr())[1, 3], (0.0, 0.0, 1.0))


@pytest.mark.parametrize(
    "make_record",
    [
        pytest.param(lambda created: created(POINTS_ONLY).GetNormalDataPtr(), id="map without normals"),
    ],
)
def test_record_without_normals_gives_zero_extent_view(created, make_record):
    normals = make_record(created)
    assert not normals.IsValid()
    view = memoryview(normals)
    assert (view.format, view.ndim, view.nbytes) == ("d", 3, 0)
    assert view.shape[:2] == (0, 0)
    assert np.asarray(normals).size == 0


def test_record_without_normals_keeps_full_size(created):
    size = created(POINTS_ONLY, 5, 3).GetNormalDataPtr().GetSize()
    assert (size.width, size.height) == (5, 3)
    default = PyOXL.NormalData().GetSize()
    assert (default.width, default.height) == (0, 0)


def test_second_object_sees_same_points_and_view_keeps_exporter(oxl, created):
    point_map = created()
    words = handle_of(oxl, point_map)
    oxl.script("PointMap::Clone", result=words)
    twin = point_map.Clone()
    np.asarray(point_map)[...] = grid_points()
    view = memoryview(twin)
    del twin
    gc.collect()
    assert isinstance(view.obj, PyOXL.PointMap) and view.obj.IsValid()
    np.testing.assert_array_equal(np.asarray(view), grid_points())
    assert "PointMap::Destroy" not in oxl.calls()


def test_create_passes_null_data_and_allocate(oxl, created):
    created(POINTS_NORMALS, 3, 5)
    assert oxl.journal("PointMap::Create") == [
        {"type": int(POINTS_NORMALS), "size": {"width": 3, "height": 5}, "data": False, "allocate": True}
    ]


@pytest.mark.parametrize("destroy", [PyOXL.PointMapDestroy, PyOXL.PointMap.Destroy])
def test_destroy_passes_true_and_leaves_stale_objects_harmless(oxl, tmp_path, destroy):
    point_map = PyOXL.PointMapCreate(POINTS_NORMALS, PyOXL.Size(W, H))
    normals = point_map.GetNormalDataPtr()
    words = handle_of(oxl, point_map)
    destroy(point_map)
    assert oxl.journal("PointMap::Destroy") == [{"map": words, "no_reuse": True}]

    # The objects stay; the library answers for a released map.
    assert not point_map.IsValid()
    size = point_map.GetSize()
    assert (size.width, size.height) == (0, 0)
    assert memoryview(point_map).nbytes == 0
    stale_normals = point_map.GetNormalDataPtr()
    assert not stale_normals.IsValid() and memoryview(stale_normals).nbytes == 0
    assert not point_map.Save(str(tmp_path / "stale.ply"))
    assert not point_map.Clone().IsValid()
    assert not (tmp_path / "stale.ply").exists()
    # The snapshot taken before keeps its fields.
    assert normals.IsValid() and normals.GetSize().width == W
    destroy(point_map)  # a second destroy is harmless


@pytest.mark.parametrize(
    "save, expected",
    [
        (lambda pm, f, img: pm.Save(f), {"unit": 1, "binary": True, "image": NO_IMAGE}),
        (lambda pm, f, img: pm.Save(f, PyOXL.PointMapUnitEnum.Meter, False), {"unit": 0, "binary": False, "image": NO_IMAGE}),
        (lambda pm, f, img: pm.Save(filename=f, isBinary=False), {"unit": 1, "binary": False, "image": NO_IMAGE}),
        (lambda pm, f, img: pm.Save(f, unit=PyOXL.Meter), {"unit": 0, "binary": True, "image": NO_IMAGE}),
        (lambda pm, f, img: pm.SaveWithImage(image=img, filename=f), {"unit": 1, "binary": True, "image": "img"}),
        (lambda pm, f, img: pm.SaveWithImage(f, isBinary=False, image=img, unit=PyOXL.Meter),
         {"unit": 0, "binary": False, "image": "img"}),
        (lambda pm, f, img: pm.SaveWithImage(f, img, PyOXL.Millimeter, False),
         {"unit": 1, "binary": False, "image": "img"}),
    ],
)
def test_save_arguments(oxl, created, save, expected):
    point_map = created()
    image = created.image(PyOXL.ImageTypeEnum.BGR8)
    map_words = handle_of(oxl, point_map)
    image_words = handle_of(oxl, image)
    oxl.script("PointMap::Save", result=True)
    assert save(point_map, "out.ply", image) is True
    expected = dict(expected, map=map_words, path="out.ply")
    if expected["image"] == "img":
        expected["image"] = image_words
    assert oxl.journal("PointMap::Save") == [expected]


def test_save_returns_library_failure(oxl, created):
    oxl.script("PointMap::Save", result=False)
    assert created().Save("x.ply") is False


def read_ply(path):
    vertex = PlyData.read(str(path))["vertex"]
    return vertex, np.stack([vertex["x"], vertex["y"], vertex["z"]], axis=-1)


@pytest.mark.parametrize("binary", [True, False])
@pytest.mark.parametrize("unit, scale", [(PyOXL.Millimeter, 1.0), (PyOXL.Meter, 1e-3)])
def test_ply_file_holds_the_written_points(created, tmp_path, binary, unit, scale):
    point_map = created()
    np.asarray(point_map)[...] = grid_points()
    path = tmp_path / "points.ply"
    assert point_map.Save(str(path), unit, binary)

    vertex, xyz = read_ply(path)
    expected = grid_points().reshape(-1, 3)
    finite = np.isfinite(expected).all(axis=1)
    np.testing.assert_allclose(xyz, expected[finite] * scale, rtol=1e-6)
    np.testing.assert_array_equal(vertex["pixel_index"], np.flatnonzero(finite))

    # The library reads its own file back into an organised map of that size.
    loaded = PyOXL.PointMap.CreateFromFile(str(path), PyOXL.Size(W, H), unit)
    try:
        assert loaded.IsValid()
        np.testing.assert_allclose(np.asarray(loaded), grid_points(), rtol=1e-6)
    finally:
        PyOXL.PointMapDestroy(loaded)


@pytest.mark.parametrize("image_type", [PyOXL.ImageTypeEnum.BGR8, PyOXL.ImageTypeEnum.RGB8])
def test_save_with_image_colours_the_points(created, tmp_path, image_type):
    point_map = created()
    np.asarray(point_map)[...] = grid_points()
    image = created.image(image_type)
    pixels = np.asarray(image)
    pixels[...] = np.arange(W * H * 3, dtype=np.uint8).reshape(H, W, 3) * 7
    rgb = pixels if image_type == PyOXL.ImageTypeEnum.RGB8 else pixels[..., ::-1]

    path = tmp_path / "coloured.ply"
    assert point_map.SaveWithImage(str(path), image)
    vertex, _ = read_ply(path)
    index = np.asarray(vertex["pixel_index"])
    colours = np.stack([vertex["red"], vertex["green"], vertex["blue"]], axis=-1)
    np.testing.assert_array_equal(colours, rgb.reshape(-1, 3)[index])


@pytest.mark.parametrize("binary", [True, False])
def test_pcd_file_holds_the_organised_points(created, tmp_path, binary):
    point_map = created(POINTS_NORMALS)
    np.asarray(point_map)[...] = grid_points()
    np.asarray(point_map.GetNormalDataPtr())[...] = (0.0, 0.6, 0.8)
    path = tmp_path / "points.pcd"
    assert point_map.Save(str(path), PyOXL.Meter, binary)

    cloud = PointCloud.from_path(path)
    assert (cloud.metadata.width, cloud.metadata.height) == (W, H)
    xyz = cloud.numpy(("x", "y", "z")).reshape(H, W, 3)
    np.testing.assert_allclose(xyz, grid_points() * 1e-3, rtol=1e-6)
    normals = cloud.numpy(("normal_x", "normal_y", "normal_z"))
    np.testing.assert_allclose(normals, np.tile((0.0, 0.6, 0.8), (W * H, 1)), rtol=1e-6)


def test_reads_ply_written_by_plyfile(oxl, tmp_path):
    points = np.array([(10.0, 20.0, 30.0), (-1.5, 0.25, 0.5)], dtype=[("x", "f4"), ("y", "f4"), ("z", "f4")])
    path = tmp_path / "external.ply"
    PlyData([PlyElement.describe(points, "vertex")], text=True).write(str(path))

    loaded = PyOXL.PointMap.CreateFromFile(str(path), PyOXL.Size(3, 1), PyOXL.Meter)
    try:
        assert loaded.IsValid()
        array = np.asarray(loaded)
        assert array.shape == (1, 3, 3)
        np.testing.assert_allclose(array[0, :2], [(10000.0, 20000.0, 30000.0), (-1500.0, 250.0, 500.0)])
        assert np.isnan(array[0, 2]).all()
    finally:
        PyOXL.PointMapDestroy(loaded)
    assert oxl.journal("PointMap::CreateFromFile")[0] == {
        "path": str(path), "size": {"width": 3, "height": 1}, "unit": 0}


@pytest.mark.parametrize("content", [b"", b"ply\nformat ascii 1.0\nelement vertex 5\nend_header\n1 2\n", b"\0" * 64])
def test_malformed_point_file_gives_invalid_map(oxl, tmp_path, content):
    path = tmp_path / "bad.ply"
    path.write_bytes(content)
    loaded = PyOXL.PointMap.CreateFromFile(str(path), PyOXL.Size(W, H), PyOXL.Millimeter)
    assert not loaded.IsValid()
    assert PyOXL.GetLastError() != 0
    assert memoryview(loaded).nbytes == 0


@pytest.mark.parametrize(
    "call",
    [
        lambda: PyOXL.PointMapCreate(POINTS_ONLY, None),
        lambda: PyOXL.PointMapDestroy(None),
        lambda: PyOXL.PointMap.Destroy(None),
        lambda: PyOXL.PointMap.CreateFromFile("x.ply", None, PyOXL.Meter),
        lambda: PyOXL.PointMap().SaveWithImage("x.ply", None),
        lambda: PyOXL.PointMap().SaveWithImage(filename="x.ply", image=None),
        lambda: PyOXL.PointMap().Save("x.ply", 1),
        lambda: PyOXL.PointMap().Save(path="x.ply"),
    ],
)
def test_wrong_arguments_raise_type_error_without_library_call(oxl, call):
    with pytest.raises(TypeError):
        call()
    assert not [c for c in oxl.calls() if c.startswith("PointMap")]


def test_signature_texts():
    assert PyOXL.PointMapCreate.__doc__.startswith(
        "PointMapCreate(arg0: PyOXL.PointMapTypeEnum, arg1: PyOXL.Size) -> OXL::PointMap"
    )
    assert PyOXL.PointMapDestroy.__doc__.startswith("PointMapDestroy(arg0: OXL::PointMap) -> None")
    assert PyOXL.PointMap.GetNormalDataPtr.__doc__.startswith(
        "GetNormalDataPtr(self: PyOXL.PointMap) -> NormalData"
    )
    assert PyOXL.PointMap.Save.__doc__.startswith(
        "Save(self: PyOXL.PointMap, filename: str, unit: PyOXL.PointMapUnitEnum = "
    )
    assert ", isBinary: bool = True) -> bool" in PyOXL.PointMap.Save.__doc__
    assert PyOXL.PointMap.SaveWithImage.__doc__.startswith(
        "SaveWithImage(self: PyOXL.PointMap, filename: str, image: PyOXL.Image, unit: PyOXL.PointMapUnitEnum = "
    )


def test_type_to_string_passes_the_library_answer(oxl):
    oxl.script("PointMapType::ToString", result="points")
    oxl.script("PointMapType::ToString", result=None)
    assert PyOXL.PointMapTypeToString(POINTS_NORMALS) == "points"
    assert PyOXL.PointMapTypeToString(POINTS_ONLY) is None
    assert oxl.journal("PointMapType::ToString") == [{"type": 2}, {"type": 1}]
