#!/usr/bin/env python3
"""ircam-stream's picture as ffmpeg reads it, across two network namespaces.

The server namespace runs four simulated cameras and ircam-stream serving
them, bound to its end of a veth pair (the namespaces of
stream_netns_test.py); in the other, at once, each on a camera of its own:

1. ffprobe over TCP and over UDP: the stream is H.264, 512 x 640; each
   packet its RTSP demuxer gives is one whole access unit, read directly:
   one picture whose slices follow one another from macroblock 0, with
   parameter sets, SEI and the delimiter only before the first slice, and
   SPS and PPS at the head of each IDR picture; the timestamps grow; the
   frames decode to 512 x 640;
2. ffmpeg over TCP and over UDP decodes 100 frames (4 s);

and none of them logs a warning or an error (a concealed macroblock, a
corrupt frame, a lost packet). What a decoder that follows H.264's rules
makes of the stream does not depend on the server's cores here: every
packet is held to the rules themselves.

Needs root, `ip netns`, `ffmpeg` and `ffprobe`; exits 77 (skipped) without
them.

    stream_ffmpeg_test.py SIM STREAM WORKDIR
"""
import json
import os
import subprocess
import sys
import time

# The namespaces and process helpers of the other stream test, imported
# without leaving its bytecode in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stream_netns_test import PORT, SKIP, Skip, finish, prepare, read_lines, serve, stop  # noqa: E402

FRAMES = 100  # ffmpeg's decode: 4 s of the 25 fps picture
# ffprobe's read: 60 pictures, two keyframe intervals and more, counted
# rather than timed, so that a slow machine reads as many.
PROBE_PACKETS = 60
WIDTH, HEIGHT = 512, 640
MACROBLOCKS = (WIDTH // 16) * (HEIGHT // 16)
VCL = (1, 5)  # coded slices: non-IDR and IDR
BEFORE_SLICES = (6, 7, 8, 9)  # SEI, SPS, PPS, access unit delimiter
# Each client on a camera of its own, the first and only client of that
# mount's media: its stream begins with the encoder's first picture. (A
# client that joins a media already playing may get the tail of a picture
# first, which a decoder rightly reports.)
CLIENTS = (("ffprobe", "tcp"), ("ffprobe", "udp"), ("ffmpeg", "tcp"), ("ffmpeg", "udp"))


class Bits:
    """Exp-Golomb reader over a NAL unit's payload (emulation bytes removed)."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def bit(self):
        if self.pos >= 8 * len(self.data):
            raise ValueError("slice header cut short")
        v = (self.data[self.pos >> 3] >> (7 - (self.pos & 7))) & 1
        self.pos += 1
        return v

    def ue(self):
        zeros = 0
        while self.bit() == 0:
            zeros += 1
            if zeros > 31:
                raise ValueError("bad Exp-Golomb code")
        v = 0
        for _ in range(zeros):
            v = 2 * v + self.bit()
        return (1 << zeros) - 1 + v


def hex_dump_bytes(dump):
    """The bytes of ffprobe's -show_data dump ("00000000: 0000 0001 ...  ascii")."""
    out = bytearray()
    for line in dump.splitlines():
        if len(line) > 10 and line[8:10] == ": ":
            out += bytes.fromhex(line[10:49].replace(" ", ""))
    return bytes(out)


def nal_units(data):
    """(type, first_mb_in_slice or None) of each NAL unit of an Annex B access unit."""
    units = []
    starts = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        starts.append(i + 3)
        i = data.find(b"\x00\x00\x01", i + 3)
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        nal = data[s:end]
        if not nal:
            continue
        kind = nal[0] & 0x1F
        first_mb = None
        if kind in VCL:
            first_mb = Bits(nal[1:16].replace(b"\x00\x00\x03", b"\x00\x00")).ue()
        units.append((kind, first_mb))
    return units


def check_access_unit(units):
    """What is wrong with one packet as an access unit of one picture; None if nothing."""
    slices = [i for i, (kind, _) in enumerate(units) if kind in VCL]
    if not slices:
        return "no slice"
    first = slices[0]
    kinds = [kind for kind, _ in units]
    if any(kinds[i] not in VCL for i in range(first, len(units))):
        return f"a NAL unit among or after the slices: types {kinds}"
    if any(k not in BEFORE_SLICES for k in kinds[:first]):
        return f"an unexpected NAL unit before the slices: types {kinds}"
    if 9 in kinds[1:first]:
        return f"the delimiter not first: types {kinds}"
    if len({kinds[i] for i in slices}) != 1:
        return f"IDR and non-IDR slices in one picture: types {kinds}"
    mbs = [units[i][1] for i in slices]
    if mbs[0] != 0 or any(b <= a for a, b in zip(mbs, mbs[1:])) or mbs[-1] >= MACROBLOCKS:
        return f"the slices are not one picture: first macroblocks {mbs}"
    if kinds[first] == 5 and not (7 in kinds[:first] and 8 in kinds[:first]):
        return f"an IDR picture without SPS and PPS at its head: types {kinds}"
    return None


def check_probe(name, out_path, err_path, failures):
    lines = read_lines(err_path)
    if lines:
        failures.append(f"{name}: ffprobe logged:\n  " + "\n  ".join(lines[:10]))
    try:
        with open(out_path) as f:
            probe = json.load(f)
    except (OSError, ValueError) as e:
        failures.append(f"{name}: no ffprobe output ({e})")
        return
    streams = probe.get("streams", [])
    if [(s.get("codec_name"), s.get("width"), s.get("height")) for s in streams] != [("h264", WIDTH, HEIGHT)]:
        failures.append(f"{name}: streams {streams}")
    items = probe.get("packets_and_frames", [])
    packets = [p for p in items if p.get("type") == "packet"]
    frames = [f for f in items if f.get("type") == "frame"]
    bad, idr, slice_counts = [], [], set()
    for n, p in enumerate(packets):
        try:
            units = nal_units(hex_dump_bytes(p.get("data", "")))
            problem = check_access_unit(units)
        except ValueError as e:
            problem = str(e)
        if problem:
            bad.append(f"packet {n} (pts {p.get('pts')}): {problem}")
            continue
        if units[-1][0] == 5:
            idr.append(n)
        slice_counts.add(sum(kind in VCL for kind, _ in units))
    if bad:
        failures.append(f"{name}: {len(bad)} of {len(packets)} packets are not one whole picture:\n  " +
                        "\n  ".join(bad[:5]))
    pts = [p["pts"] for p in packets if isinstance(p.get("pts"), int)]
    if any(b <= a for a, b in zip(pts, pts[1:])):
        failures.append(f"{name}: packet timestamps do not grow: {pts[:20]}")
    sizes = {(f.get("width"), f.get("height")) for f in frames}
    # The client is its media's first: its stream begins with the encoder's
    # first picture, an IDR one, and every picture decodes.
    if idr[:1] != [0] or len(packets) < PROBE_PACKETS or len(frames) != len(packets) or \
            sizes != {(WIDTH, HEIGHT)}:
        failures.append(f"{name}: {len(packets)} packets (IDR: {idr}), {len(frames)} frames of sizes {sizes}")
    print(f"{name}: {len(packets)} packets, IDR {idr}, slices per picture {sorted(slice_counts)}, "
          f"{len(frames)} frames decoded")


def check_decode(name, out_path, err_path, rc, failures):
    lines = read_lines(err_path)
    if lines:
        failures.append(f"{name}: ffmpeg logged:\n  " + "\n  ".join(lines[:10]))
    decoded = [line for line in read_lines(out_path) if line and not line.startswith("#")]
    if rc != 0 or len(decoded) != FRAMES:
        failures.append(f"{name}: exit {rc}, {len(decoded)} of {FRAMES} frames")
    print(f"{name}: {len(decoded)} frames decoded, exit {rc}")


def client(ns, args, stem):
    """Starts ARGS in the client namespace, its output into STEM.out and STEM.err."""
    with open(stem + ".out", "w") as out, open(stem + ".err", "w") as err:
        return subprocess.Popen(["ip", "netns", "exec", ns.client] + args, stdout=out, stderr=err,
                                stdin=subprocess.DEVNULL)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    sim, stream, work = sys.argv[1:]
    try:
        ns, cal = prepare(sim, ("ip", "ffmpeg", "ffprobe"), work)
    except Skip as e:
        print(f"skipped: {e}")
        return SKIP
    processes = []
    failures = []
    try:
        if serve(ns, sim, stream, cal, work, processes, cameras=len(CLIENTS)) is None:
            return 1
        t0 = time.monotonic()
        clients = {}
        for camera, (tool, transport) in enumerate(CLIENTS):
            url = f"rtsp://{ns.server_ip}:{PORT}/cam{camera + 1}"
            # -timeout: ffmpeg's own bound on a silent socket (microseconds).
            common = ["-hide_banner", "-v", "warning", "-rtsp_transport", transport, "-timeout", "10000000"]
            if tool == "ffprobe":
                args = ["ffprobe"] + common + [
                    "-show_streams", "-show_packets", "-show_frames", "-show_data", "-show_entries",
                    "stream=codec_name,width,height:packet=pts,data:frame=width,height", "-read_intervals",
                    f"%+#{PROBE_PACKETS}", "-of", "json", url]
            else:
                args = ["ffmpeg", "-nostdin", "-nostats"] + common + ["-i", url, "-frames:v", str(FRAMES),
                                                                       "-f", "framemd5", "-"]
            clients[(tool, transport)] = client(ns, args, os.path.join(work, f"{tool}-{transport}"))
        codes = {name: finish(p, 60) for name, p in clients.items()}
        print(f"clients: {time.monotonic() - t0:.1f} s")
        for (tool, transport), rc in codes.items():
            name = f"{tool} {transport}"
            out, err = (os.path.join(work, f"{tool}-{transport}.{ext}") for ext in ("out", "err"))
            if tool == "ffprobe":
                if rc != 0:
                    failures.append(f"{name}: exit {rc}")
                check_probe(name, out, err, failures)
            else:
                check_decode(name, out, err, rc, failures)
    finally:
        stop(ns, processes, failures)
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
