"""The client's window from the start of the process to the page's first painted frame, read off the
X server's screen: when the window appears, how long it shows a colour other than the page's background
before the page is painted, and when the page's app bar is painted. Starts the client RUNS times (each
with fresh user folders, but one graphics driver's shader cache warmed by a first run that is not
counted, as a user's own start finds it) against the local cloud stand-in and prints each run's figures
and their medians.
Not a test: it prints figures and never fails on speed.

Run (needs the built tree, no window manager, nothing else on the display):
    xvfb-run -a -s "-screen 0 1280x800x24" /usr/bin/python3 bench/first_paint_bench.py --bin-dir build/bin
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

BRAND = (0x2F, 0x7C, 0xF6)  # the brand mark in the page's app bar
PAGE_BACKGROUND = (0xF4, 0xF6, 0xFA)  # --bg of the page
# A point of the window where the page is never pure white (the login view's background, left edge).
PROBE = (6, 300)


def near(pixel, colour, slack=24):
    return all(abs(a - b) <= slack for a, b in zip(pixel, colour))


class Screen:
    def __init__(self):
        Gdk.init([])
        self.root = Gdk.get_default_root_window()

    def grab(self, width, height):
        """The top left `width` x `height` pixels of the screen as (bytes, rowstride, channels)."""
        pixbuf = Gdk.pixbuf_get_from_window(self.root, 0, 0, width, height)
        return pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()

    def frame(self):
        """(probe pixel, whether the brand colour shows in the app bar)."""
        data, stride, channels = self.grab(220, 320)

        def at(x, y):
            i = y * stride + x * channels
            return tuple(data[i:i + 3])

        brand = any(near(at(x, y), BRAND) for y in range(8, 38, 2) for x in range(8, 48, 2))
        return at(*PROBE), brand


def one_run(screen, bin_dir, cloud_url, shader_cache, limit=30.0):
    home = tempfile.mkdtemp(prefix="vostrel-paint-")
    env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               VOSTREL_CLOUD_URL=cloud_url, MESA_SHADER_CACHE_DIR=shader_cache)
    blank = screen.frame()[0]
    start = time.monotonic()
    proc = subprocess.Popen([os.path.join(bin_dir, "vostrel")], cwd=bin_dir, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shown = painted = None
    foreign = 0.0
    last = start
    try:
        while time.monotonic() - start < limit:
            probe, brand = screen.frame()
            now = time.monotonic()
            if shown is None and probe != blank:
                shown = now - start
            if shown is not None and not near(probe, PAGE_BACKGROUND, 3):
                foreign += now - last
            if brand:
                painted = now - start
                break
            last = now
            time.sleep(0.01)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(home, ignore_errors=True)
        time.sleep(0.5)
    return shown, foreign, painted


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin_dir)
    pictures = tempfile.mkdtemp(prefix="vostrel-paint-pictures-")
    standin = subprocess.Popen([os.path.join(bin_dir, "cloud-standin"), "--port", "0", "--pictures", pictures],
                               stdout=subprocess.PIPE, text=True)
    cloud_url = None
    for line in standin.stdout:
        if line.startswith("listening on "):
            cloud_url = line.split()[-1]
            break
    screen = Screen()
    shader_cache = tempfile.mkdtemp(prefix="vostrel-paint-shaders-")
    rows = []
    try:
        one_run(screen, bin_dir, cloud_url, shader_cache)
        for n in range(args.runs):
            shown, foreign, painted = one_run(screen, bin_dir, cloud_url, shader_cache)
            rows.append((shown, foreign, painted))
            print("run %d: window shown %s s, not the page's colour for %.2f s, page painted %s s" % (
                n + 1, "%.2f" % shown if shown is not None else "never", foreign,
                "%.2f" % painted if painted is not None else "never"))
            sys.stdout.flush()
    finally:
        standin.terminate()
        standin.wait()
        shutil.rmtree(pictures, ignore_errors=True)
        shutil.rmtree(shader_cache, ignore_errors=True)
    done = [r for r in rows if r[0] is not None and r[2] is not None]
    if done:
        print("median: window shown %.2f s, not the page's colour %.2f s, page painted %.2f s (%d runs)" % (
            statistics.median(r[0] for r in done), statistics.median(r[1] for r in done),
            statistics.median(r[2] for r in done), len(done)))


if __name__ == "__main__":
    main()
