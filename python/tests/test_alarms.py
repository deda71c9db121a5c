"""Alarm rules: their structs, the library's evaluation through an AlarmSet of statistics made up
here, and a live camera's events through the callback and the iterator."""

import logging
import math
import signal
import threading
import time

import numpy as np
import pytest

import ircam
from ircam import _native

NORMAL, PRE, ALARM = ircam.AlarmState.NORMAL, ircam.AlarmState.PRE_ALARM, ircam.AlarmState.ALARM
S = 1_000_000_000  # nanoseconds a second


def stats(maximum, minimum=None, mean=None):
    """A region's statistics with these values (NaN and no pixel for maximum None)."""
    if maximum is None:
        return ircam.RegionStatistics(math.nan, math.nan, math.nan, math.nan, 0, 0, None, None)
    minimum = maximum - 30 if minimum is None else minimum
    mean = (maximum + minimum) / 2 if mean is None else mean
    return ircam.RegionStatistics(float(minimum), float(maximum), float(mean), 1.0, 100, 0, (0, 0), (1, 1))


def run(rules, frames, regions=2):
    """Evaluates frames [(seconds, [statistics per region])] through an AlarmSet: the events as
    (frame index, rule, previous state, state), the set's states after them, and the events."""
    out, events = [], []
    with ircam.AlarmSet(rules, regions) as alarms:
        for index, (seconds, values) in enumerate(frames):
            for e in alarms.evaluate(values, 1000 + index, int(seconds * S)):
                assert e.kind == "state" and e.frame_number == 1000 + index and e.timestamp_ns == int(seconds * S)
                out.append((index, e.rule, e.previous_state, e.state))
                events.append(e)
        return out, alarms.states, events


def series(*values, step=0.1):
    """Frames step seconds apart with region 0 at each value (region 1 at 20 degrees)."""
    return [(i * step, [v if isinstance(v, ircam.RegionStatistics) else stats(v), stats(20.0)])
            for i, v in enumerate(values)]


# Each case: rules, frames, the events expected (frame index, rule, previous, new).
EVALUATIONS = {
    "above, pre-alarm and hysteresis": (
        [ircam.Rule.level(0, alarm=80, pre_alarm=70, hysteresis=2)],
        series(50, 75, 85, 79, 77, 69, 67),
        [(1, 0, NORMAL, PRE), (2, 0, PRE, ALARM), (4, 0, ALARM, PRE), (6, 0, PRE, NORMAL)]),
    "below, on the minimum": (
        [ircam.Rule.level(0, alarm=10, quantity="min", condition="below", hysteresis=1)],
        series(stats(60, 12), stats(60, 9), stats(60, 10.5), stats(60, 11.5)),
        [(1, 0, NORMAL, ALARM), (3, 0, ALARM, NORMAL)]),
    "mean": (
        [ircam.Rule.level(0, alarm=40, quantity="mean")],
        series(stats(90, 0, 30), stats(30, 0, 45)),
        [(1, 0, NORMAL, ALARM)]),
    "difference of two regions": (
        [ircam.Rule.difference(0, 1, alarm=15)],  # region 1 is at 20 degrees
        series(30, 36, 34),
        [(1, 0, NORMAL, ALARM), (2, 0, ALARM, NORMAL)]),
    "difference, the other way round": (
        [ircam.Rule.difference(1, 0, alarm=-15, condition="below")],
        series(30, 36),
        [(1, 0, NORMAL, ALARM)]),
    "a delay both ways": (
        [ircam.Rule.level(0, alarm=80, delay=1.0)],
        [(0.0, [stats(85), stats(20)]), (0.5, [stats(85), stats(20)]), (1.2, [stats(85), stats(20)]),
         (1.3, [stats(50), stats(20)]), (2.0, [stats(50), stats(20)]), (2.5, [stats(50), stats(20)])],
        [(2, 0, NORMAL, ALARM), (5, 0, ALARM, NORMAL)]),
    "a delay a short return resets": (
        [ircam.Rule.level(0, alarm=80, delay=1.0)],
        [(0.0, [stats(85), stats(20)]), (0.6, [stats(50), stats(20)]), (1.2, [stats(85), stats(20)]),
         (2.0, [stats(85), stats(20)]), (2.4, [stats(85), stats(20)])],
        [(4, 0, NORMAL, ALARM)]),
    "a region without pixels changes nothing": (
        [ircam.Rule.level(0, alarm=80)],
        series(85, None, None, 50, None),
        [(0, 0, NORMAL, ALARM), (3, 0, ALARM, NORMAL)]),
    "rules in their order, each its own": (
        [ircam.Rule.level(1, alarm=10), ircam.Rule.level(0, alarm=90), ircam.Rule.level(0, alarm=60)],
        series(70, 95),
        [(0, 0, NORMAL, ALARM), (0, 2, NORMAL, ALARM), (1, 1, NORMAL, ALARM)]),
}


@pytest.mark.parametrize("name", list(EVALUATIONS))
def test_an_alarm_set_evaluates_each_field_of_a_rule(library, name):
    rules, frames, expected = EVALUATIONS[name]
    events, states, _ = run(rules, frames)
    assert events == expected
    last = {rule: state for _, rule, _, state in expected}
    assert states == tuple(last.get(i, NORMAL) for i in range(len(rules)))


def test_a_rise_is_degrees_per_second_over_its_window(library):
    rule = ircam.Rule.rise(0, alarm=0.5, window=10.0, name="heating")
    frames = [(t / 4, [stats(20.0 + 1.0 * t / 4), stats(20.0)]) for t in range(60)]  # 1 degree a second, 15 s
    events, states, raw = run([rule], frames)
    assert [e[1:] for e in events] == [(0, NORMAL, ALARM)] and states == (ALARM,)
    first = frames[events[0][0]][0]
    assert 5.0 <= first <= 6.0  # no value until a kept sample is half a window old
    assert raw[0].value == pytest.approx(1.0, rel=0.05) and raw[0].rule_name == "heating"
    flat = [(t / 4, [stats(20.0 + 0.1 * t / 4), stats(20.0)]) for t in range(60)]
    assert run([rule], flat)[0] == []


def test_an_alarm_set_takes_a_frame_with_its_statistics(library):
    frame = ircam.Frame.arrived(np.zeros((2, 2), np.uint16), 1, 0, 0, 77, 5 * S,
                                statistics=(stats(85), stats(20)))
    with ircam.AlarmSet([ircam.Rule.level(0, alarm=80)], 2) as alarms:
        event, = alarms.evaluate(frame)
    assert (event.frame_number, event.timestamp_ns, event.state, event.value) == (77, 5 * S, ALARM, 85.0)
    assert str(event) == "rule 0: normal -> alarm at 85.00, frame 77"


def test_rules_go_to_the_librarys_struct_and_back():
    cup, wall = ircam.Rectangle((0, 0), (5, 5), name="cup"), ircam.Point(9, 9, name="wall")
    rules = [ircam.Rule.level(cup, alarm=80, pre_alarm=70, hysteresis=2, delay=5, name="hot"),
             ircam.Rule.difference(wall, cup, alarm=-3.5, quantity="mean", condition="below"),
             ircam.Rule.rise(1, alarm=0.25, window=60, quantity="max")]
    for rule in rules:
        native = rule.to_native([cup, wall])
        assert native.size == 44
        back = ircam.Rule.from_native(native, [cup, wall], name=rule.name)
        assert back == (rule if isinstance(rule.region, ircam.Region) else
                        ircam.Rule.rise(wall, alarm=0.25, window=60))
        assert ircam.Rule.from_native(native).region == native.region  # indices without the regions
    assert math.isnan(rules[1].to_native([cup, wall]).preAlarmLevel)
    assert rules[1].to_native([cup, wall]).otherRegion == 0 and rules[1].to_native([cup, wall]).region == 1
    assert rules[2].quantity == "maximum" and rules[2].to_native().windowSeconds == 60
    same = ircam.Rectangle((0, 0), (5, 5), name="cup")  # an equal region stands for it
    assert rules[0].to_native([wall, same]).region == 1
    with pytest.raises(ircam.RuleError, match="not among the regions"):
        rules[0].to_native([wall])


@pytest.mark.parametrize("make, error, text", [
    (lambda: ircam.Rule("limit", 0, 80), ValueError, "kind is one of level, difference, rise"),
    (lambda: ircam.Rule.level(0, 80, quantity="median"), ValueError, "quantity"),
    (lambda: ircam.Rule.level(0, 80, condition="over"), ValueError, "'above' or 'below'"),
    (lambda: ircam.Rule("difference", 0, 80), ValueError, "needs other_region"),
    (lambda: ircam.Rule.level(0, 80, other_region=1), ValueError, "only a difference"),
    (lambda: ircam.Rule("rise", 0, 1.0), ValueError, "needs window"),
    (lambda: ircam.Rule.level(0, 80, window=5), ValueError, "only a rise"),
    (lambda: ircam.Rule.level(True, 80), TypeError, "region or its index"),
    (lambda: ircam.Rule.level("cup", 80), TypeError, "region or its index"),
    (lambda: ircam.Rule.level(0, "80"), TypeError, "not a number"),
    (lambda: ircam.Rule.level(0, 80, name=1), TypeError, "name"),
])
def test_a_rule_that_cannot_be_a_rule_is_refused_when_made(make, error, text):
    with pytest.raises(error, match=text):
        make()


REFUSED = [
    (ircam.Rule.level(2, alarm=80), _native.E_ARGUMENT),
    (ircam.Rule.difference(0, 5, alarm=80), _native.E_ARGUMENT),
    (ircam.Rule.level(0, alarm=math.inf), _native.E_RANGE),
    (ircam.Rule.level(0, alarm=80, pre_alarm=90), _native.E_RANGE),
    (ircam.Rule.level(0, alarm=10, pre_alarm=5, condition="below"), _native.E_RANGE),
    (ircam.Rule.level(0, alarm=80, hysteresis=-1), _native.E_RANGE),
    (ircam.Rule.level(0, alarm=80, delay=86401), _native.E_RANGE),
    (ircam.Rule.rise(0, alarm=1, window=0.05), _native.E_RANGE),
    (ircam.Rule.rise(0, alarm=1, window=3601), _native.E_RANGE),
]


@pytest.mark.parametrize("rule, result", REFUSED, ids=[repr(r) for r, _ in REFUSED])
def test_a_rule_the_library_refuses_raises_its_reason_and_names_the_rule(library, rule, result):
    good = ircam.Rule.level(1, alarm=50)
    with pytest.raises(ircam.RuleError, match=r"IrcamAlarmSetCreate refused rule 1 \(") as refused:
        ircam.AlarmSet([good, rule], 2)
    assert isinstance(refused.value, ValueError) and refused.value.index == 1 and refused.value.rule is rule
    assert refused.value.result == result
    assert _native.load(library)[0].result_text(result) in str(refused.value)


def test_an_alarm_set_refuses_what_it_cannot_evaluate(library):
    alarms = ircam.AlarmSet([ircam.Rule.level(1, alarm=80)], [ircam.Point(1, 1), ircam.Point(2, 2)])
    with pytest.raises(ircam.IrcamError, match="the set is for 2 regions; 1 statistics given"):
        alarms.evaluate([stats(1)], 1, 0)
    with pytest.raises(ValueError, match="timestamp_ns"):
        alarms.evaluate([stats(1), stats(2)], 1)
    with pytest.raises(TypeError, match="not an ircam.RegionStatistics"):
        alarms.evaluate([stats(1), 85.0], 1, 0)
    assert alarms.states == (NORMAL,)
    alarms.close()
    alarms.close()
    with pytest.raises(ircam.IrcamError, match="closed"):
        alarms.evaluate([stats(1), stats(2)], 1, 0)
    with pytest.raises(TypeError, match="a list of rules"):
        ircam.AlarmSet(ircam.Rule.level(0, alarm=80), 1)
    with pytest.raises(ValueError, match="at most 64"):
        ircam.AlarmSet([ircam.Rule.level(0, alarm=80)] * 65, 1)


# ---- a camera's rules and events ---------------------------------------------------------
CUP = ircam.Rectangle((362, 430), (382, 450), name="cup")   # the simulator's cup, about 60 degrees
WALL = ircam.Ellipse.around((440, 100), 30, 20, name="wall")  # the wall, about 24 degrees


class Collector:
    """An on_alarm callback that keeps the events; wait(n) waits (bounded) until it has n."""

    def __init__(self):
        self.events = []
        self.threads = set()
        self._changed = threading.Condition()

    def __call__(self, event):
        with self._changed:
            self.events.append(event)
            self.threads.add(threading.get_ident())
            self._changed.notify_all()

    def wait(self, n, timeout=10.0):
        with self._changed:
            assert self._changed.wait_for(lambda: len(self.events) >= n, timeout), \
                f"{len(self.events)} alarm events within {timeout} s, not {n}: {self.events}"
            return list(self.events)


def state_events(events):
    return [(e.rule, e.previous_state, e.state) for e in events if e.kind == "state"]


def test_a_cameras_rules_raise_events_to_the_callback_and_the_iterator(camera, start_simulator):
    sim = start_simulator()
    collected = Collector()
    camera.regions = [CUP, WALL]
    camera.alarm_rules = [ircam.Rule.level(CUP, alarm=50, name="cup hot"), ircam.Rule.level(WALL, alarm=100),
                          ircam.Rule.level(0, alarm=90, pre_alarm=50)]
    assert camera.on_alarm(collected) is collected
    with camera as cam:
        events = collected.wait(2)
        assert state_events(events) == [(0, NORMAL, ALARM), (2, NORMAL, PRE)]
        assert events[0].rule_name == "cup hot" and events[0].value == pytest.approx(60.0, abs=1.5)
        assert collected.threads and threading.get_ident() not in collected.threads  # the library's thread
        assert list(cam.alarm_events(timeout=0.05)) == events[:2]
        assert cam.alarm_states == (ALARM, NORMAL, PRE)

        # The frames carry the states, and an AlarmSet fed their statistics comes to the same
        # (the frames queued before the regions were given to the library at the open left aside).
        cam.discard_frames()
        with ircam.AlarmSet(cam.alarm_rules, cam.regions) as alarms:
            for _ in range(5):
                frame = cam.next_frame()
                alarms.evaluate(frame)
                assert frame.alarm_states == alarms.states == (ALARM, NORMAL, PRE)

        sim.cap_on()  # a uniform scene at the wall's temperature: the cup is gone
        events = collected.wait(4)
        assert state_events(events[2:]) == [(0, ALARM, NORMAL), (2, PRE, NORMAL)]
        assert cam.alarm_states == (NORMAL,) * 3
        first = next(cam.alarm_events(timeout=10))
        assert first == events[2]
        assert cam.alarm_callback_failures == 0 and cam.alarm_events_dropped == 0
    # Closed: the iterator gives what is still queued, then ends.
    assert list(camera.alarm_events())[:1] == events[3:4]
    assert list(camera.alarm_events()) == []
    assert camera.alarm_rules[0].name == "cup hot" and camera.alarm_rules[0].region is CUP


def test_a_failing_callback_is_reported_and_the_others_still_get_the_event(camera, start_simulator, caplog):
    start_simulator()
    collected = Collector()

    def broken(event):
        raise RuntimeError("the host's own mistake")

    camera.regions = [CUP]
    camera.alarm_rules = [ircam.Rule.level(0, alarm=50)]
    camera.on_alarm(broken)
    camera.on_alarm(collected)
    with caplog.at_level(logging.ERROR, logger="ircam"), camera as cam:
        collected.wait(1)
        assert cam.alarm_callback_failures == 1
        assert next(cam.alarm_events(timeout=5)).state == ALARM
    failures = [r for r in caplog.records if "alarm callback" in r.getMessage()]
    assert len(failures) == 1 and "the host's own mistake" in caplog.text and failures[0].exc_info
    camera.remove_alarm_callback(broken)
    with pytest.raises(ValueError):
        camera.remove_alarm_callback(broken)
    with pytest.raises(TypeError):
        camera.on_alarm("print")


def test_the_event_queue_keeps_the_newest_and_counts_what_it_dropped(library, start_simulator):
    start_simulator()
    collected = Collector()
    cam = ircam.Camera(address="127.0.0.2", library=library, timeout=3.0, alarm_queue_size=2)
    cam.regions = [CUP]
    cam.alarm_rules = [ircam.Rule.level(0, alarm=level) for level in (50, 40, 30)]  # all three at once
    cam.on_alarm(collected)
    with cam:
        collected.wait(3)
        assert [e.rule for e in cam.alarm_events(timeout=0)] == [1, 2]
        assert cam.alarm_events_dropped == 1


def test_a_stalled_stream_raises_stream_lost_and_its_return_stream_back(library, start_simulator):
    sim = start_simulator()
    collected = Collector()
    cam = ircam.Camera(address="127.0.0.2", library=library, timeout=3.0, stream_timeout=0.3)
    cam.on_alarm(collected)
    with cam:
        cam.next_frame()
        sim.process.send_signal(signal.SIGSTOP)  # the camera falls silent
        lost = collected.wait(1, timeout=20)[0]
        assert (lost.kind, lost.rule, lost.state, lost.previous_state) == ("stream_lost", -1, ALARM, NORMAL)
        assert math.isnan(lost.value) and str(lost).startswith("stream lost")
        sim.process.send_signal(signal.SIGCONT)
        back = collected.wait(2, timeout=20)[1]
        assert (back.kind, back.rule, back.state) == ("stream_back", -1, NORMAL)
        assert back.frame_number > lost.frame_number
    for bad in (0.05, 4000, -1):
        with pytest.raises(ValueError, match="stream_timeout"):
            ircam.Camera(address="127.0.0.2", library=library, stream_timeout=bad)


@pytest.mark.parametrize("opened", [False, True], ids=["closed", "open"])
def test_refused_rules_and_regions_name_the_culprit_and_change_nothing(camera, opened):
    if opened:
        camera.open()
    camera.regions = [CUP, WALL]
    rules = [ircam.Rule.level(CUP, alarm=50), ircam.Rule.difference(CUP, WALL, alarm=20)]
    camera.alarm_rules = rules
    with pytest.raises(ircam.RuleError, match=r"refused rule 1 \(.*pre_alarm=90") as refused:
        camera.alarm_rules = [rules[0], ircam.Rule.level(0, alarm=80, pre_alarm=90)]
    assert refused.value.index == 1 and refused.value.result == _native.E_RANGE
    with pytest.raises(ircam.RuleError, match="not among the regions"):
        camera.alarm_rules = [ircam.Rule.level(ircam.Point(1, 1), alarm=50)]
    with pytest.raises(ircam.RuleError, match="refused rule 0 .*not one of the 2 regions"):
        camera.alarm_rules = [ircam.Rule.level(2, alarm=50)]
    with pytest.raises(ircam.RegionError, match="alarm rule 1 .* names region 1, and the regions would be 1"):
        camera.regions = [CUP]
    assert camera.alarm_rules == tuple(rules) and camera.regions == (CUP, WALL)
    camera.alarm_rules = []
    camera.regions = [CUP]
    assert camera.alarm_rules == () and camera.regions == (CUP,)
    if opened:
        assert camera.alarm_states == ()
    else:
        with pytest.raises(ircam.IrcamError, match="not open"):
            camera.alarm_states


def test_the_iterator_ends_when_quiet_for_its_timeout_and_when_closed(camera):
    with camera as cam:
        start = time.monotonic()
        assert list(cam.alarm_events(timeout=0.2)) == []
        assert time.monotonic() - start >= 0.2
        waiting = cam.alarm_events()  # no timeout: until the camera closes
        ended = threading.Event()
        threading.Thread(target=lambda: (list(waiting), ended.set()), daemon=True).start()
    assert ended.wait(10)


def test_a_library_without_alarms_opens_with_the_options_it_knows(camera, start_simulator, monkeypatch):
    """A library before the alarms gets the options struct as it ended then (at context); this one
    takes that size too."""
    start_simulator()
    native = camera._native
    opened = []
    real_open = native.IrcamOpen

    def open_seen(options, handle):
        opened.append(options._obj.size)
        return real_open(options, handle)

    monkeypatch.setattr(native, "has_alarms", False)
    monkeypatch.setattr(native, "IrcamOpen", open_seen)
    collected = Collector()
    camera.on_alarm(collected)
    with camera as cam:
        cam.next_frame()
        with pytest.raises(ircam.IrcamError, match="has no alarms.*older than this package"):
            cam.alarm_rules = [ircam.Rule.level(0, alarm=50)]
    assert opened == [_native.OPTIONS_SIZE_BEFORE_ALARMS] and collected.events == []


@pytest.mark.parametrize("opened", [False, True], ids=["closed", "open"])
def test_set_measurement_changes_regions_and_rules_together(camera, opened):
    """The regions shrink under new rules in one call; refusals change neither; an open camera's
    sets are numbered one after the other."""
    if opened:
        camera.open()
    camera.regions = [CUP, WALL]
    rules = [ircam.Rule.difference(CUP, WALL, alarm=20)]
    camera.alarm_rules = rules
    with pytest.raises(ircam.RegionError):
        camera.regions = [WALL]
    kept = (ircam.Rule.level(WALL, alarm=50),)
    first = camera.set_measurement([WALL], kept)
    assert camera.regions == (WALL,) and camera.alarm_rules == kept
    with pytest.raises(ircam.RuleError, match="refused rule 0 .*not one of the 1 regions"):
        camera.set_measurement([CUP], [ircam.Rule.level(1, alarm=50)])
    with pytest.raises(ircam.RuleError, match=r"refused rule 0 \(.*pre_alarm=90"):
        camera.set_measurement([CUP, WALL], [ircam.Rule.level(0, alarm=80, pre_alarm=90)])
    assert camera.regions == (WALL,) and camera.alarm_rules == kept
    second = camera.set_measurement([], [])
    assert camera.regions == () and camera.alarm_rules == ()
    if opened:
        assert second == first + 1 and first >= 1
        assert camera.alarm_states == ()
    else:
        assert first is None and second is None


def test_frames_and_events_name_the_measurement_set_they_are_of(camera, start_simulator):
    start_simulator()
    collected = Collector()
    camera.on_alarm(collected)
    sizes = {}  # set number -> (regions, rules)
    with camera as cam:
        for regions, rules in (([CUP], [ircam.Rule.level(CUP, alarm=50)]),
                               ([CUP, WALL], [ircam.Rule.level(WALL, alarm=100)] * 3)):
            number = cam.set_measurement(regions, rules)
            sizes[number] = (len(regions), len(rules))
            for _ in range(100):
                frame = cam.next_frame()
                assert frame.measurement_set in sizes or frame.measurement_set < min(sizes)
                if frame.measurement_set in sizes:
                    assert (len(frame.statistics), len(frame.alarm_states)) == sizes[frame.measurement_set]
                if frame.measurement_set == number:
                    break
            assert frame.measurement_set == number
        first = min(sizes)
        assert max(sizes) == first + 1
        tripped = [e for e in collected.wait(1) if e.kind == "state"]
        assert tripped[0].measurement_set == first and tripped[0].rule == 0
