"""A large original dropped twice on its way, at 50 % and at 90 % of its bytes: how many bytes the cloud
stand-in sent in all until the client held the file whole in its cache, as a ratio of the file's size
(1.00 means nothing was fetched twice). The prefetch of the real client fetches it, one transfer at a time.
Not a test: it prints figures and never fails on them.

Run (needs the built tree):
  xvfb-run -a /usr/bin/python3 bench/resume_bytes_bench.py --bin-dir build/bin \\
      --fixture tests/e2e/client/fixture --version 0.0.1 [--mib 256]
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "kit"))
import e2e_kit  # noqa: E402


class ResumeBytesBench(e2e_kit.CacheClient):
    STANDIN_OPTIONS = ["--fault", "original:drop=50#1", "--fault", "original:drop=90#1"]
    ENV = {"VOSTREL_PREFETCH_TRANSFERS": "1"}
    NAME = "film.mp4"  # not a picture: its thumbnail is the stand-in's icon, so only the original counts

    @classmethod
    def make_account(cls, root):
        cls.size = int(e2e_kit.ARGS.mib) << 20
        os.makedirs(root, exist_ok=True)
        piece = os.urandom(1 << 20)
        with open(os.path.join(root, cls.NAME), "wb") as out:
            for i in range(cls.size >> 20):
                out.write(i.to_bytes(8, "little") + piece[8:])
        return {}

    def whole_in_cache(self):
        return [n for n in self.cached()
                if n.endswith(".tmp") and os.path.getsize(os.path.join(self.cache_dir(), n)) == self.size]

    def test_bytes_sent_for_a_file_dropped_at_50_and_90_percent(self):
        started = time.monotonic()
        self.login()
        self.wait_until(self.whole_in_cache, 1800, "the file whole in the cache")
        elapsed = time.monotonic() - started
        sent = json.loads(self.standin.get("/_standin/sent"))["bytes"]
        requests = self.standin.requests("GET /files/original/")
        print("\noriginal of %d MiB dropped at 50 %% and 90 %%: %d requests (%s); bytes sent %d, ratio to the "
              "file's size %.3f (goal at most 1.05); %.1f s from login to the whole file"
              % (self.size >> 20, len(requests), "; ".join(r.split(" ", 3)[-1] for r in requests), sent,
                 sent / self.size, elapsed))


if __name__ == "__main__":
    e2e_kit.run_tests(extra=("--mib",))
