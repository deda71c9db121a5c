"""Object parameters, recordings, snapshots and a recording played back."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from browser import Failure, wait_until  # noqa: E402
from view_page import get_json, point_at, readout, shown_frame, take_screenshot  # noqa: E402


METAL_CUP = (372, 460, 80.0)


def run_radiometry_checks(driver, run, screenshot):
    """Object parameters, recordings and snapshots, and a recording played
    back, as a user meets them in the page."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    import h5py
    passed = []

    def ok(name, detail=""):
        passed.append(name)
        print(f"[ ok ] {name}{': ' + detail if detail else ''}", flush=True)

    def text(id_):
        return driver.find_element(By.ID, id_).text

    def dataset(id_):
        return driver.execute_script(f"return Object.assign({{}}, document.getElementById('{id_}').dataset)")

    def fill(id_, value):
        field = driver.find_element(By.ID, id_)
        field.click()
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(value)

    base = run.url
    driver.get(base)
    wait_until("the first frame in the page", lambda: shown_frame(driver) > 0, 15)
    x, y, painted = METAL_CUP

    def reading(later_than=0):
        point_at(driver, x, y)
        return wait_until("a readout of a later frame on the cup", lambda: (lambda r: r if r.get("x") == str(x) and
                          r.get("y") == str(y) and int(r.get("frame") or 0) > later_than else None)(
                          readout(driver)), 10)

    black = reading()
    black_c = float(black["celsius"])
    if not black_c < painted - 15 or "as a black body" not in text("readout-object"):
        raise Failure(f"as a black body the metal cup reads {black_c:.2f} C ({text('readout-object')!r})")
    ok("a metal cup read as a black body reads far too low", f"{black_c:.2f} C: \"{text('readout-object')}\"")

    fill("obj-emissivity", "0.3")
    fill("obj-reflected", "24")
    driver.find_element(By.ID, "obj-apply").click()
    wait_until("the camera's emissivity 0.3", lambda: get_json(base + "status")["object"]["emissivity"] == 0.3, 5)
    at = shown_frame(driver)
    r = wait_until("a reading with emissivity 0.3", lambda: (lambda r: r if r["emissivity"] == "0.300" else None)(
        reading(at)), 10)
    page = float(r["celsius"])
    server = get_json(f"{base}temperature?frame={r['frame']}&x={x}&y={y}")
    if abs(page - server["celsius"]) > 0.1 or server["object"]["emissivity"] != 0.3:
        raise Failure(f"the page reads {page:.3f}, the viewer's map {server}")
    if abs(page - painted) > 2.0:
        raise Failure(f"with emissivity 0.3 the metal cup at {painted} C reads {page:.2f} C")
    said = text("readout-object")
    if "emissivity 0.3, reflected 24 \u00b0C, atmosphere 24 \u00b0C, transmission 1" not in said:
        raise Failure(f"the reading says it used {said!r}")
    ok("with the cup's emissivity the reading is its temperature and says so", f"{page:.2f} C: \"{said}\"")

    fill("obj-emissivity", "2")
    driver.find_element(By.ID, "obj-apply").click()
    wait_until("the refusal in the page", lambda: "refused the object parameters" in text("control-error"), 5)
    wait_until("the field back at the value in force", lambda: driver.find_element(
        By.ID, "obj-emissivity").get_attribute("value") == "0.30", 5)
    ok("an emissivity of 2 is refused, 0.30 stays", text("control-error")[:60] + "...")

    # Record for a while, the page counting, then stop.
    driver.find_element(By.ID, "record").click()
    state = wait_until("the recording in the page", lambda: (lambda d: d if d.get("active") and
                       int(d.get("frames") or 0) >= 20 else None)(dataset("record-state")), 15)
    if not int(state["bytes"]) > 0 or state["file"] not in text("record-state"):
        raise Failure(f"while recording the page shows {text('record-state')!r}")
    shown_while = text("record-state")
    driver.find_element(By.ID, "record-stop").click()
    last = wait_until("the recording saved", lambda: (lambda d: d if d.get("file") and not dataset("record-state")
                      .get("active") else None)(dataset("record-last")), 10)
    name, frames = last["file"], int(last["frames"])
    path = os.path.join(run.record_folder, name)
    if os.path.dirname(name) or not os.path.isfile(path):
        raise Failure(f"the page names {name!r}, which is not a file of the record folder")
    with h5py.File(path, "r") as f:
        if f["frames"].shape[0] != frames or frames < 20:
            raise Failure(f"{name} holds {f['frames'].shape[0]} frames, the page said {frames}")
        if abs(float(f.attrs["emissivity"]) - 0.3) > 1e-6 or f.attrs["end_reason"] != "stopped":
            raise Failure(f"{name}: emissivity {f.attrs['emissivity']}, end {f.attrs['end_reason']}")
    ok("Record and Stop write the frames counted in the page", f"\"{shown_while}\"; then \"{text('record-last')}\"")

    driver.find_element(By.ID, "snapshot").click()
    snap = wait_until("the snapshot saved", lambda: (lambda d: d if d.get("png") else None)(dataset("record-last")),
                      10)
    with h5py.File(os.path.join(run.record_folder, snap["file"]), "r") as f:
        if f["frames"].shape[0] != 1:
            raise Failure(f"the snapshot holds {f['frames'].shape[0]} frames")
    with open(os.path.join(run.record_folder, snap["png"]), "rb") as f:
        if f.read(8) != b"\x89PNG\r\n\x1a\n":
            raise Failure(f"{snap['png']} is not a PNG")
    ok("Snapshot writes a one-frame recording and its picture", f"\"{text('record-last')}\"")

    if run.stop_viewer() != 0:
        raise Failure("ircam-view did not stop cleanly on Ctrl-C")
    run.stop_sim()

    # The recording played back, with no library and no camera.
    run.start_playback(path)
    driver.get(run.url)
    wait_until("the recording in the page", lambda: shown_frame(driver) > 0 and driver.execute_script(
        "return document.body.classList.contains('playback')"), 15)
    if driver.find_element(By.ID, "record").is_displayed() or not driver.find_element(By.ID, "play").is_displayed():
        raise Failure("the page of a recording shows the camera's controls, or no playback controls")

    def position():
        return int(dataset("position")["index"] or -1)

    with h5py.File(path, "r") as f:
        table, index, pixels = f["temperature_lut"][()], f["lut_index"][()], f["frames"]

        def from_file(i):
            return float(table[index[i]][pixels[i][y][x]])

        point_at(driver, x, y)
        r = wait_until("a readout of the recording", lambda: (lambda r: r if r.get("index") and
                       r.get("x") == str(x) else None)(readout(driver)), 10)
        i = int(r["index"])
        page, own = float(r["celsius"]), from_file(i)
        server = get_json(f"{run.url}temperature?index={i}&x={x}&y={y}")
        if abs(page - own) > 1e-3 or abs(server["celsius"] - own) > 1e-3:
            raise Failure(f"frame {i}: the page reads {page}, the player {server['celsius']}, the file's table {own}")
        if "emissivity 0.3," not in text("readout-object"):
            raise Failure(f"the recording's reading says {text('readout-object')!r}")
        ok("the recording's readout is its own table's", f"frame {i}: {page:.3f} C, file {own:.3f} C, "
           f"\"{text('readout-object')}\"")

        driver.find_element(By.ID, "play").click()
        wait_until("the recording playing", lambda: position() >= 5, 10)
        driver.find_element(By.ID, "play").click()  # Pause
        wait_until("the pause", lambda: dataset("play").get("playing") == "", 5)
        paused = position()
        time.sleep(0.5)  # a paused recording stays where it is
        if position() != paused:
            raise Failure(f"paused at frame {paused}, the page moved on to {position()}")
        driver.find_element(By.ID, "step-forward").click()
        wait_until("one frame on", lambda: position() == paused + 1, 5)
        driver.find_element(By.ID, "step-back").click()
        driver.find_element(By.ID, "step-back").click()
        wait_until("two frames back", lambda: position() == paused - 1, 5)
        # The user drags the slider to the last frame.
        last_index = frames - 1
        driver.execute_script("const s = document.getElementById('scrub'); s.value = arguments[0];"
                              "s.dispatchEvent(new Event('input')); s.dispatchEvent(new Event('change'));", last_index)
        wait_until("the last frame after the scrub", lambda: position() == last_index and
                   readout(driver).get("index") == str(last_index), 10)
        point_at(driver, x, y)
        r = wait_until("the readout of the last frame", lambda: (lambda r: r if r.get("index") == str(last_index)
                       else None)(readout(driver)), 10)
        if abs(float(r["celsius"]) - from_file(last_index)) > 1e-3:
            raise Failure(f"the last frame reads {r['celsius']}, its table {from_file(last_index)}")
        ok("play, pause, step and scrub move through the recording",
           f"paused at {paused}, stepped to {paused + 1} and back to {paused - 1}, scrubbed to {last_index}")

        # One counting everywhere: the last frame is frame N of N in the
        # player's line and in the readout alike.
        said = (text("position"), text("readout"))
        if not said[0].startswith(f"frame {frames} of {frames}") or f"(frame {frames} of {frames})" not in said[1]:
            raise Failure(f"at the last frame the page says {said}")
        # The keys: arrows step, space plays and pauses.
        from selenium.webdriver.common.action_chains import ActionChains
        driver.execute_script("document.activeElement.blur()")  # the keys go to the page itself
        ActionChains(driver).send_keys(Keys.ARROW_LEFT).perform()
        wait_until("Left to step back", lambda: position() == last_index - 1, 5)
        ActionChains(driver).send_keys(Keys.ARROW_LEFT).send_keys(Keys.ARROW_LEFT).perform()
        wait_until("Left twice more", lambda: position() == last_index - 3, 5)
        ActionChains(driver).send_keys(Keys.ARROW_RIGHT).perform()
        wait_until("Right to step on", lambda: position() == last_index - 2, 5)
        keyed = (text("position"), text("readout"))
        if f"frame {last_index - 1} of {frames}" not in keyed[0]:
            raise Failure(f"after the keys the page says {keyed}")
        # Space plays: the recording runs on to its end (at its own pace,
        # which may end it before a pause could be seen) and stops there.
        ActionChains(driver).send_keys(Keys.SPACE).perform()
        wait_until("space to play to the end", lambda: position() == last_index and
                   dataset("play").get("playing") == "", 10)
        ok("one frame counting everywhere; arrow keys step and space plays",
           f"\"{said[0]}\" and \"{said[1]}\"; keys to \"{keyed[0]}\", space played to the end")
        if screenshot:
            driver.execute_script("const s = document.getElementById('scrub'); s.value = arguments[0];"
                                  "s.dispatchEvent(new Event('change'));", frames // 2)
            wait_until("the middle frame", lambda: position() == frames // 2, 10)
            take_screenshot(driver, screenshot)
    if run.stop_viewer() != 0:
        raise Failure("the player did not stop cleanly on Ctrl-C")
    ok("the player stops cleanly", "exit status 0")
    return passed
