"""An account of 1,000,000 files in the real window, against the cloud stand-in's generated folders (five
of 199,890 to 200,000 pictures) and a folder of 110 pictures on disk. Measured: the time from the login's
confirmation (the scan page's button) to the root's folder tiles on screen, which takes in the client's
next poll of the login, the list's request, its transfer and decoding and the root's first screen; then,
inside the page, `loadPath` to the first screen of tiles painted for a folder of 200,000 files against the
folder of 110, alternating, RUNS times each.
Not a test: it prints figures and never fails on speed.

Run (needs the built tree): xvfb-run -a /usr/bin/python3 bench/million_files_bench.py --bin-dir build/bin
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "kit"))
import e2e_kit  # noqa: E402

SMALL = 110
GENERATED = [("a", 200000), ("b", 200000), ("c", 200000), ("d", 200000), ("e", 200000 - SMALL)]

ROOT_SHOWN = """
if (getComputedStyle(document.getElementById('list')).display === 'none') return false;
return document.querySelectorAll('#list_con .tile').length === arguments[0] &&
       document.querySelectorAll('#pathbox .crumb').length <= 1;
"""

# loadPath to the first screen of tiles painted (the frame after the first tiles came, in milliseconds),
# left in window.__benchFirst.
FIRST_SCREEN = """
window.__benchFirst = null;
const list = document.getElementById('list_con');
const scroller = document.getElementById('grid-scroll');
let t0 = 0;
const observer = new MutationObserver(() => {
  if (list.getElementsByClassName('tile').length === 0) return;
  observer.disconnect();
  requestAnimationFrame(() => {
    void scroller.scrollHeight;
    setTimeout(() => { window.__benchFirst = performance.now() - t0; }, 0);
  });
});
observer.observe(list, {childList: true});
t0 = performance.now();
window.host.loadPath(arguments[0]);
"""


def patient(driver, source, *args, timeout, step=0.5):
    """The first true value of `source`, outliving a page too busy to answer one WebDriver call in time."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            value = driver.script(source, *args)
            if value:
                return value
        except Exception:  # noqa: BLE001 - the page was busy; ask again
            pass
        time.sleep(step)
    raise SystemExit("timed out waiting for: " + source)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    e2e_kit.ARGS = argparse.Namespace(bin_dir=args.bin_dir, fixture=None, version=None)
    tmp = tempfile.mkdtemp(prefix="vostrel-million-bench-")
    env = e2e_kit.EnvPatch()
    standin = driver = root = None
    try:
        pictures = os.path.join(tmp, "pictures", "small")
        os.makedirs(pictures)
        data = e2e_kit.png_bytes(6, 4)
        for i in range(SMALL):
            with open(os.path.join(pictures, "s%03d.png" % i), "wb") as out:
                out.write(data)
        options = [arg for name, count in GENERATED for arg in ("--generated-files", "%s=%d" % (name, count))]
        standin = e2e_kit.Standin(os.path.dirname(pictures), *options)
        env.set(XDG_CACHE_HOME=os.path.join(tmp, "cache"), VOSTREL_CLOUD_URL=standin.url)
        root, _ = e2e_kit.make_program_dir()
        driver = e2e_kit.start_driver(os.path.join(root, "vostrel"), root)
        src = patient(driver, "const s = document.getElementById('qrcode').getAttribute('src') || '';"
                              "return s.includes('/index/tools/qrcode?data=') ? s : null;", timeout=60)
        key = urllib.parse.parse_qs(urllib.parse.urlsplit(src).query)["data"][0].rsplit("/scan/", 1)[1]
        standin.get("/scan/" + key)
        seen = len(standin.lines)
        start = time.monotonic()
        standin.post("/scan/%s/confirm" % key)
        # The client's next poll of the login (every 3 s) answers "confirmed": the stand-in's log line of
        # that answer, read as it comes, marks where the client's own work starts.
        polled = None
        deadline = start + 300
        while time.monotonic() < deadline:
            if polled is None and any("queryLoginRes" in line for line in standin.lines[seen:]):
                polled = time.monotonic()
            try:
                if driver.script(ROOT_SHOWN, len(GENERATED) + 1):
                    break
            except Exception:  # noqa: BLE001 - the page was busy; ask again
                pass
            time.sleep(0.02)
        else:
            raise SystemExit("the root's folders never showed")
        shown = time.monotonic()
        print("1,000,000 files: confirmed login to the root's %d folder tiles: %.0f ms" %
              (len(GENERATED) + 1, (shown - start) * 1000))
        if polled is not None:
            print("  of which the wait for the client's next login poll: %.0f ms; from that poll's answer: %.0f ms" %
                  ((polled - start) * 1000, (shown - polled) * 1000))

        firsts = {"a/": [], "small/": []}
        for _ in range(args.runs):
            for path in ("small/", "a/"):
                driver.async_script("window.host.loadPath('').then(() => setTimeout(done, 300));")
                patient(driver, ROOT_SHOWN, len(GENERATED) + 1, timeout=120)
                time.sleep(0.5)
                driver.script(FIRST_SCREEN, path)
                patient(driver, "return window.__benchFirst !== null;", timeout=300, step=0.05)
                firsts[path].append(driver.script("return window.__benchFirst;"))
        big, small = statistics.median(firsts["a/"]), statistics.median(firsts["small/"])
        print("first screen of tiles painted after loadPath (median of %d runs):" % args.runs)
        print("  folder of 200000 files: %7.1f ms  (runs %s)" % (big, ", ".join("%.0f" % v for v in firsts["a/"])))
        print("  folder of %6d files: %7.1f ms  (runs %s)" % (SMALL, small,
                                                             ", ".join("%.0f" % v for v in firsts["small/"])))
        print("  ratio: %.2f (goal at most 1.5)" % (big / small))
    finally:
        if driver is not None:
            driver.quit()
        if root is not None:
            shutil.rmtree(root, ignore_errors=True)
        if standin is not None:
            standin.stop()
        env.restore()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
