#!/usr/bin/env python3
"""The program installed like a Linux program, end to end.

Installs the existing build (nothing is built) into a temporary prefix with
`cmake --install BUILD --prefix P`, makes the prefix read-only and then checks, as another user
with XDG folders of its own (a uid without a home or a user database entry, through setpriv,
when the test runs as root; as this user otherwise):

- the installed tree, the desktop entry and the AppStream file (desktop-file-validate,
  appstreamcli validate --no-net), the manual pages (man -l), the bash completion (a profile name
  is completed from `quorvia-cli profiles`);
- `quorvia-cli convert` writes a right output and its day log under the user's XDG state folder;
- the window under Xvfb: config.ini, the day log and the task list appear under the user's XDG
  folders, SIGTERM ends it within seconds, and nothing under the prefix changes;
- `cpack -G DEB`: the package's files under /usr and its Depends (every library the programs
  link or open at run time), installed, run and removed with dpkg in a folder of its own (root);
- a portable folder: a planted update.sh is refused with a day-log line and never runs; a
  read-only portable folder still starts the window, converts, and ends on SIGTERM without a box.

usage: install_e2e.py BUILD_DIR ARTIFACT_DIR FIXTURE_TOOL
"""
import glob
import gzip
import hashlib
import json
import os
import pwd
import grp
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from window_e2e import Xvfb, find_window, wait_for, window_geometry  # noqa: E402

BUILD = ARTIFACTS = FIXTURE_TOOL = None
TITLE = "Quorvia Video Converter"
ROOT = os.geteuid() == 0
# Libraries the programs open at run time, by the file the loader opens.
OPENED_AT_RUN_TIME = ["libavcodec.so.59", "libavformat.so.59", "libavutil.so.57",
                      "libswscale.so.6", "libswresample.so.4", "libavfilter.so.8",
                      "libavdevice.so.59", "libSDL2-2.0.so.0"]


def free_uid():
    """A uid (and gid of the same number) that no user or group of this machine has."""
    for uid in range(4711, 4811):
        try:
            pwd.getpwuid(uid)
            continue
        except KeyError:
            pass
        try:
            grp.getgrgid(uid)
            continue
        except KeyError:
            return uid
    raise RuntimeError("no free uid")


def snapshot(root):
    """Every entry below root with what a change would touch."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            digest = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            entries[os.path.relpath(path, root)] = (st.st_mode, st.st_uid, st.st_size,
                                                    st.st_mtime_ns, digest)
    return entries


def set_writable(root, writable):
    for folder, dirs, files in os.walk(root):
        for name in dirs + files + [""]:
            path = os.path.join(folder, name) if name else folder
            if os.path.islink(path):
                continue
            mode = os.lstat(path).st_mode
            mode = (mode | stat.S_IWUSR) if writable else (mode & ~0o222)
            os.chmod(path, stat.S_IMODE(mode))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def ffprobe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_format",
                          "-show_streams", path], capture_output=True, text=True)
    return json.loads(out.stdout) if out.returncode == 0 else None


def visible_windows(env):
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], env=env,
                          capture_output=True, text=True).stdout.split()


def press_in(env, wid, key):
    """A key into a window: without a window manager it gets the keyboard by a click."""
    wid = str(int(wid, 16))
    subprocess.run(["xdotool", "mousemove", "--window", wid, "300", "60", "click", "1"], env=env,
                   check=True)
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=env)
    subprocess.run(["xdotool", "key", "--clearmodifiers", key], env=env, check=True)


class Running:
    """A program with its combined output collected on a thread of its own; killed when it is
    still there at the end of the block."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.text = ""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in iter(self.proc.stdout.readline, b""):
            with self.lock:
                self.text += line.decode("utf-8", "replace")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.thread.join(10)
        self.proc.stdout.close()

    def terminate(self):
        """SIGTERM, and how long the program took to end."""
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        return time.monotonic() - start

    def __str__(self):
        with self.lock:
            return self.text


class InstalledProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qv-install-e2e-")
        os.chmod(cls.tmp, 0o755)  # the other user passes through
        cls.prefix = os.path.join(cls.tmp, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True,
                       stdout=subprocess.DEVNULL)
        set_writable(cls.prefix, False)
        cls.before = snapshot(cls.prefix)
        cls.uid = free_uid() if ROOT else os.geteuid()
        cls.gid = cls.uid if ROOT else os.getegid()
        if not ROOT:
            print("not root: the other-uid parts run as this user (uid %d) instead" % cls.uid)
        media = os.path.join(cls.tmp, "media")
        os.makedirs(media, mode=0o755)
        cls.clip = os.path.join(media, "clip.mp4")
        subprocess.run([FIXTURE_TOOL, "-c", "mp4", "-d", "1", "-o", cls.clip], check=True,
                       capture_output=True)
        os.chmod(cls.clip, 0o644)

    @classmethod
    def tearDownClass(cls):
        set_writable(cls.tmp, True)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # ---- helpers ----------------------------------------------------------------------------

    def user_area(self, name):
        """Folders of the user for one test: home, the XDG parent, the runtime folder, outputs.
        The XDG base folders themselves are left for the program to make."""
        area = os.path.join(self.tmp, name)
        folders = {k: os.path.join(area, k) for k in ("home", "xdg", "run", "out")}
        for path in folders.values():
            os.makedirs(path, mode=0o700)
            os.chown(path, self.uid, self.gid)
        os.chmod(area, 0o755)
        folders["config"] = os.path.join(folders["xdg"], "config")
        folders["state"] = os.path.join(folders["xdg"], "state")
        folders["cache"] = os.path.join(folders["xdg"], "cache")
        return folders

    def env(self, area, display=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update({"HOME": area["home"], "XDG_CONFIG_HOME": area["config"],
                    "XDG_STATE_HOME": area["state"], "XDG_CACHE_HOME": area["cache"],
                    "XDG_RUNTIME_DIR": area["run"],
                    "PATH": os.path.join(self.prefix, "bin") + ":/usr/sbin:/usr/bin:/sbin:/bin",
                    "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "QV_OFFLINE": "1",
                    "SDL_AUDIODRIVER": "dummy", "QT_QPA_PLATFORM": "xcb"})
        if display:
            env["DISPLAY"] = display
        return env

    def as_user(self, argv):
        if not ROOT:
            return argv
        return ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid, "--clear-groups",
                "--"] + argv

    def program(self, name):
        return os.path.join(self.prefix, "bin", name)

    def press(self, env, key):
        """A key into the main window (the one of the window's client size)."""
        main = [w for w in find_window(env, TITLE) if window_geometry(env, w)[0] == 764]
        self.assertEqual(len(main), 1)
        press_in(env, main[0], key)

    def assertPrefixUnchanged(self):
        self.assertEqual(snapshot(self.prefix), self.before, "something under the prefix changed")

    def assertPrivateFolder(self, path):
        st = os.stat(path)
        self.assertEqual(st.st_uid, self.uid, path)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o700, path)

    def profile_text(self, env):
        """The general MP4 H.264 profile's line of `quorvia-cli profiles --lang en`."""
        out = subprocess.run(self.as_user([self.program("quorvia-cli"), "profiles", "--lang",
                                           "en"]), env=env, capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = [l.strip() for l in out.stdout.splitlines() if l.startswith("  ")]
        self.assertGreater(len(lines), 100, out.stdout)
        mp4 = [l for l in lines if "H.264" in l and "MP4" in l]
        self.assertTrue(mp4, out.stdout)
        return mp4[0], lines

    # ---- the installed tree -----------------------------------------------------------------

    def test_installed_tree(self):
        p = self.prefix
        for rel in ["bin/quorvia", "bin/quorvia-cli"]:
            self.assertTrue(os.access(os.path.join(p, rel), os.X_OK), rel)
        for rel in ["share/quorvia/data/Profiles/English/pficon.con",
                    "share/quorvia/data/Profiles/Chinese/pficon.con",
                    "share/quorvia/images/play.bmp", "share/quorvia/images/profile_icons",
                    "lib/quorvia/hooks/libqv_hook_invert.so",
                    "share/applications/quorvia.desktop",
                    "share/metainfo/com.quorviasoft.quorvia.metainfo.xml",
                    "share/man/man1/quorvia.1.gz", "share/man/man1/quorvia-cli.1.gz",
                    "share/bash-completion/completions/quorvia-cli"]:
            self.assertTrue(os.path.exists(os.path.join(p, rel)), rel)
        self.assertTrue(glob.glob(os.path.join(p, "share/quorvia/translations/*_en.qm")))
        # An installed copy: no marker, nothing that a portable folder writes.
        self.assertFalse(os.path.exists(os.path.join(p, "bin/quorvia.portable")))
        for rel in ["bin/data", "bin/log", "share/quorvia/data/config"]:
            self.assertFalse(os.path.exists(os.path.join(p, rel)), rel)
        # The program's own icon, at every size of the theme and as SVG.
        for size in (16, 22, 24, 32, 48, 64, 128, 256):
            icon = os.path.join(p, "share/icons/hicolor/%dx%d/apps/quorvia.png" % (size, size))
            self.assertEqual(png_size(icon), (size, size))
        svg = ET.parse(os.path.join(p, "share/icons/hicolor/scalable/apps/quorvia.svg"))
        self.assertTrue(svg.getroot().tag.endswith("svg"))
        self.assertTrue(svg.getroot().iter("{http://www.w3.org/2000/svg}path"))

    def test_desktop_entry_and_appstream_file_validate(self):
        desktop = os.path.join(self.prefix, "share/applications/quorvia.desktop")
        r = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.strip(), "", "no warnings")
        with open(desktop, encoding="utf-8") as f:
            entry = dict(l.rstrip("\n").split("=", 1) for l in f if "=" in l)
        self.assertEqual(entry["Exec"], "quorvia %F")
        self.assertEqual(entry["Icon"], "quorvia")
        self.assertIn("video/mp4", entry["MimeType"].split(";"))
        metainfo = os.path.join(self.prefix, "share/metainfo/com.quorviasoft.quorvia.metainfo.xml")
        r = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        root = ET.parse(metainfo).getroot()
        self.assertEqual(root.find("launchable").text, "quorvia.desktop")
        self.assertIsNotNone(root.find("screenshots/screenshot/image"))
        release = root.find("releases/release")
        self.assertIsNotNone(release)
        self.assertTrue(release.get("version"))
        self.assertTrue(release.get("date"))

    def test_manual_pages_render_and_name_every_command(self):
        pages = {}
        for page in ("quorvia", "quorvia-cli"):
            path = os.path.join(self.prefix, "share/man/man1/%s.1.gz" % page)
            r = subprocess.run(["man", "--warnings", "-l", path], capture_output=True, text=True,
                               env=dict(os.environ, MANWIDTH="100", LC_ALL="C.UTF-8",
                                        MAN_KEEP_FORMATTING="0", MANPAGER="cat", PAGER="cat"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr.strip(), "", "the page renders without warnings")
            text = re.sub(r".\x08", "", r.stdout)
            for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "FILES",
                            "ENVIRONMENT"):
                self.assertIn("\n" + section, text, page)
            pages[page] = text
        # Every command of the program and every option of convert is in the page.
        usage = subprocess.run([self.program("quorvia-cli")], capture_output=True, text=True)
        commands = re.findall(r"^\s+([a-z]+)\s", usage.stderr, re.M)
        self.assertGreaterEqual(len(commands), 6, usage.stderr)
        for command in commands:
            self.assertIn("quorvia-cli " + command, pages["quorvia-cli"], command)
        convert = subprocess.run([self.program("quorvia-cli"), "convert"], capture_output=True,
                                 text=True)
        for option in set(re.findall(r"--[a-z][a-z-]*", convert.stderr)):
            self.assertIn(option, pages["quorvia-cli"], option)
        for name in ("XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "config.ini",
                     "tasklist.xml"):
            self.assertIn(name, pages["quorvia"], name)

    def test_bash_completion_completes_a_profile_name(self):
        area = self.user_area("completion")
        env = self.env(area)
        text, lines = self.profile_text(env)
        completion = os.path.join(self.prefix, "share/bash-completion/completions/quorvia-cli")
        script = r"""
source "$1"
complete -p quorvia-cli >/dev/null || exit 3
COMP_WORDS=(quorvia-cli con); COMP_CWORD=1; _quorvia_cli
printf 'command:%s\n' "${COMPREPLY[@]}"
COMP_WORDS=(quorvia-cli convert --lang en --profile "$2"); COMP_CWORD=5; _quorvia_cli
for c in "${COMPREPLY[@]}"; do eval "printf 'profile:%s\n' $c"; done
"""
        # The first two words typed with the blank escaped, as a user types them.
        prefix_word = " ".join(text.split(" ")[:2])
        r = subprocess.run(["bash", "--norc", "-c", script, "bash", completion,
                            prefix_word.replace(" ", "\\ ")],
                           env=env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("command:convert", r.stdout.splitlines())
        completed = [l[len("profile:"):] for l in r.stdout.splitlines() if l.startswith("profile:")]
        self.assertIn(text, completed, r.stdout)
        self.assertTrue(all(c in lines and c.startswith(prefix_word) for c in completed), completed)

    # ---- another user, read-only prefix -----------------------------------------------------

    def test_cli_convert_as_another_user(self):
        area = self.user_area("cli")
        env = self.env(area)
        text, _ = self.profile_text(env)
        r = subprocess.run(self.as_user([self.program("quorvia-cli"), "convert", "--lang", "en",
                                         "--profile", text, "--output", area["out"], self.clip]),
                           env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        outputs = glob.glob(os.path.join(area["out"], "*.mp4"))
        self.assertEqual(len(outputs), 1, os.listdir(area["out"]))
        info = ffprobe(outputs[0])
        self.assertIsNotNone(info)
        self.assertEqual([s["codec_name"] for s in info["streams"] if s["codec_type"] == "video"],
                         ["h264"])
        self.assertAlmostEqual(float(info["format"]["duration"]), 1.0, delta=0.2)
        self.assertEqual(os.stat(outputs[0]).st_uid, self.uid)
        # Its day log in the user's state folder, made private.
        logs = glob.glob(os.path.join(area["state"], "quorvia", "log", "*.log"))
        self.assertEqual(len(logs), 1, r.stderr)
        self.assertPrivateFolder(os.path.join(area["state"], "quorvia"))
        with open(logs[0], encoding="utf-8", errors="replace") as f:
            self.assertIn("***File has been added to convert list.", f.read())
        self.assertPrefixUnchanged()

    def test_window_as_another_user(self):
        area = self.user_area("window")
        with Xvfb() as x:
            env = self.env(area, x.display)
            with Running(self.as_user([self.program("quorvia"), self.clip]), env) as output:
                log_glob = os.path.join(area["state"], "quorvia", "log", "*.log")

                def log():
                    text = ""
                    for name in glob.glob(log_glob):
                        with open(name, encoding="utf-8", errors="replace") as f:
                            text += f.read()
                    return text

                self.assertTrue(wait_for(lambda: "***File has been added to convert list." in log(),
                                         60), str(output) + log())
                self.assertTrue(wait_for(lambda: [w for w in find_window(env, TITLE)
                                                  if window_geometry(env, w)[2] == "IsViewable"],
                                         60), str(output))
                tasklist = os.path.join(area["state"], "quorvia", "tasklist.xml")
                self.assertTrue(wait_for(lambda: os.path.exists(tasklist), 30), str(output))
                # SIGTERM comes while a dialog waits for the user (the open-file dialog).
                shown = visible_windows(env)
                self.press(env, "ctrl+o")
                self.assertTrue(wait_for(lambda: len(visible_windows(env)) > len(shown), 30),
                                "no dialog opened")
                took = output.terminate()
        print("window ended %.2f s after SIGTERM" % took)
        self.assertEqual(output.proc.returncode, 0, str(output))
        self.assertLess(took, 5, "SIGTERM ends the window within a second or two")
        config = os.path.join(area["config"], "quorvia", "config.ini")
        with open(config, encoding="utf-8") as f:
            settings = f.read()
        self.assertRegex(settings, r"(?m)^LastProfile=.*H\.264")
        with open(tasklist, encoding="utf-8") as f:
            self.assertIn(self.clip, f.read())
        self.assertTrue(glob.glob(log_glob))
        for folder in (os.path.join(area["config"], "quorvia"),
                       os.path.join(area["state"], "quorvia")):
            self.assertPrivateFolder(folder)
        self.assertEqual(os.stat(config).st_uid, self.uid)
        self.assertPrefixUnchanged()

    # ---- the Debian package -----------------------------------------------------------------

    def test_debian_package(self):
        out = os.path.join(self.tmp, "pkg")
        r = subprocess.run(["cpack", "-G", "DEB", "-B", out, "--config",
                            os.path.join(BUILD, "CPackConfig.cmake")], cwd=BUILD,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        debs = glob.glob(os.path.join(out, "*.deb"))
        self.assertEqual(len(debs), 1, r.stdout)
        deb = debs[0]
        listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                                 check=True).stdout
        names = {line.split()[-1] if " -> " not in line else line.split()[-3]
                 for line in listing.splitlines()}
        for name in ["./usr/bin/quorvia", "./usr/bin/quorvia-cli",
                     "./usr/share/quorvia/data/Profiles/English/pficon.con",
                     "./usr/share/quorvia/data/Profiles/Chinese/pficon.con",
                     "./usr/share/quorvia/images/play.bmp",
                     "./usr/lib/quorvia/hooks/libqv_hook_invert.so",
                     "./usr/share/applications/quorvia.desktop",
                     "./usr/share/metainfo/com.quorviasoft.quorvia.metainfo.xml",
                     "./usr/share/icons/hicolor/256x256/apps/quorvia.png",
                     "./usr/share/icons/hicolor/scalable/apps/quorvia.svg",
                     "./usr/share/man/man1/quorvia.1.gz", "./usr/share/man/man1/quorvia-cli.1.gz",
                     "./usr/share/bash-completion/completions/quorvia-cli"]:
            self.assertIn(name, names)
        self.assertTrue(all(n == "./" or n.startswith("./usr/") for n in names),
                        [n for n in names if not n.startswith("./usr/")])
        self.assertFalse([n for n in names if n.endswith("quorvia.portable")])
        fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Architecture", "Depends"],
                                capture_output=True, text=True, check=True).stdout
        self.assertIn("Package: quorvia", fields)
        depends = {d.strip().split(" ")[0]
                   for d in re.search(r"Depends: (.*)", fields).group(1).split(",")}
        # Every library the programs link, and every one they open at run time, comes from a
        # package that the package depends on.
        needed = set(OPENED_AT_RUN_TIME)
        for program in ("quorvia", "quorvia-cli"):
            dump = subprocess.run(["objdump", "-p", os.path.join(self.prefix, "bin", program)],
                                  capture_output=True, text=True, check=True).stdout
            needed.update(re.findall(r"NEEDED\s+(\S+)", dump))
        cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
        for soname in sorted(needed):
            match = re.search(r"^\s*%s \(libc6,x86-64\) => (\S+)" % re.escape(soname), cache, re.M)
            self.assertTrue(match, soname)
            owner = subprocess.run(["dpkg", "-S", os.path.realpath(match.group(1))],
                                   capture_output=True, text=True)
            if owner.returncode != 0:  # a merged /usr: the package names the /lib path
                owner = subprocess.run(["dpkg", "-S", match.group(1)], capture_output=True,
                                       text=True)
            self.assertEqual(owner.returncode, 0, soname)
            package = owner.stdout.split(":")[0]
            self.assertIn(package, depends, "%s (%s)" % (soname, package))
        for package in ("qt6-qpa-plugins", "qt6-translations-l10n"):
            self.assertIn(package, depends)

        if not ROOT:
            print("skipped: installing the package with dpkg needs root")
            return
        # Installed, started and removed in a folder of its own (its own dpkg database; the
        # package has no maintainer scripts, so nothing runs inside the folder).
        inst = os.path.join(self.tmp, "dpkg-root")
        admin = os.path.join(inst, "var/lib/dpkg")
        for sub in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, sub))
        for name in ("status", "available"):
            open(os.path.join(admin, name), "w").close()
        dpkg = ["dpkg", "--instdir=" + inst, "--admindir=" + admin, "--force-depends",
                "--force-script-chrootless"]
        r = subprocess.run(dpkg + ["-i", deb], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = subprocess.run([os.path.join(inst, "usr/bin/quorvia-cli"), "profiles", "--lang", "en"],
                           capture_output=True, text=True, env=dict(os.environ, HOME=self.tmp))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreater(len(r.stdout.splitlines()), 100)
        r = subprocess.run(dpkg + ["-r", "quorvia"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        left = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(inst, "usr"))
                for f in files]
        self.assertEqual(left, [], "removed cleanly")

    # ---- portable folders -------------------------------------------------------------------

    def portable_copy(self, name):
        """A portable folder of this build's program: the marker, the shipped data linked in."""
        app = os.path.join(self.tmp, name)
        os.makedirs(os.path.join(app, "data"))
        os.chmod(app, 0o755)
        built = os.path.join(BUILD, "app")
        for f in ("quorvia", "quorvia.portable"):
            shutil.copy2(os.path.join(built, f), app)
        for link in ("images", "translations", "data/Profiles"):
            os.symlink(os.path.join(built, link), os.path.join(app, link))
        return app

    def test_planted_update_script_is_refused(self):
        app = self.portable_copy("planted")
        config = os.path.join(app, "data", "config")
        os.makedirs(config)
        ran = os.path.join(self.tmp, "planted-script-ran")
        script = os.path.join(config, "update.sh")
        with open(script, "w") as f:
            f.write("touch '%s'\n" % ran)
        os.chmod(script, 0o755)
        if ROOT:
            os.chown(script, 4001, 4001)  # planted by another user
        area = self.user_area("planted-user")
        if ROOT:
            os.chown(area["run"], 0, 0)  # the window runs as this user here
        with Xvfb() as x:
            env = self.env(area, x.display)
            with Running([os.path.join(app, "quorvia")], env) as output:
                self.assertTrue(wait_for(lambda: glob.glob(os.path.join(app, "log", "*.log")), 60),
                                str(output))
                self.assertTrue(wait_for(lambda: find_window(env, TITLE), 60), str(output))
                output.terminate()
        time.sleep(0.5)
        self.assertFalse(os.path.exists(ran), "the planted script ran")
        self.assertFalse(os.path.exists(os.path.join(config, "update-start.sh")))
        with open(glob.glob(os.path.join(app, "log", "*.log"))[0], encoding="utf-8") as f:
            log = f.read()
        self.assertIn(": ***Update script refused: " + script + ": ", log)

    def test_read_only_portable_folder(self):
        app = self.portable_copy("read-only")
        media = os.path.join(self.tmp, "ro-media")
        os.makedirs(media, mode=0o700)
        shutil.copy(self.clip, media)
        clip = os.path.join(media, "clip.mp4")
        area = self.user_area("ro-user")
        for path in (media, clip):
            os.chown(path, self.uid, self.gid)
        set_writable(app, False)
        before = snapshot(app)
        with Xvfb() as x:
            env = self.env(area, x.display)
            with Running(self.as_user([os.path.join(app, "quorvia"), clip]), env) as output:
                # The window and, beside it, the one notice of where it cannot write.
                def shown():
                    return [(w, window_geometry(env, w)) for w in find_window(env, TITLE)
                            if window_geometry(env, w)[2] == "IsViewable"]
                self.assertTrue(wait_for(lambda: len(shown()) >= 2, 60), str(output))
                self.assertTrue(wait_for(lambda: "***File has been added to convert list."
                                         in str(output), 60), str(output))
                self.press(env, "F5")
                self.assertTrue(wait_for(lambda: "***Conversion finished: 1 of 1" in str(output),
                                         180), str(output))
                os.makedirs(ARTIFACTS, exist_ok=True)
                subprocess.run(["import", "-window", "root", "-crop", "800x620+230+190",
                                os.path.join(ARTIFACTS, "install-read-only.png")], env=env)
                took = output.terminate()
        print("read-only folder: window ended %.2f s after SIGTERM" % took)
        text = str(output)
        self.assertEqual(output.proc.returncode, 0, text)
        self.assertLess(took, 5, text)
        self.assertIn("Cannot create folder \"%s/log/\"" % app, text)
        # The settings written at the close failed: on stderr, not in a box.
        self.assertIn("Cannot write settings file", text)
        outputs = [f for f in glob.glob(os.path.join(media, "*.mp4")) if f != clip]
        self.assertEqual(len(outputs), 1, os.listdir(media))
        self.assertIsNotNone(ffprobe(outputs[0]))
        self.assertEqual(snapshot(app), before, "the read-only folder was changed")


if __name__ == "__main__":
    BUILD, ARTIFACTS, FIXTURE_TOOL = sys.argv[1:4]
    BUILD = os.path.abspath(BUILD)
    unittest.main(argv=sys.argv[:1], verbosity=2)
