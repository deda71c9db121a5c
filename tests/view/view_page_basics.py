"""The single camera's page: frames, the readout, the lens cap, the camera
and the viewer going away and coming back."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from browser import Failure, wait_until  # noqa: E402
from view_page import (CUP, HAND, LENS_CAP_TIMEOUT, answer_dialog, banner, check_readout,  # noqa: E402
                       dialog_open, get_json, lens_cap_state, notice_text, picture_box, picture_digest,
                       picture_dimmed, shown_frame, take_screenshot)


def run_checks(driver, run, screenshot, gone_screenshot):
    from selenium.webdriver.common.by import By
    passed = []

    def ok(name, detail=""):
        passed.append(name)
        print(f"[ ok ] {name}{': ' + detail if detail else ''}", flush=True)

    driver.get(run.url)
    wait_until("the first frame in the page", lambda: shown_frame(driver) > 0, 15)
    ok("page loads and shows frames", f"frame {shown_frame(driver)}")

    id1, digest1 = picture_digest(driver)
    id2, digest2 = wait_until("a later frame in the page", lambda: (lambda p: p if p[0] > id1 else None)(
        picture_digest(driver)), 10)
    if digest1 == digest2:
        raise Failure(f"frames {id1} and {id2} show the same picture")
    ok("picture changes from frame to frame", f"frames {id1} and {id2}")

    ok("readout on the hand", check_readout(driver, run.url, "hand", HAND))
    ok("readout on the cup", check_readout(driver, run.url, "cup", CUP))

    def delivered():
        return int(driver.execute_script(
            "return Number(document.getElementById('stat-delivered').dataset.value || 0)"))

    before = wait_until("statistics in the page", delivered, 5)
    after = wait_until("the delivered count to grow", lambda: (lambda n: n if n > before else None)(delivered()), 5)
    fps = float(driver.find_element(By.ID, "stat-fps").text)
    if not fps > 0:
        raise Failure(f"the page shows {fps} frames a second")
    ok("statistics advance", f"delivered {before} then {after}, {fps} frames a second")

    # The lens-cap calibration: the prompt waits for the user; the completion
    # is a notice, and the frames keep coming while it shows.
    driver.find_element(By.ID, "lens-cap").click()
    answer_dialog(driver, "请盖上", 15, english="Cover the lens, then press OK.")
    notice = wait_until("the completion notice in the page", lambda: notice_text(driver), 20)
    if "校验完成" not in notice or "(Calibration finished.)" not in notice:  # the library's text and its English
        raise Failure(f"the notice reads {notice!r}")
    at_notice = shown_frame(driver)
    wait_until("frames while the notice shows", lambda: shown_frame(driver) >= at_notice + 10 and
               notice_text(driver) and not dialog_open(driver), 10)
    wait_until("the page to show the calibration done", lambda: driver.execute_script(
        "const s = document.getElementById('lens-cap-state').dataset;"
        "return s.state === 'done' && s.ok === '1'"), 10)
    status = get_json(run.url + "status")
    if status["lensCap"]["ok"] != 1:
        raise Failure(f"IsHandJiaoYanOk is {status['lensCap']['ok']} after the calibration")
    ok("lens-cap button completes a calibration, frames go on under its notice",
       f"frames {at_notice} to {shown_frame(driver)} with \"{notice}\" showing")

    # A refused value: its error stays over later frames; the field shows
    # what is in force.
    def ambient():
        return driver.execute_script("return [document.getElementById('ambient').value,"
                                     " document.getElementById('control-error').textContent]")
    from selenium.webdriver.common.keys import Keys
    field = driver.find_element(By.ID, "ambient")
    field.click()  # typed into as a user does: the field keeps its focus meanwhile
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys("45")
    driver.find_element(By.ID, "ambient-apply").click()
    wait_until("the ambient error in the page", lambda: "between 5.0 and 40.0" in ambient()[1], 5)
    at_error = shown_frame(driver)
    wait_until("later frames", lambda: shown_frame(driver) >= at_error + 10, 10)
    value, error = ambient()
    if "between 5.0 and 40.0" not in error:
        raise Failure(f"the error line reads {error!r} ten frames after the refusal")
    if value != "24.0":
        raise Failure(f"the ambient field shows {value} while 24.0 is in force")
    driver.find_element(By.ID, "focus-auto").click()  # the user acts again: the error goes
    wait_until("the error line cleared", lambda: ambient()[1] == "", 5)
    ok("a refused ambient temperature's error stays", f"{error!r}; the field shows {value}")

    if screenshot:
        # The scene back after the lens cap, the cursor on the cup.
        frame = shown_frame(driver)
        wait_until("frames after the calibration", lambda: shown_frame(driver) > frame + 10, 10)
        driver.execute_script("document.getElementById('notice-close').click()")
        take_screenshot(driver, screenshot)

    # The camera goes away. From the page's top, where the browser's scroll
    # anchoring does not hide a banner that pushes the picture down.
    driver.execute_script("window.scrollTo(0, 0)")
    live_box = picture_box(driver)
    run.stop_sim()
    stale = wait_until("the no-frames banner", lambda: banner(driver)["state"] == "stale" and banner(driver), 10)
    if picture_box(driver) != live_box:
        raise Failure(f"the banner moved the picture from {live_box} to {picture_box(driver)}")
    age_at_show = int(stale["ageAtShow"])
    if age_at_show > 2000:
        raise Failure(f"the banner came {age_at_show} ms after the last frame")
    if "No frames from 127.0.0.2" not in stale["text"] or not picture_dimmed(driver):
        raise Failure(f"the banner reads {stale['text']!r}, the picture dimmed: {picture_dimmed(driver)}")
    ok("camera stopped: the banner", f"{age_at_show} ms after the last frame: \"{stale['text']}\"")
    driver.refresh()
    after_reload = wait_until("the banner after a reload", lambda: banner(driver)["state"] == "stale" and
                              shown_frame(driver) > 0 and banner(driver), 10)
    age = wait_until("the picture's age", lambda: (lambda t: t if " s old" in t else None)(
        driver.find_element(By.ID, "age").text), 5)
    if not picture_dimmed(driver) or " s old" not in age:
        raise Failure(f"after a reload the old picture shows as {age!r}, dimmed: {picture_dimmed(driver)}")
    ok("camera stopped: a reload shows the picture as old", f"\"{age}\"; \"{after_reload['text']}\"")
    if gone_screenshot:
        if notice_text(driver):
            driver.find_element(By.ID, "notice-close").click()
        take_screenshot(driver, gone_screenshot)

    # A lens-cap calibration without frames is given up with a message; the
    # library keeps its request until frames come, and the page says so
    # when the user asks for another.
    def lens_detail():
        return driver.find_element(By.ID, "lens-cap-detail").text

    driver.find_element(By.ID, "lens-cap").click()
    answer_dialog(driver, "请盖上", 15)
    wait_until("the calibration given up", lambda: lens_cap_state(driver) == "failed", LENS_CAP_TIMEOUT + 8)
    detail = lens_detail()
    if f"no frame from 127.0.0.2 for {LENS_CAP_TIMEOUT} s" not in detail:
        raise Failure(f"the given-up calibration reads {detail!r}")
    driver.find_element(By.ID, "lens-cap").click()
    held = wait_until("the page to say the library holds the earlier calibration",
                      lambda: (lambda d: d if "still holds the calibration begun before" in d else None)(
                          lens_detail()), 5)
    ok("lens-cap without frames: given up, and another refused while the library holds it",
       f"\"{detail}\"; then \"{held}\"")

    run.start_sim()
    back = wait_until("the frames-again banner", lambda: banner(driver)["state"] == "back" and banner(driver), 10)
    wait_until("the picture live again", lambda: banner(driver)["state"] == "live" and not picture_dimmed(driver),
               10)
    ok("camera back: the banner says so", f"\"{back['text']}\"")
    # The library completes the request it held from the frames that came
    # back, and the page says to calibrate again.
    wait_until("the held calibration completed", lambda: lens_cap_state(driver) == "done" and
               "calibrate again" in lens_detail(), 15)
    # A calibration cancelled from the page while its prompt is open.
    driver.find_element(By.ID, "lens-cap").click()
    wait_until("the prompt to cover the lens", lambda: dialog_open(driver), 15)
    driver.find_element(By.ID, "dialog-cancel").click()
    wait_until("the calibration cancelled", lambda: lens_cap_state(driver) == "cancelled", 5)
    ok("lens-cap: the held one completed once frames came, a new one cancelled from its prompt",
       f"\"{lens_detail()}\"")

    # The viewer goes away and comes back on the same port.
    first_run = driver.execute_script("return document.getElementById('image').dataset.run")
    if run.stop_viewer() != 0:
        raise Failure("ircam-view did not stop cleanly on Ctrl-C")
    gone = wait_until("the viewer-gone banner", lambda: banner(driver)["state"] == "no-viewer" and banner(driver), 10)
    if "The viewer does not answer" not in gone["text"] or not picture_dimmed(driver):
        raise Failure(f"with the viewer gone the banner reads {gone['text']!r}")
    ok("viewer stopped: the banner", f"\"{gone['text']}\"")
    run.start_viewer()
    ready = time.monotonic()
    wait_until("frames of the restarted viewer", lambda: driver.execute_script(
        "const c = document.getElementById('image').dataset; return c.run !== arguments[0] && Number(c.frame) > 0",
        first_run), 5)
    ok("viewer restarted: frames again", f"{time.monotonic() - ready:.1f} s after it served its page, "
       f"frame {shown_frame(driver)}")

    # The page under the other name the viewer answers to.
    driver.get(run.url.replace("127.0.0.1", "localhost"))
    wait_until("frames in the page at localhost", lambda: shown_frame(driver) > 0, 15)
    driver.find_element(By.ID, "focus-near").click()
    wait_until("the focus command sent", lambda: driver.find_element(By.ID, "focus-result").text == "near sent", 5)
    ok("the page at localhost works", "frames, and Near sent")

    # With the page still asking for frames, the viewer ends cleanly (a
    # sanitizer's report would make it fail).
    status = run.stop_viewer()
    if status != 0:
        raise Failure(f"ircam-view did not stop cleanly on Ctrl-C (status {status})")
    ok("viewer stops cleanly", "exit status 0")
    return passed
