#!/usr/bin/env python3
"""A whole first install, timed; see run.sh.
Usage: first_install.py <launcher> <release dir> <base url> <archive url> <work dir> <rounds> <json>

Ours (its peak memory taken too): the launcher starts with an empty data folder whose settings point at the
release service, downloads, verifies, unpacks and installs the release and starts its
application, a script that records when it ran. Against it the shell pipeline
curl -o && openssl dgst -sha256 && bsdtar -xf && mv. Interleaved, rotated rounds.
"""
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import rounds  # noqa: E402


def main():
    launcher, release, base_url, archive_url, work, count, json_path = sys.argv[1:8]
    started = os.path.join(work, "started")
    home = os.path.join(work, "home")
    pipe = os.path.join(work, "pipe")
    rss_file = os.path.join(work, "rss")
    peaks = []  # the launcher's peak RSS in each round, KiB

    def prepare():
        for path in (home, pipe):
            shutil.rmtree(path, ignore_errors=True)
        subprocess.run(["sync"], check=True)

    def ours():
        data = os.path.join(home, "KestroLauncher")
        os.makedirs(data)
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump({"api_base_url": base_url}, f)
        if os.path.exists(started):
            os.remove(started)
        env = dict(os.environ, XDG_DATA_HOME=home, XDG_STATE_HOME=home, KESTRO_BENCH_STARTED=started)
        t0 = time.time_ns()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file, launcher], env=env, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              timeout=300)
        deadline = time.monotonic() + 30
        while not os.path.exists(started) or os.path.getsize(started) == 0:
            if time.monotonic() > deadline:
                sys.exit(f"the launcher started no application (exit {proc.returncode}): {proc.stderr.decode()}")
            time.sleep(0.001)
        with open(rss_file) as f:
            peaks.append(int(f.read().split()[-1]))
        with open(started) as f:
            return (int(f.read()) - t0) / 1e9

    pipeline = (f"mkdir -p '{pipe}' && curl -s -o '{pipe}/a.zip' '{archive_url}' && "
                f"openssl dgst -sha256 '{pipe}/a.zip' >/dev/null && mkdir '{pipe}/x' && "
                f"bsdtar -xf '{pipe}/a.zip' -C '{pipe}/x' && mv '{pipe}/x' '{pipe}/snapshot'")
    times = rounds.interleave(int(count), [("ours (launcher)", ours),
                                           ("curl, openssl, bsdtar, mv", rounds.shell_run("pipeline", pipeline))],
                              prepare)
    result = rounds.report(times, json_path, "first install, start to application started")
    result["ours (launcher)"]["peak_rss_kib"] = max(peaks)
    with open(json_path, "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
