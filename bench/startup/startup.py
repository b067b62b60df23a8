#!/usr/bin/env python3
"""Times launcher starts; see run.sh. Usage: startup.py <launcher> <work dir> <rounds>"""
import http.server
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

INTENDED_WAIT = 1.5  # the window shows "up to date" this long before it launches
VERSION = "6.0.0"


class Release(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"data": {"version": VERSION, "downloads": [
            {"name": "Kestro Ordune (Windows)", "os": "windows",
             "url": "http://127.0.0.1:1/Kestro-Win64.zip"}]}}).encode()
        self.send_response(200 if self.path == "/api/channels/ordune/latest" else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    launcher, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    data = os.path.join(work, "KestroLauncher")
    instance = os.path.join(data, "instances", "snapshot")
    os.makedirs(instance)
    started = os.path.join(work, "started")
    app = os.path.join(instance, "kestro-windows-x64-gui.exe")
    with open(app, "w") as f:
        f.write('#!/bin/sh\ndate +%s%N > "$KESTRO_BENCH_STARTED"\n')
    os.chmod(app, 0o755)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Release)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    online = f"http://127.0.0.1:{server.server_address[1]}"
    offline = f"http://127.0.0.1:{free_port()}"  # nothing listens there

    env = dict(os.environ, XDG_DATA_HOME=work, KESTRO_BENCH_STARTED=started)

    def start(base_url):
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump({"api_base_url": base_url, "installed_version": VERSION}, f)
        if os.path.exists(started):
            os.remove(started)
        t0 = time.time_ns()
        proc = subprocess.run([launcher], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        deadline = time.monotonic() + 10
        while not os.path.exists(started) or os.path.getsize(started) == 0:
            if time.monotonic() > deadline:
                sys.exit(f"the launcher started no application (exit {proc.returncode}): {proc.stderr.decode()}")
            time.sleep(0.001)
        with open(started) as f:
            return (int(f.read()) - t0) / 1e9

    times = {"up to date": [], "offline": []}
    for r in range(rounds):
        order = ["up to date", "offline"] if r % 2 == 0 else ["offline", "up to date"]
        for kind in order:
            t = start(online if kind == "up to date" else offline)
            times[kind].append(t - INTENDED_WAIT if kind == "up to date" else t)
    server.shutdown()

    up = statistics.median(times["up to date"])
    off = statistics.median(times["offline"])
    spread = {kind: f"({min(t) * 1e3:.1f} to {max(t) * 1e3:.1f})" for kind, t in times.items()}
    print(f"machine: {os.cpu_count()} cores; the launcher's start runs on its window thread and one task thread")
    print(f"start to application started, median and spread of {rounds} interleaved rounds:")
    print(f"up to date (minus the {INTENDED_WAIT} s wait): {up * 1e3:8.1f} ms  {spread['up to date']}")
    print(f"release service offline:        {off * 1e3:8.1f} ms  {spread['offline']}")
    print(f"start ratio up to date / offline: {up / off:.3f} (no target: the cost of asking the release service)")


if __name__ == "__main__":
    main()
