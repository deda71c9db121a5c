"""The network of the Python tests that run servers: a network namespace of
their own where the system allows one, and the camera port they need."""
import os
import shutil
import socket
import subprocess
import sys


def enter_own_namespace(argv, marker):
    """Re-runs the script (argv: its path and arguments) in a new network
    namespace with its loopback up, marked by the environment variable
    marker; returns True inside it, False when the system allows none."""
    if os.environ.get(marker) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
        return True
    unshare = shutil.which("unshare")
    if not unshare or not shutil.which("ip"):
        return False
    flags = ["--net"] if os.geteuid() == 0 else ["--net", "--map-root-user"]
    if subprocess.run([unshare, *flags, "true"], stderr=subprocess.DEVNULL, timeout=30).returncode != 0:
        return False
    env = dict(os.environ, **{marker: "1"})
    sys.stdout.flush()
    os.execve(unshare, [unshare, *flags, "--", sys.executable, *argv], env)
    return True  # not reached


def camera_port_free():
    """True when the cameras' UDP port 6351 can be bound here."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("0.0.0.0", 6351))
        return True
    except OSError:
        return False
    finally:
        s.close()
