"""The library's handle registries seen through the module: a full registry
refuses new objects with a readable reason and takes them again once one is
destroyed, and a slot generation that wraps around never revives a stale
handle. The test interface brings both limits within reach (a lower capacity,
a chosen generation for the next object)."""
import numpy as np
import pytest

import PyOXL
from conftest import handle_of

USB_SERIAL = "OXLV-U-0001"
MAX_GENERATION = 2**32 - 1


@pytest.fixture
def started():
    assert PyOXL.SystemInit()
    yield
    PyOXL.SystemShutdown()


def make_x1():
    return PyOXL.X1.Create(PyOXL.SystemFindDevice(USB_SERIAL), PyOXL.CameraID_Left)


# kind: (create, destroy, whether the library must be started)
KINDS = {
    "Image": (lambda: PyOXL.ImageCreate(PyOXL.ImageTypeEnum.Mono8, PyOXL.Size(4, 3)), PyOXL.ImageDestroy, False),
    "PointMap": (lambda: PyOXL.PointMapCreate(PyOXL.PointMapTypeEnum.PointsNormals, PyOXL.Size(4, 3)),
                 PyOXL.PointMapDestroy, False),
    "X1": (make_x1, PyOXL.X1.Destroy, True),
}


@pytest.fixture(params=KINDS)
def kind(request):
    create, destroy, needs_system = KINDS[request.param]
    if needs_system:
        request.getfixturevalue("started")
    return request.param, create, destroy


def test_full_registry_refuses_new_objects_until_one_is_destroyed(oxl, kind):
    name, create, destroy = kind
    live = oxl.registry_live(name)
    oxl.registry_capacity(name, live + 2)
    made = []
    try:
        made = [create(), create()]
        assert all(obj.IsValid() for obj in made)
        assert oxl.registry_live(name) == live + 2

        refused = create()
        assert not refused.IsValid()
        assert handle_of(oxl, refused) == [0, 0]
        assert PyOXL.GetLastError() != 0
        reason = PyOXL.GetLastErrorMessage()
        assert "too many" in reason, reason
        assert oxl.registry_live(name) == live + 2
        assert all(obj.IsValid() for obj in made)  # the objects already made are untouched

        destroy(made.pop())
        again = create()
        made.append(again)
        assert again.IsValid(), PyOXL.GetLastErrorMessage()
    finally:
        for obj in made:
            destroy(obj)
        oxl.registry_capacity(name, 0)
    assert oxl.registry_live(name) == live


def test_generation_wraps_around_without_reviving_stale_handles(oxl, kind):
    name, create, destroy = kind
    oxl.registry_next_generation(name, MAX_GENERATION)
    old = create()
    slot, generation = handle_of(oxl, old)
    assert generation == MAX_GENERATION and slot != 0
    destroy(old)

    new = create()  # the freed slot again, its generation wrapped to 1 (0 is never given out)
    try:
        assert handle_of(oxl, new) == [slot, 1]
        oxl.reset()
        assert new.IsValid() and not old.IsValid()
        destroy(old)  # destroying through the stale handle leaves the new object alone
        assert new.IsValid()
    finally:
        destroy(new)
    assert not new.IsValid()


def test_stale_view_after_wrap_around_shows_nothing(oxl):
    oxl.registry_next_generation("Image", MAX_GENERATION)
    old = PyOXL.ImageCreate(PyOXL.ImageTypeEnum.Mono8, PyOXL.Size(4, 3))
    PyOXL.ImageDestroy(old)
    new = PyOXL.ImageCreate(PyOXL.ImageTypeEnum.Mono8, PyOXL.Size(4, 3))
    try:
        np.asarray(new)[...] = 9
        assert memoryview(old).nbytes == 0
        assert (np.asarray(new) == 9).all()
    finally:
        PyOXL.ImageDestroy(new)


def test_unknown_registry_kind_is_refused(oxl):
    with pytest.raises(ValueError):
        oxl.registry_capacity("Camera", 1)
    with pytest.raises(ValueError):
        oxl.registry_live("")
