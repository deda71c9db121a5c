#!/usr/bin/env python3
"""ircam-stream's command line, and why it stops.

Each case runs ircam-stream (no camera needed) and checks its exit status
and what it printed. Its options: a table of command lines it refuses,
each with status 2 and the reason on standard error before anything
starts, and of command lines it takes, each camera's element then running
with the settings given, as ircam-stream reports them (mounts from cam1,
--camera ADDRESS:FOLDER, the object parameters, the range in degrees);
--help shows every default. Its failures: the camera port or the RTSP port
held by another program end it with status 1 and the reason; a calibration
folder that does not exist gives the warning, in English, that every pixel
corrects to 0.

It runs in a network namespace of its own where the machine allows one
(unshare -rn), so that it binds nothing of the machine; elsewhere on the
machine's loopback (CTest then holds the udp6351 lock for it).

    stream_failures_test.py STREAM WORKDIR
"""
import os
import shutil
import socket
import subprocess
import sys

CAMERA_PORT = 6351
INSIDE = "IRCAM_STREAM_TEST_NAMESPACE"


def own_namespace():
    """Runs this script again in a network namespace of its own; returns
    its exit status, or None where no namespace can be made."""
    if os.environ.get(INSIDE) or not shutil.which("unshare"):
        return None
    env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if subprocess.run(["unshare", "-rn", "true"], stderr=subprocess.DEVNULL, env=env, timeout=30).returncode != 0:
        return None
    env[INSIDE] = "1"
    return subprocess.run(["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                           sys.executable] + sys.argv, env=env, timeout=600).returncode


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def hold(kind, port):
    """A socket of this process on the port: another program's, for ircam-stream."""
    if kind == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", port))
    else:
        s = socket.socket()
        s.bind(("127.0.0.1", port))
        s.listen()
    return s


def settings(number, address, folder="(the library's)", ambient="24", emissivity="1", reflected="24",
             atmosphere="24", transmission="1", palette="iron", over="each frame's own range"):
    """The line ircam-stream prints of the settings camera NUMBER's element runs with."""
    return (f"camera {number} ({address}): calibration folder {folder}, ambient {ambient} C, emissivity "
            f"{emissivity}, reflected {reflected} C, atmosphere {atmosphere} C, transmission {transmission}; "
            f"palette {palette} over {over}")


def options(stream, work, rtsp):
    """The command lines ircam-stream refuses and those it takes; returns the number of cases that failed."""
    cal, other = os.path.join(work, "cal"), os.path.join(work, "cal:2")
    url = f"rtsp://127.0.0.1:{rtsp}"
    # (name, arguments, exit status, what standard output must say, what standard error must say)
    cases = [
        ("an address that is no IPv4 address", ["--camera", "cam1"], 2, [],
         ["ircam-stream: --camera: 'cam1' is not a dotted IPv4 address"]),
        ("an address beyond 255", ["--camera", "127.0.0.256"], 2, [], ["'127.0.0.256' is not a dotted IPv4 address"]),
        ("a colon without a folder", ["--camera", "127.0.0.2:"], 2, [], ["'127.0.0.2:' names no folder after the colon"]),
        ("a camera twice", ["--camera", "127.0.0.2", "--camera", f"127.0.0.2:{cal}"], 2, [],
         ["--camera: 127.0.0.2 is given twice"]),
        ("the folders' old option", ["--camera", "127.0.0.2", "--calibration-folder", cal], 2, [],
         ["--calibration-folder is no more", "--camera ADDRESS:FOLDER"]),
        ("a range of one temperature", ["--range", "20"], 2, [], ["--range: '20' is not LOW:HIGH in degrees C"]),
        ("a range upside down", ["--range", "40:20"], 2, [], ["'40:20' is not LOW:HIGH in degrees C with LOW below"]),
        ("a range of three", ["--range", "20:30:40"], 2, [], ["'20:30:40' is not LOW:HIGH"]),
        ("an ambient temperature too warm", ["--ambient", "50"], 2, [], ["--ambient: Value 50 not in range 5"]),
        ("an ambient temperature too cold", ["--ambient", "4.9"], 2, [], ["--ambient: Value 4.9 not in range 5"]),
        ("an emissivity of 0", ["--emissivity", "0"], 2, [], ["--emissivity: Value 0 not in range 0.01"]),
        ("an emissivity above 1", ["--emissivity", "1.5"], 2, [], ["--emissivity: Value 1.5 not in range"]),
        ("a reflected temperature below absolute zero", ["--reflected", "-300"], 2, [],
         ["--reflected: Value -300 not in range -273.15"]),
        ("an atmosphere beyond 3000", ["--atmosphere", "3001"], 2, [], ["--atmosphere: Value 3001 not in range"]),
        ("a transmission of 0", ["--transmission", "0"], 2, [], ["--transmission: Value 0 not in range 0.01"]),
        ("a transmission that is no number", ["--transmission", "clear"], 2, [], ["--transmission"]),
        # Taken: each camera's element runs with what was given.
        ("the defaults", [], 0, [f"camera 127.0.0.2: {url}/cam1 (palette picture", f"{url}/cam1/radiometric",
                                 settings(1, "127.0.0.2")], []),
        ("two cameras, their folders and the object parameters",
         ["--camera", f"127.0.0.2:{cal}", "--camera", f"127.0.0.3:{other}", "--ambient", "26", "--emissivity", "0.95",
          "--reflected", "30", "--atmosphere", "-10", "--transmission", "0.8", "--palette", "gray", "--range",
          "20:40.5"], 0,
         [f"camera 127.0.0.2: {url}/cam1 (palette", f"camera 127.0.0.3: {url}/cam2 (palette",
          f"camera 127.0.0.3: {url}/cam2/radiometric",
          settings(1, "127.0.0.2", cal, "26", "0.95", "30", "-10", "0.8", "gray", "20 to 40.5 C"),
          settings(2, "127.0.0.3", other, "26", "0.95", "30", "-10", "0.8", "gray", "20 to 40.5 C")], []),
        ("the range each frame's own", ["--range", "auto", "--emissivity", "0.01", "--transmission", "1"], 0,
         [settings(1, "127.0.0.2", emissivity="0.01")], []),
        ("the help", ["--help"], 0,
         ["--camera TEXT=[127.0.0.2]", "in [5 - 40]=24", "--emissivity FLOAT:FLOAT in [0.01 - 1]=1",
          "--reflected FLOAT:FLOAT in [-273.15 - 3000]=24", "--atmosphere FLOAT:FLOAT in [-273.15 - 3000]=24",
          "--transmission FLOAT:FLOAT in [0.01 - 1]=1", "--range TEXT=auto", "--palette TEXT=iron",
          "--port INT:INT in [1 - 65535]=8554", "--bind TEXT=127.0.0.1", "--timeout FLOAT:FLOAT in [0.1 - 3600]=5",
          "--bitrate INT:INT in [100 - 100000]=2000", "--users-file TEXT=none", "--frame-log TEXT=none",
          "served as cam1, cam2"], []),
    ]
    failed = 0
    for name, args, want, out, err in cases:
        # The duration ends a start that did not fail; the timeout outs a hang.
        run = subprocess.run([stream, "--port", str(rtsp), "--duration", "1"] + args, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=60)
        problems = [] if run.returncode == want else [f"exit status {run.returncode}, not {want}"]
        problems += [f"no {text!r} on standard output" for text in out if text not in run.stdout]
        problems += [f"no {text!r} on standard error" for text in err if text not in run.stderr]
        if want == 2 and run.stdout:
            problems.append("a refused command line started something")
        if problems:
            failed += 1
            print(f"FAILED {name}: {'; '.join(problems)}\n  standard output: {run.stdout!r}\n"
                  f"  standard error: {run.stderr!r}")
        else:
            print(f"ok {name}")
    return failed


def main():
    status = own_namespace()
    if status is not None:
        return status
    stream, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    absent = os.path.join(work, "no-such-folder")
    rtsp = free_tcp_port()
    failed = options(stream, work, rtsp)
    # (name, arguments, a port another program holds, exit status, what standard error must say)
    cases = [
        ("the camera port held by another program", ["--camera", "127.0.0.2"], ("udp", CAMERA_PORT), 1,
         ["camera 1 (127.0.0.2): UDP port 6351 is taken by another process"]),
        ("the RTSP port held by another program", ["--camera", "127.0.0.2"], ("tcp", rtsp), 1,
         [f"cannot listen on 127.0.0.1 port {rtsp}"]),
        ("a calibration folder that does not exist", ["--camera", f"127.0.0.2:{absent}"], None,
         0, ["camera 1 (127.0.0.2): warning: No calibration-set file was loaded for camera 127.0.0.2, so every "
             "pixel corrects to 0", "The library says: The calibration folder does not exist.", f"into {absent}"]),
    ]
    for name, args, held, want, says in cases:
        holder = hold(*held) if held else None
        try:
            # The duration ends a start that did not fail; the timeout outs a hang.
            run = subprocess.run([stream, "--port", str(rtsp), "--duration", "1"] + args, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, timeout=60)
        finally:
            if holder:
                holder.close()
        problems = [] if run.returncode == want else [f"exit status {run.returncode}, not {want}"]
        problems += [f"no {text!r}" for text in says if text not in run.stderr]
        # Only the reason: none of GStreamer's generic errors that follow from it.
        problems += ["a generic error after the reason"] if "state change failed" in run.stderr else []
        if problems:
            failed += 1
            print(f"FAILED {name}: {'; '.join(problems)}\n  standard error: {run.stderr!r}")
        else:
            print(f"ok {name}: {run.stderr.strip().splitlines()[-1] if run.stderr.strip() else ''}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
