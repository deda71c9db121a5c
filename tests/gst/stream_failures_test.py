#!/usr/bin/env python3
"""ircam-stream says why it stops, and warns of a camera without calibration.

Each case runs ircam-stream (no camera needed) and checks its exit status
and what it printed on standard error: a camera address that is no IPv4
address, an ambient temperature out of range, the camera port or the
RTSP port held by another program end it with status 1 and the reason;
a calibration folder that does not exist gives the warning, in English,
that every pixel corrects to 0.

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


def main():
    status = own_namespace()
    if status is not None:
        return status
    stream, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    absent = os.path.join(work, "no-such-folder")
    rtsp = free_tcp_port()
    # (name, arguments, a port another program holds, exit status, what standard error must say)
    cases = [
        ("an address that is no IPv4 address", ["--camera", "cam1"], None, 1,
         ['camera 0 (cam1): Invalid property value address="cam1": not a dotted-decimal IPv4 address']),
        ("an ambient temperature out of range", ["--camera", "127.0.0.2", "--ambient", "50"], None, 1,
         ["camera 0 (127.0.0.2): Invalid property value ambient=50", "5.0 to 40.0"]),
        ("the camera port held by another program", ["--camera", "127.0.0.2"], ("udp", CAMERA_PORT), 1,
         ["camera 0 (127.0.0.2): UDP port 6351 is taken by another process"]),
        ("the RTSP port held by another program", ["--camera", "127.0.0.2"], ("tcp", rtsp), 1,
         [f"cannot listen on 127.0.0.1 port {rtsp}"]),
        ("a calibration folder that does not exist", ["--camera", "127.0.0.2", "--calibration-folder", absent], None,
         0, ["camera 0 (127.0.0.2): warning: No calibration-set file was loaded for camera 127.0.0.2, so every "
             "pixel corrects to 0", "The library says: The calibration folder does not exist.", f"into {absent}"]),
    ]
    failed = 0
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
