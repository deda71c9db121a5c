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
import os
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from browser import Failure, Skip, start_browser  # noqa: E402
from own_network import camera_port_free, enter_own_namespace  # noqa: E402
from view_page import Run, SKIP  # noqa: E402
from view_page_basics import run_checks  # noqa: E402
from view_page_cameras import run_cameras_checks  # noqa: E402
from view_page_radiometry import run_radiometry_checks  # noqa: E402
from view_page_regions import run_regions_checks  # noqa: E402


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
