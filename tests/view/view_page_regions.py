"""Regions drawn with the mouse, their statistics, profile, trend, alarms
and their file."""
import json
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from browser import Failure, wait_until  # noqa: E402
from view_page import CUP, HAND, click, get_json, post_json, shown_frame, take_screenshot  # noqa: E402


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
