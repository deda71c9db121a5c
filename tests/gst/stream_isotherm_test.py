#!/usr/bin/env python3
"""ircam-stream's isotherm and range, as a receiver decodes the picture.

The simulator's scene has a cup at about 60 degrees, a palm at 34 and a
wall at 24. ircam-stream serves it with --isotherm above:50 (green): the
picture a receiver decodes (stream_receiver, H.264 to RGB) shows the cup
green and the palm and wall in the palette; served without the isotherm,
the cup is in the palette too. Served in gray over --range 20:40 (degrees),
the wall is a fifth of the way to white, the palm seven tenths and the cup
white. The decoded pictures are kept as PNG files in WORKDIR to look at.
Bad isotherms end the server with status 2 and their reason.

It runs in a network namespace of its own where the machine allows one
(unshare -rn), on its loopback; elsewhere on the machine's loopback (CTest
then holds the udp6351 lock for it).

    stream_isotherm_test.py SIM STREAM RECEIVER WORKDIR
"""
import os
import shutil
import struct
import subprocess
import sys
import zlib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stream_failures_test import free_tcp_port, own_namespace  # noqa: E402

WIDTH, HEIGHT = 512, 640
# The scene's landmarks in the turned frame (tools/sim/scene.h).
CUP, PALM, WALL = (372, 440), (160, 300), (440, 100)
PATCH = 12  # half the side of the patch read around a landmark


def write_png(path, rgb):
    """An 8-bit RGB PNG of WIDTH x HEIGHT packed rows."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + rgb[y * WIDTH * 3:(y + 1) * WIDTH * 3] for y in range(HEIGHT))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def patch_colour(rgb, centre):
    """The mean colour of the patch around centre."""
    cx, cy = centre
    sums, n = [0, 0, 0], 0
    for y in range(cy - PATCH, cy + PATCH + 1):
        for x in range(cx - PATCH, cx + PATCH + 1):
            i = (y * WIDTH + x) * 3
            for k in range(3):
                sums[k] += rgb[i + k]
            n += 1
    return tuple(s / n for s in sums)


def green(colour):
    r, g, b = colour
    return g > 180 and r < 80 and b < 80


def serve_and_decode(stream, receiver, work, folder, extra, name):
    """Serves the simulated camera with extra options and decodes 30
    pictures; returns the last one's RGB bytes (None on failure) and what
    went wrong."""
    port = free_tcp_port()
    server = subprocess.Popen([stream, "--camera", "127.0.0.2:" + folder, "--port", str(port),
                               "--duration", "60"] + extra, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()  # the first mount's address, once the camera runs
        if "rtsp://" not in line:
            return None, f"the server did not start: {line!r} {server.stderr.read() if server.poll() is not None else ''}"
        out = os.path.join(work, name + ".rgb")
        run = subprocess.run([receiver, "picture", f"rtsp://127.0.0.1:{port}/cam1", "30", "60", "tcp", out],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        if run.returncode != 0 or not os.path.exists(out):
            return None, f"the receiver failed ({run.returncode}): {run.stdout}"
        with open(out, "rb") as f:
            rgb = f.read()
        if len(rgb) != WIDTH * HEIGHT * 3:
            return None, f"{out} holds {len(rgb)} bytes"
        write_png(os.path.join(work, name + ".png"), rgb)
        return rgb, ""
    finally:
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main():
    status = own_namespace()
    if status is not None:
        return status
    sim, stream, receiver, work = sys.argv[1:5]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    failed = []

    # Bad isotherms: refused before anything starts.
    for bad, says in (("above", "above takes one temperature"), ("within:40:30", "LOW 40 is not below HIGH 30"),
                      ("above:50@green", "is not RRGGBB")):
        run = subprocess.run([stream, "--camera", "127.0.0.2", "--isotherm", bad], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=60)
        if run.returncode != 2 or f'ircam-stream: --isotherm: isotherm "{bad}": ' not in run.stderr or \
                says not in run.stderr:
            failed.append(f"--isotherm {bad}: status {run.returncode}, {run.stderr!r}")

    folder = os.path.join(work, "calibration")
    os.makedirs(folder)
    subprocess.run([sim, "--write-calibration", folder, "--quiet"], check=True, timeout=60)
    player = subprocess.Popen([sim, "--rate", "25", "--duration", "240", "--quiet"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    try:
        with_isotherm, why = serve_and_decode(stream, receiver, work, folder, ["--isotherm", "above:50"], "isotherm")
        if with_isotherm is None:
            failed.append("with the isotherm: " + why)
        without, why = serve_and_decode(stream, receiver, work, folder, [], "plain")
        if without is None:
            failed.append("without the isotherm: " + why)
        ranged, why = serve_and_decode(stream, receiver, work, folder, ["--palette", "gray", "--range", "20:40"],
                                       "range")
        if ranged is None:
            failed.append("over the range: " + why)
    finally:
        player.terminate()
        player.wait(timeout=30)

    if with_isotherm is not None:
        for name, where, want in (("cup", CUP, True), ("palm", PALM, False), ("wall", WALL, False)):
            colour = patch_colour(with_isotherm, where)
            print(f"with the isotherm, {name}: {tuple(round(c) for c in colour)}")
            if green(colour) != want:
                failed.append(f"with the isotherm the {name} is {colour}, {'not ' if want else ''}the isotherm's green")
    if without is not None:
        colour = patch_colour(without, CUP)
        print(f"without the isotherm, cup: {tuple(round(c) for c in colour)}")
        if green(colour):
            failed.append(f"without the isotherm the cup is green {colour}")
    if ranged is not None:
        # Gray levels of (t - 20) / 20 of white, within what H.264 changes.
        for name, where, want in (("wall", WALL, 255 * 4 / 20), ("palm", PALM, 255 * 14 / 20), ("cup", CUP, 255)):
            colour = patch_colour(ranged, where)
            print(f"over 20 to 40 C, {name}: {tuple(round(c) for c in colour)}")
            if any(abs(c - want) > 25 for c in colour):
                failed.append(f"over 20 to 40 C the {name} is {colour}, not the gray {want:.0f}")
    for problem in failed:
        print("FAILED " + problem)
    print("pictures: " + ", ".join(os.path.join(work, n + ".png") for n in ("isotherm", "plain", "range")))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
