"""End-to-end tests of transfers over a bad network: the real client under Xvfb against the cloud
stand-in on loopback, which drops, stalls, throttles, answers 503, lets signed links expire and adds a
round trip's latency. Every file must end up whole under its final name, and nothing cut short or
foreign may ever carry one.

Run: xvfb-run -a /usr/bin/python3 transfers_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from e2e_kit import png_bytes, saved_files, write_files  # noqa: E402
from fault_drills_e2e import DrillClient, random_bytes, summary  # noqa: E402

RETRY = "下载重试："


class RequestClock:
    """Notes when each stand-in line first showed up (polled every 20 ms while it runs)."""

    def __init__(self, standin):
        self.standin = standin
        self.seen = {}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            now = time.time()
            for n, line in enumerate(list(self.standin.lines)):
                self.seen.setdefault(n, (now, line))
            time.sleep(0.02)

    def stop(self):
        self.done.set()
        self.thread.join()
        return [self.seen[n] for n in sorted(self.seen)]


class ResumeAfterADropTest(DrillClient):
    """The stand-in closes the connection half-way through the one large original: the client keeps
    the half, asks for the rest with a Range request, and caches and saves exactly the original."""

    STANDIN_OPTIONS = ["--fault", "original:drop#1"]
    ENV = {"VOSTREL_RETRY_BASE_MS": "100"}

    @classmethod
    def make_account(cls, root):
        return write_files(root, {"big.jpg": random_bytes(8 << 20, 3)})

    def test_a_dropped_original_resumes(self):
        self.login()
        self.wait_all_cached()
        ranged = [line for line in self.standin.requests("GET /files/original/") if "range=bytes=" in line]
        self.assertEqual(len(ranged), 1, self.standin.requests("GET /files/original/"))
        self.assertIn(" 206 range=bytes=%d-" % (4 << 20), ranged[0])
        self.assertEqual(self.cache_files()[next(iter(self.cache_files()))], self.files["big.jpg"])
        self.assertIn(RETRY, self.log())
        target = os.path.join(self.tmp, "target")
        self.download(target, {"dir": [], "file": []})
        self.wait_batches_done()
        self.assertEqual(saved_files(target), self.files)
        self.assertEqual([n for n in self.cached() if not n.endswith(".tmp")], [])


class ResumeAfterAKillTest(DrillClient):
    """The client is killed while an original stalls half-way; its next run continues the partial file
    with a Range request instead of starting over."""

    STANDIN_OPTIONS = ["--fault", "original:stall=20000"]

    @classmethod
    def make_account(cls, root):
        return write_files(root, {"video.mp4": random_bytes(6 << 20, 5)})

    def test_a_killed_client_continues_the_file_in_its_next_run(self):
        self.login()
        folder = self.cache_dir()
        self.wait_until(lambda: any(".tmp.t" in n and not n.endswith(".head") and
                                    os.path.getsize(os.path.join(folder, n)) >= (3 << 20) for n in self.cached()),
                        30, "half the file in the partial file")
        self.kill_client()
        self.assertEqual(self.cache_files(), {})
        self.set_faults()
        self.restart()
        self.wait_all_cached()
        self.assertEqual(list(self.cache_files().values()), list(self.files.values()))
        ranged = [line for line in self.standin.requests("GET /files/original/") if "range=bytes=" in line]
        self.assertEqual(len(ranged), 1, self.standin.requests("GET /files/original/"))
        self.assertIn(" 206 ", ranged[0])
        self.assertIn("continuing the partial file", self.log())
        self.assertEqual([n for n in self.cached() if not n.endswith(".tmp")], [])


class ExpiringLinksTest(DrillClient):
    """Originals' links live one second and every original takes longer to come: the prefetch finds
    links expired, fetches the file list again (at most once per interval, shared by the waiting
    fetches), and every file ends up cached; the view on screen stays as it was."""

    STANDIN_OPTIONS = ["--link-lifetime", "1", "--fault", "original:delay=600"]
    ENV = {"VOSTREL_LINK_REFRESH_MS": "1500", "VOSTREL_RETRY_BASE_MS": "100"}

    @classmethod
    def make_account(cls, root):
        return write_files(root, {"p%d.png" % i: png_bytes(5 + i, 4) for i in range(6)})

    def test_links_expiring_during_the_prefetch_are_refreshed(self):
        self.login()
        lists_at_login = len(self.standin.requests("POST /mobile/Manage/getOssAllFile"))
        tiles = self.js("return document.getElementById('list_con').innerHTML;")
        self.wait_all_cached(timeout=90)
        self.assertTrue(self.standin.requests("link expired: original"))
        refreshes = len(self.standin.requests("POST /mobile/Manage/getOssAllFile")) - lists_at_login
        self.assertGreaterEqual(refreshes, 1)
        self.assertLessEqual(refreshes, len(self.files))  # shared, never one per fetch and retry
        self.assertIn("asking the file list for a fresh one", self.log())
        self.assertEqual(self.js("return document.getElementById('list_con').innerHTML;"), tiles)
        target = os.path.join(self.tmp, "target")
        self.download(target, {"dir": [], "file": []})
        self.wait_batches_done()
        self.assertEqual(saved_files(target), self.files)


class ThrottleAndBusyServiceTest(DrillClient):
    """429 with Retry-After: 2 is waited out before the next try; 503 twice, then success."""

    STANDIN_OPTIONS = ["--fault", "original:throttle=2#1"]

    @classmethod
    def make_account(cls, root):
        return write_files(root, {"a.png": png_bytes(5, 4)})

    def test_1_retry_after_is_honoured(self):
        clock = RequestClock(self.standin)
        self.login()
        self.wait_all_cached(timeout=30)
        self.wait_until(lambda: len(self.standin.requests("GET /files/original/")) >= 2, 10, "the second request")
        time.sleep(0.2)  # the clock notes it
        lines = [(at, line) for at, line in clock.stop() if line.startswith("GET /files/original/")]
        self.assertEqual([line.split()[2] for _, line in lines], ["429", "200"])
        self.assertGreaterEqual(lines[1][0] - lines[0][0], 1.9)
        self.assertIn("retry 1 of 4 in 2.0 s", self.log())

    def test_2_503_twice_then_success(self):
        for name in self.cached():
            os.remove(os.path.join(self.cache_dir(), name))
        self.set_faults("original:status=503#2")
        self.restart()
        self.wait_all_cached(timeout=60)
        statuses = [line.split()[2] for line in self.standin.requests("GET /files/original/")][-3:]
        self.assertEqual(statuses, ["503", "503", "200"])
        self.assertIn("retry 2 of 4", self.log())
        target = os.path.join(self.tmp, "target")
        self.download(target, {"dir": [], "file": []})
        self.wait_batches_done(timeout=60)
        self.assertEqual(self.downnum(), summary(1))
        self.assertEqual(saved_files(target), self.files)


class ParallelBatchTest(DrillClient):
    """With a round trip of 200 ms, a batch of 20 uncached files at the default setting takes well
    under the time of one file after the other."""

    STANDIN_OPTIONS = ["--latency", "200"]
    ENV = {"VOSTREL_PREFETCH_TRANSFERS": "1"}

    @classmethod
    def make_account(cls, root):
        return write_files(root, {"f%02d.png" % i: png_bytes(5 + i, 4) for i in range(20)})

    def test_a_batch_fetches_several_files_at_once(self):
        self.login()
        target = os.path.join(self.tmp, "target")
        uncached = len(self.files) - len(self.cache_files())
        started = time.time()
        self.download(target, {"dir": [], "file": []})
        self.wait_until(lambda: self.downnum().startswith("全部下载完成"), 60, "the batch to end")
        took = time.time() - started
        self.assertEqual(self.downnum(), summary(len(self.files)))
        self.assertEqual(saved_files(target), self.files)
        one_at_a_time = uncached * 0.2
        self.assertGreater(uncached, 10)
        self.assertLess(took, 0.6 * one_at_a_time, "%d uncached files took %.1f s" % (uncached, took))


ARGS = None

if __name__ == "__main__":
    e2e_kit.run_tests()
