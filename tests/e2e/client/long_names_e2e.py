"""End-to-end test of a folder of 35,000 files with 4 KB names: the real client under Xvfb, driven over
WebDriver, against a loopback stand-in of the login and the file list (no file system holds such names, so
the cloud stand-in cannot list them). The tiles' HTML alone is far larger than any script the client may
send the page; every tile must show.

Run: xvfb-run -a /usr/bin/python3 long_names_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import json
import os
import shutil
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class ListeningServer(ThreadingHTTPServer):
    """A long queue of connections not yet accepted (5 by default loses SYNs to parallel fetches)."""

    request_queue_size = 4096

import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from big_folder_e2e import TILES  # noqa: E402
from e2e_kit import make_program_dir, report_logs, start_driver  # noqa: E402

LONG = 35000


class LongNameCloud(BaseHTTPRequestHandler):
    """The login (confirmed at the first query) and a file list of LONG files with 4 KB names in long/."""

    body = b""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path.startswith("/index/pc/getLoginQrcode"):
            answer = {"code": 200, "data": {"login_key": "k", "scan_url": "long"}}
        elif self.path.startswith("/index/pc/queryLoginRes"):
            answer = {"code": 200, "data": {"status": 2, "customer-id": 1, "token": "t"}}
        else:
            answer = None
        body = json.dumps(answer).encode() if answer is not None else LongNameCloud.body
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def long_name(i):
    return "%05d-%s.jpg" % (i, "长名" * 10 + "n" * (4096 - 70))


class LongNamesTest(unittest.TestCase):
    """A folder whose tiles' HTML alone is far larger than any script the client sends the page."""

    @classmethod
    def setUpClass(cls):
        cls.server = ListeningServer(("127.0.0.1", 0), LongNameCloud)
        base = "http://127.0.0.1:%d" % cls.server.server_port
        items = [{"upload_id": 1, "file_id": 9000000 + i, "file_type": 1, "file_name": long_name(i),
                  "file_expire_time": "2031-07-09", "thumb_url": base + "/thumb/%d.jpg" % i,
                  "ori_url": base + "/ori/%d.jpg" % i, "width": 40, "height": 30, "size": 10, "path": "long/"}
                 for i in range(LONG)]
        LongNameCloud.body = json.dumps({"code": 200, "msg": "ok", "data": {"size": "1", "ImgArr": items}},
                                        ensure_ascii=False).encode()
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.tmp = tempfile.mkdtemp(prefix="vostrel-long-e2e-")
        os.environ["XDG_CACHE_HOME"] = os.path.join(cls.tmp, "cache")
        os.environ["VOSTREL_CLOUD_URL"] = base
        cls.root, _ = make_program_dir()
        try:
            cls.driver = start_driver(os.path.join(cls.root, "vostrel"), cls.root)
        except Exception:
            report_logs(cls.root)
            cls.server.shutdown()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        report_logs(cls.root)
        cls.server.shutdown()
        shutil.rmtree(cls.root, ignore_errors=True)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_the_long_name_folder_shows_all_its_tiles(self):
        self.assertTrue(self.driver.wait_for("return document.getElementById('inf2').textContent !== '';",
                                             timeout=120))
        # The list is about 150 MB; on a busy machine it may miss the client's time limit of a fetch, and
        # the next loadPath fetches it again.
        count = "当前目录共%d个文件" % LONG
        deadline = time.time() + 600
        value = None
        asked = 0
        while time.time() < deadline:
            try:
                if time.time() - asked > 30 and self.driver.script(
                        "return document.getElementById('inf2').textContent !== arguments[0];", count):
                    self.driver.script("window.host.loadPath('long/');")
                    asked = time.time()
                value = self.driver.script(TILES, LONG)
            except (AssertionError, OSError):  # the page was busy: ask again
                value = None
            if value:
                break
            time.sleep(1)
        self.assertEqual(value, [LONG, "当前目录共%d个文件" % LONG, long_name(LONG - 1)])
        log = e2e_kit.read_text(e2e_kit.today_log(self.root))
        self.assertNotIn("script to the page refused", log)


ARGS = None

if __name__ == "__main__":
    e2e_kit.run_tests()
