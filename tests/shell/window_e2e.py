#!/usr/bin/env python3
"""The window program end to end under Xvfb.

Starts build/app/quorvia (a copy in a program folder of its own, so that its settings and log
stay in the test's scratch folder) on a private X server, checks the window's title and client
size, starts a second copy that must hand over and exit while the first stays, saves a
screenshot, then ends the first copy with SIGTERM and checks that LastProfile was saved.

The second test hands a file whose name has a line break to a running copy, opens the
properties of its row (the caption is the dialog's own, nothing appended) and the folder dialog
(the toolkit's texts in Chinese), and leaves screenshots of both languages.

usage: window_e2e.py APP_DIR ARTIFACT_DIR FIXTURE_TOOL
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
FIXTURE_TOOL = None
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


def dialog_names(env, start):
    """The whole names (line breaks included) of the shown windows whose name begins so."""
    env = dict(env, LANG="C.UTF-8", LC_ALL="C.UTF-8")  # a locale that has UTF-8 names
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."],
                           env=env, capture_output=True, text=True).stdout.split()
    names = []
    for wid in found:
        name = subprocess.run(["xdotool", "getwindowname", wid], env=env, capture_output=True,
                              text=True).stdout
        names.append(name[:-1] if name.endswith("\n") else name)
    return [n for n in names if n.startswith(start)]


def shoot(env, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    subprocess.run(["import", "-window", "root", "-crop", "800x620+230+190", path], env=env,
                   check=True)
    return path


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
        # A portable folder: its settings, log and task list stay in it.
        shutil.copy2(os.path.join(APP_DIR, "quorvia.portable"), self.app)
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

    def log(self):
        folder = os.path.join(self.app, "log")
        text = ""
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def main_window(self, env):
        ids = wait_for(lambda: [w for w in find_window(env, TITLE)
                                if window_geometry(env, w)[:2] == (764, 577)], 40)
        self.assertTrue(ids, "no window titled %r appeared" % TITLE)
        return str(int(ids[0], 16))

    def click(self, env, wid, x, y):
        subprocess.run(["xdotool", "mousemove", "--window", wid, str(x), str(y), "click", "1"],
                       env=env, check=True)

    def key(self, env, *keys):
        subprocess.run(["xdotool", "key", "--clearmodifiers"] + list(keys), env=env, check=True)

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
                out, _ = again.communicate(timeout=20)
                self.assertEqual(again.returncode, 0, out)
            finally:
                if again.poll() is None:
                    again.kill()
            self.assertEqual(self.config(), config)


    def test_names_handed_over_captions_and_both_languages(self):
        media = os.path.join(self.tmp, "media")
        os.makedirs(media)
        clip = os.path.join(media, "clip.avi")
        subprocess.run([FIXTURE_TOOL, "-c", "avi", "-d", "2", "-o", clip], check=True,
                       capture_output=True)
        odd = os.path.join(media, "two\nlines.avi")
        shutil.copy(clip, odd)
        with Xvfb() as x:
            env = self.env(x.display, "zh_CN.UTF-8")
            env["QV_OFFLINE"] = "1"
            first = self.start(env)
            try:
                wid = self.main_window(env)
                # A later copy hands over a name with a line break: the file itself is added.
                second = subprocess.run([os.path.join(self.app, "quorvia"), odd], env=env,
                                        capture_output=True, timeout=20)
                self.assertEqual(second.returncode, 0, second.stdout)
                self.assertTrue(wait_for(
                    lambda: "***File has been added to convert list." in self.log(), 20),
                    self.log())
                self.assertNotIn("***File load error", self.log())
                shoot(env, "window-zh-two-lines.png")

                # The row's properties: the caption is "属性 - " + the name, nothing appended.
                self.click(env, wid, 120, 132)
                subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=env)
                self.key(env, "alt+Return")
                shown = wait_for(lambda: dialog_names(env, "属性"), 10)
                self.assertEqual(shown, ["属性 - two\nlines.avi"])
                time.sleep(0.3)
                shoot(env, "window-zh-properties.png")
                self.key(env, "Escape")
                self.assertTrue(wait_for(lambda: not dialog_names(env, "属性"), 10))

                # The folder dialog speaks the window's language (the toolkit's own texts).
                self.click(env, wid, 430, 487)
                time.sleep(1.5)
                shoot(env, "window-zh-folder-dialog.png")
                self.key(env, "Escape")
                time.sleep(0.3)
            finally:
                first.send_signal(signal.SIGTERM)
                try:
                    first.communicate(timeout=20)
                except subprocess.TimeoutExpired:
                    first.kill()
                    first.communicate()

            # The English window with a clip in the list.
            env = self.env(x.display, "en_US.UTF-8")
            env["QV_OFFLINE"] = "1"
            shutil.rmtree(os.path.join(self.app, "data", "config"), ignore_errors=True)
            english = subprocess.Popen([os.path.join(self.app, "quorvia"), clip], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                self.main_window(env)
                self.assertTrue(wait_for(
                    lambda: self.log().count("***File has been added to convert list.") >= 2,
                    20), self.log())
                time.sleep(0.5)
                self.assertGreater(os.path.getsize(shoot(env, "window-en.png")), 10000)
            finally:
                english.send_signal(signal.SIGTERM)
                english.communicate(timeout=20)
            self.assertIn("LastProfileKey=04_video/video_03_mp4_h264.pf", self.config())


if __name__ == "__main__":
    APP_DIR, ARTIFACTS, FIXTURE_TOOL = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
