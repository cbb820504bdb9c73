#!/usr/bin/env python3
"""The task list end to end under Xvfb.

Starts build/app/quorvia (a copy in a program folder of its own) with three short generated
clips on its command line, starts the batch with F5, waits for the batch end in the day log,
checks the three outputs with ffprobe and saves a screenshot of the finished list. Then what a
night's batch meets: the program killed while converting (restarted, the list comes back and F5
finishes it) and stopped by SIGTERM (no file under a final name that is not a whole conversion).

usage: tasks_e2e.py APP_DIR FIXTURE_TOOL ARTIFACT_DIR
"""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_e2e import Xvfb, find_window, wait_for, window_geometry  # noqa: E402

APP_DIR = FIXTURE_TOOL = ARTIFACTS = None
TITLE = "Quorvia Video Converter"


def ffprobe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_format",
                          "-show_streams", path], capture_output=True, text=True)
    return json.loads(out.stdout) if out.returncode == 0 else None


class TasksEndToEnd(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qv-tasks-e2e-")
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
        self.media = os.path.join(self.tmp, "media")
        os.makedirs(self.media)
        self.clips = []
        for container in ("mp4", "avi", "mkv"):
            path = os.path.join(self.media, "clip." + container)
            subprocess.run([FIXTURE_TOOL, "-c", container, "-d", "2", "-o", path], check=True,
                           capture_output=True)
            self.clips.append(path)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def log(self):
        text = ""
        for name in glob.glob(os.path.join(self.app, "log", "*.log")):
            with open(name, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def env(self, x):
        env = dict(os.environ)
        env.update({"DISPLAY": x.display, "XDG_RUNTIME_DIR": self.runtime, "HOME": self.home,
                    "LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8", "QT_QPA_PLATFORM": "xcb"})
        env.pop("XDG_CONFIG_HOME", None)
        return env

    def press(self, env, key):
        # The window is found by its title as soon as it exists; it takes the focus only once
        # it is shown (a slow start, as under the sanitizers, is still mapping it).
        ids = wait_for(lambda: [w for w in find_window(env, TITLE)
                                if window_geometry(env, w)[2] == "IsViewable"], 60)
        self.assertTrue(ids, "no window appeared")
        # Without a window manager the window gets the keyboard by a click and a focus.
        wid = str(int(ids[-1], 16))
        subprocess.run(["xdotool", "mousemove", "--window", wid, "300", "60", "click", "1"],
                       env=env, check=True)
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=env)
        subprocess.run(["xdotool", "key", "--clearmodifiers", key], env=env, check=True)

    def parts(self):
        return glob.glob(os.path.join(self.media, ".*.part-*"))

    def long_clip(self, name, seconds=40):
        path = os.path.join(self.media, name)
        subprocess.run([FIXTURE_TOOL, "-c", "mp4", "-s", "640x480", "-d", str(seconds), "-o", path],
                       check=True, capture_output=True)
        return path

    def test_killed_while_converting_then_restarted(self):
        long_clip = self.long_clip("long.mp4")
        with Xvfb() as x:
            env = self.env(x)
            proc = subprocess.Popen([os.path.join(self.app, "quorvia"), long_clip, self.clips[0]],
                                    env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                self.assertTrue(wait_for(
                    lambda: self.log().count("***File has been added to convert list.") == 2, 30),
                    self.log())
                self.press(env, "F5")
                self.assertTrue(wait_for(lambda: self.parts(), 30), self.log())
                time.sleep(1)
                proc.kill()
                proc.communicate(timeout=20)
                parts = self.parts()
                self.assertTrue(parts)
                # Nothing under the final name of the row that was converting.
                self.assertEqual(glob.glob(os.path.join(self.media, "long_(new*")), [])

                proc = subprocess.Popen([os.path.join(self.app, "quorvia")], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertTrue(wait_for(lambda: "***Task list restored: 2 task(s)." in self.log(),
                                         30), self.log())
                self.assertIn("***Removed the unfinished output " + parts[0], self.log())
                self.assertFalse(os.path.exists(parts[0]))
                self.press(env, "F5")
                self.assertTrue(wait_for(lambda: "***Conversion finished: 2 of 2" in self.log(),
                                         180), self.log())
                proc.send_signal(signal.SIGTERM)
                proc.communicate(timeout=20)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate()
        outputs = glob.glob(os.path.join(self.media, "long_(new*"))
        self.assertEqual(len(outputs), 1, outputs)
        info = ffprobe(outputs[0])
        self.assertIsNotNone(info)
        self.assertGreater(float(info["format"]["duration"]), 39)
        self.assertEqual(self.parts(), [])

    def test_sigterm_while_converting_leaves_no_short_file(self):
        long_clip = self.long_clip("long.mp4")
        with Xvfb() as x:
            env = self.env(x)
            proc = subprocess.Popen([os.path.join(self.app, "quorvia"), long_clip], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                self.assertTrue(wait_for(
                    lambda: "***File has been added to convert list." in self.log(), 30))
                self.press(env, "F5")
                self.assertTrue(wait_for(lambda: self.parts(), 30), self.log())
                time.sleep(1)
                proc.send_signal(signal.SIGTERM)
                proc.communicate(timeout=30)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate()
        left = sorted(set(os.listdir(self.media)) - {os.path.basename(c) for c in self.clips})
        self.assertEqual(left, ["long.mp4"])  # no temporary file, no short file
        with open(os.path.join(self.app, "data", "config", "tasklist.xml"), encoding="utf-8") as f:
            saved = f.read()
        self.assertIn('state="waiting"', saved)
        self.assertNotIn("part=", saved)

    def test_killed_during_a_long_folder_add_keeps_the_rows_added(self):
        folder = os.path.join(self.media, "many")
        os.makedirs(folder)
        for i in range(2000):  # names of one clip: cheap to make, each probed as a file
            os.link(self.clips[1], os.path.join(folder, "c%04d.avi" % i))
        saved = os.path.join(self.app, "data", "config", "tasklist.xml")

        def rows_saved():
            try:
                with open(saved, encoding="utf-8", errors="replace") as f:
                    return f.read().count("<Task ")
            except OSError:
                return 0

        with Xvfb() as x:
            env = self.env(x)
            proc = subprocess.Popen([os.path.join(self.app, "quorvia"), folder], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                # Saved as the add goes on, long before its end.
                self.assertTrue(wait_for(lambda: rows_saved() > 0, 60), self.log())
                added = self.log().count("***File has been added to convert list.")
                proc.kill()
                proc.communicate(timeout=20)
                self.assertLess(added, 2000, "the add ended before the kill")
                kept = rows_saved()
                self.assertGreater(kept, 0)
                proc = subprocess.Popen([os.path.join(self.app, "quorvia")], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertTrue(wait_for(
                    lambda: "***Task list restored: %d task(s)." % kept in self.log(), 60),
                    self.log())
                proc.send_signal(signal.SIGTERM)
                proc.communicate(timeout=20)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate()

    def test_convert_three_files_with_f5(self):
        with Xvfb() as x:
            env = dict(os.environ)
            env.update({"DISPLAY": x.display, "XDG_RUNTIME_DIR": self.runtime,
                        "HOME": self.home, "LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8",
                        "QT_QPA_PLATFORM": "xcb"})
            env.pop("XDG_CONFIG_HOME", None)
            proc = subprocess.Popen([os.path.join(self.app, "quorvia")] + self.clips, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                ids = wait_for(lambda: find_window(env, TITLE), 20)
                self.assertTrue(ids, "no window appeared")
                self.assertTrue(wait_for(
                    lambda: self.log().count("***File has been added to convert list.") == 3, 30),
                    self.log())
                # Without a window manager the window gets the keyboard by a click and a focus.
                wid = str(int(ids[-1], 16))
                subprocess.run(["xdotool", "mousemove", "--window", wid, "300", "60", "click", "1"],
                               env=env, check=True)
                subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=env)
                subprocess.run(["xdotool", "key", "--clearmodifiers", "F5"], env=env, check=True)
                self.assertTrue(wait_for(lambda: "***Conversion finished: 3 of 3" in self.log(), 90),
                                self.log())
                time.sleep(0.5)  # the last repaint
                os.makedirs(ARTIFACTS, exist_ok=True)
                shot = os.path.join(ARTIFACTS, "tasks.png")
                subprocess.run(["import", "-window", "root", "-crop", "800x620+230+190", shot],
                               env=env, check=True)
                self.assertGreater(os.path.getsize(shot), 10000)
                proc.send_signal(signal.SIGTERM)
                proc.communicate(timeout=20)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate()
            # The first choice without a LastProfile: MP4 H.264 at the sources' own size, beside
            # the sources.
            outputs = sorted(set(glob.glob(os.path.join(self.media, "*"))) - set(self.clips))
            self.assertEqual(len(outputs), 3, outputs)
            for out in outputs:
                info = ffprobe(out)
                self.assertIsNotNone(info, out)
                video = [s for s in info["streams"] if s["codec_type"] == "video"]
                audio = [s for s in info["streams"] if s["codec_type"] == "audio"]
                self.assertEqual(video[0]["codec_name"], "h264", out)
                self.assertTrue(out.endswith(".mp4"), out)
                self.assertEqual((video[0]["width"], video[0]["height"]), (320, 240), out)
                self.assertTrue(audio, out)
                self.assertGreater(float(info["format"]["duration"]), 1.5, out)


if __name__ == "__main__":
    APP_DIR, FIXTURE_TOOL, ARTIFACTS = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
