"""Measurement regions: the structs against the header, masks against the pixel rules written out
in numpy, measure() against the library's own temperature map, and what is refused."""

import ctypes
import math
import os
import pickle
import shutil
import subprocess
import sys

import numpy as np
import pytest

import ircam
from ircam import _native

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


# ---- the pixel rules of the header, in plain numpy -------------------------------------
def rounded(v):
    return math.floor(v + 0.5)


def line_pixels(x0, y0, x1, y1):
    """The digital line between the rounded ends, one pixel per step along the longer axis."""
    x0, y0, x1, y1 = rounded(x0), rounded(y0), rounded(x1), rounded(y1)
    dx, dy = x1 - x0, y1 - y0
    n = max(abs(dx), abs(dy))
    if n == 0:
        return [(x0, y0)]
    out = []
    for i in range(n + 1):
        if abs(dx) >= abs(dy):
            out.append((x0 + i * (1 if dx > 0 else -1), y0 + (2 * i * dy + n) // (2 * n)))
        else:
            out.append((x0 + (2 * i * dx + n) // (2 * n), y0 + i * (1 if dy > 0 else -1)))
    return out


def reference_mask(region, width, height):
    ys, xs = np.mgrid[0:height, 0:width].astype(np.float64)
    mask = np.zeros((height, width), dtype=bool)
    points = [(float(np.float32(x)), float(np.float32(y))) for x, y in region.points]
    if isinstance(region, ircam.Point):
        pixels = [(rounded(points[0][0]), rounded(points[0][1]))]
    elif isinstance(region, ircam.Line):
        pixels = line_pixels(*points[0], *points[1])
    elif isinstance(region, ircam.Rectangle):
        (x0, y0), (x1, y1) = points
        return (xs >= min(x0, x1)) & (xs <= max(x0, x1)) & (ys >= min(y0, y1)) & (ys <= max(y0, y1))
    elif isinstance(region, ircam.Ellipse):
        (x0, y0), (x1, y1) = points
        cx, cy, a, b = (x0 + x1) / 2, (y0 + y1) / 2, abs(x1 - x0) / 2, abs(y1 - y0) / 2
        if a == 0 or b == 0:
            pixels = line_pixels(x0, y0, x1, y1)
        else:
            return ((xs - cx) / a) ** 2 + ((ys - cy) / b) ** 2 <= 1
    else:  # polygon: even-odd, or on an edge
        inside = np.zeros_like(mask)
        on_edge = np.zeros_like(mask)
        for (xi, yi), (xj, yj) in zip(points, points[1:] + points[:1]):
            cross = (xj - xi) * (ys - yi) - (yj - yi) * (xs - xi)
            on_edge |= ((cross == 0) & (xs >= min(xi, xj)) & (xs <= max(xi, xj)) & (ys >= min(yi, yj))
                        & (ys <= max(yi, yj)))
            if yi != yj:
                straddles = (yi > ys) != (yj > ys)
                with np.errstate(invalid="ignore", divide="ignore"):
                    crossing = xi + (ys - yi) * (xj - xi) / (yj - yi)
                inside ^= straddles & (xs < crossing)
        return inside | on_edge
    for x, y in pixels:
        if 0 <= x < width and 0 <= y < height:
            mask[y, x] = True
    return mask


W, H = 40, 30  # a small frame, so that shapes reach over its edges
STAR = [(20 + 12 * math.cos(math.pi / 2 + k * 4 * math.pi / 5), 15 - 12 * math.sin(math.pi / 2 + k * 4 * math.pi / 5))
        for k in range(5)]
CIRCLE = [(20 + 13.5 * math.cos(k * math.pi / 32), 15 + 11.25 * math.sin(k * math.pi / 32)) for k in range(64)]

MASKS = [
    # name, region, frame (width, height), pixel count where it is plain to see
    ("point", ircam.Point(3, 4), (W, H), 1),
    ("point rounds halves up", ircam.Point(2.5, -0.5), (W, H), 1),
    ("point just outside", ircam.Point(-0.51, 4), (W, H), 0),
    ("point rounds out of the frame", ircam.Point(39.5, 29), (W, H), 0),
    ("line along x", ircam.Line((2, 5), (30, 5)), (W, H), 29),
    ("line along y, reversed", ircam.Line((7, 25), (7, 3)), (W, H), 23),
    ("line diagonal", ircam.Line((0, 0), (29, 29)), (W, H), 30),
    ("line steep", ircam.Line((1, 1), (4, 12)), (W, H), 12),
    ("line shallow backwards", ircam.Line((35, 2), (3, 9)), (W, H), 33),
    ("line of fractional ends", ircam.Line((0.5, 0.4), (17.49, 6.5)), (W, H), None),
    ("line of one pixel", ircam.Line((5.2, 5.2), (4.8, 4.9)), (W, H), 1),
    ("line through the frame", ircam.Line((-10, -4), (50, 40)), (W, H), None),
    ("rectangle", ircam.Rectangle((2, 3), (10, 8)), (W, H), 9 * 6),
    ("rectangle of swapped corners", ircam.Rectangle((10, 8), (2, 3)), (W, H), 9 * 6),
    ("rectangle of fractional corners", ircam.Rectangle((1.5, 1.5), (3.5, 4.2)), (W, H), 2 * 3),
    ("rectangle between centres", ircam.Rectangle((5.2, 5.2), (5.8, 5.8)), (W, H), 0),
    ("rectangle over the corner", ircam.Rectangle((-5, -5), (3, 2)), (W, H), 4 * 3),
    ("rectangle wholly outside", ircam.Rectangle((-9, -9), (-1, 20)), (W, H), 0),
    ("ellipse", ircam.Ellipse((0, 0), (10, 10)), (W, H), None),
    ("ellipse off the grid", ircam.Ellipse((2.5, 3), (30.5, 21.25)), (W, H), None),
    ("ellipse over the edge", ircam.Ellipse.around((38, 15), 9, 20), (W, H), None),
    ("ellipse flat: a line", ircam.Ellipse((3, 5), (3, 20)), (W, H), 16),
    ("ellipse of one point", ircam.Ellipse((4, 4), (4, 4)), (W, H), 1),
    ("triangle", ircam.Polygon([(2, 2), (30, 5), (10, 25)]), (W, H), None),
    ("concave", ircam.Polygon([(2, 2), (20, 2), (20, 8), (8, 8), (8, 20), (2, 20)]), (W, H), None),
    ("star: even-odd leaves its centre out", ircam.Polygon(STAR), (W, H), None),
    ("bow tie", ircam.Polygon([(2, 2), (20, 14), (20, 2), (2, 14)]), (W, H), None),
    ("polygon over the edge", ircam.Polygon([(-8, 10), (25, -6), (45, 33)]), (W, H), None),
    ("polygon of 64 points", ircam.Polygon(CIRCLE), (W, H), None),
    ("full frame rectangle", ircam.Rectangle((0, 0), (511, 639)), (512, 640), 512 * 640),
    ("full frame ellipse", ircam.Ellipse((100.25, 200), (400, 600.5)), (512, 640), None),
]


@pytest.mark.parametrize("name, region, size, count", MASKS, ids=[m[0] for m in MASKS])
def test_each_shape_holds_the_pixels_the_header_says(library, name, region, size, count):
    width, height = size
    mask = region.mask(width, height, library=library)
    assert mask.dtype == np.bool_ and mask.shape == (height, width)
    expected = reference_mask(region, width, height)
    wrong = np.argwhere(mask != expected)
    assert not len(wrong), f"{name}: pixels (y, x) that differ from the rule: {wrong[:8].tolist()}"
    if count is not None:
        assert int(mask.sum()) == count
    if "star" in name:
        assert not mask[15, 20]  # the pentagon in the middle is crossed twice
    if size == (W, H) and count != 0:
        assert mask.any()


def test_the_default_mask_is_the_turned_frame(library):
    mask = ircam.Point(511, 639).mask(library=library)
    assert mask.shape == ircam.FRAME_SHAPE and mask[639, 511] and mask.sum() == 1


# ---- the structs and the values ----------------------------------------------------------
def test_the_ctypes_structs_are_the_headers(tmp_path):
    """Sizes and offsets of the structs the bindings share with the library, as a C compiler lays
    them out from include/ircam.h, against ctypes'."""
    cc = shutil.which("cc") or shutil.which("gcc")
    header = os.path.join(REPO, "include", "ircam.h")
    if cc is None or not os.path.exists(header):
        pytest.skip("no C compiler, or not run from the repository")
    layout = {
        "IrcamFrame": ["size", "width", "height", "pixels", "frameNumber", "timestampNs", "regionCount",
                       "regionStatistics", "roomGray", "alarmCount", "alarmStates", "measurementSet"],
        "IrcamCameraOptions": ["size", "address", "calibrationFolder", "callback", "context", "alarmCallback",
                               "alarmContext", "streamTimeoutMs", "messageCallback", "messageContext"],
        "IrcamPoint": ["x", "y"],
        "IrcamRegion": ["size", "shape", "pointCount", "points", "useObjectParameters", "objectParameters"],
        "IrcamRegionStatistics": ["size", "pixelCount", "minimum", "maximum", "mean", "standardDeviation",
                                  "minimumX", "minimumY", "maximumX", "maximumY", "noTemperatureCount"],
        "IrcamAlarmRule": ["size", "kind", "quantity", "region", "otherRegion", "condition", "preAlarmLevel",
                           "alarmLevel", "hysteresis", "delaySeconds", "windowSeconds"],
        "IrcamAlarmEvent": ["size", "kind", "rule", "state", "previousState", "value", "frameNumber",
                            "timestampNs", "measurementSet"],
    }
    constants = ["IRCAM_REGION_POINT", "IRCAM_REGION_LINE", "IRCAM_REGION_RECTANGLE", "IRCAM_REGION_ELLIPSE",
                 "IRCAM_REGION_POLYGON", "IRCAM_REGION_MAX_POINTS", "IRCAM_MAX_REGIONS", "IRCAM_QUANTITY_MAXIMUM",
                 "IRCAM_QUANTITY_MINIMUM", "IRCAM_QUANTITY_MEAN", "IRCAM_ALARM_LEVEL", "IRCAM_ALARM_DIFFERENCE",
                 "IRCAM_ALARM_RISE", "IRCAM_ALARM_ABOVE", "IRCAM_ALARM_BELOW", "IRCAM_ALARM_NORMAL",
                 "IRCAM_ALARM_PRE_ALARM", "IRCAM_ALARM_ALARM", "IRCAM_EVENT_STATE", "IRCAM_EVENT_STREAM_LOST",
                 "IRCAM_EVENT_STREAM_BACK"]
    lines = ["#include <stdio.h>", "#include <stddef.h>", '#include "ircam.h"', "int main(void) {"]
    for struct, fields in layout.items():
        name = struct if struct in ("IrcamFrame", "IrcamCameraOptions", "IrcamPoint", "IrcamRegion",
                                    "IrcamAlarmRule") else f"struct {struct}"
        lines.append(f'printf("{struct} %u\\n", (unsigned)sizeof({name}));')
        lines += [f'printf("{struct}.{f} %u\\n", (unsigned)offsetof({name}, {f}));' for f in fields]
    lines += [f'printf("{c} %d\\n", (int)({c}));' for c in constants]
    lines.append("return 0; }")
    source = tmp_path / "layout.c"
    source.write_text("\n".join(lines))
    program = tmp_path / "layout"
    subprocess.run([cc, "-std=c99", f"-I{os.path.dirname(header)}", str(source), "-o", str(program)], check=True)
    c = dict(line.rsplit(" ", 1) for line in subprocess.check_output([str(program)], text=True).splitlines())
    for struct, fields in layout.items():
        ours = getattr(_native, struct)
        assert [f[0] for f in ours._fields_] == fields, struct
        assert ctypes.sizeof(ours) == int(c[struct]), struct
        for f in fields:
            assert getattr(ours, f).offset == int(c[f"{struct}.{f}"]), f"{struct}.{f}"
    for constant in constants:
        assert getattr(_native, constant[len("IRCAM_"):]) == int(c[constant]), constant


def test_regions_go_to_the_librarys_struct_and_back_as_values():
    plate = ircam.ObjectParameters(emissivity=0.5, reflected_temperature=30.0)
    regions = [ircam.Point(1.5, 2, name="spot"), ircam.Line((0, 0), (3, 4)), ircam.Rectangle((1, 2), (3, 4)),
               ircam.Ellipse((1, 1), (9, 5), object_parameters=plate), ircam.Polygon(CIRCLE[::4], name="ring")]
    for r in regions:
        native = r.to_native()
        assert native.size == ctypes.sizeof(_native.IrcamRegion) and native.pointCount == len(r.points)
        assert native.useObjectParameters == (r.object_parameters is not None)
        back = ircam.Region.from_native(native, name=r.name)
        assert type(back) is type(r) and back.name == r.name and back.object_parameters == r.object_parameters
        np.testing.assert_array_equal(np.float32(back.points), np.float32(r.points))
        assert pickle.loads(pickle.dumps(r)) == r and hash(pickle.loads(pickle.dumps(r))) == hash(r)
        # As a recording keeps it: the shape's name, the points, the parameters' fields.
        fields = {"shape": type(r).__name__.lower(), "points": np.float32(r.points), "name": r.name,
                  "object_parameters": None if r.object_parameters is None else vars(r.object_parameters)}
        assert ircam.Region.make(**fields) == ircam.Region.from_native(native, name=r.name)
    with pytest.raises(ValueError, match="shape is one of point, line"):
        ircam.Region.make("circle", [(1, 1)])
    with pytest.raises(ValueError, match="a Polygon has 3 to 64 points, not 2"):
        ircam.Region.make(_native.REGION_POLYGON, [(1, 1), (2, 2)])
    assert regions[1] == ircam.Line((0, 0), (3, 4)) and regions[1] != ircam.Rectangle((0, 0), (3, 4))
    assert regions[0] != regions[0].replace(name="other") and regions[0].replace(name="spot") == regions[0]
    assert repr(regions[0]) == "Point(1.5, 2, name='spot')"
    with pytest.raises(AttributeError):
        regions[0].name = "x"
    bad = _native.IrcamRegion(shape=9, pointCount=1)
    with pytest.raises(ValueError, match="shape 9"):
        ircam.Region.from_native(bad)
    bad = _native.IrcamRegion(shape=_native.REGION_POLYGON, pointCount=2)
    with pytest.raises(ValueError, match="Polygon of 2 points"):
        ircam.Region.from_native(bad)


@pytest.mark.parametrize("make, error", [
    (lambda: ircam.Point("1", 2), TypeError),
    (lambda: ircam.Point(True, 2), TypeError),
    (lambda: ircam.Line((0, 0), 5), TypeError),
    (lambda: ircam.Polygon([(0, 0), (1, 1, 1), (2, 0)]), TypeError),
    (lambda: ircam.Polygon([(k, k % 2) for k in range(65)]), ValueError),
    (lambda: ircam.Point(1, 2, name=3), TypeError),
    (lambda: ircam.Point(1, 2, object_parameters=(0.5, 24, 24, 1)), TypeError),
])
def test_a_region_that_cannot_be_a_region_is_refused_when_made(make, error):
    with pytest.raises(error):
        make()


# What the library refuses, with the result it gives.
REFUSED = [
    (ircam.Polygon([(0, 0), (5, 5)]), _native.E_ARGUMENT),
    (ircam.Point(float("nan"), 3), _native.E_ARGUMENT),
    (ircam.Line((0, 0), (float("inf"), 3)), _native.E_ARGUMENT),
    (ircam.Rectangle((0, 0), (100001, 3)), _native.E_RANGE),
    (ircam.Point(1, 1, object_parameters=ircam.ObjectParameters(emissivity=0.0)), _native.E_RANGE),
    (ircam.Point(1, 1, object_parameters=ircam.ObjectParameters(reflected_temperature=-300.0)), _native.E_RANGE),
]


@pytest.mark.parametrize("region, result", REFUSED, ids=[repr(r) for r, _ in REFUSED])
def test_a_region_the_library_refuses_raises_its_reason_and_names_the_region(library, region, result):
    text = _native.load(library)[0].result_text(result)
    with pytest.raises(ircam.RegionError, match="IrcamRegionMask refused") as refused:
        region.mask(library=library)
    assert isinstance(refused.value, ValueError) and refused.value.result == result and text in str(refused.value)
    good = ircam.Point(3, 3)
    with pytest.raises(ircam.RegionError, match=r"IrcamMeasureRegions refused region 1 ") as refused:
        ircam.measure(np.zeros((8, 8), np.uint16), [good, region], room_gray=0, library=library)
    assert refused.value.index == 1 and refused.value.region is region and refused.value.result == result


# ---- measure ---------------------------------------------------------------------------
def scene(cam, seed=7):
    """A frame of gray values from 15 to 90 degrees: a gradient, noise and a hot square."""
    rng = np.random.default_rng(seed)
    low, high = cam.gray_value(15.0), cam.gray_value(90.0)
    ys, xs = np.mgrid[0:640, 0:512]
    grays = low + (high - low) * (0.3 * xs / 511 + 0.3 * ys / 639) + rng.normal(0, 40, (640, 512))
    grays[400:420, 300:330] = high
    return np.clip(grays, 0, 65535).astype(np.uint16)


def reference_statistics(celsius, mask):
    """The statistics of the masked pixels, written out in numpy."""
    values = celsius[mask]
    finite = values[~np.isnan(values)]
    if not len(finite):
        return ircam.RegionStatistics(math.nan, math.nan, math.nan, math.nan, 0, len(values), None, None)
    masked = np.where(mask & ~np.isnan(celsius), celsius, np.nan)
    cold = np.unravel_index(np.nanargmin(masked), masked.shape)  # first in row order where tied
    hot = np.unravel_index(np.nanargmax(masked), masked.shape)
    as64 = finite.astype(np.float64)
    return ircam.RegionStatistics(float(finite.min()), float(finite.max()), float(np.float32(as64.mean())),
                                  float(np.float32(as64.std())), len(finite), len(values) - len(finite),
                                  (int(cold[1]), int(cold[0])), (int(hot[1]), int(hot[0])))


def assert_statistics(got, expected, what):
    assert (got.pixel_count, got.no_temperature_count) == (expected.pixel_count, expected.no_temperature_count), what
    if expected.pixel_count == 0:
        assert math.isnan(got.min) and math.isnan(got.max) and math.isnan(got.mean) and math.isnan(got.std), what
        assert got.min_pos is None and got.max_pos is None, what
        return
    assert (got.min, got.max, got.min_pos, got.max_pos) == (expected.min, expected.max, expected.min_pos,
                                                            expected.max_pos), what
    assert got.mean == pytest.approx(expected.mean, rel=1e-6), what
    assert got.std == pytest.approx(expected.std, rel=1e-4, abs=1e-5), what


METAL = ircam.ObjectParameters(emissivity=0.05, reflected_temperature=80.0)
MEASURED = [
    ircam.Rectangle((290, 390), (340, 430), name="hot square and around it"),
    ircam.Rectangle((300, 400), (329, 419), name="the square alone: every pixel ties"),
    ircam.Point(100.4, 50.6),
    ircam.Line((0, 0), (511, 639)),
    ircam.Ellipse.around((256, 320), 200, 150),
    ircam.Polygon(STAR),
    ircam.Polygon([(-50, -50), (600, -50), (600, 700), (-50, 700)], name="all of it, from outside"),
    ircam.Rectangle((600, 0), (700, 10), name="outside"),
    ircam.Rectangle((0, 0), (511, 639), object_parameters=METAL, name="metal: some have no temperature"),
]


def test_measure_gives_numpys_statistics_of_the_librarys_temperature_map(camera):
    with camera as cam:
        frame = scene(cam)
        cam.object_parameters = ircam.ObjectParameters(emissivity=0.9, reflected_temperature=20.0)
        celsius = cam.temperature_map(frame)
        metal = cam.temperature_map(frame, emissivity=METAL.emissivity, reflected=METAL.reflected_temperature)
        assert 0 < np.isnan(metal).sum() < metal.size  # the case of pixels without a temperature is here
        got = ircam.measure(frame, MEASURED, camera=cam)
        assert len(got) == len(MEASURED)
        for region, stats in zip(MEASURED, got):
            expected = reference_statistics(metal if region.object_parameters else celsius, region.mask())
            assert_statistics(stats, expected, repr(region))
        assert got[1].min == got[1].max and got[1].min_pos == (300, 400) and got[1].std == 0
        assert got[7].pixel_count == 0 and got[7].min_pos is None

        # Another room reference: the one given, as temperature_map takes it.
        reference = cam.room_gray + 500
        other = ircam.measure(frame, MEASURED[:1], camera=cam, room_gray=reference)[0]
        assert_statistics(other, reference_statistics(cam.temperature_map(frame, reference), MEASURED[0].mask()),
                          "room gray given")
        assert other != got[0]
        # Any size of frame, in its own coordinates.
        part = np.ascontiguousarray(frame[380:440, 280:350])
        inner = ircam.measure(part, [ircam.Rectangle((20, 20), (49, 39))], camera=cam)[0]
        assert (inner.max, inner.max_pos, inner.pixel_count) == (got[1].max, (20, 20), 600)
        assert ircam.measure(frame, [], camera=cam) == []


def test_measure_without_a_camera_converts_as_the_default_camera(library):
    native = _native.load(library)[0]
    frame = np.arange(60 * 50, dtype=np.uint16).reshape(60, 50) * 7
    flat = native.dll.GetTemperatureMap
    flat.argtypes = [ctypes.POINTER(ctypes.c_uint16), ctypes.POINTER(ctypes.c_float), ctypes.c_int32,
                     ctypes.c_uint16]
    celsius = np.empty(frame.shape, np.float32)
    assert flat(frame.ctypes.data_as(ctypes.POINTER(ctypes.c_uint16)),
                celsius.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), frame.size, 3000) == frame.size
    region = ircam.Ellipse((3, 4), (40, 55))
    got = ircam.measure(frame, [region], room_gray=3000, library=library)[0]
    assert_statistics(got, reference_statistics(celsius, region.mask(50, 60, library=library)), "default camera")


def test_the_calls_without_a_camera_take_the_library_the_process_loaded(library, tmp_path):
    env = {k: v for k, v in os.environ.items() if k != _native.LIBRARY_VARIABLE}
    script = ("import ircam, numpy as np; ircam.Camera(address='127.0.0.2', library=LIBRARY); "
              "print(ircam.Point(1, 1).mask(3, 3).sum(), "
              "ircam.measure(np.zeros((3, 3), np.uint16), [ircam.Point(1, 1)], room_gray=0)[0].pixel_count, "
              "ircam.AlarmSet([ircam.Rule.level(0, alarm=1)], 1).states)").replace("LIBRARY", repr(library))
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1", "1", "(<AlarmState.NORMAL:", "0>,)"]


def test_statistics_compare_as_values_nan_and_all():
    empty = ircam.RegionStatistics(math.nan, math.nan, math.nan, math.nan, 0, 0, None, None)
    assert empty == ircam.RegionStatistics(float("nan"), math.nan, math.nan, math.nan, 0, 0, None, None)
    assert hash(empty) == hash(pickle.loads(pickle.dumps(empty)))
    full = ircam.RegionStatistics(20.0, 30.0, 25.0, 1.5, 10, 1, (1, 2), (3, 4))
    assert full != empty and full != ircam.RegionStatistics(20.0, 30.0, 25.0, 1.5, 10, 1, (1, 2), (3, 5))
    assert ircam.RegionStatistics.from_native(full.to_native()) == full
    assert ircam.RegionStatistics.from_native(empty.to_native()) == empty


@pytest.mark.parametrize("call, error, text", [
    (lambda f, r, lib: ircam.measure(f.astype(np.int32), r, room_gray=0, library=lib), TypeError, "uint16"),
    (lambda f, r, lib: ircam.measure(f[None], r, room_gray=0, library=lib), ValueError, "rows x columns"),
    (lambda f, r, lib: ircam.measure(np.zeros((5000, 2), np.uint16), r, room_gray=0, library=lib), ValueError,
     "height 5000"),
    (lambda f, r, lib: ircam.measure(f, r[0], room_gray=0, library=lib), TypeError, "a list of regions"),
    (lambda f, r, lib: ircam.measure(f, r + ["spot"], room_gray=0, library=lib), TypeError, "region 1 is a str"),
    (lambda f, r, lib: ircam.measure(f, r * 65, room_gray=0, library=lib), ValueError, "at most 64"),
    (lambda f, r, lib: ircam.measure(f, r, library=lib), ValueError, "needs room_gray"),
    (lambda f, r, lib: r[0].mask(0, 10, library=lib), ValueError, "width 0"),
    (lambda f, r, lib: r[0].mask(10, 4097, library=lib), ValueError, "height 4097"),
    (lambda f, r, lib: r[0].mask(10.0, 10, library=lib), TypeError, "whole number"),
])
def test_bad_input_to_measure_and_mask_is_refused_clearly(library, call, error, text):
    with pytest.raises(error, match=text):
        call(np.zeros((10, 10), np.uint16), [ircam.Point(1, 1)], library)


def test_measure_of_a_closed_camera_says_it_is_closed(camera):
    with pytest.raises(ircam.IrcamError, match="not open"):
        ircam.measure(np.zeros((10, 10), np.uint16), [ircam.Point(1, 1)], camera=camera)


# ---- a camera's regions ------------------------------------------------------------------
CUP = ircam.Rectangle((362, 430), (382, 450), name="cup")  # x, y: around the simulator's cup
LIVE = [CUP, ircam.Point(160, 300, name="palm"), ircam.Line((0, 100), (511, 100)),
        ircam.Ellipse.around((440, 100), 30, 20, name="wall"), ircam.Polygon(STAR),
        ircam.Rectangle((0, 0), (511, 639), object_parameters=ircam.ObjectParameters(emissivity=0.5))]


def frame_with(cam, count, limit=200):
    """The next frame whose statistics are of count regions (frames still queued from before a change
    may carry the regions before it), within limit frames."""
    for _ in range(limit):
        frame = cam.next_frame()
        if len(frame.statistics) == count:
            return frame
    pytest.fail(f"no frame with the statistics of {count} regions in {limit} frames")


def test_each_delivered_frame_carries_the_statistics_measure_gives_for_it(camera, start_simulator):
    start_simulator()
    camera.regions = LIVE[:2]  # kept while closed, given to the library at the open
    assert camera.regions == tuple(LIVE[:2])
    with camera as cam:
        frame = frame_with(cam, 2)
        assert frame.room_gray == cam.room_gray and frame.alarm_states == ()
        assert frame.statistics[0].max == pytest.approx(60.0, abs=1.5)
        assert frame.statistics[1].mean == pytest.approx(34.0, abs=1.5)

        cam.regions = LIVE  # while frames flow
        assert cam.regions == tuple(LIVE) and all(a is b for a, b in zip(cam.regions, LIVE))
        for _ in range(3):
            frame = frame_with(cam, len(LIVE))
            assert list(frame.statistics) == ircam.measure(frame, LIVE, camera=cam)
        # A view of the frame keeps them, a computed array does not.
        assert frame[10:20].statistics == frame.statistics and not hasattr(frame + 1, "statistics")
        assert pickle.loads(pickle.dumps(frame)).statistics == frame.statistics

        # The room reference the camera's conversions use is the statistics' too.
        cam.set_room(24.0, cam.room_gray + 300)
        for _ in range(200):
            frame = cam.next_frame()
            if frame.room_gray == cam.room_gray:
                break
        assert frame.room_gray == cam.room_gray
        assert list(frame.statistics) == ircam.measure(frame, LIVE, camera=cam)
        cam.set_room(24.0)

        cam.regions = []
        frame = frame_with(cam, 0)
        assert frame.statistics == () and frame.room_gray is None
        cam.regions = LIVE[:1]
    # Kept over the close and given to the library again at the next open.
    assert camera.regions == (CUP,)
    with camera as cam:
        assert frame_with(cam, 1).statistics[0].max == pytest.approx(60.0, abs=1.5)


@pytest.mark.parametrize("opened", [False, True], ids=["closed", "open"])
def test_a_refused_region_list_raises_the_librarys_reason_and_changes_nothing(camera, opened):
    if opened:
        camera.open()
    camera.regions = LIVE[:2]
    bad = ircam.Polygon([(0, 0), (1, 1)], name="two points")
    with pytest.raises(ircam.RegionError, match=r"refused region 2 \(Polygon.*'two points'.*\): ") as refused:
        camera.regions = LIVE[:2] + [bad]
    assert isinstance(refused.value, ValueError) and refused.value.index == 2 and refused.value.region is bad
    assert refused.value.result == _native.E_ARGUMENT
    with pytest.raises(TypeError, match="region 1 is a tuple"):
        camera.regions = [CUP, (1, 2)]
    with pytest.raises(TypeError, match="a list of regions"):
        camera.regions = CUP
    with pytest.raises(ValueError, match="at most 64"):
        camera.regions = [CUP] * 65
    assert camera.regions == tuple(LIVE[:2])
    camera.regions = [CUP] * 64
    assert len(camera.regions) == 64
