"""Handle lifecycles in random order: library start and stop, devices, units,
captures, images and point maps created, read and destroyed in any sequence
(stale handles, handles of a stopped library, results of destroyed units).
Nothing may crash, every view must be readable, and every call that reports a
failure must leave a reason: a non-zero code and a non-empty message that
decodes as UTF-8."""
import os

import numpy as np
from hypothesis import HealthCheck, event, settings, strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, consumes, invariant, rule

import PyOXL

SANITIZED = bool(os.environ.get("OXL_SANITIZED_RUN"))
SERIALS = ["OXLV-U-0001", "OXLV-G-0001", "OXLV-NONE-9999"]
IMAGE_TYPES = [PyOXL.ImageTypeEnum.Mono8, PyOXL.ImageTypeEnum.BGR8, PyOXL.ImageTypeEnum.RGB8,
               getattr(PyOXL.ImageTypeEnum, "None")]
MAP_TYPES = [PyOXL.PointMapTypeEnum.PointsOnly, PyOXL.PointMapTypeEnum.PointsNormals]
extents = st.integers(-2, 9)

# The unit classes of this build: (class, how a unit is made from a device).
UNIT_KINDS = [(PyOXL.X1, lambda device, camera: PyOXL.X1.Create(device, camera))]
if hasattr(PyOXL, "X2"):
    UNIT_KINDS.append((PyOXL.X2, lambda device, camera: PyOXL.X2.Create(device)))


def assert_reason(what):
    """The failure just reported by `what` left a readable reason."""
    code = PyOXL.GetLastError()
    message = PyOXL.GetLastErrorMessage()  # raises UnicodeDecodeError if it is no UTF-8
    assert code != 0, f"{what} failed without an error code"
    assert isinstance(message, str) and message, f"{what} failed without a message (code {code})"


def read_view(obj):
    """Reads every element the view shows, as numpy sees it."""
    view = memoryview(obj)
    if view.nbytes == 0:
        return np.empty(0)
    array = np.asarray(view)
    assert array.size * view.itemsize == view.nbytes
    array.sum()  # touches every element
    return array


def capture_options(unit_class, normals):
    """A small region of interest: captures stay quick."""
    options = getattr(PyOXL, f"{unit_class.__name__}_CaptureOptions")()
    options.calc_normal = normals
    options.roi = PyOXL.ROI(0, 0, 64, 64)
    return options


class HandleLifecycles(RuleBasedStateMachine):
    images = Bundle("images")
    point_maps = Bundle("point_maps")
    devices = Bundle("devices")
    units = Bundle("units")

    def __init__(self):
        super().__init__()
        self.all_images, self.all_maps, self.all_units = [], [], []

    # -- the library

    @rule()
    def init(self):
        assert PyOXL.SystemInit() is True
        assert PyOXL.SystemIsInited() is True

    @rule()
    def shutdown(self):
        PyOXL.SystemShutdown()
        assert PyOXL.SystemIsInited() is False

    # -- devices and units

    @rule(target=devices, serial=st.sampled_from(SERIALS))
    def find_device(self, serial):
        device = PyOXL.SystemFindDevice(serial)
        if not device.IsValid():
            assert_reason("SystemFindDevice")
        return device

    @rule(device=devices)
    def read_device(self, device):
        ok, info = device.GetDeviceInfo()
        if ok:
            assert info.sn in SERIALS
        else:
            assert_reason("Device.GetDeviceInfo")

    @rule(device=consumes(devices))
    def destroy_device(self, device):
        PyOXL.Device.Destroy(device)

    @rule(target=units, device=devices, kind=st.sampled_from(UNIT_KINDS),
          camera=st.sampled_from([PyOXL.CameraID_Left, PyOXL.CameraID_Right]))
    def create_unit(self, device, kind, camera):
        unit = kind[1](device, camera)
        self.all_units.append(unit)
        if not unit.IsValid():
            assert_reason(f"{kind[0].__name__}.Create")
        return unit

    @rule(target=units, serial=st.sampled_from(SERIALS[:2]), kind=st.sampled_from(UNIT_KINDS))
    def start_and_open_unit(self, serial, kind):
        """The usual opening in one step (library, device, unit), so that
        captures on open units come up often."""
        assert PyOXL.SystemInit()
        unit = kind[1](PyOXL.SystemFindDevice(serial), PyOXL.CameraID_Left)
        self.all_units.append(unit)
        if not unit.Open():
            assert_reason(f"{kind[0].__name__}.Open")
        return unit

    @rule(unit=units)
    def open_unit(self, unit):
        if not unit.Open():
            assert_reason(f"{type(unit).__name__}.Open")

    @rule(unit=units, normals=st.booleans(), two_d=st.booleans())
    def capture(self, unit, normals, two_d):
        options = capture_options(type(unit), normals)
        if not two_d:
            ok = unit.Capture(options)
        elif isinstance(unit, PyOXL.X1):
            ok = unit.Capture2D(options)
        else:
            ok = unit.Capture2D(PyOXL.CameraID_Left, options)
        event(f"capture {'succeeded' if ok else 'failed'}")
        if not ok:
            assert_reason(f"{type(unit).__name__}.Capture")

    @rule(target=point_maps, unit=units)
    def unit_point_map(self, unit):
        return unit.GetPointMap()

    @rule(target=images, unit=units)
    def unit_image(self, unit):
        if isinstance(unit, PyOXL.X1):
            return unit.GetImage()
        return unit.GetImage(PyOXL.CameraID_Left)

    @rule(unit=units)
    def unit_maps(self, unit):
        maps = [unit.GetDepthMap(), unit.GetConfidenceMap()]
        if hasattr(unit, "GetCorrespondMap"):
            maps.append(unit.GetCorrespondMap())
        for value_map in maps:
            read_view(value_map)

    @rule(unit=units)
    def close_unit(self, unit):
        unit.Close()

    @rule(unit=consumes(units))
    def destroy_unit(self, unit):
        type(unit).Destroy(unit)
        assert unit.IsValid() is False

    # -- images and point maps

    @rule(target=images, image_type=st.sampled_from(IMAGE_TYPES), width=extents, height=extents)
    def create_image(self, image_type, width, height):
        image = PyOXL.ImageCreate(image_type, PyOXL.Size(width, height))
        self.all_images.append(image)
        if not image.IsValid():
            assert_reason("ImageCreate")
        return image

    @rule(target=images, image=images)
    def clone_image(self, image):
        clone = image.Clone()
        self.all_images.append(clone)
        if not clone.IsValid():
            assert_reason("Image.Clone")
        return clone

    @rule(image=images, value=st.integers(0, 255))
    def read_and_write_image(self, image, value):
        size, image_type = image.GetSize(), image.GetType()
        array = read_view(image)
        if array.size:
            array[...] = value
            assert (np.asarray(image) == value).all()
            assert image.IsValid() and (size.width, size.height) == array.shape[1::-1]
            assert image_type != getattr(PyOXL.ImageTypeEnum, "None")

    @rule(image=consumes(images), no_reuse=st.booleans())
    def destroy_image(self, image, no_reuse):
        PyOXL.ImageDestroy(image, no_reuse)
        assert image.IsValid() is False
        assert memoryview(image).nbytes == 0

    @rule(target=point_maps, map_type=st.sampled_from(MAP_TYPES), width=extents, height=extents)
    def create_point_map(self, map_type, width, height):
        point_map = PyOXL.PointMapCreate(map_type, PyOXL.Size(width, height))
        self.all_maps.append(point_map)
        if not point_map.IsValid():
            assert_reason("PointMapCreate")
        return point_map

    @rule(point_map=point_maps, value=st.floats(-1e3, 1e3))
    def read_and_write_point_map(self, point_map, value):
        points = read_view(point_map)
        if points.size:
            points[...] = value
            assert (np.asarray(point_map) == value).all()
        read_view(point_map.GetNormalDataPtr())

    @rule(point_map=consumes(point_maps))
    def destroy_point_map(self, point_map):
        PyOXL.PointMapDestroy(point_map)
        assert point_map.IsValid() is False
        assert memoryview(point_map).nbytes == 0

    # -- always

    @invariant()
    def last_error_is_readable(self):
        assert isinstance(PyOXL.GetLastErrorMessage(), str)

    def teardown(self):
        for unit in self.all_units:
            type(unit).Destroy(unit)
        for image in self.all_images:
            PyOXL.ImageDestroy(image)
        for point_map in self.all_maps:
            PyOXL.PointMapDestroy(point_map)
        PyOXL.SystemShutdown()


HandleLifecycles.TestCase.settings = settings(
    max_examples=8 if SANITIZED else 25, stateful_step_count=12 if SANITIZED else 20, deadline=None,
    suppress_health_check=[HealthCheck.too_slow], print_blob=True)
TestHandleLifecycles = HandleLifecycles.TestCase
