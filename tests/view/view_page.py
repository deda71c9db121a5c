"""What the viewer's page tests share: the simulated camera and the viewer
they run (Run), and what they read off the page."""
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
from browser import Failure, wait_until  # noqa: E402


SKIP = 77
# Landmarks of the simulated scene in the host's picture (x right, y down)
# and the temperatures the simulator paints there.
HAND = (160, 300, 34.0)
CUP = (372, 440, 60.0)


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
