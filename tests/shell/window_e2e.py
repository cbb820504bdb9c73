#!/usr/bin/env python3
"""The window program end to end under Xvfb.

Starts build/app/quorvia (a copy in a program folder of its own, so that its settings and log
stay in the test's scratch folder) on a private X server, checks the window's title and client
size, starts a second copy that must hand over and exit while the first stays, saves a
screenshot, then ends the first copy with SIGTERM and checks that LastProfile was saved.

usage: window_e2e.py APP_DIR ARTIFACT_DIR
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

APP_DIR = None
ARTIFACTS = None
TITLE = "Quorvia Video Converter"
GUID = "{CAF49BBB-AF40-4FDE-8757-51D5AEB5BBBF}"


def wait_for(predicate, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Xvfb:
    """A private X server on the first free display number it finds."""

    def __enter__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.display = ":" + number.decode().strip()
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(10)


def find_window(env, title):
    """Window ids whose name is exactly `title`."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True)
    ids = []
    for line in out.stdout.splitlines():
        line = line.strip()
        if line.startswith("0x") and ('"%s"' % title) in line:
            ids.append(line.split()[0])
    return ids


def window_geometry(env, wid):
    out = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True).stdout
    info = {}
    for line in out.splitlines():
        if ":" in line:
            key, _, value = line.strip().partition(":")
            info[key.strip()] = value.strip()
    return int(info["Width"]), int(info["Height"]), info.get("Map State")


class WindowEndToEnd(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qv-window-e2e-")
        self.app = os.path.join(self.tmp, "app")
        os.makedirs(os.path.join(self.app, "data"))
        shutil.copy2(os.path.join(APP_DIR, "quorvia"), self.app)
        for link in ("images", "translations", "data/Profiles"):
            os.symlink(os.path.join(APP_DIR, link), os.path.join(self.app, link))
        self.runtime = os.path.join(self.tmp, "run")
        os.makedirs(self.runtime, mode=0o700)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(self.home, "Documents"))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def env(self, display, lang):
        env = dict(os.environ)
        env.update({"DISPLAY": display, "XDG_RUNTIME_DIR": self.runtime, "HOME": self.home,
                    "LANG": lang, "LC_ALL": lang, "QT_QPA_PLATFORM": "xcb"})
        env.pop("XDG_CONFIG_HOME", None)
        env.pop("LC_MESSAGES", None)
        return env

    def start(self, env):
        return subprocess.Popen([os.path.join(self.app, "quorvia")], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def config(self):
        path = os.path.join(self.app, "data", "config", "config.ini")
        return open(path, encoding="utf-8").read() if os.path.exists(path) else ""

    def test_window_single_instance_and_sigterm(self):
        with Xvfb() as x:
            env = self.env(x.display, "zh_CN.UTF-8")
            # A socket left behind by a copy that crashed must not stop the start.
            stale = os.path.join(self.runtime, "quorvia-" + GUID)
            s = socket.socket(socket.AF_UNIX)
            s.bind(stale)
            s.close()

            first = self.start(env)
            try:
                ids = wait_for(lambda: find_window(env, TITLE), 20)
                self.assertTrue(ids, "no window titled %r appeared" % TITLE)
                size = wait_for(lambda: [window_geometry(env, w) for w in ids
                                         if window_geometry(env, w)[2] == "IsViewable"], 10)
                self.assertIn((764, 577, "IsViewable"), size)

                # A second copy hands over to the first and exits without a window.
                second = self.start(env)
                out, _ = second.communicate(timeout=20)
                self.assertEqual(second.returncode, 0, out)
                self.assertIsNone(first.poll(), "the first copy ended")
                self.assertEqual(len(find_window(env, TITLE)), len(ids))

                time.sleep(0.5)  # let the last paint settle
                os.makedirs(ARTIFACTS, exist_ok=True)
                shot = os.path.join(ARTIFACTS, "window.png")
                subprocess.run(["import", "-window", "root", "-crop", "800x620+230+190", shot],
                               env=env, check=True)
                self.assertGreater(os.path.getsize(shot), 10000)

                # SIGTERM closes as Exit does: the profile in use is saved.
                first.send_signal(signal.SIGTERM)
                out, _ = first.communicate(timeout=20)
                self.assertEqual(first.returncode, 0, out)
            finally:
                if first.poll() is None:
                    first.kill()
            config = self.config()
            self.assertRegex(config, r"(?m)^LastProfile=\S.*$", config)
            self.assertIn("[Preference]", config)
            # The day log was opened in the program folder.
            self.assertTrue(os.listdir(os.path.join(self.app, "log")))

            # The next start selects that profile again and the socket of the ended copy is gone.
            again = self.start(env)
            try:
                self.assertTrue(wait_for(lambda: find_window(env, TITLE), 20))
                again.send_signal(signal.SIGINT)
                again.communicate(timeout=20)
                self.assertEqual(again.returncode, 0)
            finally:
                if again.poll() is None:
                    again.kill()
            self.assertEqual(self.config(), config)


if __name__ == "__main__":
    APP_DIR, ARTIFACTS = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
