"""Alarm rules on the statistics of measurement regions, their states and events.

The library evaluates the rules (one implementation, IrcamSetAlarmRules
for a camera, IrcamAlarmSet* for statistics from anywhere): the package
only carries them to it and its events back.

    cup = ircam.Rectangle((362, 430), (382, 450), name="cup")
    rules = [ircam.Rule.level(cup, alarm=80, pre_alarm=70, hysteresis=2, delay=5, name="cup hot"),
             ircam.Rule.rise(cup, alarm=0.5, window=60, name="cup heating")]   # degrees per second
    cam.regions = [cup]
    cam.alarm_rules = rules
    cam.on_alarm(lambda event: print(event))
"""

from __future__ import annotations

import ctypes
import dataclasses
import enum
import math
import threading
from typing import TYPE_CHECKING, Any, Iterable, Sequence, Union

from . import _native
from .errors import IrcamError, RuleError
from .regions import MAX_REGIONS, Region, RegionStatistics, real_number

from .values import PathLike

if TYPE_CHECKING:
    from ._frame import Frame


class AlarmState(enum.IntEnum):
    """A rule's state (the library's IRCAM_ALARM_NORMAL, _PRE_ALARM, _ALARM)."""

    NORMAL = _native.ALARM_NORMAL
    PRE_ALARM = _native.ALARM_PRE_ALARM
    ALARM = _native.ALARM_ALARM

    def __str__(self) -> str:
        return self.name.lower().replace("_", "-")


def state_of(value: int) -> AlarmState | int:
    """The AlarmState of one of the library's state values (the int itself for one it does not list)."""
    try:
        return AlarmState(value)
    except ValueError:
        return int(value)


KINDS = {"level": _native.ALARM_LEVEL, "difference": _native.ALARM_DIFFERENCE, "rise": _native.ALARM_RISE}
QUANTITIES = {"maximum": _native.QUANTITY_MAXIMUM, "minimum": _native.QUANTITY_MINIMUM,
              "mean": _native.QUANTITY_MEAN}
_QUANTITY_ALIASES = {"max": "maximum", "min": "minimum"}
CONDITIONS = {"above": _native.ALARM_ABOVE, "below": _native.ALARM_BELOW}
EVENT_KINDS = {_native.EVENT_STATE: "state", _native.EVENT_STREAM_LOST: "stream_lost",
               _native.EVENT_STREAM_BACK: "stream_back"}

_RULE_REASONS = {
    _native.E_ARGUMENT: "a kind, quantity or condition the library does not list, or a region that is not one "
                        "of the {regions} regions",
    _native.E_RANGE: "a level that is not a finite number, a pre-alarm level beyond the alarm level (above: "
                     "higher, below: lower), or a hysteresis (0 or more), delay (0 to 86400 s) or window "
                     "(0.1 to 3600 s) outside its range",
    _native.E_SIZE: "the library's rule struct is larger than this package's: the library is newer",
}


def _number(value, what, optional=False):
    if value is None and optional:
        return None
    return real_number(value, f"a rule's {what}")


def _region_reference(value, what):
    if isinstance(value, Region):
        return value
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"a rule's {what} is a region or its index, not {value!r}")
    return int(value.__index__())


@dataclasses.dataclass(frozen=True)
class Rule:
    """An alarm rule: a quantity of a region watched against a level.

    The library checks the ranges when the rules are set (RuleError with
    its reason). A region given as a Region is looked up among the regions
    the rules are set against, once, at that moment. Made most often by
    Rule.level(), Rule.difference() and Rule.rise().

    Parameters
    ----------
    kind : str
        "level" (the quantity), "difference" (region's minus
        other_region's) or "rise" (degrees per second over window).
    region : Region or int
        The region watched: a Region of those set with it, or its index.
    alarm : float
        The alarm level (degrees C; a rise: degrees per second).
    quantity : str
        "maximum" ("max"), "minimum" ("min") or "mean".
    other_region : Region or int, optional
        For a difference: the region subtracted.
    condition : str
        "above" or "below": which side of the levels is the alarm.
    pre_alarm : float, optional
        The pre-alarm level, short of the alarm level; None: none.
    hysteresis : float
        How far back past a level the value must go to leave it.
    delay : float
        Seconds a new state must hold before the state changes (both ways).
    window : float, optional
        A rise's window in seconds (0.1 to 3600); only a rise has one.
    name : str, optional
        The host's own name of it (the library does not see it).

    Raises
    ------
    ValueError
        For a kind, quantity or condition not listed, or an other_region or
        window the kind does not take (or lacks).
    TypeError
        For a level that is not a number, a region that is neither a Region
        nor an index, or a name that is not a str.
    """

    kind: str
    region: Union[Region, int]
    alarm: float
    quantity: str = "maximum"
    other_region: Union[Region, int, None] = None
    condition: str = "above"
    pre_alarm: Union[float, None] = None
    hysteresis: float = 0.0
    delay: float = 0.0
    window: Union[float, None] = None
    name: Union[str, None] = None

    def __post_init__(self) -> None:
        def put(field, value):
            object.__setattr__(self, field, value)

        if self.kind not in KINDS:
            raise ValueError(f"a rule's kind is one of {', '.join(KINDS)}, not {self.kind!r}")
        quantity = _QUANTITY_ALIASES.get(self.quantity, self.quantity)
        if quantity not in QUANTITIES:
            raise ValueError(f"a rule's quantity is one of {', '.join(QUANTITIES)}, not {self.quantity!r}")
        put("quantity", quantity)
        if self.condition not in CONDITIONS:
            raise ValueError(f"a rule's condition is 'above' or 'below', not {self.condition!r}")
        put("region", _region_reference(self.region, "region"))
        if self.kind == "difference":
            if self.other_region is None:
                raise ValueError("a difference rule needs other_region (the region subtracted)")
            put("other_region", _region_reference(self.other_region, "other_region"))
        elif self.other_region is not None:
            raise ValueError(f"a {self.kind} rule has no other_region (only a difference has)")
        if self.kind == "rise" and self.window is None:
            raise ValueError("a rise rule needs window= (seconds, 0.1 to 3600)")
        if self.kind != "rise" and self.window is not None:
            raise ValueError(f"a {self.kind} rule has no window (only a rise has)")
        put("alarm", _number(self.alarm, "alarm level"))
        put("pre_alarm", _number(self.pre_alarm, "pre-alarm level", optional=True))
        put("hysteresis", _number(self.hysteresis, "hysteresis"))
        put("delay", _number(self.delay, "delay"))
        put("window", _number(self.window, "window", optional=True))
        if self.name is not None and not isinstance(self.name, str):
            raise TypeError(f"a rule's name is a str or None, not {type(self.name).__name__}")

    @classmethod
    def level(cls, region: Region | int, alarm: float, **options: Any) -> Rule:
        """A rule of the quantity of region against the levels.

        Parameters
        ----------
        region : Region or int
        alarm : float
            The alarm level, degrees C.
        **options
            quantity=, condition=, pre_alarm=, hysteresis=, delay=, name=.

        Returns
        -------
        Rule
        """
        return cls("level", region, alarm, **options)

    @classmethod
    def difference(cls, region: Region | int, other_region: Region | int, alarm: float, **options: Any) -> Rule:
        """A rule of the quantity of region minus that of other_region against the levels.

        Parameters
        ----------
        region, other_region : Region or int
        alarm : float
            The alarm level, degrees C.
        **options
            quantity=, condition=, pre_alarm=, hysteresis=, delay=, name=.

        Returns
        -------
        Rule
        """
        return cls("difference", region, alarm, other_region=other_region, **options)

    @classmethod
    def rise(cls, region: Region | int, alarm: float, window: float, **options: Any) -> Rule:
        """A rule of the quantity's rise in degrees per second over window seconds against the levels.

        Parameters
        ----------
        region : Region or int
        alarm : float
            The alarm level, degrees per second.
        window : float
            Seconds, 0.1 to 3600.
        **options
            quantity=, condition=, pre_alarm=, hysteresis=, delay=, name=.

        Returns
        -------
        Rule
        """
        return cls("rise", region, alarm, window=window, **options)

    def __eq__(self, other: object) -> bool:
        # NaN levels are NaN, whichever object holds them.
        if not isinstance(other, Rule):
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def _key(self):
        return tuple("nan" if isinstance(v, float) and math.isnan(v) else v
                     for v in (getattr(self, f.name) for f in dataclasses.fields(self)))

    def region_indices(self, regions: Sequence[Region] | None) -> tuple[int, int]:
        """(region, other_region) as indices into regions.

        Parameters
        ----------
        regions : sequence of Region, or None
            None takes indices only.

        Returns
        -------
        region, other_region : int
            other_region 0 for a rule that is not a difference.

        Raises
        ------
        RuleError
            For a Region not among regions.
        """
        def index(value, what):
            if not isinstance(value, Region):
                return value
            if regions is not None:
                for i, r in enumerate(regions):
                    if r is value:
                        return i
                for i, r in enumerate(regions):
                    if r == value:
                        return i
            raise RuleError(f"the rule names {what} {value!r}, which is not among the regions it is set "
                            "against", rule=self)
        other = index(self.other_region, "other region") if self.kind == "difference" else 0
        return index(self.region, "region"), other

    def to_native(self, regions: Sequence[Region] | None = None) -> _native.IrcamAlarmRule:
        """The rule as the library's IrcamAlarmRule, its regions as indices into regions."""
        region, other = self.region_indices(regions)
        r = _native.IrcamAlarmRule()
        r.size = ctypes.sizeof(r)
        r.kind, r.quantity, r.condition = KINDS[self.kind], QUANTITIES[self.quantity], CONDITIONS[self.condition]
        r.region, r.otherRegion = region, other
        r.preAlarmLevel = math.nan if self.pre_alarm is None else self.pre_alarm
        r.alarmLevel, r.hysteresis, r.delaySeconds = self.alarm, self.hysteresis, self.delay
        r.windowSeconds = 0.0 if self.window is None else self.window
        return r

    @classmethod
    def from_native(cls, r: _native.IrcamAlarmRule, regions: Sequence[Region] | None = None,
                    name: str | None = None) -> Rule:
        """The Rule of an IrcamAlarmRule: its regions as indices, or as the Regions of regions.

        Raises
        ------
        ValueError
            For a kind, quantity or condition that is not the library's.
        """
        def region(index):
            return regions[index] if regions is not None and 0 <= index < len(regions) else index
        kind = {v: k for k, v in KINDS.items()}.get(r.kind)
        quantity = {v: k for k, v in QUANTITIES.items()}.get(r.quantity)
        condition = {v: k for k, v in CONDITIONS.items()}.get(r.condition)
        if kind is None or quantity is None or condition is None:
            raise ValueError(f"IrcamAlarmRule of kind {r.kind}, quantity {r.quantity}, condition {r.condition}: "
                             "not the library's")
        return cls(kind, region(r.region), r.alarmLevel, quantity=quantity,
                   other_region=region(r.otherRegion) if kind == "difference" else None, condition=condition,
                   pre_alarm=None if math.isnan(r.preAlarmLevel) else r.preAlarmLevel, hysteresis=r.hysteresis,
                   delay=r.delaySeconds, window=r.windowSeconds if kind == "rise" else None, name=name)


# How far an IrcamAlarmEvent reaches when it has the measurement set.
_EVENT_SET_END = _native.IrcamAlarmEvent.measurementSet.offset + ctypes.sizeof(ctypes.c_uint32)


@dataclasses.dataclass(frozen=True)
class AlarmEvent:
    """A change of a rule's state, or the stream's loss or return (the library's IrcamAlarmEvent).

    Attributes
    ----------
    kind : str
        "state", "stream_lost" or "stream_back" (the library's number for a
        kind the package does not know).
    rule : int
        The rule's index in the rules as set; -1 for the stream's events.
    state : AlarmState
        The new state (stream_lost: ALARM, stream_back: NORMAL).
    previous_state : AlarmState
        The state before.
    value : float
        The rule's value at the change (NaN for the stream's events).
    frame_number : int
        The frame that made the change (a loss: the last frame before it).
    timestamp_ns : int
        That frame's library timestamp (a loss: when it was noticed).
    rule_name : str or None
        The name of the rule at that index when the event came.
    time_ns : int or None
        time.time_ns() when the event reached the package (None for an
        AlarmSet's).
    measurement_set : int or None
        The library's number of the camera's regions and rules the event is
        of (the stream's events: the set in force); 0 for an AlarmSet's;
        None from a library without it.
    """

    kind: Union[str, int]
    rule: int
    state: Union[AlarmState, int]
    previous_state: Union[AlarmState, int]
    value: float
    frame_number: int
    timestamp_ns: int
    rule_name: Union[str, None] = dataclasses.field(default=None, compare=False)
    time_ns: Union[int, None] = dataclasses.field(default=None, compare=False)
    measurement_set: Union[int, None] = dataclasses.field(default=None, compare=False)

    @classmethod
    def from_native(cls, e: _native.IrcamAlarmEvent, rule_name: str | None = None,
                    time_ns: int | None = None) -> AlarmEvent:
        """The event of the library's IrcamAlarmEvent."""
        measurement_set = e.measurementSet if e.size >= _EVENT_SET_END else None
        return cls(EVENT_KINDS.get(e.kind, int(e.kind)), e.rule, state_of(e.state), state_of(e.previousState),
                   e.value, e.frameNumber, e.timestampNs, rule_name, time_ns, measurement_set)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, AlarmEvent):
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self):
        return hash(self._key())

    def _key(self):
        value = "nan" if math.isnan(self.value) else self.value
        return (self.kind, self.rule, self.state, self.previous_state, value, self.frame_number, self.timestamp_ns)

    def __str__(self) -> str:
        if self.kind == "stream_lost":
            return f"stream lost after frame {self.frame_number}"
        if self.kind == "stream_back":
            return f"stream back at frame {self.frame_number}"
        name = f" ({self.rule_name})" if self.rule_name else ""
        return (f"rule {self.rule}{name}: {self.previous_state} -> {self.state} at {self.value:.2f}, "
                f"frame {self.frame_number}")


# ---- the library --------------------------------------------------------------------------
def _alarms_library(library: PathLike | None = None, native: _native.Native | None = None) -> _native.Native:
    return _native.with_exports("alarms", library, native)


def rule_array(rules: Iterable[Rule], regions: Sequence[Region] | None) -> tuple[list[Rule], Any]:
    """(rules as a list, a ctypes array of their IrcamAlarmRule), regions as indices into regions."""
    if isinstance(rules, Rule) or isinstance(rules, (str, bytes)):
        raise TypeError("alarm rules are a list of rules (a single one: [rule])")
    rules = list(rules)
    for i, r in enumerate(rules):
        if not isinstance(r, Rule):
            raise TypeError(f"rule {i} is a {type(r).__name__}, not an ircam.Rule")
    if len(rules) > MAX_REGIONS:
        raise ValueError(f"{len(rules)} rules: the library takes at most {MAX_REGIONS}")
    array = (_native.IrcamAlarmRule * max(1, len(rules)))()
    for i, r in enumerate(rules):
        try:
            array[i] = r.to_native(regions)
        except RuleError as error:
            raise RuleError(f"rule {i}: {error}", index=i, rule=r) from None
    return rules, array


def _explain(native, function, result, index, rule, region_count):
    text = native.result_text(result)
    reason = _RULE_REASONS.get(result, "").format(regions=region_count)
    where = f"rule {index} ({rule!r})" if index is not None else "the rules"
    return RuleError(f"{function} refused {where}: {text}" + (f"; for a rule: {reason}" if reason else ""), function,
                     result, index, rule)


def refusal(native: _native.Native, function: str, result: int, rules: Sequence[Rule], array: Any,
            region_count: int) -> RuleError:
    """The RuleError of a refusal: the first rule the library refuses on its own against
    region_count regions (IrcamAlarmSetCreate judges rules as IrcamSetAlarmRules does), else the
    rules as a whole."""
    for i, rule in enumerate(rules):
        own = check_rules(native, array, i, 1, region_count)
        if own < 0:
            return _explain(native, function, own, i, rule, region_count)
    return _explain(native, function, result, None, None, region_count)


def check_rules(native: _native.Native, array: Any, first: int, count: int, region_count: int) -> int:
    """IrcamAlarmSetCreate's result for count rules of array from first (the set is destroyed again)."""
    handle = ctypes.c_void_p()
    pointer = ctypes.cast(ctypes.byref(array, first * ctypes.sizeof(_native.IrcamAlarmRule)),
                          ctypes.POINTER(_native.IrcamAlarmRule))
    result = native.IrcamAlarmSetCreate(pointer, count, region_count, ctypes.byref(handle))
    if result == _native.OK and handle.value:
        native.IrcamAlarmSetDestroy(handle)
    return result


def _region_count(regions):
    if isinstance(regions, bool) or not (hasattr(regions, "__index__") or hasattr(regions, "__len__")):
        raise TypeError(f"regions is a count or a list of regions, not {regions!r}")
    if hasattr(regions, "__index__"):
        return int(regions.__index__()), None
    regions = list(regions)
    return len(regions), regions


class AlarmSet:
    """The library's alarm evaluation without a camera, for statistics from anywhere.

    For a recording, or measure() of frames of one's own:
    IrcamAlarmSetCreate, Evaluate, States, Destroy. The rules are checked as a camera checks them (RuleError with the
    library's reason). evaluate() takes one frame's statistics in the
    regions' order (at least as many as the set's regions) with its frame
    number and timestamp (nanoseconds of a
    monotonic clock: the delays and rises follow them), or a Frame that
    carries its statistics; it gives the events of the changes that frame
    made. Safe to share between threads (one evaluation at a time).

    Parameters
    ----------
    rules : iterable of Rule
        At most 64.
    regions : sequence of Region, or int
        The regions the rules name, or their count (the rules then name
        regions by index).
    library : str or os.PathLike, optional
        The library file; by default the one the process has loaded
        already (a Camera's), else the package's usual search for it.

    Raises
    ------
    RuleError
        With the library's reason for a rule it refuses.

    Attributes
    ----------
    rules : tuple of Rule
    region_count : int
    events_lost : int
        Events beyond what one evaluation had room for.

    Examples
    --------
    >>> with ircam.AlarmSet(rules, regions) as alarms:  # doctest: +SKIP
    ...     for frame in frames:
    ...         for event in alarms.evaluate(ircam.measure(frame, regions, camera=cam),
    ...                                      frame.frame_number, frame.timestamp_ns):
    ...             print(event)
    """

    def __init__(self, rules: Iterable[Rule], regions: Sequence[Region] | int, *,
                 library: PathLike | None = None) -> None:
        self._native = _alarms_library(library)
        self.region_count, region_list = _region_count(regions)
        rule_list, array = rule_array(rules, region_list)
        self.rules = tuple(rule_list)
        self.events_lost = 0  # events beyond what one evaluation had room for
        self._lock = threading.Lock()
        handle = ctypes.c_void_p()
        result = self._native.IrcamAlarmSetCreate(array, len(self.rules), self.region_count, ctypes.byref(handle))
        if result != _native.OK:
            raise refusal(self._native, "IrcamAlarmSetCreate", result, self.rules, array, self.region_count)
        self._handle: int | None = handle.value
        self._statistics = (_native.IrcamRegionStatistics * max(1, self.region_count))()
        self._events = (_native.IrcamAlarmEvent * max(1, len(self.rules)))()

    def _live(self):
        if self._handle is None:
            raise IrcamError("the AlarmSet is closed", "IrcamAlarmSetEvaluate")
        return self._handle

    def evaluate(self, statistics: Sequence[RegionStatistics] | Frame, frame_number: int | None = None,
                 timestamp_ns: int | None = None) -> list[AlarmEvent]:
        """The events of the changes one frame's statistics make.

        Parameters
        ----------
        statistics : sequence of RegionStatistics, or Frame
            In the regions' order (at least as many as the set's regions),
            or a Frame with its statistics, frame_number and timestamp_ns.
        frame_number : int, optional
            The frame's number (a Frame's own by default).
        timestamp_ns : int, optional
            Nanoseconds of a monotonic clock: the delays and rises follow
            them (a Frame's own by default; needed otherwise).

        Returns
        -------
        list of AlarmEvent

        Raises
        ------
        ValueError
            Without a timestamp.
        TypeError
            For statistics that are not RegionStatistics.
        IrcamError
            When the set is closed or the library refuses the statistics.
        """
        if hasattr(statistics, "statistics") and not isinstance(statistics, (list, tuple)):
            frame: Any = statistics
            statistics = frame.statistics
            frame_number = frame.frame_number if frame_number is None else frame_number
            timestamp_ns = frame.timestamp_ns if timestamp_ns is None else timestamp_ns
        if timestamp_ns is None:
            raise ValueError("evaluate() needs the frame's timestamp_ns (the delays and rises follow it)")
        statistics = list(statistics)
        for i, s in enumerate(statistics):
            if not isinstance(s, RegionStatistics):
                raise TypeError(f"statistics {i} is a {type(s).__name__}, not an ircam.RegionStatistics")
        with self._lock:
            handle = self._live()
            if len(statistics) > len(self._statistics):
                self._statistics = (_native.IrcamRegionStatistics * len(statistics))()
            for i, s in enumerate(statistics):
                self._statistics[i] = s.to_native()
            result = self._native.IrcamAlarmSetEvaluate(handle, int(frame_number or 0), int(timestamp_ns),
                                                        self._statistics, len(statistics), self._events,
                                                        len(self._events))
            if result < 0:
                reason = self._native.result_text(result)
                if len(statistics) < self.region_count:
                    reason += f" (the set is for {self.region_count} regions; {len(statistics)} statistics given)"
                raise IrcamError(f"IrcamAlarmSetEvaluate refused the statistics: {reason}",
                                 "IrcamAlarmSetEvaluate", result)
            kept = min(result, len(self._events))
            self.events_lost += result - kept
            return [AlarmEvent.from_native(self._events[i], self._name(self._events[i].rule)) for i in range(kept)]

    def _name(self, index):
        return self.rules[index].name if 0 <= index < len(self.rules) else None

    @property
    def states(self) -> tuple[AlarmState | int, ...]:
        """Each rule's AlarmState now, in the rules' order."""
        with self._lock:
            handle = self._live()
            states = (ctypes.c_int32 * max(1, len(self.rules)))()
            result = self._native.IrcamAlarmSetStates(handle, states, len(self.rules))
            if result < 0:
                raise IrcamError(f"IrcamAlarmSetStates failed: {self._native.result_text(result)}",
                                 "IrcamAlarmSetStates", result)
            return tuple(state_of(states[i]) for i in range(min(result, len(self.rules))))

    def close(self) -> None:
        """Frees the library's set; nothing when it is closed already."""
        with self._lock:
            handle, self._handle = self._handle, None
        if handle is not None:
            self._native.IrcamAlarmSetDestroy(handle)

    def __enter__(self) -> AlarmSet:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass
