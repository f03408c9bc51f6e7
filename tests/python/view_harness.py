"""A viewer server started for a test (a child process on a free port, loopback only) and a
headless Chromium driven by selenium with Debian's matching driver, downloading nothing."""

import contextlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


class ViewerProcess:
    def __init__(self, *args):
        env = dict(os.environ)
        # The child imports the same quorix_engine as this test process (the installed wheel in
        # CI, the source tree otherwise).
        import quorix_engine
        env["PYTHONPATH"] = os.pathsep.join(
            [str(pathlib.Path(quorix_engine.__file__).parents[1])] + env.get("PYTHONPATH", "").split(os.pathsep))
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([sys.executable, "-m", "quorix_engine.view", "--port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=self.log, env=env, text=True)
        line = self.proc.stdout.readline()
        if " at http://" not in line:
            self.stop()
            raise RuntimeError(f"the viewer did not start: {line!r} {self.stderr()}")
        self.url = line.rsplit(" ", 1)[1].strip()
        self.host_port = self.url.split("//")[1].rstrip("/")

    def status(self):
        with urllib.request.urlopen(self.url + "status", timeout=30) as r:
            return json.load(r)

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=30) as r:
            return r.headers, r.read()

    def wait(self, predicate, timeout=60.0, what="condition"):
        """The first status for which predicate holds."""
        end = time.monotonic() + timeout
        while True:
            s = self.status()
            if predicate(s):
                return s
            if time.monotonic() > end:
                raise AssertionError(f"timed out waiting for {what}; status {s}")
            time.sleep(0.1)

    def rss_kib(self):
        """Resident memory of the server and its simulation process together."""
        children = pathlib.Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children")
        pids = [self.proc.pid] + children.read_text().split()
        total = 0
        for pid in pids:
            for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        return total

    def stderr(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@contextlib.contextmanager
def viewer(*args):
    v = ViewerProcess(*args)
    try:
        yield v
    finally:
        v.stop()


def chromium(webdriver, download_dir):
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    options.binary_location = CHROMIUM
    profile = tempfile.mkdtemp(prefix="qx-view-chromium-")
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={profile}", "--window-size=1400,1000"):
        options.add_argument(flag)
    options.add_experimental_option("prefs", {"download.default_directory": str(download_dir),
                                              "download.prompt_for_download": False})
    # The browser is an outside tool, not code under test: it runs without the sanitizer runtime
    # that the memory-safety stage preloads into the interpreter.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    return webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER, env=env), options=options)


def rendered_frames(scene, n):
    """The next n frames of a demo scene as the demo renders them, as bytes."""
    from quorix_engine.demo.runtime import Stages
    stages = Stages()
    out = []
    for _ in range(n):
        scene.step(stages)
        out.append(bytes(scene.render(stages)))
    return out
