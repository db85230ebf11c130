#!/usr/bin/python3
"""Opens a brush file with each installed desktop entry offered for brush
files, as a desktop does, and checks that the file reaches what the entry
starts: the image viewers (stand-ins named eog and gwenview that record
their arguments) get the file itself; the page's launcher has the browser
(a stand-in named by BROWSER) open a copy of the page that holds the file's
bytes and name. The file is named with spaces, both quotes, a `$`, `%` and
`<`, so that a command that loses or rewrites the name, or lets it reach a
shell or the page's markup, shows.

Each entry's Exec is expanded here as the desktop entry rules have
it (the string's escapes, then the quoting and the field codes), and also
by GLib's `gio launch` where gio is found. Where the data folder holds the
MIME database and update-desktop-database's cache, `gio open` (the
desktop's double-click) must start the image viewer when one is there, and
the page otherwise.

    open_with.py DATA_DIR BRUSH_FILE [PAGE_URL_FILE]
    open_with.py --install CMAKE BUILD_DIR PREFIX BRUSH_FILE

DATA_DIR is an installed share folder (/usr/share, or PREFIX/share); with
--install, the build is installed into PREFIX first, and a build that
installs no entry for brush files skips (status 77). The viewers' entries,
which only an install under /usr carries, must not be in PREFIX: they are
taken from an install staged under /usr (DESTDIR) instead. PAGE_URL_FILE, when
given, receives the URL the browser was given, for opened_test.mjs to open
in a real browser. Prints one line per check and 'N passed, N failed'.
"""
import base64
import html.parser
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HOSTILE_NAME = "a picture \"q\" it's $HOME 100% <b>.brush"
BRUSH_TYPE = "image/x-brush"
VIEWERS = ("eog", "gwenview")


def read_entry(path):
    """The [Desktop Entry] group's keys, unlocalised, as written."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as entry:
        for line in entry:
            line = line.rstrip("\n")
            if line.startswith("[") and line.endswith("]"):
                group = line[1:-1]
            elif group == "Desktop Entry" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                keys[key.strip()] = value.strip()
    return keys


def unescape_string(value):
    """The escapes of a string value: \\s, \\n, \\t, \\r and \\\\."""
    out, i = [], 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            out.append({"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], value[i:i + 2]))
            i += 2
        else:
            out.append(value[i])
            i += 1
    return "".join(out)


def expand_exec(exec_value, path, entry_path, entry):
    """The argument vector a desktop runs for one local file."""
    text = unescape_string(exec_value)
    # Words: a quoted word may hold spaces, and within it a backslash
    # escapes ", `, $ and \. Field codes are not expanded inside quotes.
    tokens, word, in_word, was_quoted, quoted, i = [], [], False, False, False, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\" and i + 1 < len(text) and text[i + 1] in "\"`$\\":
                word.append(text[i + 1])
                i += 1
            elif c == '"':
                quoted = False
            else:
                word.append(c)
        elif c == '"':
            quoted = in_word = was_quoted = True
        elif c == " ":
            if in_word:
                tokens.append(("".join(word), was_quoted))
            word, in_word, was_quoted = [], False, False
        else:
            word.append(c)
            in_word = True
        i += 1
    if quoted:
        raise ValueError(f"unterminated quote in Exec={exec_value}")
    if in_word:
        tokens.append(("".join(word), was_quoted))
    words = []
    uri = "file://" + urllib.parse.quote(os.path.abspath(path))
    for token, was_quoted in tokens:
        if was_quoted:
            # Field codes are not expanded inside quotes.
            words.append(token.replace("%%", "%"))
            continue
        if token in ("%f", "%F"):
            words.append(path)
        elif token in ("%u", "%U"):
            words.append(uri)
        elif token == "%i":
            if "Icon" in entry:
                words += ["--icon", entry["Icon"]]
        elif token == "%c":
            words.append(entry.get("Name", ""))
        elif token == "%k":
            words.append(entry_path)
        elif token in ("%d", "%D", "%n", "%N", "%v", "%m"):
            pass  # deprecated: removed
        else:
            if "%" in token.replace("%%", ""):
                raise ValueError(f"a field code inside a word: {token}")
            words.append(token.replace("%%", "%"))
    return words


class OpenedElement(html.parser.HTMLParser):
    """The element the launcher puts in the copy of the page."""

    def __init__(self):
        super().__init__()
        self.found, self.name, self.data, self.inside = False, None, [], False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "script" and attrs.get("id") == "opened":
            self.found, self.inside, self.name = True, True, attrs.get("data-name")

    def handle_endtag(self, tag):
        self.inside = False

    def handle_data(self, data):
        if self.inside:
            self.data.append(data)


class Run:
    def __init__(self, scratch, runtime=None):
        self.scratch = scratch
        self.passed = 0
        self.failed = 0
        self.bin = os.path.join(scratch, "bin")
        os.makedirs(self.bin)
        # Each stand-in writes its arguments, one a line, to a file of its
        # own name; the browser's also keeps the page it was handed.
        for name in VIEWERS + ("browser",):
            script = os.path.join(self.bin, name)
            with open(script, "w") as f:
                f.write("#!/bin/sh\n"
                        f"out={scratch}/{name}.args\n"
                        "printf '%s\\n' \"$@\" > \"$out.part\" && mv \"$out.part\" \"$out\"\n")
            os.chmod(script, 0o755)
        self.runtime = runtime or os.path.join(scratch, "runtime")
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)

    def check(self, what, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"ok   {what}")
        else:
            self.failed += 1
            print(f"FAIL {what}: {detail}")

    def environment(self, viewers, data_dir):
        env = dict(os.environ)
        path = env.get("PATH", "/usr/bin:/bin")
        if viewers:
            path = self.bin + ":" + path
        else:
            # The browser alone: no viewer may be found anywhere.
            path = ":".join(p for p in path.split(":") if not any(
                os.path.exists(os.path.join(p, v)) for v in VIEWERS))
        env.update(PATH=path, BROWSER=os.path.join(self.bin, "browser"), XDG_RUNTIME_DIR=self.runtime,
                   XDG_DATA_DIRS=data_dir, XDG_DATA_HOME=os.path.join(self.scratch, "data-home"),
                   XDG_CONFIG_HOME=os.path.join(self.scratch, "config-home"),
                   XDG_CONFIG_DIRS=os.path.join(self.scratch, "config-dirs"))
        env.pop("XDG_CURRENT_DESKTOP", None)
        return env

    def received(self, who, timeout=30):
        """The arguments a stand-in got, waited for (gio launches and returns)."""
        out = os.path.join(self.scratch, f"{who}.args")
        end = time.monotonic() + timeout
        while not os.path.exists(out):
            if time.monotonic() > end:
                return None
            time.sleep(0.05)
        with open(out, encoding="utf-8", errors="surrogateescape") as f:
            args = f.read().split("\n")[:-1]
        os.remove(out)
        return args

    def forget(self):
        for who in VIEWERS + ("browser",):
            out = os.path.join(self.scratch, f"{who}.args")
            if os.path.exists(out):
                os.remove(out)

    def check_viewer(self, what, args, path):
        wanted = {path, "file://" + urllib.parse.quote(path)}
        self.check(what, args is not None and len(args) == 1 and args[0] in wanted,
                   f"got {args!r}, not the file {path!r}")

    def check_page(self, what, args, path, url_file=None):
        if args is None or len(args) != 1 or not args[0].startswith("file:///"):
            self.check(what, False, f"the browser got {args!r}, not one file: URL")
            return
        copy = urllib.request.url2pathname(urllib.parse.urlparse(args[0]).path)
        try:
            with open(copy, encoding="utf-8") as f:
                parser = OpenedElement()
                parser.feed(f.read())
            mode = os.stat(os.path.dirname(copy)).st_mode & 0o777
        except OSError as error:
            self.check(what, False, f"the page handed over cannot be read: {error}")
            return
        with open(path, "rb") as f:
            data = f.read()
        problems = []
        if not parser.found:
            problems.append("the page handed over holds no opened file")
        else:
            if base64.b64decode("".join(parser.data)) != data:
                problems.append("the bytes handed over are not the file's")
            if base64.b64decode(parser.name or "").decode("utf-8") != os.path.basename(path):
                problems.append(f"the name handed over is not {os.path.basename(path)!r}")
        if mode & 0o077:
            problems.append(f"the copy's folder is open to others ({oct(mode)})")
        if not copy.startswith(self.runtime + "/"):
            problems.append(f"the copy is not in the user's runtime folder: {copy}")
        self.check(what, not problems, "; ".join(problems))
        if url_file and not problems:
            # The URL, then the name the page was given, for the browser test.
            with open(url_file, "w") as f:
                f.write(args[0] + "\n" + os.path.basename(path) + "\n")


def main():
    argv = sys.argv[1:]
    scratch = tempfile.mkdtemp(prefix="brushconv-open-with-")
    try:
        if argv and argv[0] == "--install":
            cmake, build, prefix, brush = argv[1:5]
            shutil.rmtree(prefix, ignore_errors=True)
            subprocess.run([cmake, "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
            data_dir, url_file = os.path.join(prefix, "share"), None
            applications = os.path.join(data_dir, "applications")
            # The viewers' entries are installed only under /usr, where the
            # viewers find the plugins: staged there, they join the page's.
            stage = os.path.join(scratch, "stage")
            subprocess.run([cmake, "--install", build, "--prefix", "/usr"], check=True, stdout=subprocess.DEVNULL,
                           env=dict(os.environ, DESTDIR=stage))
            staged = os.path.join(stage, "usr", "share", "applications")
            viewers = [e for e in os.listdir(staged) if e != "brushconv.desktop"] if os.path.isdir(staged) else []
            here = [e for e in os.listdir(applications) if e in viewers] if os.path.isdir(applications) else []
            if here:
                print(f"FAIL installed under {prefix}, where the viewers find no plugin: {', '.join(here)}")
                return 1
            for entry in viewers:
                os.makedirs(applications, exist_ok=True)
                shutil.copyfile(os.path.join(staged, entry), os.path.join(applications, entry))
            mime = os.path.join(data_dir, "mime")
            if os.path.isdir(os.path.join(mime, "packages")) and shutil.which("update-mime-database"):
                subprocess.run(["update-mime-database", mime], check=True,
                               env=dict(os.environ, XDG_DATA_HOME=data_dir))
            # A build of neither the page nor a viewer plugin installs no
            # entry, and no folder for them: skipped below.
            if os.path.isdir(applications) and shutil.which("update-desktop-database"):
                subprocess.run(["update-desktop-database", os.path.join(data_dir, "applications")], check=True)
        else:
            data_dir, brush = argv[0], argv[1]
            url_file = argv[2] if len(argv) > 2 else None
        # The copy the page is given must outlive this script when its URL
        # is kept for the browser test.
        run = Run(scratch, os.path.join(os.path.dirname(os.path.abspath(url_file)), "runtime") if url_file else None)
        path = os.path.join(scratch, "files", HOSTILE_NAME)
        os.makedirs(os.path.dirname(path))
        shutil.copyfile(brush, path)

        applications = os.path.join(data_dir, "applications")
        entries = sorted(e for e in os.listdir(applications) if e.endswith(".desktop")) \
            if os.path.isdir(applications) else []
        offered = []
        for name in entries:
            entry_path = os.path.join(applications, name)
            entry = read_entry(entry_path)
            types = [t for t in entry.get("MimeType", "").split(";") if t]
            if BRUSH_TYPE in types:
                offered.append((name, entry_path, entry))
        if not offered and argv[0] == "--install":
            print("skipped: the build installs no desktop entry for brush files")
            return 77
        run.check("an entry is offered for brush files", offered, f"none in {applications}")
        gio = shutil.which("gio")
        for name, entry_path, entry in offered:
            words = expand_exec(entry["Exec"], path, entry_path, entry)
            program = words[0]
            who = "browser" if program not in VIEWERS else program
            env = run.environment(True, data_dir)
            try_exec = entry.get("TryExec")
            run.check(f"{name}: TryExec names what Exec starts", try_exec and (
                try_exec == program or shutil.which(try_exec, path=env["PATH"]) == shutil.which(program, path=env["PATH"])),
                f"TryExec={try_exec}, Exec starts {program}")
            for how in ("as the desktop entry rules expand it", "by gio launch"):
                run.forget()
                if how.startswith("as"):
                    done = subprocess.run(words, env=env, stdin=subprocess.DEVNULL)
                    if done.returncode != 0:
                        run.check(f"{name} {how}", False, f"exit status {done.returncode}")
                        continue
                elif gio:
                    subprocess.run([gio, "launch", entry_path, path], env=env, stdin=subprocess.DEVNULL, check=True)
                else:
                    continue
                args = run.received(who)
                if who == "browser":
                    run.check_page(f"{name} {how}: the page gets the file", args, path, url_file)
                else:
                    run.check_viewer(f"{name} {how}: {who} gets the file", args, path)

        # A double-click: the default for the type, where the desktop's
        # caches are there to choose it.
        cache = os.path.join(applications, "mimeinfo.cache")
        known = os.path.join(data_dir, "mime", "types")
        if gio and os.path.exists(cache) and os.path.exists(known) and BRUSH_TYPE in open(known).read().split():
            viewers_offered = [n for n, _, e in offered if e["Exec"].split()[0] in VIEWERS]
            page_offered = [n for n, _, e in offered if e["Exec"].split()[0] not in VIEWERS]
            cases = [(False, "browser")] if page_offered else []
            if viewers_offered:
                first = read_entry(os.path.join(applications, viewers_offered[0]))["Exec"].split()[0]
                cases.append((True, first))
            openers = [[gio, "open"]]
            if shutil.which("xdg-open"):
                openers.append(["xdg-open"])
            for (viewers, who), opener in ((case, opener) for case in cases for opener in openers):
                run.forget()
                env = run.environment(viewers, data_dir)
                # xdg-open as it runs on GNOME, where it hands the file to gio.
                env["XDG_CURRENT_DESKTOP"] = "GNOME"
                subprocess.run(opener + [path], env=env, stdin=subprocess.DEVNULL, check=True)
                args = run.received(who)
                what = (f"{' '.join([os.path.basename(opener[0])] + opener[1:])}, "
                        f"{'with' if viewers else 'without'} an image viewer: {who} shows the file")
                if who == "browser":
                    run.check_page(what, args, path)
                else:
                    run.check_viewer(what, args, path)
        print(f"{run.passed} passed, {run.failed} failed")
        return 1 if run.failed else 0
    finally:
        # The launcher keeps its copy a while for the browser; the stand-in
        # read it at once.
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
