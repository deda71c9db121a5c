"""What the Python page tests share: their outcomes (Skip, Failure), bounded
waits, and headless Chromium under WebDriver started the way the viewer's
browser tests start it."""
import os
import shutil
import tempfile
import time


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


def start_browser(width, height, flags=()):
    """Headless Chromium under WebDriver (with flags beside its own): the
    driver and its profile folder (the caller removes it); Skip when the
    browser cannot run here."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        raise Skip(f"python3-selenium is not installed ({e})")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        raise Skip("chromium and chromium-driver are not on PATH")
    profile = tempfile.mkdtemp(prefix="ircam-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", f"--window-size={width},{height}", *flags]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    try:
        driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
    except Exception as e:  # WebDriver reports every start failure its own way
        shutil.rmtree(profile, ignore_errors=True)
        raise Skip(f"the browser cannot start: {str(e).splitlines()[0] if str(e) else type(e).__name__}")
    driver.set_page_load_timeout(20)
    driver.set_script_timeout(20)
    return driver, profile
