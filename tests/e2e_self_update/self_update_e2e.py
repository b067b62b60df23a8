#!/usr/bin/env python3
"""End-to-end self-update: the 2.2.0 launcher replaces itself with a 2.2.1 build.

A loopback release service names launcher 2.2.1 and serves it as
"Launcher (Windows .zip)" with its digest. The old launcher, started with some
arguments, must end with status 0; its file must become the 2.2.1 build, which is
started again with the same arguments; the settings must end with neither a
pending record nor a cooldown, and the log must hold the parent's and the
child's lines in order.

With --sign-key the service signs its answer with that key (through the openssl
command) and carries the artifact's digest inside it, while its .sha256 file
holds a wrong one: launchers built with the key must go by the signed digest
and never fetch the file.
"""

import argparse
import base64
import datetime
import hashlib
import http.server
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

ARGS = ["--mode", "kestro", "an argument with spaces"]


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    fail("timed out waiting for " + what)


class ReleaseService(http.server.ThreadingHTTPServer):
    def __init__(self, artifact, sign_key):
        super().__init__(("127.0.0.1", 0), Handler)
        self.artifact = artifact
        self.base = "http://127.0.0.1:%d" % self.server_address[1]
        self.requests = []
        self.digest = hashlib.sha256(artifact).hexdigest()
        self.signature = None
        release = self.release()
        if sign_key:
            expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)
            release["data"].update(sequence=1, expires=expires.strftime("%Y-%m-%dT%H:%M:%SZ"))
            release["data"]["downloads"][0]["sha256"] = self.digest
            # The digest file now lies: only the signed digest is to be trusted.
            self.digest = hashlib.sha256(b"another launcher").hexdigest()
        self.answer = json.dumps(release).encode()
        if sign_key:
            # Ed25519 signs in one go, so the command wants a file, not a stream.
            with tempfile.NamedTemporaryFile() as answer:
                answer.write(self.answer)
                answer.flush()
                signed = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", sign_key,
                                         "-in", answer.name], capture_output=True, check=True)
            self.signature = base64.b64encode(signed.stdout) + b"\n"

    def release(self):
        return {
            "data": {
                "version": "1.0.0",
                "downloads": [{
                    "os": "windows",
                    "name": "Launcher (Windows .zip)",
                    "url": self.base + "/launcher.zip",
                    "sha256Url": self.base + "/launcher.zip.sha256",
                }],
                "launcherVersion": "2.2.1",
            }
        }


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.requests.append(self.path)
        if self.path == "/api/channels/ordune/latest":
            body, kind = self.server.answer, "application/json"
        elif self.path == "/api/channels/ordune/latest.sig" and self.server.signature:
            body, kind = self.server.signature, "text/plain"
        elif self.path == "/launcher.zip":
            body, kind = self.server.artifact, "application/zip"
        elif self.path == "/launcher.zip.sha256":
            body, kind = (self.server.digest + "\n").encode(), "text/plain"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def processes_running(path):
    """(pid, arguments after argv[0]) of every live process whose executable is `path`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % entry) != path:
                continue
            with open("/proc/%s/stat" % entry) as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
            found.append((int(entry), argv[1:]))
        except OSError:
            continue
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", required=True, help="the 2.2.0 launcher")
    parser.add_argument("--new", required=True, help="the 2.2.1 launcher")
    parser.add_argument("--sign-key", help="sign the answer with this Ed25519 key (PEM); both launchers trust it")
    options = parser.parse_args()

    # The window needs a display; without one, run again under a virtual one.
    if not os.environ.get("DISPLAY") and not os.environ.get("KESTRO_E2E_UNDER_XVFB"):
        env = dict(os.environ, KESTRO_E2E_UNDER_XVFB="1")
        sys.exit(subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + sys.argv,
                                 env=env))

    new_bytes = open(options.new, "rb").read()
    if new_bytes == open(options.old, "rb").read():
        fail("the two launcher builds are identical")
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("kestro-launcher-win64.exe", new_bytes)

    work = tempfile.mkdtemp(prefix="kestro-e2e-self-update-")
    relaunched = []
    service = ReleaseService(archive.getvalue(), options.sign_key)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    try:
        data_dir = os.path.join(work, "data", "KestroLauncher")
        shared_tmp = os.path.join(work, "tmp")
        app = os.path.join(work, "app")
        for d in (data_dir, shared_tmp, app):
            os.makedirs(d)
        target = os.path.join(app, "kestro-launcher-win64.exe")
        shutil.copy2(options.old, target)
        settings = os.path.join(data_dir, "settings.json")
        with open(settings, "w") as f:
            json.dump({"api_base_url": service.base}, f)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"), TMPDIR=shared_tmp)

        old = subprocess.Popen([target] + ARGS, env=env, stdin=subprocess.DEVNULL)
        try:
            status = old.wait(timeout=60)
        except subprocess.TimeoutExpired:
            old.kill()
            fail("the 2.2.0 launcher did not end; requests seen: %s" % service.requests)
        if status != 0:
            fail("the 2.2.0 launcher ended with %d" % status)

        log_path = os.path.join(data_dir, "self-update.log")

        def applied():
            try:
                return "child: applied update to" in open(log_path).read()
            except OSError:
                return False

        wait_until(applied, 30, "the child to apply the update (requests seen: %s; log: %s)" %
                   (service.requests, open(log_path).read() if os.path.exists(log_path) else "none"))

        if open(target, "rb").read() != new_bytes:
            fail("the target is not the 2.2.1 build")
        relaunched = wait_until(lambda: processes_running(target), 20, "the relaunched launcher")
        if [args for _, args in relaunched] != [ARGS]:
            fail("relaunched with %s, expected %s" % ([a for _, a in relaunched], ARGS))

        with open(settings) as f:
            saved = json.load(f)
        if saved.get("pending_launcher_update") is not None:
            fail("a pending record is left: %s" % saved["pending_launcher_update"])
        if saved.get("launcher_update_retry_after") is not None:
            fail("a cooldown is left: %s" % saved["launcher_update_retry_after"])

        lines = open(log_path).read().splitlines()
        parsed = [re.fullmatch(r"\[(\d+) (\d+)\] (.*)", l) for l in lines]
        if not all(parsed):
            fail("malformed log lines: %s" % lines)
        events = [(int(m.group(2)), m.group(3)) for m in parsed]
        staging = os.path.join(shared_tmp, "kestro-launcher-update-2.2.1-%d" % old.pid)
        handed = "parent: handed the update to the --self-update child (pid "
        if len(events) != 3 or not events[0][1].startswith(handed):
            fail("unexpected log: %s" % lines)
        child_pid = int(events[0][1][len(handed):-1])
        expected = [
            (old.pid, "%s%d)" % (handed, child_pid)),
            (child_pid, "child: start target=%s staging=%s" % (target, staging)),
            (child_pid, "child: applied update to %s" % target),
        ]
        if events != expected:
            fail("log %s, expected %s" % (events, expected))
        if options.sign_key:
            if "/api/channels/ordune/latest.sig" not in service.requests:
                fail("the signature was never fetched: %s" % service.requests)
            if "/launcher.zip.sha256" in service.requests:
                fail("the digest file was fetched although the signed answer holds the digest")
            with open(os.path.join(data_dir, "release-sequence")) as f:
                if f.read() != "1\n":
                    fail("the accepted sequence is not recorded")
        print("self-update end to end: ok")
    finally:
        for pid, _ in relaunched or processes_running(os.path.join(work, "app", "kestro-launcher-win64.exe")):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        service.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
