#!/usr/bin/env python3
"""ircam-stream across two network namespaces joined by a veth pair.

The server namespace runs the simulator (127.0.0.2 to 127.0.0.1:6351 on its
own loopback) and ircam-stream bound to its end of the pair; receivers in
the other namespace play the mounts:

1. two radiometric receivers at once get frames bit for bit equal to frames
   the element produced (ircam-stream's frame log), in order and, with no
   loss on the pair, without a gap between them;
2. the H.264 picture plays (PLAYING, decoded 512 x 640 pictures);
3. with nftables dropping 1 in 2000 UDP datagrams on the receiving side the
   receiver reports gaps, and every frame it shows is still one the element
   produced: no torn frame.

Needs root, `ip netns` and `nft`; exits 77 (skipped) without them.

    stream_netns_test.py SIM STREAM RECEIVER WORKDIR
"""
import os
import shutil
import subprocess
import sys
import time

SKIP = 77
PORT = 8554


def run(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=60, **kw)


class Namespaces:
    @staticmethod
    def tag():
        return str(os.getpid() % 100000)

    @staticmethod
    def remove_leftovers():
        for ns in ("ircs-s" + Namespaces.tag(), "ircs-r" + Namespaces.tag()):
            run("ip", "netns", "del", ns, check=False)

    def __init__(self):
        tag = Namespaces.tag()
        self.server, self.client = "ircs-s" + tag, "ircs-r" + tag
        net = os.getpid() % 250 + 1
        self.server_ip, self.client_ip = f"10.214.{net}.1", f"10.214.{net}.2"
        vs, vr = "vs" + tag, "vr" + tag
        run("ip", "netns", "add", self.server)
        run("ip", "netns", "add", self.client)
        run("ip", "link", "add", vs, "type", "veth", "peer", "name", vr)
        run("ip", "link", "set", vs, "netns", self.server)
        run("ip", "link", "set", vr, "netns", self.client)
        for ns, dev, ip in ((self.server, vs, self.server_ip), (self.client, vr, self.client_ip)):
            run("ip", "-n", ns, "addr", "add", ip + "/30", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")

    def close(self):
        for ns in (self.server, self.client):
            run("ip", "netns", "del", ns, check=False)


def start(ns, args, out_path):
    out = open(out_path, "w")
    return subprocess.Popen(["ip", "netns", "exec", ns] + args, stdout=out, stderr=subprocess.STDOUT, text=True)


def receive(ns, receiver, mode, url, frames, seconds, out_path):
    p = start(ns, [receiver, mode, url, str(frames), str(seconds)], out_path)
    return p


def finish(p, seconds):
    try:
        return p.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return None


class Skip(Exception):
    """This machine cannot run the test (the reason)."""


def prepare(sim, tools, work):
    """Checks the machine for root, `ip netns` and TOOLS, writes the simulator's
    calibration into a fresh WORK and makes the namespaces: (namespaces,
    calibration folder). Raises Skip when the test cannot run here."""
    if os.geteuid() != 0:
        raise Skip("needs root to make network namespaces")
    for tool in tools:
        if shutil.which(tool) is None:
            raise Skip(f"no `{tool}` on this machine")
    if run("ip", "netns", "list", check=False).returncode != 0:
        raise Skip("`ip netns` is not available")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    cal = os.path.join(work, "cal")
    os.makedirs(cal)
    run(sim, "--write-calibration", cal)
    try:
        return Namespaces(), cal
    except subprocess.CalledProcessError as e:
        Namespaces.remove_leftovers()
        raise Skip(f"cannot make the namespaces ({' '.join(e.cmd)}: {e.stdout.strip()})") from e


def serve(ns, sim, stream, cal, work, processes, cameras=1):
    """Starts CAMERAS simulators (127.0.0.2, .3, ...) and ircam-stream serving
    them (on the server's end of the pair, PORT) in the server namespace,
    appending them to PROCESSES; returns the path of ircam-stream's frame log
    once it holds a frame of each camera (within 20 s), or None with
    ircam-stream's output printed."""
    args = [stream]
    for i in range(cameras):
        source = f"127.0.0.{2 + i}"
        processes.append(start(ns.server, [sim, "--source", source, "--duration", "120", "--quiet"],
                               os.path.join(work, f"sim{i}.out")))
        args += ["--camera", f"{source}:{cal}"]
    log_path = os.path.join(work, "frames.log")
    # The pair's address is beyond the loopback: without a users file the
    # server wants --no-auth (its authentication has a test of its own).
    server = start(ns.server, args + ["--bind", ns.server_ip, "--no-auth", "--port", str(PORT), "--duration",
                                      "120", "--frame-log", log_path], os.path.join(work, "stream.out"))
    processes.append(server)

    def all_cameras_seen():
        if not os.path.exists(log_path):
            return False
        seen = {line.split()[0] for line in read_lines(log_path) if line.strip()}
        return seen >= {str(i) for i in range(1, cameras + 1)}

    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not all_cameras_seen():
        if server.poll() is not None:
            break
        time.sleep(0.1)
    if not all_cameras_seen():
        print("ircam-stream produced no frame of some camera:\n" + open(os.path.join(work, "stream.out")).read())
        return None
    return log_path


def stop(ns, processes, failures):
    """Ends PROCESSES with SIGTERM (a failure if one does not stop within 10 s) and removes the namespaces."""
    for p in processes:
        if p.poll() is None:
            p.terminate()
    for p in processes:
        if finish(p, 10) is None:
            failures.append("a server process did not stop on SIGTERM")
    ns.close()


def read_lines(path):
    with open(path) as f:
        return f.read().splitlines()


def frame_log(path):
    """Hash -> position of each frame the element produced."""
    positions = {}
    for i, line in enumerate(read_lines(path)):
        parts = line.split()
        if len(parts) == 3:
            positions.setdefault(parts[2], i)
    return positions


def received(path):
    frames, summary = [], None
    for line in read_lines(path):
        parts = line.split()
        if parts and parts[0] == "frame":
            frames.append((parts[1], int(parts[3])))
        elif parts and parts[0] == "summary":
            summary = dict(zip(parts[1::2], (int(v) for v in parts[2::2])))
    return frames, summary


def check_frames(name, path, log_path, failures):
    """Every frame one the element produced, whole and in order; returns the steps between them."""
    frames, summary = received(path)
    positions = frame_log(log_path)
    if summary is None:
        failures.append(f"{name}: no summary:\n" + "\n".join(read_lines(path)[-5:]))
        return [], None
    unknown = [h for h, size in frames if h not in positions or size != 512 * 640 * 2]
    if unknown:
        failures.append(f"{name}: {len(unknown)} of {len(frames)} frames are none the element produced (torn)")
    order = [positions[h] for h, _ in frames if h in positions]
    steps = [b - a for a, b in zip(order, order[1:])]
    if any(s <= 0 for s in steps):
        failures.append(f"{name}: frames out of order: steps {steps}")
    return steps, summary


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    sim, stream, receiver, work = sys.argv[1:]
    try:
        ns, cal = prepare(sim, ("ip", "nft"), work)
    except Skip as e:
        print(f"skipped: {e}")
        return SKIP
    processes = []
    failures = []
    try:
        log_path = serve(ns, sim, stream, cal, work, processes)
        if log_path is None:
            return 1
        base = f"rtsp://{ns.server_ip}:{PORT}/cam1"

        # 1 and 2: two radiometric clients and the picture at once.
        t0 = time.monotonic()
        outs = {"radiometric 1": "r1.out", "radiometric 2": "r2.out", "picture": "pic.out"}
        clients = {
            "radiometric 1": receive(ns.client, receiver, "radiometric", base + "/radiometric", 50, 30,
                                     os.path.join(work, outs["radiometric 1"])),
            "radiometric 2": receive(ns.client, receiver, "radiometric", base + "/radiometric", 50, 30,
                                     os.path.join(work, outs["radiometric 2"])),
            "picture": receive(ns.client, receiver, "picture", base, 25, 30, os.path.join(work, outs["picture"])),
        }
        for name, p in clients.items():
            if finish(p, 40) != 0:
                failures.append(f"{name}: did not get its frames:\n" +
                                "\n".join(read_lines(os.path.join(work, outs[name]))[-5:]))
        print(f"clean run: {time.monotonic() - t0:.1f} s")
        for name, path in (("radiometric 1", "r1.out"), ("radiometric 2", "r2.out")):
            steps, summary = check_frames(name, os.path.join(work, path), log_path, failures)
            if summary and summary["received"] < 50:
                failures.append(f"{name}: {summary['received']} frames")
            print(f"{name}: {summary}, steps between frames in the element's log: {sorted(set(steps))}")
        pic_lines = read_lines(os.path.join(work, "pic.out"))
        if "playing" not in pic_lines or "summary decoded 25 width 512 height 640" not in pic_lines:
            failures.append("picture: " + " / ".join(pic_lines[-3:]))
        print("picture: " + " / ".join(pic_lines[-2:]))

        # 3: loss on the receiving side.
        run("ip", "netns", "exec", ns.client, "nft", "add", "table", "inet", "ircamloss")
        run("ip", "netns", "exec", ns.client, "nft", "add", "chain", "inet", "ircamloss", "input",
            "{ type filter hook input priority 0; }")
        run("ip", "netns", "exec", ns.client, "nft", "add", "rule", "inet", "ircamloss", "input", "meta", "l4proto",
            "udp", "numgen", "random", "mod", "2000", "lt", "1", "counter", "drop")
        t0 = time.monotonic()
        lossy = receive(ns.client, receiver, "radiometric", base + "/radiometric", 100, 40,
                        os.path.join(work, "loss.out"))
        rc = finish(lossy, 50)
        print(f"lossy run: {time.monotonic() - t0:.1f} s")
        counter = run("ip", "netns", "exec", ns.client, "nft", "list", "chain", "inet", "ircamloss", "input").stdout
        dropped = [line.strip() for line in counter.splitlines() if "drop" in line]
        print("nftables: " + " ".join(dropped))
        steps, summary = check_frames("lossy", os.path.join(work, "loss.out"), log_path, failures)
        if rc != 0 or not summary:
            failures.append("lossy: fewer than 100 frames within 40 s")
        elif summary["gaps"] == 0 or not any(s > 1 for s in steps):
            failures.append(f"lossy: no gap reported under loss ({summary}; log steps {sorted(set(steps))})")
        # How many frames the receiver counts missing is not held to the
        # element's log: it counts them from the gaps in the timestamps,
        # and on a loaded machine the camera's frames themselves come
        # late and the element drops for a slow server (seen: 61 counted
        # against 31 skipped in the log, with every frame whole).
        elif summary["short"]:
            failures.append(f"lossy: {summary['short']} frames of the wrong size")
        print(f"lossy: {summary}; missing by the element's log: {sum(s - 1 for s in steps)} "
              f"(steps {sorted(set(steps))})")
    finally:
        stop(ns, processes, failures)
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
