#!/usr/bin/env python3
"""The Windows release itself under Wine, end to end: release_e2e.py WINE_RUN PREFIX
LAUNCHER APP SIGNED NEXT KEYS. Runs the real kestro-launcher.exe (window and all, on the display
of $DISPLAY) against a release served on 127.0.0.1, with APP (a program that
records its arguments, built with mingw) standing in for the application and
ImageJ. SIGNED is the same launcher trusting the keys of the folder KEYS
(first.key, second.key), NEXT the same launcher as version 9.0.0. PREFIX is a Wine prefix of this program's own, so its data folder is
nobody else's; every launcher it starts is ended before the next scenario.
Saves a screenshot of every scenario to $KESTRO_E2E_SCREENSHOTS when set.
"""
import base64
import hashlib
import http.server
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

WINE_RUN, PREFIX, LAUNCHER, APP, SIGNED, NEXT, KEYS = sys.argv[1:8]
APP_NAME = "kestro-windows-x64-gui.exe"
IMAGEJ_NAME = "ImageJ-win64.exe"
DATA = os.path.join(PREFIX, "drive_c", "users", "José 中", "AppData", "Roaming", "KestroLauncher")
INSTANCE = os.path.join(DATA, "instances", "snapshot")
SHOTS = os.environ.get("KESTRO_E2E_SCREENSHOTS", "")
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


def windows_zip(version):
    """A bundle as Windows' own tools write it: MS-DOS attributes, no Unix modes,
    folder entries of their own, Deflate."""
    program = open(APP, "rb").read()
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        def add(name, data, folder=False):
            info = zipfile.ZipInfo(name, date_time=(2026, 3, 5, 7, 9, 2))
            info.create_system = 0
            info.external_attr = 0x10 if folder else 0x20
            info.compress_type = zipfile.ZIP_STORED if folder else zipfile.ZIP_DEFLATED
            z.writestr(info, data)
        top = f"KestroOrdune-{version}/"
        add(top, b"", folder=True)
        add(top + APP_NAME, program)
        add(top + IMAGEJ_NAME, program)
        add(top + "jars/", b"", folder=True)
        add(top + f"jars/build-{version}.txt", version.encode())
    return out.getvalue()


class Release:
    """The release service: its answer and the archive, on a free port of 127.0.0.1."""

    def __init__(self):
        self.files = {}
        self.requests = []
        release = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                release.requests.append(self.path)
                body = release.files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def publish(self, version, sign_key=None, sequence=1, launcher=None):
        """The answer for `version`; signed with the PEM key `sign_key` when given; naming
        `launcher` (version, program) as the newer launcher when given."""
        archive = windows_zip(version)
        name = f"/files/KestroOrdune-{version}-Win64.zip"
        files = {name: archive, name + ".sha256": (hashlib.sha256(archive).hexdigest() + "\n").encode()}
        download = {"os": "windows", "name": "Kestro Ordune (Windows .zip)", "url": self.url + name,
                    "sha256Url": self.url + name + ".sha256"}
        data = {"version": version, "summary": "A stand-in build", "downloads": [download]}
        if launcher:
            out = io.BytesIO()
            with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("kestro-launcher-win64.exe", open(launcher[1], "rb").read())
            zipped = out.getvalue()
            files["/files/launcher.zip"] = zipped
            files["/files/launcher.zip.sha256"] = (hashlib.sha256(zipped).hexdigest() + "\n").encode()
            data["launcherVersion"] = launcher[0]
            data["downloads"].append({"os": "windows", "name": "Launcher (Windows .zip)",
                                      "url": self.url + "/files/launcher.zip",
                                      "sha256Url": self.url + "/files/launcher.zip.sha256"})
        if sign_key:
            download["sha256"] = hashlib.sha256(archive).hexdigest()
            data["sequence"] = sequence
            data["expires"] = "2099-01-01T00:00:00Z"
        body = json.dumps({"id": f"ordune-{version}", "data": data}).encode()
        files["/api/channels/ordune/latest"] = body
        if sign_key:
            files["/api/channels/ordune/latest.sig"] = sign(body, sign_key)
        self.files = files


def bundle_files(version):
    """The installed tree of `version`'s bundle, path to content."""
    program = open(APP, "rb").read()
    return {APP_NAME: program, IMAGEJ_NAME: program, f"jars/build-{version}.txt": version.encode()}


def publish_by_manifest(release, version):
    """`version` published by manifest alone: its archive is not served, so only an
    update by manifest can install it."""
    files = {}
    entries = []
    for path, content in sorted(bundle_files(version).items()):
        digest = hashlib.sha256(content).hexdigest()
        stored = subprocess.run(["zstd", "-q", "-c"], input=content, check=True, capture_output=True).stdout
        files[f"/files/store/{digest}.zst"] = stored
        entries.append({"path": path, "size": len(content), "sha256": digest, "storedSize": len(stored)})
    manifest = json.dumps({"format": 1, "version": version, "directories": ["jars"], "files": entries}).encode()
    files["/files/manifest.json"] = manifest
    name = f"/files/KestroOrdune-{version}-Win64.zip"
    files["/api/channels/ordune/latest"] = json.dumps({"id": f"ordune-{version}", "data": {
        "version": version, "downloads": [{
            "os": "windows", "name": "Kestro Ordune (Windows .zip)", "url": release.url + name,
            "manifestUrl": release.url + "/files/manifest.json",
            "manifestSha256": hashlib.sha256(manifest).hexdigest()}]}}).encode()
    release.files = files
    release.requests = []
    return {path: hashlib.sha256(content).hexdigest() for path, content in bundle_files(version).items()}


def sign(body, key):
    """The latest.sig line of `body` by the PEM key file `key`."""
    with tempfile.NamedTemporaryFile() as message:
        message.write(body)
        message.flush()
        raw = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", message.name],
                             check=True, capture_output=True).stdout
    return base64.b64encode(raw) + b"\n"


def wine(*args):
    subprocess.run([WINE_RUN, PREFIX, *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def set_theme(light):
    wine("reg", "add", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize", "/v",
         "AppsUseLightTheme", "/t", "REG_DWORD", "/d", "1" if light else "0", "/f")


def screenshot(name):
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, f"wine-{name}.png")], check=False)


def settings():
    try:
        return json.load(open(os.path.join(DATA, "settings.json"), encoding="utf-8"))
    except OSError:
        return {}


def recorded(program):
    """The arguments the stand-in recorded, or None when it did not run."""
    try:
        data = open(os.path.join(INSTANCE, program + ".args"), "rb").read()
    except OSError:
        return None
    return [a.decode() for a in data.split(b"\0")[:-1]]


def forget_runs():
    for program in (APP_NAME, IMAGEJ_NAME):
        try:
            os.remove(os.path.join(INSTANCE, program + ".args"))
        except OSError:
            pass


def end_launchers():
    """Ends every launcher still running in the prefix (a relaunched one, say)."""
    for image in ("kestro-launcher.exe", "kestro-launcher-signed.exe", "kestro-launcher-next.exe"):
        subprocess.run([WINE_RUN, PREFIX, "taskkill", "/F", "/IM", image], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def reset_data_folder(release):
    shutil.rmtree(DATA, ignore_errors=True)
    os.makedirs(DATA)
    with open(os.path.join(DATA, "settings.json"), "w", encoding="utf-8") as f:
        json.dump({"api_base_url": release.url}, f)


def eventually(condition, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


def run_launcher(name, *args, shot_after=1.0, timeout=90, program=None, env=None):
    """Starts the launcher, takes its screenshot, waits for it to end (it ends once it
    has started the application); ends it if it has not within `timeout`. Its
    status, or None when it had to be ended, and the seconds it ran."""
    started = time.monotonic()
    process = subprocess.Popen([WINE_RUN, PREFIX, program or LAUNCHER, *args], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env={**os.environ, **(env or {})})
    time.sleep(shot_after)
    screenshot(name)
    try:
        status = process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        status = None
    return status, time.monotonic() - started


def main():
    release = Release()
    wine("reg", "query", r"HKCU\Environment")  # the prefix, created now
    reset_data_folder(release)
    set_theme(light=True)

    print("== first install from a bundle zipped on Windows", flush=True)
    release.publish("1.0.0")
    status, _ = run_launcher("first-install")
    check(status == 0, f"first install: the launcher ends with 0 (got {status})")
    check(recorded(APP_NAME) == ["--display-mode=ordune"], f"first install: the application started ({recorded(APP_NAME)})")
    check(os.path.exists(os.path.join(INSTANCE, "jars", "build-1.0.0.txt")), "first install: the build is installed")
    check(settings().get("installed_version") == "1.0.0", "first install: settings.json names 1.0.0")

    print("== up-to-date start", flush=True)
    forget_runs()
    status, seconds = run_launcher("up-to-date", shot_after=0.8)
    check(status == 0, f"up to date: the launcher ends with 0 (got {status})")
    check(recorded(APP_NAME) == ["--display-mode=ordune"], "up to date: the application started")
    check(seconds >= 1.5, f"up to date: the notice stays 1.5 s ({seconds:.1f} s)")

    print("== up-to-date start on a display with OpenGL 2.1 only", flush=True)
    # Wine's OpenGL is the display's Mesa, which takes the variable as on Linux. The
    # program has no standard error: what it says goes to launcher.log.
    forget_runs()
    status, _ = run_launcher("up-to-date-opengl-2.1", shot_after=0.8, env={"MESA_GL_VERSION_OVERRIDE": "2.1"})
    log = open(os.path.join(DATA, "launcher.log"), "rb").read() if os.path.exists(os.path.join(DATA, "launcher.log")) else b""
    check(status == 0, f"OpenGL 2.1: the launcher ends with 0 (got {status})")
    check(recorded(APP_NAME) == ["--display-mode=ordune"], "OpenGL 2.1: the application started")
    check(b"drawing with OpenGL 2" in log and b"The window cannot open" not in log,
          f"OpenGL 2.1: the window drew with OpenGL 2, as launcher.log says ({log})")

    print("== update dialog, its countdown accepting the update (dark theme)", flush=True)
    set_theme(light=False)
    forget_runs()
    release.publish("1.1.0")
    status, seconds = run_launcher("update-dialog-dark", shot_after=2.5)
    check(status == 0, f"update: the launcher ends with 0 (got {status})")
    check(seconds >= 5, f"update: the countdown runs five seconds first ({seconds:.1f} s)")
    check(os.path.exists(os.path.join(INSTANCE, "jars", "build-1.1.0.txt")), "update: 1.1.0 is installed")
    check(not os.path.exists(os.path.join(INSTANCE, "jars", "build-1.0.0.txt")), "update: 1.0.0 is gone")
    check(recorded(APP_NAME) == ["--display-mode=ordune"], "update: the new build started")
    check(settings().get("installed_version") == "1.1.0", "update: settings.json names 1.1.0")
    set_theme(light=True)

    print("== offline start", flush=True)
    forget_runs()
    release.server.shutdown()
    release.server.server_close()
    status, _ = run_launcher("offline")
    check(status == 0, f"offline: the launcher ends with 0 (got {status})")
    check(recorded(APP_NAME) == ["--display-mode=ordune"], "offline: the installed build started")
    check(settings().get("installed_version") == "1.1.0", "offline: still 1.1.0")

    print("== --mode imagej", flush=True)
    forget_runs()
    status, _ = run_launcher("imagej", "--mode", "imagej")
    check(status == 0, f"imagej: the launcher ends with 0 (got {status})")
    check(recorded(IMAGEJ_NAME) == [], f"imagej: ImageJ started without arguments ({recorded(IMAGEJ_NAME)})")
    check(recorded(APP_NAME) is None, "imagej: the application did not start")

    print("== the launcher's self-update, window and all", flush=True)
    release = Release()
    reset_data_folder(release)
    release.publish("1.0.0")
    status, _ = run_launcher("self-update-install")
    folder = tempfile.mkdtemp(prefix="kestro launcher ")
    target = os.path.join(folder, "Kestro Launcher 中", "kestro-launcher.exe")
    os.makedirs(os.path.dirname(target))
    shutil.copyfile(LAUNCHER, target)
    new = open(NEXT, "rb").read()
    release.publish("1.0.0", launcher=("9.0.0", NEXT))
    forget_runs()
    status, _ = run_launcher("self-update", program=target, shot_after=0.5)
    log = os.path.join(DATA, "self-update.log")
    read = lambda path: open(path, "rb").read() if os.path.exists(path) else b""
    check(status == 0, f"self-update: the old launcher ends with 0 once it has handed over (got {status})")
    check(eventually(lambda: b"child: applied update" in read(log)), f"self-update: the child applied it ({read(log)})")
    check(eventually(lambda: read(target) == new), "self-update: the new launcher replaced the old one")
    check(eventually(lambda: recorded(APP_NAME) == ["--display-mode=ordune"]),
          "self-update: the relaunched launcher started the application")
    end_launchers()
    shutil.rmtree(folder, ignore_errors=True)

    print("== an update by manifest: only the changed file is fetched", flush=True)
    reset_data_folder(release)
    release.publish("3.0.0")
    status, _ = run_launcher("manifest-install")
    check(status == 0 and os.path.exists(os.path.join(INSTANCE, "jars", "build-3.0.0.txt")), "manifest: 3.0.0 installed")
    digests = publish_by_manifest(release, "3.1.0")
    forget_runs()
    status, _ = run_launcher("manifest-update", shot_after=7)
    check(status == 0, f"manifest: the launcher ends with 0 (got {status})")
    check(os.path.exists(os.path.join(INSTANCE, "jars", "build-3.1.0.txt")), "manifest: 3.1.0 is installed")
    check(not os.path.exists(os.path.join(INSTANCE, "jars", "build-3.0.0.txt")), "manifest: 3.0.0's file is gone")
    check(recorded(APP_NAME) == ["--display-mode=ordune"], "manifest: the new build started")
    fetched = [p for p in release.requests if p.startswith("/files/store/")]
    check(fetched == [f"/files/store/{digests['jars/build-3.1.0.txt']}.zst"],
          f"manifest: only the changed file came from the store ({fetched})")

    print("== a signed release, and one signed with a key the launcher does not trust", flush=True)
    reset_data_folder(release)
    release.publish("2.0.0", sign_key=os.path.join(KEYS, "first.key"), sequence=3)
    status, _ = run_launcher("signed-install", program=SIGNED)
    check(status == 0, f"signed: the launcher ends with 0 (got {status})")
    check(os.path.exists(os.path.join(INSTANCE, "jars", "build-2.0.0.txt")), "signed: 2.0.0 is installed")
    check(read(os.path.join(DATA, "release-sequence")) == b"3\n", "signed: sequence 3 is remembered")
    with tempfile.TemporaryDirectory() as keys:
        stranger = os.path.join(keys, "stranger.key")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", stranger], check=True,
                       capture_output=True)
        release.publish("2.1.0", sign_key=stranger, sequence=4)
    forget_runs()
    status, _ = run_launcher("signed-refused", program=SIGNED)
    check(status == 0, f"refused: the launcher ends with 0 (got {status})")
    check(recorded(APP_NAME) == ["--display-mode=ordune"], "refused: the installed build starts as offline")
    check(not os.path.exists(os.path.join(INSTANCE, "jars", "build-2.1.0.txt")), "refused: nothing is installed")
    check(settings().get("installed_version") == "2.0.0", "refused: still 2.0.0")
    end_launchers()

    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        return 1
    print("all scenarios passed", flush=True)
    return 0


if __name__ == "__main__":
    try:
        code = main()
    finally:
        # Whatever still runs in this program's own prefix ends with it.
        subprocess.run([WINE_RUN, "--stop", PREFIX], check=False)
    sys.exit(code)
