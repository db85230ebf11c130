#!/usr/bin/python3
"""The page's launcher (web/open-in-page.in) where the copy of the page it
makes cannot be finished, or has nowhere usable to go: nothing may be left
behind, the browser is not started on a copy that is not whole, and the
status says what happened.

    launcher_test.py LAUNCHER_TEMPLATE BRUSH_FILE

The launcher is made from its template for a small stand-in page; the
browser is a stand-in (BROWSER, through sensible-browser or xdg-open on the
PATH) that records the URL it was given.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

MARKER = "<!-- brushconv: a file opened from the desktop -->"
TEMPLATE, BRUSH_FILE = sys.argv[1:3]


class Launcher(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="brushconv-launcher-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.page = os.path.join(self.scratch, "page.html")
        with open(self.page, "w") as page:
            page.write("<!DOCTYPE html>\n<p>page</p>\n" + MARKER + "\n</html>\n")
        with open(TEMPLATE) as template:
            launcher = template.read().replace("@PAGE_PATH@", self.page)
        self.launcher = os.path.join(self.scratch, "open-in-page")
        with open(self.launcher, "w") as out:
            out.write(launcher)
        os.chmod(self.launcher, 0o755)
        # The stand-in browser, under both names the launcher may call.
        self.bin = os.path.join(self.scratch, "bin")
        os.mkdir(self.bin)
        self.url_file = os.path.join(self.scratch, "url")
        self.browser = os.path.join(self.bin, "sensible-browser")
        self.write_script(self.browser, 'echo "$1" > "%s"\nexec sleep "${BROWSER_STAYS:-0}"\n' % self.url_file)
        os.symlink(self.browser, os.path.join(self.bin, "xdg-open"))
        self.runtime = os.path.join(self.scratch, "runtime")
        self.tmp = os.path.join(self.scratch, "tmp")
        os.mkdir(self.runtime, 0o700)
        os.mkdir(self.tmp, 0o700)
        self.file = os.path.join(self.scratch, "a picture.brush")
        shutil.copy(BRUSH_FILE, self.file)

    def write_script(self, path, body):
        with open(path, "w") as script:
            script.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)

    def environment(self, **changes):
        env = {"PATH": self.bin + os.pathsep + os.environ["PATH"], "XDG_RUNTIME_DIR": self.runtime,
               "TMPDIR": self.tmp, "HOME": self.scratch}
        env.update(changes)
        return {key: value for key, value in env.items() if value is not None}

    def run_launcher(self, env=None, preexec=None, args=None):
        return subprocess.run([self.launcher] + (args if args is not None else [self.file]),
                              env=env or self.environment(), capture_output=True, text=True, timeout=60,
                              preexec_fn=preexec, cwd=self.scratch)

    def left_in(self, folder):
        return [name for name in os.listdir(folder) if name.startswith("brushconv-")]

    def browsed(self):
        if not os.path.exists(self.url_file):
            return None
        with open(self.url_file) as url:
            return url.read().strip()

    def assert_nothing_left(self):
        self.assertEqual(self.left_in(self.runtime), [])
        self.assertEqual(self.left_in(self.tmp), [])
        self.assertIsNone(self.browsed(), "the browser was started on a copy that is not whole")

    def test_a_whole_copy_reaches_the_browser(self):
        done = self.run_launcher()
        self.assertEqual(done.returncode, 0, done.stderr)
        url = self.browsed()
        self.assertTrue(url and url.startswith("file://" + urllib.parse.quote(self.runtime) + "/brushconv-"), url)
        with open(urllib.parse.unquote(url[len("file://"):])) as copy:
            self.assertIn('id="opened"', copy.read())

    def test_a_full_folder_leaves_no_partial_copy(self):
        # Past 64 KiB every write fails, as in a full folder; a file of
        # 200 KiB needs more than that.
        big = os.path.join(self.scratch, "big.brush")
        with open(BRUSH_FILE, "rb") as example, open(big, "wb") as out:
            out.write(example.read()[:16] + os.urandom(200 * 1024))

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            import resource
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))

        done = self.run_launcher(preexec=limited, args=[big])
        self.assertNotEqual(done.returncode, 0)
        self.assert_nothing_left()

    def test_a_file_that_cannot_be_read_is_an_error(self):
        # The file vanishes after the launcher checked it (grep, which runs
        # between the check and the read, takes it away); or it opens and
        # then fails to read.
        real_grep = shutil.which("grep")
        self.write_script(os.path.join(self.bin, "grep"), 'rm -f "%s"\nexec "%s" "$@"\n' % (self.file, real_grep))
        for name, path in (("vanished", self.file), ("unreadable", "/proc/self/mem")):
            with self.subTest(name):
                done = self.run_launcher(args=[path])
                self.assertNotEqual(done.returncode, 0, "an empty picture reported as shown")
                self.assertIn(path, done.stderr)
                self.assert_nothing_left()

    def test_a_hangup_removes_the_copy(self):
        # The browser stays until the session ends; the hangup reaches the
        # launcher and the browser, as at logout.
        launcher = subprocess.Popen([self.launcher, self.file], env=self.environment(BROWSER_STAYS="30"),
                                    start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            for _ in range(1000):
                if self.browsed():
                    break
                time.sleep(0.01)
            self.assertTrue(self.browsed(), "the browser never started")
            self.assertEqual(len(self.left_in(self.runtime)), 1)
            os.killpg(launcher.pid, signal.SIGHUP)
            launcher.wait(timeout=30)
        finally:
            if launcher.poll() is None:
                os.killpg(launcher.pid, signal.SIGKILL)
                launcher.wait()
            launcher.stderr.close()
        self.assertNotEqual(launcher.returncode, 0)
        self.assertEqual(self.left_in(self.runtime), [])

    def test_an_unusable_runtime_folder_falls_back_as_mktemp_would(self):
        not_a_folder = os.path.join(self.scratch, "a file")
        open(not_a_folder, "w").close()
        cases = (
            ("relative", "runtime", self.tmp),
            ("missing", os.path.join(self.scratch, "gone"), self.tmp),
            ("not a folder", not_a_folder, self.tmp),
            ("unset", None, self.tmp),
            ("empty", "", self.tmp),
        )
        for name, runtime, expected in cases:
            with self.subTest(name):
                if os.path.exists(self.url_file):
                    os.remove(self.url_file)
                done = self.run_launcher(env=self.environment(XDG_RUNTIME_DIR=runtime))
                self.assertEqual(done.returncode, 0, done.stderr)
                url = self.browsed()
                self.assertTrue(url and url.startswith("file://" + urllib.parse.quote(expected) + "/brushconv-"),
                                url)
        # With neither usable, /tmp, as mktemp's own default.
        if os.path.exists(self.url_file):
            os.remove(self.url_file)
        done = self.run_launcher(env=self.environment(XDG_RUNTIME_DIR="rel", TMPDIR="also-rel"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(self.browsed().startswith("file:///tmp/brushconv-"), self.browsed())
        shutil.rmtree(urllib.parse.unquote(os.path.dirname(self.browsed()[len("file://"):])), True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
