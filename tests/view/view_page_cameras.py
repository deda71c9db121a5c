"""Two cameras in the page's grid, each with its own controls."""
import hashlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from browser import Failure, wait_until  # noqa: E402
from view_page import (CUP, check_readout, dialog_open, get_json, panel_names, point_at, post_json,  # noqa: E402
                       readout, take_screenshot)


def tiles(driver):
    """The grid's tiles as the page shows them: camera, frame, hottest
    value, state, whether chosen, and a digest of the picture."""
    rows = driver.execute_script(
        "return [...document.querySelectorAll('#grid .tile')].map((t) => [Number(t.dataset.camera),"
        " Number(t.dataset.frame || 0), Number(t.dataset.max), t.dataset.state || '', t.classList.contains('chosen'),"
        " t.querySelector('canvas').toDataURL('image/png'), t.offsetWidth > 0])")
    return [{"camera": c, "frame": f, "max": m, "state": st, "chosen": ch,
             "digest": hashlib.sha256(d.encode()).hexdigest(), "visible": v}
            for c, f, m, st, ch, d, v in rows]


def header(driver):
    return driver.execute_script("return [document.getElementById('camera').textContent,"
                                 " document.getElementById('camera-number').textContent]")


def run_cameras_checks(driver, run, screenshot):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    passed = []

    def ok(name, detail=""):
        passed.append(name)
        print(f"[ ok ] {name}{': ' + detail if detail else ''}", flush=True)

    base = run.url
    driver.get(base)
    first = wait_until("two tiles with frames", lambda: (lambda t: t if len(t) == 2 and all(
        x["frame"] > 0 and x["visible"] for x in t) else None)(tiles(driver)), 15)
    later = wait_until("both tiles' pictures to advance", lambda: (lambda t: t if all(
        t[k]["frame"] > first[k]["frame"] and t[k]["digest"] != first[k]["digest"] for k in range(2)) else None)(
        tiles(driver)), 10)
    if later[0]["digest"] == later[1]["digest"]:
        raise Failure("the two cameras' tiles show the same picture")
    # The second camera's cup is 8 degrees warmer in the simulator.
    if not later[1]["max"] - later[0]["max"] > 4:
        raise Failure(f"the tiles' hottest spots are {later[0]['max']:.1f} and {later[1]['max']:.1f} C")
    if not later[0]["chosen"] or later[1]["chosen"] or header(driver) != ["127.0.0.2", "SIM000001"]:
        raise Failure(f"at first the page shows {header(driver)}, tiles chosen "
                      f"{[t['chosen'] for t in later]}: not the first camera")
    ok("two cameras: both pictures live and different",
       f"frames {first[0]['frame']}->{later[0]['frame']} and {first[1]['frame']}->{later[1]['frame']}, "
       f"hottest {later[0]['max']:.1f} and {later[1]['max']:.1f} C")

    # The first camera's readout on the cup, asked back without a camera (the first).
    detail = check_readout(driver, base, "camera 1 cup", CUP)
    cup1 = float(readout(driver)["celsius"])
    ok("the first camera's readout", detail)

    # The user chooses the second camera in the grid.
    driver.find_element(By.ID, "tile-2").click()
    wait_until("the second camera chosen", lambda: header(driver) == ["127.0.0.3", "SIM000002"] and
               tiles(driver)[1]["chosen"] and not tiles(driver)[0]["chosen"], 5)
    wait_until("the second camera's frames in the big picture", lambda: driver.execute_script(
        "const c = document.getElementById('image').dataset; return c.camera === '2' && Number(c.frame) > 0"), 10)
    if "camera=2" not in driver.current_url:
        raise Failure(f"the page's address {driver.current_url} does not keep the choice")
    point_at(driver, CUP[0], CUP[1])
    r = wait_until("a readout of the second camera", lambda: (lambda r: r if r.get("camera") == "2" and
                   r.get("x") == str(CUP[0]) and r.get("y") == str(CUP[1]) else None)(readout(driver)), 10)
    page = float(r["celsius"])
    server = get_json(f"{base}temperature?camera=2&frame={r['frame']}&x={CUP[0]}&y={CUP[1]}")
    if abs(page - server["celsius"]) > 0.1:
        raise Failure(f"camera 2's cup reads {page:.3f} in the page, {server['celsius']:.3f} from its map")
    if not page - cup1 > 4:
        raise Failure(f"the readout on camera 2's cup is {page:.2f} C against {cup1:.2f} C on camera 1")
    ok("choosing the second camera moves the picture and the readout",
       f"cup {cup1:.2f} C on camera 1, {page:.2f} C on camera 2 (its map {server['celsius']:.2f})")

    # Every panel names the camera it acts on, so one scrolled into view
    # alone still says whose emissivity or calibration it sets.
    names = wait_until("every panel naming camera 2", lambda: (lambda n: n if n and all(
        "camera 2" in c and "127.0.0.3" in c for _, c in n) else None)(panel_names(driver)), 5)
    for wanted in ("Object", "Recording", "Calibration", "Focus"):
        if wanted not in [h for h, _ in names]:
            raise Failure(f"no {wanted} panel among {names}")
    # A recording of camera 1, started by a script, shows on its tile while
    # camera 2 is chosen; the tiles' hottest values show whole.
    status, started = post_json(base + "record?camera=1")
    if status != 200:
        raise Failure(f"recording camera 1: {status} {started}")
    t = wait_until("camera 1's tile marked as recording", lambda: driver.execute_script(
        "const t = document.getElementById('tile-1'), r = t.querySelector('.rec');"
        "return t.dataset.recording && r.offsetWidth > 0 ? t.dataset.recording : null"), 5)
    if t != started["file"] or driver.execute_script("return document.getElementById('tile-2').dataset.recording"):
        raise Failure(f"the tiles show recordings {t!r} and camera 2's, not {started['file']!r} of camera 1")
    post_json(base + "record/stop?camera=1")
    wait_until("camera 1's tile no longer recording", lambda: not driver.execute_script(
        "return document.getElementById('tile-1').dataset.recording"), 5)
    hottest = driver.execute_script(
        "return [...document.querySelectorAll('#grid .tile .hottest')].map((e) => [e.textContent,"
        " e.scrollWidth <= e.clientWidth])")
    if len(hottest) != 2 or not all(whole and "\u00b0C" in text for text, whole in hottest):
        raise Failure(f"the tiles' hottest values read {hottest}")
    # Camera 1's rule in alarm shows on its tile while camera 2 is chosen.
    cup_rule = {"regions": [{"name": "cup", "shape": "rectangle", "points": [[345, 400], [400, 480]]}],
                "rules": [{"name": "hot", "region": 0, "kind": "level", "quantity": "maximum",
                           "condition": "above", "alarm": 40}]}
    status, answer = post_json(base + "regions?camera=1", body=cup_rule)
    if status != 200:
        raise Failure(f"setting camera 1's regions: {status} {answer}")
    if answer["alarms"]:
        wait_until("camera 1's tile in alarm", lambda: driver.execute_script(
            "return document.getElementById('tile-1').dataset.alarm") == "alarm", 10)
        if driver.execute_script("return document.getElementById('tile-2').dataset.alarm") or driver.execute_script(
                "return document.getElementById('view').dataset.alarm"):
            raise Failure("camera 1's alarm shows on camera 2's tile or picture")
        post_json(base + "regions?camera=1", body={"regions": [], "rules": []})
        wait_until("camera 1's tile calm again", lambda: not driver.execute_script(
            "return document.getElementById('tile-1').dataset.alarm"), 10)
    ok("every panel names its camera; a recording shows on its tile; the hottest value shows whole",
       f"{', '.join(h for h, _ in names)}: \"{names[0][1]}\"; tile 1 recording {t}; {[h for h, _ in hottest]}; "
       f"tile 1 in alarm while 2 is chosen")

    # The controls act on the chosen camera; the first keeps its own settings.
    field = driver.find_element(By.ID, "ambient")
    field.click()
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys("30")
    driver.find_element(By.ID, "ambient-apply").click()
    wait_until("camera 2's ambient temperature 30", lambda: get_json(base + "status?camera=2")["ambient"]
               ["requested"] == 30.0, 5)
    driver.find_element(By.ID, "focus-near").click()
    wait_until("camera 2's focus command", lambda: get_json(base + "status?camera=2")["focus"] == "near sent", 5)
    first_status = get_json(base + "status?camera=1")
    if first_status["ambient"]["requested"] != 24.0 or first_status["focus"] != "":
        raise Failure(f"camera 1 changed too: ambient {first_status['ambient']}, focus {first_status['focus']!r}")
    wait_until("the page to show camera 2's set in use", lambda: driver.find_element(
        By.ID, "ambient-in-use").text.startswith("30.0"), 5)
    if screenshot:
        # Before the lens-cap step: a calibration of the uncovered scene would flatten camera 2's picture.
        take_screenshot(driver, screenshot)
    driver.find_element(By.ID, "lens-cap").click()
    wait_until("the prompt naming camera 2", lambda: dialog_open(driver) and "127.0.0.3" in driver.find_element(
        By.ID, "dialog-camera").text, 15)
    wait_until("the prompt's cancel button", lambda: driver.find_element(By.ID, "dialog-cancel").is_displayed(), 5)
    driver.find_element(By.ID, "dialog-cancel").click()
    wait_until("camera 2's calibration cancelled", lambda: get_json(base + "status?camera=2")["lensCap"]["state"] ==
               "cancelled", 5)
    if get_json(base + "status?camera=1")["lensCap"]["state"] != "idle":
        raise Failure("camera 1's lens-cap calibration changed with camera 2's")
    ok("the controls act on the chosen camera", "ambient 30 and Near on camera 2, its prompt named and cancelled; "
       "camera 1 still at 24.0, no focus, idle")

    driver.refresh()
    wait_until("the second camera after a reload", lambda: header(driver) == ["127.0.0.3", "SIM000002"] and
               driver.execute_script("return document.getElementById('image').dataset.camera === '2' &&"
                                     " Number(document.getElementById('image').dataset.frame) > 0"), 10)
    wait_until("the ambient field showing camera 2's 30.0", lambda: driver.find_element(
        By.ID, "ambient").get_attribute("value") == "30.0", 5)
    ok("a reload keeps the chosen camera")

    driver.find_element(By.ID, "tile-1").click()
    wait_until("the first camera again", lambda: header(driver) == ["127.0.0.2", "SIM000001"] and driver.find_element(
        By.ID, "ambient").get_attribute("value") == "24.0", 5)
    ok("choosing the first camera again shows its own settings")

    status = run.stop_viewer()
    if status != 0:
        raise Failure(f"ircam-view did not stop cleanly on Ctrl-C (status {status})")
    ok("viewer stops cleanly", "exit status 0")
    return passed


# The simulator's metal cup: emissivity 0.3 at 80 C, reflecting 24 C.
