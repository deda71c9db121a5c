#!/usr/bin/env python3
"""ircam-view in a real browser: headless Chromium driven by WebDriver.

Runs the simulated camera and the viewer, opens the page and checks, as a
user would see it:
  - the page loads and shows frames;
  - the picture changes from frame to frame;
  - the temperature under the cursor, on a pixel of the hand and one of the
    cup, is that pixel's value in GetTemperatureMap of the frame shown
    (asked back from the viewer by frame number), within 0.1 degrees;
  - the lens-cap button runs a calibration to its end: the prompt to cover
    the lens waits for its OK in the page, the completion comes as a notice
    while the frames keep coming (IsHandJiaoYanOk turns 1);
  - the stream statistics advance;
  - a refused ambient temperature leaves its error in the page over later
    frames, and the field shows the temperature in force;
  - the camera stopping: a banner says so within 2 s of the last frame and
    the picture is dimmed with its age shown, after a reload too; a
    lens-cap calibration then is given up with a message, and another is
    refused while the library holds the first; the banner says when frames
    come back, the library completes the held calibration, and one begun
    then is cancelled from its prompt;
  - the viewer stopping: the banner says the viewer does not answer; a
    viewer restarted on the same port brings frames back to the open page
    within 5 s;
  - the page served as localhost works as well;
  - the viewer stops cleanly on Ctrl-C with the page still open.

With --radiometry the simulator's cup is metal (emissivity 0.3 at 80 C,
reflecting 24 C): read as a black body it reads far too low, with the
page's emissivity and reflected temperature it reads 80 C and says which
parameters it used, and a value out of range is refused; Record/Stop and
Snapshot write the files the page names, with the frames it counted (read
back with h5py); the recording then plays in a viewer with no library or
camera: its readout is its own table's, and play, pause, step and the
slider move through it.

With --cameras 2 it runs two simulated cameras (127.0.0.2 and 127.0.0.3,
each with its own calibration folder) and checks the grid: both pictures
live and different (the second camera's cup is warmer), and that choosing
the second camera moves the big picture, the readout under the cursor, the
ambient temperature, focus and the lens-cap calibration over to it, the
first camera keeping its own; a reload keeps the choice.

Everything runs in a network namespace of its own when the system allows
one (so the camera port of the machine is not touched), else on the
machine's loopback. Bounded in time; exits with 77 (skipped) and the reason
when the browser, WebDriver or the camera port is not available.
"""
import argparse
import hashlib
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from own_network import camera_port_free, enter_own_namespace  # noqa: E402

SKIP = 77
# Landmarks of the simulated scene in the host's picture (x right, y down)
# and the temperatures the simulator paints there.
HAND = (160, 300, 34.0)
CUP = (372, 440, 60.0)


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def wait_until(what, condition, timeout, interval=0.05):
    """Polls condition() until it returns a true value; Failure after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def get_json(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return json.loads(r.read().decode())


def post_json(url, timeout=5, body=None):
    """A POST as a script sends it (no Origin), with body as JSON when given:
    the answer's status and JSON."""
    request = urllib.request.Request(url, data=b"" if body is None else json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as r:
            return r.status, json.loads(r.read().decode())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read().decode() or "{}")


def panel_names(driver):
    """The camera each panel shown names in its heading (the Picture panel,
    the page's palette and range, names none)."""
    return driver.execute_script(
        "return [...document.querySelectorAll('section > h2:first-child')].filter((h) => h.offsetParent &&"
        " h.firstChild.textContent.trim() !== 'Picture')"
        ".map((h) => [h.firstChild.textContent.trim(), (h.querySelector('.cam-name') || {}).textContent || ''])")


def start_browser(width, height):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        raise Skip(f"python3-selenium is not installed ({e})")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        raise Skip("chromium and chromium-driver are not on PATH")
    profile = tempfile.mkdtemp(prefix="ircam-view-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", f"--window-size={width},{height}"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run its sandbox as root
    try:
        driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
    except Exception as e:  # WebDriver reports every start failure its own way
        shutil.rmtree(profile, ignore_errors=True)
        raise Skip(f"the browser cannot start: {str(e).splitlines()[0] if str(e) else type(e).__name__}")
    driver.set_page_load_timeout(20)
    driver.set_script_timeout(20)
    return driver, profile


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Seconds without a frame after which the viewer gives a lens-cap calibration up.
LENS_CAP_TIMEOUT = 2


class Run:
    """The simulator and the viewer as child processes in a temporary folder."""

    def __init__(self, tools, library, cameras=1, sim_args=(), view_args=()):
        self.dir = tempfile.mkdtemp(prefix="ircam-view-test-")
        self.children = []
        self.cameras = cameras
        self.sim_args = list(sim_args)
        self.view_args = list(view_args)
        # The folder the page's recordings go to.
        self.record_folder = os.path.join(self.dir, "recordings")
        os.mkdir(self.record_folder)
        lib = os.path.join(self.dir, "libircam.so")
        shutil.copy(library, lib)
        self.sim_path = os.path.join(tools, "sim", "ircam-sim")
        self.view_path = os.path.join(tools, "view", "ircam-view")
        if cameras == 1:
            subprocess.run([self.sim_path, "--write-calibration", self.dir], check=True, stdout=subprocess.DEVNULL)
            self.camera_args = ["--camera", "127.0.0.2"]
        else:
            # A folder each: cal/camera1, cal/camera2, ... with their own camera numbers.
            subprocess.run([self.sim_path, "--cameras", str(cameras), "--write-calibration",
                            os.path.join(self.dir, "cal")], check=True, stdout=subprocess.DEVNULL)
            self.camera_args = []
            for k in range(cameras):
                self.camera_args += ["--camera", f"127.0.0.{2 + k}:cal/camera{k + 1}"]
        self.port = free_port()  # the same for a restarted viewer
        self.runs = 0
        self.start_sim()
        self.start_viewer()

    def start_sim(self):
        more = ["--cameras", str(self.cameras)] if self.cameras > 1 else []
        self.sim = self.spawn([self.sim_path, "--duration", "120", *more, *self.sim_args], "sim")

    def stop_sim(self):
        self.sim.send_signal(signal.SIGTERM)
        self.sim.wait(10)

    def start_viewer(self):
        """Starts a viewer (the library finds its numbered calibration files
        from its own folder) and waits until it serves its page."""
        self.runs += 1
        self.view_log = f"view{self.runs}"
        self.view = self.spawn([self.view_path, "--library", "./libircam.so", *self.camera_args,
                                "--port", str(self.port), "--duration", "120", "--message-timeout", "30",
                                "--lens-cap-timeout", str(LENS_CAP_TIMEOUT),
                                "--cover-command", f"kill -USR1 {self.sim.pid}",
                                "--uncover-command", f"kill -USR2 {self.sim.pid}", *self.view_args], self.view_log)
        self.url = wait_until("the viewer's address", self.address, 20)

    def start_playback(self, recording):
        """Starts a viewer that plays a recording: no library, no camera."""
        self.runs += 1
        self.view_log = f"view{self.runs}"
        self.view = self.spawn([self.view_path, "--recording", recording, "--port", str(self.port),
                                "--duration", "120"], self.view_log)
        self.url = wait_until("the player's address", self.address, 20)

    def spawn(self, argv, name):
        out = open(os.path.join(self.dir, name + ".out"), "w")
        p = subprocess.Popen(argv, cwd=self.dir, stdout=out, stderr=subprocess.STDOUT)
        self.children.append(p)
        return p

    def log(self, name):
        with open(os.path.join(self.dir, name + ".out")) as f:
            return f.read()

    def address(self):
        if self.view.poll() is not None:
            raise Failure("ircam-view ended early:\n" + self.log(self.view_log))
        for line in self.log(self.view_log).splitlines():
            if "open http://127.0.0.1:" in line:
                return line.split("open ", 1)[1].split()[0]
        return None

    def stop_viewer(self):
        """Stops the viewer as Ctrl-C would; its exit status (None when it did not end in 10 s)."""
        self.view.send_signal(signal.SIGINT)
        try:
            return self.view.wait(10)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        for p in reversed(self.children):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def shown_frame(driver):
    return int(driver.execute_script("return Number(document.getElementById('image').dataset.frame || 0)"))


def picture_digest(driver):
    data = driver.execute_script(
        "const c = document.getElementById('image');"
        "return [Number(c.dataset.frame || 0), c.toDataURL('image/png')];")
    return data[0], hashlib.sha256(data[1].encode()).hexdigest()


def point_at(driver, x, y):
    from selenium.webdriver.common.action_chains import ActionChains
    # Where picture pixel (x, y) lies in the window: the pointer moves to
    # whole CSS pixels, so round up into the pixel's square.
    left, top, width, height = driver.execute_script(
        "const c = document.getElementById('image'); c.scrollIntoView({block: 'nearest'});"
        "const b = c.getBoundingClientRect(); return [b.left, b.top, b.width, b.height]")
    px = math.ceil(left + x * width / 512)
    py = math.ceil(top + y * height / 640)
    actions = ActionChains(driver)
    actions.w3c_actions.pointer_action.move_to_location(px, py)
    actions.perform()


def readout(driver):
    return driver.execute_script("return Object.assign({}, document.getElementById('readout').dataset)")


def picture_box(driver):
    """Where the picture lies in the window, in CSS pixels."""
    return driver.execute_script("const b = document.getElementById('image').getBoundingClientRect();"
                                 "return [b.left, b.top, b.width, b.height]")


def check_readout(driver, base, name, landmark):
    x, y, painted = landmark
    point_at(driver, x, y)
    aimed = picture_box(driver)
    # The readout follows new frames while the cursor rests.
    try:
        first = wait_until(f"a readout at {name}", lambda: (lambda r: r if r.get("x") == str(x) and
                                                            r.get("y") == str(y) else None)(readout(driver)), 10)
    except Failure as e:
        now = picture_box(driver)
        moved = f"; the picture moved under the cursor from {aimed} to {now}" if now != aimed else ""
        raise Failure(f"{e}: the readout says {readout(driver)}{moved}") from None
    r = wait_until("the readout of a later frame",
                   lambda: (lambda r: r if int(r["frame"]) > int(first["frame"]) else None)(readout(driver)), 10)
    page = float(r["celsius"])
    server = get_json(f"{base}temperature?frame={r['frame']}&x={x}&y={y}")
    if abs(page - server["celsius"]) > 0.1:
        raise Failure(f"{name} ({x}, {y}) of frame {r['frame']}: the page shows {page:.3f}, "
                      f"GetTemperatureMap gives {server['celsius']:.3f}")
    if abs(page - painted) > 3.0:
        raise Failure(f"{name} ({x}, {y}) reads {page:.2f} degrees, the scene has about {painted}")
    return f"{name} ({x}, {y}) frame {r['frame']}: page {page:.3f}, map {server['celsius']:.3f}"


def answer_dialog(driver, contains, timeout, english=None):
    """Presses OK on the message containing contains, once it shows (with
    english under it, when given: the library's English of the text)."""
    from selenium.webdriver.common.by import By

    def open_text():
        return driver.execute_script(
            "const d = document.getElementById('dialog');"
            "return d.classList.contains('open') ? document.getElementById('dialog-text').textContent : null")

    text = wait_until(f"the message \"{contains}\" in the page", lambda: (lambda t: t if t and contains in t
                                                                             else None)(open_text()), timeout)
    if english is not None:
        shown = driver.find_element(By.ID, "dialog-english").text
        if shown != english:
            raise Failure(f"the message {text!r} shows the English {shown!r}, not {english!r}")
    driver.find_element(By.ID, "dialog-ok").click()
    return text


def notice_text(driver):
    return driver.execute_script("const n = document.getElementById('notice');"
                                 "return n.classList.contains('open') ? n.firstElementChild.textContent : null")


def dialog_open(driver):
    return driver.execute_script("return document.getElementById('dialog').classList.contains('open')")


def banner(driver):
    return driver.execute_script("const b = document.getElementById('banner');"
                                 "return Object.assign({text: b.textContent}, b.dataset)")


def picture_dimmed(driver):
    return driver.execute_script("return document.getElementById('view').classList.contains('stale')")


def lens_cap_state(driver):
    return driver.execute_script("return document.getElementById('lens-cap-state').dataset.state")


def take_screenshot(driver, path):
    """The whole page in the picture: the window as tall as the page, the
    cursor on the cup."""
    height = driver.execute_script("return document.documentElement.scrollHeight")
    inner = driver.execute_script("return window.innerHeight")
    size = driver.get_window_size()
    driver.set_window_size(size["width"], size["height"] + max(0, height - inner))
    point_at(driver, CUP[0], CUP[1])
    time.sleep(0.5)
    driver.save_screenshot(path)
    print(f"screenshot: {path}", flush=True)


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


def drag(driver, points, tool, click_each=False):
    """Draws with the mouse on the picture: the tool's button, then a press
    at the first picture pixel, moves through the others and a release (or
    a click on each, for a polygon's corners)."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    driver.find_element(By.CSS_SELECTOR, f"#tools [data-tool='{tool}']").click()
    left, top, width, height = driver.execute_script(
        "const c = document.getElementById('image'); c.scrollIntoView({block: 'nearest'});"
        "const b = c.getBoundingClientRect(); return [b.left, b.top, b.width, b.height]")

    def at(p):
        return math.ceil(left + p[0] * width / 512), math.ceil(top + p[1] * height / 640)

    actions = ActionChains(driver)
    pointer = actions.w3c_actions.pointer_action
    if click_each:
        for p in points:
            pointer.move_to_location(*at(p))
            pointer.pointer_down()
            pointer.pointer_up()
    else:
        pointer.move_to_location(*at(points[0]))
        pointer.pointer_down()
        for p in points[1:]:
            pointer.move_to_location(*at(p))
        pointer.pointer_up()
    actions.perform()


def click(driver, css, tries=5):
    """Clicks the element css names, found anew when the page rebuilt it
    between the finding and the click."""
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    for attempt in range(tries):
        try:
            driver.find_element(By.CSS_SELECTOR, css).click()
            return
        except StaleElementReferenceException:
            if attempt == tries - 1:
                raise


def region_rows(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#region-table tbody tr')].map((t) => Object.assign("
        "{name: t.querySelector('input.name').value, shape: t.children[1].textContent,"
        " state: t.querySelector('.state').textContent, text: t.innerText}, t.dataset))")


def canvas_lit(driver, id_):
    """How many pixels of a canvas are drawn (not transparent)."""
    return driver.execute_script(
        "const c = document.getElementById(arguments[0]), d = c.getContext('2d').getImageData(0, 0, c.width,"
        " c.height).data; let n = 0; for (let i = 3; i < d.length; i += 4) n += d[i] > 0; return n", id_)


def run_regions_checks(driver, run, screenshot):
    """Regions drawn with the mouse, their statistics, a line's profile, an
    alarm that trips, and the regions kept over a restart of the viewer."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    passed = []

    def ok(name, detail=""):
        passed.append(name)
        print(f"[ ok ] {name}{': ' + detail if detail else ''}", flush=True)

    base = run.url
    driver.get(base)
    wait_until("the first frame in the page", lambda: shown_frame(driver) > 0, 15)
    wait_until("the regions panel", lambda: driver.execute_script(
        "return document.getElementById('regions-note').textContent.startsWith('No regions')"), 10)

    # A rectangle on the cup: its row shows the statistics of the frames.
    drag(driver, [(345, 400), (370, 440), (400, 480)], "rectangle")
    row = wait_until("the rectangle's row with statistics", lambda: (lambda r: r[0] if len(r) == 1 and
                     r[0].get("pixels") and r[0].get("frame") else None)(region_rows(driver)), 10)
    if row["name"] != "R1" or row["shape"] != "rectangle" or int(row["pixels"]) != 56 * 81:
        raise Failure(f"the rectangle from (345, 400) to (400, 480) shows as {row}")
    if abs(float(row["max"]) - CUP[2]) > 3 or abs(float(row["mean"]) - CUP[2]) > 3:
        raise Failure(f"on the cup at about {CUP[2]} C the rectangle reads {row}")
    first = int(row["frame"])
    later = wait_until("the statistics of later frames", lambda: (lambda r: r[0] if int(r[0].get("frame") or 0) >
                       first + 5 else None)(region_rows(driver)), 10)
    server = get_json(base + "regions")["regions"]
    if server != [{"name": "R1", "shape": "rectangle", "points": [[345, 400], [400, 480]], "object": None}]:
        raise Failure(f"the viewer holds {server}")
    ok("a rectangle drawn with the mouse makes a region whose row shows its statistics",
       f"\"{later['text'].strip()}\" at frame {later['frame']}")

    # A line across the cup: its profile plot shows.
    drag(driver, [(290, 440), (460, 440)], "line")
    wait_until("the line's profile", lambda: int(driver.find_element(By.ID, "profile").get_attribute(
        "data-points") or 0) == 171 and canvas_lit(driver, "profile") > 300, 10)
    title = driver.find_element(By.ID, "profile-title").text
    if "L1" not in title or "171 pixels" not in title:
        raise Failure(f"the profile says {title!r}")
    ok("a line's profile plot shows", f"\"{title}\", {canvas_lit(driver, 'profile')} pixels drawn")

    # Named, moved and deleted with the mouse and the table.
    name = driver.find_element(By.CSS_SELECTOR, "#region-row-0 input.name")
    name.send_keys(Keys.CONTROL, "a")
    name.send_keys("cup", Keys.ENTER)
    wait_until("the rectangle named cup", lambda: get_json(base + "regions")["regions"][0]["name"] == "cup", 5)
    drag(driver, [(372, 420), (367, 415), (362, 410)], "select")
    moved = wait_until("the rectangle moved", lambda: (lambda r: r if r[0]["points"] == [[335, 390], [390, 470]]
                       else None)(get_json(base + "regions")["regions"]), 5)
    drag(driver, [(150, 150), (150, 180), (120, 170)], "polygon", click_each=True)
    from selenium.webdriver.common.action_chains import ActionChains
    ActionChains(driver).send_keys(Keys.ENTER).perform()  # closes the polygon
    wait_until("the polygon's row", lambda: len(region_rows(driver)) == 3 and
               region_rows(driver)[2]["shape"] == "polygon", 5)
    # A point and an ellipse too: one pixel, and the ellipse's inside.
    drag(driver, [(160, 300)], "point", click_each=True)
    drag(driver, [(100, 500), (130, 520), (140, 540)], "ellipse")
    shapes = wait_until("the point's and the ellipse's rows", lambda: (lambda r: r if len(r) == 5 and all(
        x.get("pixels") for x in r) else None)(region_rows(driver)), 10)
    if shapes[3]["shape"] != "point" or shapes[3]["pixels"] != "1" or abs(float(shapes[3]["max"]) - HAND[2]) > 3:
        raise Failure(f"the point on the hand shows as {shapes[3]}")
    # An ellipse in a 41 x 41 box holds about pi / 4 of it.
    if shapes[4]["shape"] != "ellipse" or not 1200 < int(shapes[4]["pixels"]) < 1450:
        raise Failure(f"the ellipse in (100, 500) to (140, 540) shows as {shapes[4]}")
    for k in (4, 3, 2):
        click(driver, f"#region-row-{k} button.delete")
        wait_until(f"region {k + 1} deleted", lambda: len(region_rows(driver)) == k, 5)
    ok("regions of every shape are drawn, named, moved and deleted",
       f"point {shapes[3]['pixels']} pixel at {float(shapes[3]['max']):.1f} C, ellipse {shapes[4]['pixels']} pixels, "
       f"a polygon; {[r['name'] for r in moved]}, cup moved to {moved[0]['points']}")

    # A poll's answer that left before a later change must not bring the older
    # set back: the page holds the answer of one poll back while the set is
    # changed twice from outside, then lets it through.
    driver.execute_script("""
        const real = window.fetch;
        window.heldPoll = null;
        window.fetch = (url, options) => {
          const answer = real(url, options);
          if (window.heldPoll !== null || (options && options.method === 'POST') ||
              !String(url).includes('/regions')) return answer;
          const held = window.heldPoll = {served: false};
          return answer.then((r) => r.json().then((body) => {
            held.served = body.version;
            return new Promise((resolve) => { held.release = () => resolve({ok: r.ok, status: r.status,
                                                                             json: async () => body}); });
          }));
        };""")
    kept = get_json(base + "regions")
    three = {"regions": kept["regions"] + [{"name": "P9", "shape": "point", "points": [[10, 10]]}],
             "rules": kept["rules"]}
    if post_json(base + "regions", body=three)[0] != 200:
        raise Failure("the viewer refused a third region from outside")
    wait_until("the page's poll of the three regions", lambda: driver.execute_script(
        "return window.heldPoll && window.heldPoll.served") == kept["version"] + 1, 10)
    if post_json(base + "regions", body={"regions": kept["regions"], "rules": kept["rules"]})[0] != 200:
        raise Failure("the viewer refused the two regions again")
    wait_until("the page at the newest set", lambda: driver.execute_script(
        "return regionSet.version") == kept["version"] + 2, 10)
    after_release = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        window.heldPoll.release();
        // Every step the page takes on the answer is a microtask: a timer runs after them all.
        setTimeout(() => done(regionSet.regions.map((r) => r.name)), 0);""")
    if after_release != ["cup", "L1"]:
        raise Failure(f"an older poll's answer brought back {after_release}")
    ok("an answer older than the page's set is dropped", f"still {after_release} after the held poll came in")

    # An alarm on the cup's maximum: the red border, the region coloured and an event.
    alarms = get_json(base + "regions")["alarms"]
    if not alarms:
        print("[skip] alarms: the library has no alarm rules yet", flush=True)
    else:
        from selenium.webdriver.support.ui import Select
        Select(driver.find_element(By.ID, "rule-region")).select_by_visible_text("cup")
        field = driver.find_element(By.ID, "rule-alarm")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("40")
        driver.find_element(By.ID, "rule-add").click()
        wait_until("the red border", lambda: driver.execute_script(
            "return document.getElementById('view').dataset.alarm") == "alarm", 10)
        event = wait_until("the alarm's event row", lambda: driver.execute_script(
            "const r = document.querySelector('#event-table tr[data-state=alarm]'); return r ? r.innerText : null"),
            10)
        rows = region_rows(driver)
        if rows[0]["state"] != "alarm":
            raise Failure(f"the cup's row in alarm reads {rows[0]}")
        ok("an alarm rule that trips shows the red border and an event", f"\"{event}\"")
    # An isotherm above 50 C: the cup in its colour over the palette, the hand not.
    from selenium.webdriver.support.ui import Select
    Select(driver.find_element(By.ID, "iso-mode")).select_by_value("above")
    field = driver.find_element(By.ID, "iso-lo")
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys("50")

    def colour_at(x, y):
        return driver.execute_script("return [...document.getElementById('image').getContext('2d')"
                                     ".getImageData(arguments[0], arguments[1], 1, 1).data.slice(0, 3)]", x, y)

    wait_until("the cup in the isotherm's colour", lambda: colour_at(CUP[0], CUP[1]) == [0, 255, 102] and
               int(driver.find_element(By.ID, "image").get_attribute("data-isotherm-pixels") or 0) > 5000, 10)
    if colour_at(HAND[0], HAND[1]) == [0, 255, 102]:
        raise Failure("the hand at 34 C is coloured as above 50 C")
    isotherm = driver.find_element(By.ID, "image").get_attribute("data-isotherm-pixels")
    ok("an isotherm colours the pixels above its level", f"{isotherm} pixels above 50 C, the cup in #00ff66")

    # The cup's own emissivity: the library converts its pixels with it, and
    # the metal-like 0.5 reads far warmer than the black body's.
    black = float(region_rows(driver)[0]["mean"])
    field = driver.find_element(By.CSS_SELECTOR, "#region-row-0 input.emissivity")
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys("0.5", Keys.ENTER)
    own = wait_until("the cup read with its own emissivity", lambda: (lambda r: r if r[0].get("mean") and
                     float(r[0]["mean"]) > black + 10 else None)(region_rows(driver)), 10)
    if get_json(base + "regions")["regions"][0]["object"]["emissivity"] != 0.5:
        raise Failure(f"the viewer holds {get_json(base + 'regions')['regions'][0]}")
    field = driver.find_element(By.CSS_SELECTOR, "#region-row-0 input.emissivity")
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(Keys.DELETE, Keys.ENTER)
    wait_until("the cup as a black body again", lambda: get_json(base + "regions")["regions"][0]["object"] is None and
               driver.execute_script("return document.querySelector('#region-row-0 input.emissivity').value") == "" and
               driver.execute_script("return document.querySelector('#region-row-0 input.emissivity').placeholder")
               == "cam", 5)
    ok("a region's own emissivity", f"mean {black:.2f} C as a black body, {float(own[0]['mean']):.2f} C at 0.5")

    # The cup's trend, chosen in the table.
    click(driver, "#region-row-0 td:nth-child(2)")
    wait_until("the cup's trend", lambda: int(driver.find_element(By.ID, "trend").get_attribute("data-points") or 0)
               >= 4 and canvas_lit(driver, "trend") > 100, 10)
    ok("a region's trend plot shows", driver.find_element(By.ID, "trend-title").text)
    if screenshot:
        take_screenshot(driver, screenshot)

    # The viewer restarted: the regions (and rules) are there again.
    before = get_json(base + "regions")
    if run.stop_viewer() != 0:
        raise Failure("ircam-view did not stop cleanly on Ctrl-C")
    with open(os.path.join(run.record_folder, "ircam-regions-127.0.0.2.json")) as f:
        kept = json.load(f)
    if kept["regions"] != before["regions"] or kept["rules"] != before["rules"]:
        raise Failure(f"the file holds {kept}, the viewer had {before}")
    run.start_viewer()
    rows = wait_until("the regions after the restart", lambda: (lambda r: r if len(r) == 2 and all(
        x.get("pixels") for x in r) else None)(region_rows(driver)), 15)
    if [r["name"] for r in rows] != ["cup", "L1"]:
        raise Failure(f"after the restart the page shows {rows}")
    if alarms:
        wait_until("the alarm again after the restart", lambda: driver.execute_script(
            "return document.getElementById('view').dataset.alarm") == "alarm", 10)
    ok("regions survive a restart of the viewer", f"{[r['name'] for r in rows]} with {len(kept['rules'])} rules "
       f"from {os.path.basename(run.record_folder)}/ircam-regions-127.0.0.2.json")

    # A recording keeps them, and its playback shows them with the statistics it kept.
    driver.find_element(By.ID, "record").click()
    wait_until("a recording of 10 frames", lambda: int(driver.execute_script(
        "return document.getElementById('record-state').dataset.frames") or 0) >= 10, 10)
    driver.find_element(By.ID, "record-stop").click()
    name = wait_until("the recording saved", lambda: driver.execute_script(
        "const d = document.getElementById('record-last').dataset; return d.file && d.frames ? d.file : null"), 10)
    if run.stop_viewer() != 0:
        raise Failure("ircam-view did not stop cleanly on Ctrl-C")
    run.start_playback(os.path.join(run.record_folder, name))
    driver.get(run.url)
    played = wait_until("the recording's regions with statistics", lambda: (lambda r: r if len(r) == 2 and all(
        x.get("pixels") for x in r) else None)(region_rows(driver)), 15)
    if [r["name"] for r in played] != ["cup", "L1"] or played[0]["pixels"] != rows[0]["pixels"]:
        raise Failure(f"the recording plays with the regions {played}, the camera had {rows}")
    if abs(float(played[0]["max"]) - float(rows[0]["max"])) > 3:
        raise Failure(f"the recorded cup reads {played[0]}, live {rows[0]}")
    if alarms:
        # The rule was in alarm all along the recording: its kept states say so.
        wait_until("the recording's rule state", lambda: region_rows(driver)[0]["state"] == "alarm" and
                   driver.execute_script("return document.getElementById('view').dataset.alarm") == "alarm", 10)
    ok("a recording's playback shows the regions and statistics it kept",
       f"{name}: \"{played[0]['text'].strip()}\"")
    if run.stop_viewer() != 0:
        raise Failure("the player did not stop cleanly on Ctrl-C")
    return passed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tools", required=True, help="the build's tools folder")
    parser.add_argument("--library", required=True, help="libircam.so to load")
    parser.add_argument("--screenshot", help="also save a picture of the page here (PNG)")
    parser.add_argument("--screenshot-gone", help="and one of the page with the camera gone")
    parser.add_argument("--cameras", type=int, default=1, choices=[1, 2],
                        help="1: the single-camera checks; 2: two cameras in the grid")
    parser.add_argument("--radiometry", action="store_true",
                        help="the object parameters, recordings and snapshots, and a recording played back")
    parser.add_argument("--regions", action="store_true",
                        help="regions drawn with the mouse, their statistics, profile, alarms and their file")
    parser.add_argument("--timeout", type=float, default=150, help="seconds for the whole test")
    args = parser.parse_args()
    args.tools = os.path.abspath(args.tools)
    args.library = os.path.abspath(args.library)
    for name in ("screenshot", "screenshot_gone"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))

    if not enter_own_namespace([os.path.abspath(__file__), *sys.argv[1:]], "IRCAM_VIEW_TEST_NETNS"):
        print("note: no network namespace of its own; running on this machine's loopback", flush=True)
    if not camera_port_free():
        print("SKIP: UDP port 6351 is taken by another program; the viewer's library needs it", flush=True)
        return SKIP

    def expired(signum, frame):
        raise Failure(f"the test ran longer than {args.timeout:.0f} s")

    signal.signal(signal.SIGALRM, expired)
    signal.alarm(int(args.timeout))
    start = time.monotonic()
    driver = profile = run = None
    try:
        driver, profile = start_browser(1000, 900)
        if args.radiometry:
            try:
                import h5py  # noqa: F401
            except ImportError as e:
                raise Skip(f"python3-h5py is not installed ({e})")
            run = Run(args.tools, args.library, 1, ["--cup", "80", "--cup-emissivity", "0.3", "--reflected", "24"],
                      ["--record-folder", "recordings"])
            passed = run_radiometry_checks(driver, run, args.screenshot)
        elif args.regions:
            run = Run(args.tools, args.library, 1, view_args=["--record-folder", "recordings"])
            passed = run_regions_checks(driver, run, args.screenshot)
        elif args.cameras == 1:
            run = Run(args.tools, args.library)
            passed = run_checks(driver, run, args.screenshot, args.screenshot_gone)
        else:
            run = Run(args.tools, args.library, args.cameras)
            passed = run_cameras_checks(driver, run, args.screenshot)
        print(f"{len(passed)} passed, 0 failed in {time.monotonic() - start:.1f} s", flush=True)
        return 0
    except Skip as e:
        print(f"SKIP: {e}", flush=True)
        return SKIP
    except Failure as e:
        print(f"FAIL: {e}", flush=True)
        if run:
            for k in range(1, run.runs + 1):
                print(f"--- ircam-view output (run {k}):\n" + run.log(f"view{k}"), flush=True)
        return 1
    finally:
        signal.alarm(0)
        if driver:
            driver.quit()
        if run:
            run.close()
        if profile:
            shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
