"""End-to-end tests of a hostile or broken page against the real client under Xvfb: malformed messages
through the page's script message handler, a burst of update requests that cannot start the updater,
and connections to the one-client socket that never write. Each test starts its own client, so a
client that dies takes only its own test with it.

Run: xvfb-run -a /usr/bin/python3 hostile_page_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import glob
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from e2e_kit import CALL_HOST, make_program_dir, read_text, report_logs, run_tests, start_driver, today_log  # noqa: E402

# Posts each message (a JSON text, or another value as it is) straight to the client's message handler
# and reports, per message, whether it was answered or refused.
POST_RAW = """
const channel = window.webkit.messageHandlers.vostrel;
Promise.all(arguments[0].map((m) => channel.postMessage(m).then(
    (r) => ({ok: r}), (e) => ({error: String(e)})))).then(done, (e) => done([{error: String(e)}]));
"""

# Makes the next image notice the page's shim sends carry `uri` set to arguments[0], then loads an
# image into an element through the host, so that the notice names a pending load.
TAMPER_IMAGE_NOTICE = """
const channel = window.webkit.messageHandlers.vostrel;
const original = channel.postMessage.bind(channel);
const img = document.createElement('img'); img.id = 'hostile-target'; document.body.appendChild(img);
channel.postMessage = (text) => {
  const message = JSON.parse(text);
  if (message.op !== 'data') return original(text);
  channel.postMessage = original;
  message.uri = arguments[0];
  return original(JSON.stringify(message)).then((r) => { window.__notice = {ok: r}; },
                                                 (e) => { window.__notice = {error: String(e)}; });
};
window.host.imgLoadById('hostile-target', 'file://source/img/e2e-probe.png').then(() => done(null),
                                                                                    (e) => done(String(e)));
"""


class HostilePageTest(unittest.TestCase):
    def setUp(self):
        self.root, _ = make_program_dir()
        try:
            self.driver = start_driver(os.path.join(self.root, "vostrel"), self.root)
        except Exception:
            report_logs(self.root)
            shutil.rmtree(self.root, ignore_errors=True)
            raise
        self.driver.wait_for("return document.readyState === 'complete' && !!window.host")
        self.assertEqual(self.host("getDownStatus"), {"ok": 0})

    def tearDown(self):
        self.driver.quit()
        report_logs(self.root)
        shutil.rmtree(self.root, ignore_errors=True)

    def host(self, name, *args):
        return self.driver.async_script(CALL_HOST, name, list(args))

    def log(self):
        return read_text(today_log(self.root))

    def test_malformed_messages_get_an_error_and_the_client_stays(self):
        import json
        messages = [
            json.dumps({"op": "call", "name": 5, "args": []}),
            json.dumps({"op": "call", "name": None, "args": []}),
            json.dumps({"op": "call", "name": {"a": 1}, "args": []}),
            json.dumps({"op": "call", "name": ["getDownStatus"], "args": []}),
            json.dumps({"op": "call", "args": []}),
            json.dumps({"op": "call", "name": "getDownStatus", "args": "x"}),
            json.dumps({"op": "data", "token": "1", "uri": "u"}),
            json.dumps({"op": "data", "token": 1, "uri": 5}),
            json.dumps({"op": 5}),
            json.dumps([1, 2]),
            "not json",
            5,
        ]
        answers = self.driver.async_script(POST_RAW, messages)
        self.assertEqual(len(answers), len(messages))
        for message, answer in zip(messages, answers):
            with self.subTest(message=message):
                self.assertIn("error", answer)
        # The client lives and answers the next call.
        self.assertEqual(self.host("getDownStatus"), {"ok": 0})
        self.assertIn("page message refused: a call without a text \"name\"", self.log())

    def test_an_image_notice_whose_uri_is_not_a_text_is_refused(self):
        for uri in (5, None, {"x": 1}):
            with self.subTest(uri=uri):
                self.driver.script("window.__notice = undefined;")
                self.assertIsNone(self.driver.async_script(TAMPER_IMAGE_NOTICE, uri))
                self.assertTrue(self.driver.wait_for("return window.__notice !== undefined;"))
                self.assertIn("error", self.driver.script("return window.__notice;"))
                self.assertEqual(self.host("getDownStatus"), {"ok": 0})
                # The element got no source from the refused notice.
                self.assertFalse(self.driver.script(
                    "return document.getElementById('hostile-target').hasAttribute('src');"))
                self.driver.script("document.getElementById('hostile-target').remove();")
        self.assertIn("page message refused: an image notice without a text \"uri\"", self.log())

    def test_a_burst_of_update_requests_that_cannot_start_shows_one_alert_and_the_client_stays(self):
        # The program folder holds no updater: each request fails to start it and alerts. The page's
        # alert records its texts (a real one would wait for a click). Every request is posted before
        # the first alert can show.
        self.assertFalse(os.path.exists(os.path.join(self.root, "update")))
        self.assertIsNone(self.driver.async_script(
            "window.__alerts = []; window.alert = (text) => { window.__alerts.push(String(text)); };"
            "window.host.ready.then(() => { for (let i = 0; i < 2000; ++i) window.host.doUpdate();"
            " done(null); });"))
        self.assertTrue(self.driver.wait_for("return window.__alerts.length > 0;", timeout=20))
        time.sleep(1.5)
        self.assertEqual(self.host("getDownStatus"), {"ok": 0})
        alerts = self.driver.script("return window.__alerts;")
        self.assertEqual(len(alerts), 1, alerts[:3])
        self.assertTrue(alerts[0].startswith("启动升级失败，请结结束程序后重新运行。"), alerts[0])
        log = self.log()
        self.assertEqual(log.count("the updater could not be started: "), 1, log[-3000:])
        self.assertIn("doUpdate refused: the page still shows that the updater could not be started", log)
        # Once the alert has ended, a new request tries again.
        self.assertEqual(self.host("doUpdate"), {"ok": None})
        self.assertTrue(self.driver.wait_for("return window.__alerts.length === 2;", timeout=10))

    def test_connections_to_the_one_client_socket_that_never_write_do_not_delay_the_page(self):
        path = os.path.join(self.root, "cache", "pelicora", "client.sock")
        self.assertTrue(os.path.exists(path), path)
        silent = []
        try:
            for _ in range(10):
                peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                peer.connect(path)
                silent.append(peer)
            time.sleep(0.2)
            started = time.time()
            self.assertEqual(self.host("getDownStatus"), {"ok": 0})
            # Read on the window's thread, each silent connection held it up to half a second.
            self.assertLess(time.time() - started, 2.0)
        finally:
            for peer in silent:
                peer.close()
        self.assertEqual(self.host("getDownStatus"), {"ok": 0})



class OneClientPlaceTest(unittest.TestCase):
    """Where the one-client lock lives: with the cache folder, whatever the environment, and only in a
    folder of this user's alone. Plain starts without WebDriver."""

    def setUp(self):
        self.root, _ = make_program_dir()
        self.cache = os.path.join(self.root, "cache")
        self.started = []

    def tearDown(self):
        for proc in self.started:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        report_logs(self.root)
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self, runtime=None):
        env = dict(os.environ, XDG_CACHE_HOME=self.cache, VOSTREL_CACHE_RESERVE_BYTES="0")
        env.pop("XDG_RUNTIME_DIR", None)
        if runtime is not None:
            env["XDG_RUNTIME_DIR"] = runtime
        return env

    def start(self, env):
        proc = subprocess.Popen([os.path.join(self.root, "vostrel")], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.started.append(proc)
        return proc

    def test_starts_with_and_without_a_runtime_folder_meet_at_one_lock(self):
        runtime = os.path.join(self.root, "runtime")
        os.mkdir(runtime, 0o700)
        first = self.start(self.env(runtime))
        # The first client is up once its socket is there, wherever it put it.
        deadline = time.time() + 30
        while not (glob.glob(os.path.join(runtime, "*", "client.sock")) or
                   os.path.exists(os.path.join(self.cache, "pelicora", "client.sock"))):
            self.assertIsNone(first.poll(), "the first client ended")
            self.assertLess(time.time(), deadline, "the first client did not come up")
            time.sleep(0.1)
        for label, env in (("without a runtime folder", self.env()),
                           ("with another runtime folder", self.env(os.path.join(self.root, "runtime-2")))):
            with self.subTest(label):
                if env.get("XDG_RUNTIME_DIR"):
                    os.makedirs(env["XDG_RUNTIME_DIR"], 0o700, exist_ok=True)
                second = self.start(env)
                try:
                    self.assertEqual(second.wait(20), 0)
                except subprocess.TimeoutExpired:
                    self.fail("a second client runs on the same cache folder")
        self.assertEqual(self.log().count("a client already runs for this user and cache folder"), 2)
        self.assertIsNone(first.poll())

    def test_a_lock_folder_others_may_write_into_is_refused(self):
        place = os.path.join(self.cache, "pelicora")
        os.makedirs(place)
        os.chmod(place, 0o777)
        first = self.start(self.env())
        expected = ("the one-client lock cannot be made (this client runs without it): one-client folder %s "
                    "refused: others may write into it (mode 0777)" % place)
        deadline = time.time() + 30
        while expected not in self.log() and time.time() < deadline and first.poll() is None:
            time.sleep(0.1)
        self.assertIn(expected, self.log())
        self.assertFalse(os.path.exists(os.path.join(place, "client.lock")))
        self.assertEqual(os.stat(place).st_mode & 0o777, 0o777, "the folder was left as it was")
        self.assertIsNone(first.poll(), "the client runs without the lock")

    def log(self):
        return read_text(today_log(self.root))



if __name__ == "__main__":
    # The cloud service: a loopback port where nothing listens (these tests need no answers from it).
    os.environ["VOSTREL_CLOUD_URL"] = "https://127.0.0.1:%d" % e2e_kit.free_port()
    run_tests()
