#!/usr/bin/env python3
"""ircam-stream's lock: who may play its mounts, and where it may listen.

1. Without a users file the server refuses to listen beyond the loopback
   unless --no-auth is given; a users file others may read, or one with a
   fault, is refused by name without showing a password.
2. With a users file (two users) and the simulator behind it, for both
   mounts, raw RTSP DESCRIBE requests get 401 with a digest challenge
   without credentials, with a wrong password, for an unknown user, with a
   nonce the server never gave and with Basic credentials (which would send
   the password in the clear); the right digest gets 200 and the SDP.
   GStreamer's rtspsrc without or with a wrong password is refused
   (Unauthorized) and with the right one gets the radiometric frames and
   the decoded picture.
3. RTSPS: with --tls-certificate a client that checks the certificate
   against its CA gets the frames with the right password (over TCP, the
   only transport offered), and a plain-text request gets no RTSP answer.

Everything runs in a network namespace of its own where the system allows
one, else on the machine's loopback (the camera port 6351 then taken).

    stream_auth_test.py SIM STREAM RECEIVER WORKDIR
"""
import base64
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from own_network import camera_port_free, enter_own_namespace  # noqa: E402

SKIP = 77
REALM = "ircam-stream"
USERS = {"alice": "correct horse battery", "nvr-1": "p@ss:word #2"}
MOUNTS = ("cam1", "cam1/radiometric")
NONCE_RE = re.compile(r'WWW-Authenticate: Digest realm="([^"]*)", nonce="([^"]*)"', re.I)


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Rtsp:
    """One RTSP connection on the loopback; requests and whole answers."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.cseq = 0

    def close(self):
        self.sock.close()

    def request(self, method, path, headers=()):
        self.cseq += 1
        url = f"rtsp://127.0.0.1:{self.port}/{path}"
        lines = [f"{method} {url} RTSP/1.0", f"CSeq: {self.cseq}", *headers]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Failure(f"{method} {path}: the server closed the connection")
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        head = head.decode(errors="replace")
        length = re.search(r"^Content-Length:\s*(\d+)", head, re.I | re.M)
        need = int(length.group(1)) if length else 0
        while len(body) < need:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            body += chunk
        status = int(head.split()[1])
        return status, head, body.decode(errors="replace")


def digest_header(user, password, method, url, nonce, realm=REALM):
    response = md5(f"{md5(f'{user}:{realm}:{password}')}:{nonce}:{md5(f'{method}:{url}')}")
    return (f'Authorization: Digest username="{user}", realm="{realm}", nonce="{nonce}", uri="{url}", '
            f'response="{response}"')


def describe(port, path, credentials):
    """DESCRIBE path: first without credentials, then (when credentials
    gives a header for the server's nonce) again on the same connection.
    Returns (status, head, body) of the last answer and the first's."""
    rtsp = Rtsp(port)
    try:
        first = rtsp.request("DESCRIBE", path, ["Accept: application/sdp"])
        if credentials is None:
            return first, first
        found = NONCE_RE.search(first[1])
        if first[0] != 401 or not found:
            raise Failure(f"DESCRIBE {path} without credentials: {first[0]} and no digest challenge:\n{first[1]}")
        url = f"rtsp://127.0.0.1:{port}/{path}"
        header = credentials(url, found.group(2))
        return rtsp.request("DESCRIBE", path, ["Accept: application/sdp", header]), first
    finally:
        rtsp.close()


def wait_serving(port, server, out_path, seconds=30):
    """Until the server answers OPTIONS (it needs no credentials)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if server.poll() is not None:
            raise Failure("ircam-stream ended:\n" + open(out_path).read())
        try:
            rtsp = Rtsp(port)
            try:
                if rtsp.request("OPTIONS", "cam1")[0] == 200:
                    return
            finally:
                rtsp.close()
        except (OSError, Failure):
            pass
        time.sleep(0.1)
    raise Failure(f"ircam-stream did not answer within {seconds} s:\n" + open(out_path).read())


def run_tool(args, seconds=30):
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=seconds)
    return p.returncode, p.stdout


def write_private(path, text, mode=0o600):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def check_refusals(stream, work, failures):
    users = os.path.join(work, "users")
    readable = os.path.join(work, "users-readable")
    faulty = os.path.join(work, "users-faulty")
    write_private(users, "".join(f"{u}:{p}\n" for u, p in USERS.items()))
    write_private(readable, "alice:hunter2\n", 0o644)
    write_private(faulty, "alice:a\nhunter2\n")
    base = [stream, "--camera", "127.0.0.2", "--duration", "1"]
    # 192.0.2.1 (a documentation address) is on no interface here: a server
    # that is let through fails to listen there (exit 1), and one refused
    # never tries (exit 2, as for every fault of the command line).
    refusal = "needs --users-file FILE"
    cases = [
        ("beyond the loopback without users", ["--bind", "192.0.2.1"], 2, [refusal, "--no-auth"]),
        ("a host name without users", ["--bind", "localhost"], 2, [refusal]),
        ("a users file others may read", ["--bind", "192.0.2.1", "--users-file", readable], 2,
         ["mode 0644", f"chmod 600 {readable}"]),
        ("a users file with a fault", ["--bind", "192.0.2.1", "--users-file", faulty], 2,
         [f"users file {faulty}, line 2: not NAME:PASSWORD"]),
        ("both --users-file and --no-auth", ["--users-file", users, "--no-auth"], 2, ["excludes"]),
    ]
    for what, args, status, says in cases:
        rc, out = run_tool(base + args)
        if rc != status or any(s not in out for s in says) or "hunter2" in out:
            failures.append(f"{what}: exit {rc}, wanted {status} saying {says} (and no password):\n{out}")
    # Let through: --no-auth (said on the start), or a users file, beyond the loopback.
    for what, args, says in (("--no-auth", ["--no-auth"], "--no-auth: everyone who reaches 192.0.2.1 port"),
                             ("a users file", ["--users-file", users], None)):
        rc, out = run_tool(base + ["--bind", "192.0.2.1"] + args)
        if rc in (0, 2) or refusal in out or (says and says not in out):
            failures.append(f"{what} beyond the loopback: not let through to listen (exit {rc}):\n{out}")
    print(f"refusals: {len(cases)} cases, and 2 let through")
    return users


def hold_mounts(port):
    """A connection per mount with alice's DESCRIBE answered, kept open: the
    server keeps the mount's shared media prepared while it lasts. (A media
    being unprepared as its last client goes is answered 503 to a client
    that asks for it in that moment, a race of the RTSP server library that
    a quick reconnecting client would otherwise meet.)"""
    holders = []
    for mount in MOUNTS:
        rtsp = Rtsp(port)
        holders.append(rtsp)
        status, head, _ = rtsp.request("DESCRIBE", mount, ["Accept: application/sdp"])
        found = NONCE_RE.search(head)
        if status != 401 or not found:
            raise Failure(f"/{mount} without credentials: {status} and no digest challenge:\n{head}")
        url = f"rtsp://127.0.0.1:{port}/{mount}"
        header = digest_header("alice", USERS["alice"], "DESCRIBE", url, found.group(2))
        status, head, _ = rtsp.request("DESCRIBE", mount, ["Accept: application/sdp", header])
        if status != 200:
            raise Failure(f"/{mount} with alice's password: {status}:\n{head}")
    return holders


def check_digest(port, failures):
    alice = USERS["alice"]
    cases = [
        ("no credentials", None, 401),
        ("a wrong password", lambda url, n: digest_header("alice", alice + "x", "DESCRIBE", url, n), 401),
        ("an unknown user", lambda url, n: digest_header("mallory", alice, "DESCRIBE", url, n), 401),
        ("another user's password", lambda url, n: digest_header("nvr-1", alice, "DESCRIBE", url, n), 401),
        ("a nonce the server never gave", lambda url, n: digest_header("alice", alice, "DESCRIBE", url, "0" * 16), 401),
        ("Basic credentials", lambda url, n: "Authorization: Basic " +
         base64.b64encode(f"alice:{alice}".encode()).decode(), 401),
        ("alice's password", lambda url, n: digest_header("alice", alice, "DESCRIBE", url, n), 200),
        ("nvr-1's password", lambda url, n: digest_header("nvr-1", USERS["nvr-1"], "DESCRIBE", url, n), 200),
    ]
    for mount in MOUNTS:
        for what, credentials, want in cases:
            (status, head, body), first = describe(port, mount, credentials)
            if status != want:
                failures.append(f"/{mount} with {what}: {status}, wanted {want}:\n{head}")
            elif want == 401 and not NONCE_RE.search(head):
                failures.append(f"/{mount} with {what}: 401 without a digest challenge:\n{head}")
            elif want == 401 and NONCE_RE.search(head).group(1) != REALM:
                failures.append(f"/{mount} with {what}: the challenge names another realm:\n{head}")
            elif want == 401 and ("Basic" in head or "v=0" in body):
                failures.append(f"/{mount} with {what}: a Basic challenge or the SDP with the 401:\n{head}{body}")
            elif want == 200 and ("\nm=" not in body or "application/sdp" not in head):
                failures.append(f"/{mount} with {what}: 200 without the SDP:\n{head}\n{body}")
    print(f"digest: {len(cases)} cases on each of {len(MOUNTS)} mounts")


def receive(receiver, mode, url, frames, env_extra, protocols="udp", seconds=20):
    env = dict(os.environ)
    for k in ("STREAM_RECEIVER_USER", "STREAM_RECEIVER_PASSWORD", "STREAM_RECEIVER_CA"):
        env.pop(k, None)
    env.update(env_extra)
    p = subprocess.run([receiver, mode, url, str(frames), str(seconds), protocols], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=seconds + 30, env=env)
    return p.returncode, p.stdout.splitlines()


def check_players(receiver, scheme, port, failures, env_extra=None, protocols="udp"):
    base = f"{scheme}://127.0.0.1:{port}/cam1"
    alice = {"STREAM_RECEIVER_USER": "alice", "STREAM_RECEIVER_PASSWORD": USERS["alice"], **(env_extra or {})}
    cases = [
        ("rtspsrc without credentials", "radiometric", base + "/radiometric", 1, dict(env_extra or {}), False),
        ("rtspsrc with a wrong password", "radiometric", base + "/radiometric", 1,
         dict(alice, STREAM_RECEIVER_PASSWORD="correct horse"), False),
        ("rtspsrc with the password, radiometric", "radiometric", base + "/radiometric", 10, alice, True),
        ("rtspsrc with the password, picture", "picture", base, 5, alice, True),
    ]
    for what, mode, url, frames, env, plays in cases:
        rc, lines = receive(receiver, mode, url, frames, env, protocols)
        # (A sanitizer's report may follow the receiver's own lines.)
        summary = next((line for line in reversed(lines) if line.startswith("summary")), "")
        if plays:
            want = "summary decoded 5 width 512 height 640" if mode == "picture" else "summary received 10 "
            if rc != 0 or not summary.startswith(want):
                failures.append(f"{scheme}: {what}: exit {rc}: {summary}")
        elif rc == 0 or "error Unauthorized" not in lines:
            failures.append(f"{scheme}: {what}: not refused as unauthorized (exit {rc}): " + " / ".join(lines[-3:]))
        print(f"{scheme}: {what}: {summary}")


def make_certificate(work):
    """A self-signed certificate for 127.0.0.1 and its key in one file,
    and the certificate alone for the client; None without openssl."""
    openssl = shutil.which("openssl")
    if not openssl:
        return None
    key_cert = os.path.join(work, "server.pem")
    cert = os.path.join(work, "ca.pem")
    key = os.path.join(work, "key.pem")
    subprocess.run([openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    write_private(key_cert, open(cert).read() + open(key).read())
    return key_cert, cert


def stop(process, failures, out_path=None):
    """Ends a process with SIGTERM; ircam-stream must then end cleanly (under
    a sanitizer: with no fault and no leak)."""
    if process.poll() is None:
        process.terminate()
    try:
        rc = process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        failures.append(f"{process.args[0]} did not stop on SIGTERM")
        return
    if os.path.basename(process.args[0]) == "ircam-stream" and rc != 0:
        said = "".join(open(out_path).readlines()[-20:]) if out_path else ""
        failures.append(f"ircam-stream ended with {rc} on SIGTERM:\n{said}")


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    sim, stream, receiver, work = (os.path.abspath(a) for a in sys.argv[1:])
    if enter_own_namespace([os.path.abspath(__file__), *sys.argv[1:]], "IRCAM_STREAM_AUTH_NETNS"):
        print("in a network namespace of its own")
    elif not camera_port_free():
        print("skipped: no network namespace of its own, and UDP port 6351 is taken by another program")
        return SKIP
    else:
        print("on the machine's loopback")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    cal = os.path.join(work, "cal")
    os.makedirs(cal)
    subprocess.run([sim, "--write-calibration", cal], check=True, stdout=subprocess.DEVNULL, timeout=60)
    failures = []
    processes = []
    try:
        users = check_refusals(stream, work, failures)
        processes.append(subprocess.Popen([sim, "--duration", "150", "--quiet"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        port = free_port()
        out_path = os.path.join(work, "stream.out")
        server = subprocess.Popen([stream, "--camera", "127.0.0.2:" + cal, "--port", str(port),
                                   "--users-file", users, "--duration", "150"],
                                  stdout=open(out_path, "w"), stderr=subprocess.STDOUT)
        processes.append(server)
        wait_serving(port, server, out_path)
        holders = hold_mounts(port)
        try:
            check_digest(port, failures)
            check_players(receiver, "rtsp", port, failures)
        finally:
            for rtsp in holders:
                rtsp.close()
        # The camera is opened by one server at a time. The server is
        # stopped as its last clients leave: their media are unprepared by
        # the RTSP server's threads while it shuts down.
        stop(server, failures, out_path)

        pem = make_certificate(work)
        if pem is None:
            failures.append("RTSPS: no openssl to make a certificate (scripts/install-deps.sh installs it)")
        else:
            key_cert, ca = pem
            tls_port = free_port()
            tls_out = os.path.join(work, "stream-tls.out")
            tls = subprocess.Popen([stream, "--camera", "127.0.0.2:" + cal, "--port",
                                    str(tls_port), "--users-file", users, "--tls-certificate", key_cert,
                                    "--duration", "150"], stdout=open(tls_out, "w"), stderr=subprocess.STDOUT)
            processes.append(tls)
            # Plain text to the TLS port: no RTSP answer, whatever the bytes.
            deadline = time.monotonic() + 30
            answer = None
            while time.monotonic() < deadline and answer is None:
                if tls.poll() is not None:
                    raise Failure("ircam-stream with TLS ended:\n" + open(tls_out).read())
                try:
                    with socket.create_connection(("127.0.0.1", tls_port), timeout=10) as s:
                        s.sendall(b"OPTIONS rtsp://127.0.0.1/cam1 RTSP/1.0\r\nCSeq: 1\r\n\r\n")
                        answer = b""
                        while len(answer) < 4096:
                            chunk = s.recv(4096)
                            if not chunk:
                                break
                            answer += chunk
                except ConnectionRefusedError:
                    time.sleep(0.1)
                except OSError:
                    answer = b""
            if answer is None or b"RTSP/1.0" in answer:
                failures.append(f"RTSPS: a plain-text request was answered: {answer!r}")
            check_players(receiver, "rtsps", tls_port, failures, {"STREAM_RECEIVER_CA": ca}, protocols="tcp")
            # RTP over UDP would carry the frames beside the TLS connection.
            rc, lines = receive(receiver, "radiometric", f"rtsps://127.0.0.1:{tls_port}/cam1/radiometric", 1,
                                {"STREAM_RECEIVER_USER": "alice", "STREAM_RECEIVER_PASSWORD": USERS["alice"],
                                 "STREAM_RECEIVER_CA": ca}, "udp")
            if rc == 0 or any(line.startswith("frame ") for line in lines):
                failures.append("rtsps: frames sent over UDP, outside TLS: " + " / ".join(lines[-3:]))
            print("rtsps: rtspsrc asking for RTP over UDP: " + " / ".join(l for l in lines if l.startswith("error")))
            out = open(tls_out).read()
            if "rtsps://127.0.0.1:%d/cam1" % tls_port not in out:
                failures.append("RTSPS: the server did not print its rtsps:// addresses:\n" + out)
    except Failure as e:
        failures.append(str(e))
    finally:
        for p in processes:
            stop(p, failures)
    for path in ("stream.out", "stream-tls.out"):
        full = os.path.join(work, path)
        if os.path.exists(full) and any(p in open(full).read() for p in USERS.values()):
            failures.append(f"{path}: the server printed a password")
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
