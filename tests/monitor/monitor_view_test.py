#!/usr/bin/env python3
"""ircam-monitor --view: the browser viewer beside the station.

Default: the station (its topics on standard output, --print) runs two
simulated cameras, the first with two regions and an alarm rule its cup
trips, and serves the viewer on the loopback. In headless Chromium the
page shows the station's cameras by their names in its grid, live frames,
the regions' statistics (the cup's maximum near the 60 C the simulator
paints), the rule in alarm (the red frame round the picture, the rule's
row, the event), the regions as read-only with the reason, and no control
that would drive a camera; the second camera chosen shows its own; a
reload's new regions, and the camera offline once the simulator stops.
Over HTTP: a foreign Host and a foreign Origin are refused (403), a
change of the regions is refused with the reason (409).

--remote: the viewer on a 10.x address of a veth interface in the test's
own network namespace. Without a users file or a certificate the station
refuses to start (and --check names the key), and with a users file others
may read; with both: HTTPS (a certificate made by openssl) with the right
user answers, a wrong password and none get 401 with a challenge, a
foreign Host 403, plain HTTP no answer, and the page in Chromium with
the user's password shows the station's camera; no password reaches the
log.

Runs in a network namespace of its own (the camera port of the machine is
not touched); exits 77 (skipped) with the reason when the namespace, the
browser or openssl is missing.
"""
import argparse
import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from browser import Failure, Skip, start_browser, wait_until  # noqa: E402
from own_network import camera_port_free, enter_own_namespace  # noqa: E402

SKIP = 77
REMOTE = "10.77.0.1"
PASSWORD = "s3cret-Pa55"


def station_file(folder, calibration, view=""):
    """The station's file: kiln (regions and a rule) and dryer (none), each
    with the simulator's calibration of its camera."""
    return f"""station:
  name: line-3
  state_folder: {folder}/state
broker:
  host: 127.0.0.1
publish:
  statistics_interval_seconds: 0.2
clips: {{folder: {folder}/clips, before_seconds: 0.5, after_seconds: 0.5}}
{view}cameras:
  - name: kiln
    address: 127.0.0.2
    calibration: {calibration}/camera1
    regions:
      - "wall=rect:10,10,100,100"
      - "cup=rect:330,400,410,480"
    alarms:
      - "hot=max(cup)>50"
  - name: dryer
    address: 127.0.0.3
    calibration: {calibration}/camera2
"""


class Run:
    """The simulator and stations as child processes in a temporary folder."""

    def __init__(self, tools, library):
        self.dir = tempfile.mkdtemp(prefix="ircam-monitor-view-")
        self.tools, self.library = tools, library
        self.children = []
        self.calibration = os.path.join(self.dir, "cal")
        os.mkdir(self.calibration)
        for sub in ("state", "clips"):
            os.mkdir(os.path.join(self.dir, sub))
        self.sim_path = os.path.join(tools, "sim", "ircam-sim")
        self.monitor_path = os.path.join(tools, "monitor", "ircam-monitor")
        subprocess.run([self.sim_path, "--cameras", "2", "--write-calibration", self.calibration], check=True,
                       stdout=subprocess.DEVNULL, timeout=60)

    def write(self, name, text, mode=0o600):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def spawn(self, argv, name):
        out = open(os.path.join(self.dir, name + ".out"), "w")
        p = subprocess.Popen(argv, cwd=self.dir, stdout=out, stderr=subprocess.STDOUT)
        self.children.append(p)
        return p

    def log(self, name):
        with open(os.path.join(self.dir, name + ".out")) as f:
            return f.read()

    def station(self, file, name, *extra):
        return self.spawn([self.monitor_path, "--print", "--library", self.library, *extra, file], name)

    def served(self, process, name):
        """The address the station's log says its viewer serves."""
        def find():
            m = re.search(r"view: serving (https?://[0-9.]+:[0-9]+/)", self.log(name))
            if m:
                return m.group(1)
            if process.poll() is not None:
                raise Failure(f"ircam-monitor ended early ({process.returncode}):\n" + self.log(name))
            return None
        return wait_until("the viewer's address in the station's log", find, 20)

    def close(self):
        for p in reversed(self.children):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def status_of(url, headers=None, method="GET", body=None, context=None):
    """The answer's status and JSON (an HTTP error's too)."""
    request = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=5, context=context) as r:
            return r.status, json.loads(r.read().decode() or "{}"), dict(r.headers)
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read().decode() or "{}"), dict(e.headers)


NO_PAGE = {"frame": 0, "camera": "", "title": "", "alarm": "", "station": False, "readOnly": "", "regions": [],
           "rules": [], "events": "", "controls": []}


def page_state(driver):
    """What the page shows (NO_PAGE while the viewer's page is not the document yet)."""
    return driver.execute_script("""
        if (!document.getElementById('image')) return null;
        const rows = [...document.querySelectorAll('#region-table tbody tr')].map((tr) =>
            [...tr.cells].map((c) => (c.querySelector('input') ? c.querySelector('input').value : c.textContent)));
        const rules = [...document.querySelectorAll('#rule-table tbody tr')].map((tr) =>
            ({text: tr.textContent, alarm: tr.classList.contains('alarm')}));
        const visible = (id) => { const e = document.getElementById(id); return !!(e && e.offsetParent); };
        return {frame: Number(document.getElementById('image').dataset.frame || 0),
                camera: document.getElementById('camera').textContent,
                title: document.title,
                alarm: document.getElementById('view').dataset.alarm,
                station: document.body.classList.contains('station'),
                readOnly: document.getElementById('read-only').textContent,
                regions: rows, rules: rules,
                events: document.getElementById('event-table').textContent,
                controls: ['lens-cap', 'focus-near', 'obj-apply', 'record', 'ambient-apply', 'rule-add', 'tools']
                          .filter(visible)};""") or NO_PAGE


def page_text(driver):
    return driver.execute_script("return document.body ? document.body.innerText.slice(0, 400) : ''")


def run_browser_checks(driver, run, screenshot):
    passed = []
    file = run.write("station.yaml", station_file(run.dir, run.calibration))
    sim = run.spawn([run.sim_path, "--cameras", "2", "--duration", "120", "--rate", "25"], "sim")
    station = run.station(file, "monitor", "--view", "0")
    base = run.served(station, "monitor")
    port = int(base.rsplit(":", 1)[1].strip("/"))
    driver.get(base)
    state = wait_until("live frames in the page", lambda: (lambda s: s if s["frame"] > 3 else None)(page_state(driver)),
                       20)
    if "kiln" not in state["camera"]:
        raise Failure(f"the page names the camera {state['camera']!r}, not the station's kiln")
    passed.append(f"the station's camera kiln live in the page (frame {state['frame']})")

    def statistics_shown():
        s = page_state(driver)
        names = {row[0]: row for row in s["regions"] if row}
        if "cup" not in names or "wall" not in names:
            return None
        try:
            return s, float(names["cup"][3]), float(names["wall"][3])
        except ValueError:
            return None
    state, cup_max, wall_max = wait_until("the regions' statistics", statistics_shown, 20)
    if not 55 <= cup_max <= 66 or not 18 <= wall_max <= 30:
        raise Failure(f"cup max {cup_max}, wall max {wall_max}: the scene has a 60 C cup on a 24 C wall")
    passed.append(f"the file's regions with their statistics (cup max {cup_max}, wall max {wall_max})")
    state = wait_until("the rule in alarm in the page",
                       lambda: (lambda s: s if s["alarm"] == "alarm" and any(r["alarm"] and "hot" in r["text"]
                                                                              for r in s["rules"]) else None)(
                           page_state(driver)), 20)
    wait_until("the alarm event in the page", lambda: "hot" in page_state(driver)["events"], 20)
    passed.append("the rule hot in alarm: the red frame, its row and its event")
    if state["title"] != "ircam-monitor":
        raise Failure(f"the page is titled {state['title']!r}, not as the station")
    if not state["station"] or "station's file" not in state["readOnly"]:
        raise Failure(f"the page does not say the regions are the station's file's: {state['readOnly']!r}")
    if state["controls"]:
        raise Failure(f"controls that would drive the station's camera are shown: {state['controls']}")
    passed.append("regions and rules read-only with the reason, no camera controls")
    if screenshot:
        driver.save_screenshot(screenshot)
        passed.append(f"screenshot {screenshot}")

    # The station's two cameras in the grid by their names; the second chosen
    # shows its own (no regions), the first chosen again its own.
    def tiles():
        return driver.execute_script(
            "return [...document.querySelectorAll('#grid .tile .label')].map((l) => l.textContent)")
    labels = wait_until("both cameras in the grid", lambda: (lambda t: t if len(t) == 2 else None)(tiles()), 20)
    labels = [label.replace("\u25cf REC ", "") for label in labels]  # the hidden recording mark
    if "kiln" not in labels[0] or "dryer" not in labels[1]:
        raise Failure(f"the grid's tiles read {labels}")
    driver.execute_script("document.getElementById('tile-2').click()")
    second = wait_until("the second camera chosen",
                        lambda: (lambda s: s if "dryer" in s["camera"] and not s["regions"] else None)(
                            page_state(driver)), 20)
    wait_until("the second camera's frames", lambda: page_state(driver)["frame"] > 0, 20)
    # A camera without regions has no room reference in its frames: its
    # temperatures still come right (the simulator's second cup is 68 C).
    def hottest():
        text = driver.execute_script("return document.getElementById('spot-max').textContent")
        try:
            return float(text.split()[0])
        except (ValueError, IndexError):
            return None
    dryer_max = wait_until("the second camera's hottest spot", hottest, 20)
    if not 63 <= dryer_max <= 75:
        raise Failure(f"the second camera's hottest spot reads {dryer_max} C, its cup is about 68 C")
    driver.execute_script("document.getElementById('tile-1').click()")
    wait_until("the first camera chosen again",
               lambda: (lambda s: s if "kiln" in s["camera"] and len(s["regions"]) == 2 else None)(
                   page_state(driver)), 20)
    passed.append(f"both cameras in the grid by name ({labels[0]!r}, {labels[1]!r}); {second['camera']} chosen "
                  f"shows no regions and its cup at {dryer_max} C")

    # Who may ask.
    code, body, _ = status_of(base + "status", {"Host": f"evil.example:{port}"})
    if code != 403:
        raise Failure(f"a foreign Host got {code}: {body}")
    code, body, _ = status_of(base + "focus?type=near", {"Origin": "http://evil.example"}, "POST", b"")
    if code != 403:
        raise Failure(f"a POST with a foreign Origin got {code}: {body}")
    code, body, _ = status_of(base + "regions", {"Content-Type": "application/json"}, "POST",
                              json.dumps({"regions": [], "rules": []}).encode())
    if code != 409 or "station's file" not in body.get("error", ""):
        raise Failure(f"a change of the regions got {code}: {body}")
    code, body, _ = status_of(base + "regions")
    if code != 200 or [r["name"] for r in body["regions"]] != ["wall", "cup"]:
        raise Failure(f"the regions after the refused change: {code} {body}")
    passed.append("a foreign Host and Origin refused (403), a change of the regions refused (409), regions kept")

    # A reload with another region: the page shows the file's new set.
    run.write("station.yaml", station_file(run.dir, run.calibration).replace("wall=rect:10,10,100,100",
                                                                             "floor=rect:0,600,511,639"))
    station.send_signal(signal.SIGHUP)
    wait_until("the reloaded regions in the page",
               lambda: [row[0] for row in page_state(driver)["regions"] if row] == ["floor", "cup"], 20)
    passed.append("a reload's regions shown in the open page")
    # The camera unplugged: the station reports it offline, and so does the page.
    sim.send_signal(signal.SIGTERM)
    sim.wait(10)
    wait_until("the camera offline in the page", lambda: "offline" in page_state(driver)["camera"], 20)
    passed.append("the camera gone: offline in the page")

    station.send_signal(signal.SIGTERM)
    if station.wait(20) != 0:
        raise Failure("ircam-monitor did not stop cleanly:\n" + run.log("monitor"))
    passed.append("the station stops cleanly with the page open")
    return passed


def run_remote_checks(run):
    passed = []
    if not shutil.which("openssl"):
        raise Skip("openssl is not installed")
    # A veth pair (dummy interfaces need a module a user namespace cannot load).
    link = subprocess.run(["ip", "link", "add", "view0", "type", "veth", "peer", "name", "view1"],
                          capture_output=True, text=True)
    if link.returncode != 0:
        raise Skip(f"no veth interface here: {link.stderr.strip()}")
    subprocess.run(["ip", "addr", "add", REMOTE + "/24", "dev", "view0"], check=True)
    for name in ("view0", "view1"):
        subprocess.run(["ip", "link", "set", name, "up"], check=True)
    users = run.write("users", f"# the viewer's users\nalice:{PASSWORD}\nbob:other-one\n")
    loose = run.write("users-loose", f"alice:{PASSWORD}\n", 0o644)
    cert, key = os.path.join(run.dir, "cert.pem"), os.path.join(run.dir, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=" + REMOTE, "-addext", "subjectAltName=IP:" + REMOTE],
                   check=True, capture_output=True, timeout=60)
    os.chmod(key, 0o600)

    # Refused to start: without a users file, without a certificate, with a users file others may read.
    cases = [("no users file", f"view: {{address: {REMOTE}, certificate: {cert}, key_file: {key}}}\n",
              "view.users_file"),
             ("no certificate", f"view: {{address: {REMOTE}, users_file: {users}}}\n", "view.certificate"),
             ("a users file others may read",
              f"view: {{address: {REMOTE}, users_file: {loose}, certificate: {cert}, key_file: {key}}}\n",
              "chmod 600")]
    for k, (what, view, expected) in enumerate(cases):
        file = run.write(f"refused{k}.yaml", station_file(run.dir, run.calibration, view))
        p = run.station(file, f"refused{k}", "--view", "8443")
        try:
            code = p.wait(20)
        except subprocess.TimeoutExpired:
            raise Failure(f"{what}: the station started on {REMOTE}") from None
        log = run.log(f"refused{k}")
        if code != 1 or expected not in log:
            raise Failure(f"{what}: exit {code}, log without {expected!r}:\n{log}")
        if PASSWORD in log:
            raise Failure(f"{what}: the password is in the log:\n{log}")
        if k < 2:
            check = subprocess.run([run.monitor_path, "--check", file], capture_output=True, text=True, timeout=20)
            if check.returncode != 1 or expected not in check.stderr:
                raise Failure(f"{what}: --check gave {check.returncode}: {check.stderr}")
    passed.append("refused to start beyond the loopback without a users file, a certificate, or with a loose file")

    file = run.write("remote.yaml", station_file(
        run.dir, run.calibration,
        f"view: {{address: {REMOTE}, port: 8443, users_file: {users}, certificate: {cert}, key_file: {key}}}\n"))
    station = run.station(file, "remote")
    base = run.served(station, "remote")
    if base != f"https://{REMOTE}:8443/":
        raise Failure(f"the station serves {base}")
    context = ssl.create_default_context(cafile=cert)

    def auth(user, password):
        return {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}
    code, body, _ = status_of(base + "status", auth("alice", PASSWORD), context=context)
    if code != 200 or body["cameras"][0]["name"] != "kiln":
        raise Failure(f"the right user got {code}: {body}")
    code, body, _ = status_of(base + "regions", auth("bob", "other-one"), context=context)
    if code != 200 or [r["name"] for r in body["regions"]] != ["wall", "cup"]:
        raise Failure(f"the second user got {code}: {body}")
    passed.append("HTTPS with the right users: 200")
    for what, headers in [("a wrong password", auth("alice", PASSWORD + "x")), ("another's password",
                                                                                auth("bob", PASSWORD)),
                          ("a prefix of the password", auth("alice", PASSWORD[:-1])),
                          ("an unknown user", auth("mallory", PASSWORD)), ("no credentials", {}),
                          ("credentials that are not base64", {"Authorization": "Basic %%%"})]:
        code, body, headers_back = status_of(base + "status", headers, context=context)
        if code != 401 or not headers_back.get("WWW-Authenticate", "").startswith("Basic realm="):
            raise Failure(f"{what} got {code} {headers_back.get('WWW-Authenticate')}: {body}")
    passed.append("a wrong password, another's password, an unknown user and none: 401 with a Basic challenge")
    code, body, _ = status_of(base + "status", {**auth("alice", PASSWORD), "Host": "evil.example:8443"},
                              context=context)
    if code != 403:
        raise Failure(f"a foreign Host over HTTPS got {code}: {body}")
    code, body, _ = status_of(base + "focus?type=near", {**auth("alice", PASSWORD), "Origin": f"http://{REMOTE}:8443"},
                              "POST", b"", context=context)
    if code != 403:
        raise Failure(f"an http:// Origin on the HTTPS viewer got {code}: {body}")
    passed.append("a foreign Host and a plain-HTTP Origin over HTTPS: 403")
    plain = http.client.HTTPConnection(REMOTE, 8443, timeout=5)
    try:
        plain.request("GET", "/status", headers={"Host": f"{REMOTE}:8443"})
        answer = plain.getresponse()
        raise Failure(f"plain HTTP got an answer: {answer.status}")
    except (http.client.HTTPException, ConnectionError, socket.timeout, OSError) as e:
        if isinstance(e, Failure):
            raise
    finally:
        plain.close()
    passed.append("plain HTTP on the HTTPS port: no answer")
    # The page over HTTPS as a person uses it: once the user gave the name
    # and password the browser asked for, every request carries them (set
    # here through the DevTools protocol: a headless browser shows no prompt).
    try:
        driver, profile = start_browser(1100, 1000, ["--ignore-certificate-errors"])
    except Skip as e:
        passed.append(f"the page over HTTPS not checked: {e}")
    else:
        try:
            driver.execute_cdp_cmd("Network.enable", {})
            driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": auth("alice", PASSWORD)})
            driver.get(f"https://{REMOTE}:8443/")
            try:
                state = wait_until("the station's camera in the page over HTTPS",
                                   lambda: (lambda s: s if "kiln" in s["camera"] else None)(page_state(driver)), 20)
            except Failure as e:
                raise Failure(f"{e}; the browser shows: {page_text(driver)!r}") from None
            if state["title"] != "ircam-monitor" or "offline" not in state["camera"]:
                raise Failure(f"the page over HTTPS shows {state['title']!r}, {state['camera']!r}")
            # A change sent from the page carries its own Origin: not refused as
            # another site's (403) but answered as the station's (409).
            code = driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "fetch('/focus?type=near', {method: 'POST'}).then((r) => done(r.status), () => done(0));")
            if code != 409:
                raise Failure(f"a POST from the page over HTTPS got {code}, not the station's 409")
            passed.append(f"the page over HTTPS with the user's password: {state['camera']}; its POST 409")
        finally:
            driver.quit()
            shutil.rmtree(profile, ignore_errors=True)
    station.send_signal(signal.SIGTERM)
    if station.wait(20) != 0:
        raise Failure("ircam-monitor did not stop cleanly:\n" + run.log("remote"))
    if PASSWORD in run.log("remote") or "other-one" in run.log("remote"):
        raise Failure("a password is in the station's log:\n" + run.log("remote"))
    passed.append("no password in the log")
    return passed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tools", required=True, help="the build's tools folder")
    parser.add_argument("--library", required=True, help="libircam.so to load")
    parser.add_argument("--remote", action="store_true", help="the viewer beyond the loopback: HTTPS and users")
    parser.add_argument("--screenshot", help="save a picture of the page here (PNG)")
    parser.add_argument("--timeout", type=float, default=150, help="seconds for the whole test")
    args = parser.parse_args()
    args.tools = os.path.abspath(args.tools)
    args.library = os.path.abspath(args.library)
    if args.screenshot:
        args.screenshot = os.path.abspath(args.screenshot)
    if not enter_own_namespace([os.path.abspath(__file__), *sys.argv[1:]], "IRCAM_MONITOR_VIEW_NETNS"):
        print("SKIP: no network namespace of its own (the test adds an interface and takes the camera port)",
              flush=True)
        return SKIP
    if not camera_port_free():
        print("SKIP: UDP port 6351 is taken by another program", flush=True)
        return SKIP

    def expired(signum, frame):
        raise Failure(f"the test ran longer than {args.timeout:.0f} s")

    signal.signal(signal.SIGALRM, expired)
    signal.alarm(int(args.timeout))
    start = time.monotonic()
    driver = profile = run = None
    try:
        run = Run(args.tools, args.library)
        if args.remote:
            passed = run_remote_checks(run)
        else:
            driver, profile = start_browser(1100, 1000)
            passed = run_browser_checks(driver, run, args.screenshot)
        for line in passed:
            print("ok:", line, flush=True)
        print(f"{len(passed)} passed, 0 failed in {time.monotonic() - start:.1f} s", flush=True)
        return 0
    except Skip as e:
        print(f"SKIP: {e}", flush=True)
        return SKIP
    except Failure as e:
        print(f"FAIL: {e}", flush=True)
        if run:
            for name in sorted(os.listdir(run.dir)):
                if name.endswith(".out") and name != "sim.out":
                    print(f"--- {name}:\n" + run.log(name[:-4])[-4000:], flush=True)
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
