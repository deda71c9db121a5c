"""Measurement regions: shapes on the turned frame, the pixels each holds and their statistics.

Coordinates are those of the frame as the package delivers it: x 0..511 to
the right, y 0..639 down, pixel centres at whole numbers. Which pixels a
region holds is the library's rule alone (IrcamRegionMask); the package
only carries the shapes to it and back.

    hot = ircam.Rectangle((362, 430), (382, 450), name="cup")
    spot = ircam.Point(160, 300, name="palm", object_parameters=ircam.ObjectParameters(emissivity=0.98))
    hot.mask()                                    # numpy.bool_, shape (640, 512)
    stats = ircam.measure(frame, [hot, spot], camera=cam)
    print(stats[0].max, stats[0].max_pos)         # degrees C, (x, y)
"""

from __future__ import annotations

import ctypes
import dataclasses
import math
from typing import TYPE_CHECKING, Any, Iterable, Sequence, Tuple, cast

import numpy as np
import numpy.typing as npt

from . import _native
from .errors import IrcamError, RegionError
from .values import ObjectParameters, PathLike

FRAME_WIDTH = _native.ROTATED_WIDTH
FRAME_HEIGHT = _native.ROTATED_HEIGHT
MAX_REGIONS = _native.MAX_REGIONS
MAX_POLYGON_POINTS = _native.REGION_MAX_POINTS
COORDINATE_LIMIT = _native.REGION_COORDINATE_LIMIT

if TYPE_CHECKING:
    from .camera import Camera

XY = Tuple[float, float]  # (x, y) in the turned frame

# What each refusal of a region means (the library's rules for a region).
_REGION_REASONS = {
    _native.E_ARGUMENT: "a shape or point count the library does not take (a polygon has 3 to 64 points) "
                        "or a coordinate that is not a number",
    _native.E_RANGE: f"a coordinate beyond {COORDINATE_LIMIT:g} either way or object parameters out of range "
                     "(emissivity and transmission 0.01 to 1, temperatures -273.15 to 3000)",
    _native.E_SIZE: "the library's region struct is larger than this package's: the library is newer",
}


def real_number(value: Any, what: str) -> float:
    """float(value), or TypeError naming what for a value that is no number (a bool or text included)."""
    if isinstance(value, (bool, np.bool_)) or isinstance(value, (str, bytes)):
        raise TypeError(f"{what} is {value!r}, not a number")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{what} is {value!r}, not a number") from None


def _pair(value: Any, what: str) -> XY:
    try:
        x, y = value
    except (TypeError, ValueError):
        raise TypeError(f"{what} is {value!r}, not an (x, y) pair") from None
    return (real_number(x, f"{what}'s x"), real_number(y, f"{what}'s y"))


def _float_text(v):
    return f"{v:g}" if math.isfinite(v) else repr(v)


class Region:
    """A measurement region: its points in the turned frame, a name and its object parameters.

    Regions are values: immutable, equal when shape, points, name and object
    parameters are, usable as dict keys. The library keeps coordinates as
    32-bit floats, so a region read back from it (from_native) has the
    nearest float32 of each. Made as one of its shapes: Point, Line,
    Rectangle, Ellipse, Polygon (or Region.make()).

    Parameters
    ----------
    points : iterable of (x, y)
        Real numbers; at most 64 points.
    name : str, optional
        A name of the host's own (the library does not see it).
    object_parameters : ObjectParameters, optional
        The region's own; None: the camera's.

    Raises
    ------
    TypeError
        For a point that is not a pair of numbers, a name that is not a
        str, or object parameters that are not ObjectParameters.
    ValueError
        For more than 64 points.

    Attributes
    ----------
    points : tuple of (float, float)
    name : str or None
    object_parameters : ObjectParameters or None
    shape : int
        The library's IRCAM_REGION_* of the class.
    point_counts : tuple of int
        The numbers of points the shape takes.
    """

    __slots__ = ("points", "name", "object_parameters")
    shape: int = -1                      # the library's IRCAM_REGION_* of the class
    point_counts: tuple[int, ...] = ()   # the number of points the shape takes
    points: tuple[XY, ...]
    name: str | None
    object_parameters: ObjectParameters | None

    def __init__(self, points: Iterable[Any], name: str | None = None,
                 object_parameters: ObjectParameters | None = None) -> None:
        points = tuple(_pair(p, f"point {i}") for i, p in enumerate(points))
        if name is not None and not isinstance(name, str):
            raise TypeError(f"a region's name is a str or None, not {type(name).__name__}")
        if object_parameters is not None and not isinstance(object_parameters, ObjectParameters):
            raise TypeError(f"a region's object_parameters are an ircam.ObjectParameters or None, not "
                            f"{type(object_parameters).__name__}")
        if len(points) > MAX_POLYGON_POINTS:
            raise ValueError(f"{type(self).__name__} of {len(points)} points: a region holds at most "
                             f"{MAX_POLYGON_POINTS}")
        object.__setattr__(self, "points", points)
        object.__setattr__(self, "name", name)
        object.__setattr__(self, "object_parameters", object_parameters)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable; make a new one (replace())")

    def _key(self):
        return (type(self), self.points, self.name, self.object_parameters)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Region) and self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __reduce__(self):
        return (_rebuild, (type(self), self.points, self.name, self.object_parameters))

    def _arguments(self):
        return [f"({_float_text(x)}, {_float_text(y)})" for x, y in self.points]

    def __repr__(self) -> str:
        parts = self._arguments()
        if self.name is not None:
            parts.append(f"name={self.name!r}")
        if self.object_parameters is not None:
            parts.append(f"object_parameters={self.object_parameters!r}")
        return f"{type(self).__name__}({', '.join(parts)})"

    def replace(self, **changes: Any) -> Region:
        """A copy with name= or object_parameters= changed.

        Parameters
        ----------
        **changes
            name= and/or object_parameters=.

        Returns
        -------
        Region
            Of the same shape and points.

        Raises
        ------
        TypeError
            For any other keyword.
        """
        unknown = set(changes) - {"name", "object_parameters"}
        if unknown:
            raise TypeError(f"replace() takes name= and object_parameters=, not {', '.join(sorted(unknown))}")
        return _rebuild(type(self), self.points, changes.get("name", self.name),
                        changes.get("object_parameters", self.object_parameters))

    # ---- the library's struct -------------------------------------------------------
    def to_native(self) -> _native.IrcamRegion:
        """The region as the library's IrcamRegion (a ctypes struct)."""
        r = _native.IrcamRegion()
        r.size = ctypes.sizeof(_native.IrcamRegion)
        r.shape = self.shape
        r.pointCount = len(self.points)
        for i, (x, y) in enumerate(self.points):
            r.points[i].x, r.points[i].y = x, y
        if self.object_parameters is not None:
            p = self.object_parameters
            r.useObjectParameters = 1
            r.objectParameters = _native.IrcamObjectParameters(
                p.emissivity, p.reflected_temperature, p.atmosphere_temperature, p.atmosphere_transmission)
        return r

    @staticmethod
    def make(shape: str | int, points: Iterable[Any], name: str | None = None,
             object_parameters: ObjectParameters | dict[str, float] | None = None) -> Region:
        """The Region of a shape given by its name or code; Region.make(**fields) makes one of a
        recording's regions.

        Parameters
        ----------
        shape : str or int
            "point", "line", "rectangle", "ellipse", "polygon", or the
            library's IRCAM_REGION_* code.
        points : iterable of (x, y)
            As many as the shape takes.
        name : str, optional
            The region's name.
        object_parameters : ObjectParameters or dict, optional
            Or a dict of its fields; None: the camera's.

        Returns
        -------
        Region
            Of the class of the shape.

        Raises
        ------
        ValueError
            For an unknown shape or a number of points it does not take.
        """
        cls = _SHAPES.get(shape) if isinstance(shape, int) else _SHAPE_NAMES.get(shape)
        if cls is None:
            raise ValueError(f"a region's shape is one of {', '.join(_SHAPE_NAMES)}, not {shape!r}")
        if isinstance(object_parameters, dict):
            object_parameters = ObjectParameters(**object_parameters)
        points = [tuple(p) for p in points]
        if len(points) not in cls.point_counts:
            raise ValueError(f"a {cls.__name__} has {cls.point_counts[0]}"
                             f"{'' if len(cls.point_counts) == 1 else ' to ' + str(cls.point_counts[-1])} points, "
                             f"not {len(points)}")
        return _rebuild(cls, points, name, object_parameters)

    @staticmethod
    def from_native(region: _native.IrcamRegion, name: str | None = None) -> Region:
        """The Region of an IrcamRegion, of the shape it names.

        Raises
        ------
        ValueError
            For a shape or point count the struct cannot mean.
        """
        cls = _SHAPES.get(region.shape)
        if cls is None:
            raise ValueError(f"IrcamRegion of shape {region.shape}: not a shape of the library")
        count = region.pointCount
        if count not in cls.point_counts:
            raise ValueError(f"IrcamRegion {cls.__name__} of {count} points: it takes "
                             f"{'/'.join(map(str, (cls.point_counts[0], cls.point_counts[-1])))}")
        points = tuple((region.points[i].x, region.points[i].y) for i in range(count))
        parameters = (ObjectParameters._from_native(region.objectParameters) if region.useObjectParameters
                      else None)
        return _rebuild(cls, points, name, parameters)

    # ---- what the library makes of it -------------------------------------------------
    def mask(self, width: int = FRAME_WIDTH, height: int = FRAME_HEIGHT, *,
             library: PathLike | None = None) -> npt.NDArray[np.bool_]:
        """The pixels the region holds in a frame of width x height, as the library's IrcamRegionMask
        gives them.

        Parameters
        ----------
        width, height : int
            The frame's, 1 to 4096 each.
        library : str or os.PathLike, optional
            The library file; by default the one the process has loaded
            already (a Camera's), else the package's usual search.

        Returns
        -------
        numpy.ndarray of numpy.bool_
            Of shape (height, width), True for each pixel of the region.

        Raises
        ------
        RegionError
            With the library's reason when it refuses the region.
        """
        native = _regions_library(library)
        width, height = _side(width, "width"), _side(height, "height")
        out = np.zeros((height, width), dtype=np.uint8)
        result = native.IrcamRegionMask(ctypes.byref(self.to_native()), width, height,
                                        out.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8)))
        if result < 0:
            raise _refusal(native, "IrcamRegionMask", result, 0, self, single=True)
        return out.view(np.bool_)


def _rebuild(cls: type[Region], points: Iterable[Any], name: str | None,
             object_parameters: ObjectParameters | None) -> Region:
    region = object.__new__(cls)
    Region.__init__(region, points, name, object_parameters)
    return region


class Point(Region):
    """The pixel nearest to (x, y).

    Parameters
    ----------
    x, y : float
        In the turned frame.
    name : str, optional
    object_parameters : ObjectParameters, optional
    """

    __slots__ = ()
    shape = _native.REGION_POINT
    point_counts = (1,)

    def __init__(self, x: float, y: float, *, name: str | None = None,
                 object_parameters: ObjectParameters | None = None) -> None:
        super().__init__([(x, y)], name, object_parameters)

    @property
    def x(self) -> float:
        """The point's x."""
        return self.points[0][0]

    @property
    def y(self) -> float:
        """The point's y."""
        return self.points[0][1]

    def _arguments(self):
        x, y = self.points[0]
        return [_float_text(x), _float_text(y)]


class _TwoPoints(Region):
    __slots__ = ()
    point_counts = (2,)

    def __init__(self, start: XY, end: XY, *, name: str | None = None,
                 object_parameters: ObjectParameters | None = None) -> None:
        super().__init__([start, end], name, object_parameters)


class Line(_TwoPoints):
    """The digital line from start to end, both ends included.

    Parameters
    ----------
    start, end : (x, y)
    name : str, optional
    object_parameters : ObjectParameters, optional
    """

    __slots__ = ()
    shape = _native.REGION_LINE

    @property
    def start(self) -> XY:
        """The first end, (x, y)."""
        return self.points[0]

    @property
    def end(self) -> XY:
        """The other end, (x, y)."""
        return self.points[1]


class Rectangle(_TwoPoints):
    """Every pixel whose centre lies between two opposite corners (x and y ranges, edges included).

    Parameters
    ----------
    start, end : (x, y)
        Two opposite corners.
    name : str, optional
    object_parameters : ObjectParameters, optional
    """

    __slots__ = ()
    shape = _native.REGION_RECTANGLE


class Ellipse(_TwoPoints):
    """The ellipse inscribed in the rectangle of two opposite corners (a zero half-axis: the line
    between them).

    Parameters
    ----------
    start, end : (x, y)
        Two opposite corners of the rectangle around it.
    name : str, optional
    object_parameters : ObjectParameters, optional
    """

    __slots__ = ()
    shape = _native.REGION_ELLIPSE

    @classmethod
    def around(cls, centre: XY, a: float, b: float, *, name: str | None = None,
               object_parameters: ObjectParameters | None = None) -> Ellipse:
        """The ellipse of a centre and half-axes.

        Parameters
        ----------
        centre : (x, y)
        a, b : float
            The half-axes along x and along y.
        name : str, optional
        object_parameters : ObjectParameters, optional

        Returns
        -------
        Ellipse
        """
        cx, cy = _pair(centre, "centre")
        a, b = real_number(a, "half-axis a"), real_number(b, "half-axis b")
        return cls((cx - a, cy - b), (cx + a, cy + b), name=name, object_parameters=object_parameters)


class Polygon(Region):
    """Every pixel centre inside the polygon of 3 to 64 points (even-odd rule) or on an edge.

    Parameters
    ----------
    points : iterable of (x, y)
        3 to 64.
    name : str, optional
    object_parameters : ObjectParameters, optional
    """

    __slots__ = ()
    shape = _native.REGION_POLYGON
    point_counts = tuple(range(3, MAX_POLYGON_POINTS + 1))

    def __init__(self, points: Iterable[Any], *, name: str | None = None,
                 object_parameters: ObjectParameters | None = None) -> None:
        super().__init__(list(points), name, object_parameters)

    def _arguments(self):
        return ["[" + ", ".join(super()._arguments()) + "]"]


_CLASSES: tuple[type[Region], ...] = (Point, Line, Rectangle, Ellipse, Polygon)
_SHAPES = {cls.shape: cls for cls in _CLASSES}
_SHAPE_NAMES = {cls.__name__.lower(): cls for cls in _SHAPES.values()}


def _side(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"the frame's {what} is a whole number, not {value!r}")
    if not 1 <= value <= _native.MAX_FRAME_SIDE:
        raise ValueError(f"the frame's {what} {value} is outside 1 to {_native.MAX_FRAME_SIDE}")
    return int(value)


@dataclasses.dataclass(frozen=True, eq=False)
class RegionStatistics:
    """One region's statistics over one frame, the library's (IrcamRegionStatistics).

    With no pixel, min, max, mean and std are NaN and the positions None.
    Two statistics are equal when every field is, NaN equal to NaN (the
    library's are bit for bit the same for the same pixels and reference).

    Attributes
    ----------
    min, max, mean : float
        Degrees C of the region's pixels that have a temperature.
    std : float
        Their population standard deviation (mean and spread summed in
        double).
    pixel_count : int
        Those pixels (inside the frame, with a temperature).
    no_temperature_count : int
        The region's pixels inside the frame without a temperature.
    min_pos, max_pos : (int, int) or None
        (x, y) of the first coldest and hottest pixel in row order (y, then
        x).
    """

    min: float
    max: float
    mean: float
    std: float
    pixel_count: int
    no_temperature_count: int
    min_pos: tuple[int, int] | None
    max_pos: tuple[int, int] | None

    def _key(self):
        return tuple("nan" if isinstance(v, float) and math.isnan(v) else v
                     for v in dataclasses.astuple(self))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, RegionStatistics) and self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    @classmethod
    def from_native(cls, s: _native.IrcamRegionStatistics) -> RegionStatistics:
        """The statistics of the library's IrcamRegionStatistics."""
        def position(x, y):
            return None if x < 0 or y < 0 else (int(x), int(y))
        return cls(s.minimum, s.maximum, s.mean, s.standardDeviation, s.pixelCount, s.noTemperatureCount,
                   position(s.minimumX, s.minimumY), position(s.maximumX, s.maximumY))

    def to_native(self) -> _native.IrcamRegionStatistics:
        """As the library's IrcamRegionStatistics (for an AlarmSet)."""
        s = _native.IrcamRegionStatistics()
        s.size = ctypes.sizeof(s)
        s.pixelCount, s.noTemperatureCount = self.pixel_count, self.no_temperature_count
        s.minimum, s.maximum, s.mean, s.standardDeviation = self.min, self.max, self.mean, self.std
        s.minimumX, s.minimumY = self.min_pos if self.min_pos is not None else (-1, -1)
        s.maximumX, s.maximumY = self.max_pos if self.max_pos is not None else (-1, -1)
        return s


def statistics_at(address: int, count: int) -> tuple[RegionStatistics, ...]:
    """RegionStatistics of count library entries from address, each entry as long as its size says."""
    out = []
    stride = ctypes.sizeof(_native.IrcamRegionStatistics)
    for i in range(count):
        entry = _native.IrcamRegionStatistics.from_address(address)
        out.append(RegionStatistics.from_native(entry))
        address += entry.size if entry.size >= stride else stride
    return tuple(out)


# ---- the library ------------------------------------------------------------------------
def _regions_library(library: PathLike | None = None, native: _native.Native | None = None) -> _native.Native:
    return _native.with_exports("regions", library, native)


def region_array(regions: Iterable[Region]) -> tuple[list[Region], Any]:
    """The regions (a sequence of Region) as a ctypes array of IrcamRegion."""
    if isinstance(regions, Region) or isinstance(regions, (str, bytes)):
        raise TypeError("regions are a list of regions (a single one: [region])")
    regions = list(regions)
    for i, r in enumerate(regions):
        if not isinstance(r, Region):
            raise TypeError(f"region {i} is a {type(r).__name__}, not an ircam region (Point, Line, Rectangle, "
                            "Ellipse, Polygon)")
    if len(regions) > MAX_REGIONS:
        raise ValueError(f"{len(regions)} regions: the library takes at most {MAX_REGIONS}")
    array = (_native.IrcamRegion * max(1, len(regions)))()
    for i, r in enumerate(regions):
        array[i] = r.to_native()
    return regions, array


def _refusal(native, function, result, index, region, single=False):
    text = native.result_text(result)
    reason = _REGION_REASONS.get(result)
    where = f"region {region!r}" if single else f"region {index} ({region!r})"
    return RegionError(f"{function} refused {where}: {text}" + (f"; for a region: {reason}" if reason else ""),
                       function, result, None if single else index, region)


def find_refused(native: _native.Native, function: str, result: int,
                 regions: Sequence[Region]) -> RegionError | None:
    """The RegionError of the first region the library refuses on its own (by IrcamRegionMask, which
    judges a region as every call does), or None when it takes each of them."""
    one = (ctypes.c_uint8 * 1)()
    for i, r in enumerate(regions):
        own = native.IrcamRegionMask(ctypes.byref(r.to_native()), 1, 1, one)
        if own < 0:
            return _refusal(native, function, own, i, r)
    return None


def check_regions(native: _native.Native, regions: Sequence[Region]) -> None:
    """Raises the RegionError of the first region the library refuses."""
    error = find_refused(native, "IrcamRegionMask", 0, regions)
    if error is not None:
        raise error


def measure(frame: npt.ArrayLike, regions: Sequence[Region], camera: Camera | None = None,
            room_gray: int | None = None, *, library: PathLike | None = None) -> list[RegionStatistics]:
    """The statistics of each region over one frame (IrcamMeasureRegions).

    Parameters
    ----------
    frame : array_like of numpy.uint16
        A 2-D array of gray values (a Frame of a camera, a frame of a
        recording, any height x width of 1 to 4096), in the turned frame's
        coordinates.
    regions : sequence of Region
        At most 64.
    camera : Camera, optional
        The open camera whose conversion applies (its calibration, room
        temperature and object parameters, or a region's own); None: the
        library's default camera (the flat API's) of library= or, without
        it, of the library the process has loaded already (a Camera's), else
        of the package's usual search for it.
    room_gray : int, optional
        The room reference; by default the one a delivered frame's
        statistics used (frame.room_gray), else the camera's
        (camera.room_gray); without a camera and such a frame it is needed.
    library : str or os.PathLike, optional
        The library file, without a camera.

    Returns
    -------
    list of RegionStatistics
        In the regions' order.

    Raises
    ------
    RegionError
        Naming a region the library refuses, with its reason.
    TypeError
        For gray values that are not numpy.uint16.
    ValueError
        For an array that is not 2-D or too large, or no room reference.
    """
    pixels = np.asarray(frame)
    if pixels.dtype != np.uint16:
        raise TypeError(f"measure() takes numpy.uint16 gray values, not {pixels.dtype}")
    if pixels.ndim != 2:
        raise ValueError(f"measure() takes one frame of rows x columns, not an array of shape {pixels.shape}")
    height, width = pixels.shape
    _side(width, "width"), _side(height, "height")
    pixels = np.ascontiguousarray(pixels)
    if room_gray is None:
        room_gray = getattr(frame, "room_gray", None)
    if camera is not None:
        native = _regions_library(native=camera._native)
    else:
        native = _regions_library(library)
        if room_gray is None:
            raise ValueError("measure() without a camera needs room_gray= (the gray value of the room "
                             "temperature), unless the frame carries the one its statistics used")
    regions, array = region_array(regions)
    statistics = (_native.IrcamRegionStatistics * max(1, len(regions)))()
    data = pixels.ctypes.data_as(ctypes.POINTER(ctypes.c_uint16))

    def call(handle, reference):
        return native.IrcamMeasureRegions(handle, data, width, height, reference, array, len(regions), statistics)

    if camera is not None:
        with camera._conversion("IrcamMeasureRegions", {}) as handle:
            result = call(handle, camera._reference(room_gray))
    else:
        result = call(native.default_camera, int(cast(int, room_gray)) & 0xFFFF)
    if result < 0:
        error = find_refused(native, "IrcamMeasureRegions", result, regions)
        if error is not None:
            raise error
        raise IrcamError(f"IrcamMeasureRegions failed: {native.result_text(result)}", "IrcamMeasureRegions",
                         result)
    return [RegionStatistics.from_native(statistics[i]) for i in range(len(regions))]
