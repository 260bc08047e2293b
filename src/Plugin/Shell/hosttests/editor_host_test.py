#!/usr/bin/env python3
"""The editor's web page in real hosts, on a virtual display.

    editor_host_test.py <case> --bundles DIR --demo EXE --keys EXE

Cases:
  standalone-page  the Standalone shows the stand-in page embedded in its
                   window; a screenshot of the embedded window checks its
                   size, the page's background and its marker, that the
                   instrument's modules are listed, and that keys typed into
                   the page's text field appear there.
  jalv-lv2-ui      jalv.gtk3 on JACK's dummy driver opens the LV2 UI (the
                   framework's X11 UI inside GTK, the view process inside
                   that), and the page's full-state request reaches the
                   plug-in's "<= UI" log.

Each case starts its own display server (and JACK server) and stops every
process it started, also when it fails. The sandbox, time limits and skip
rule are the plug-in host tests' own (host_test.py).
"""

import os
import re
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_test  # noqa: E402
from host_test import Failure, need  # noqa: E402

EDITOR_SIZE = (1275, 688)
BACKGROUND = (0xF5, 0xF5, 0xF5)
MARKER = (0xFF, 0x00, 0xFF)
MARKER_SIDE = 24
WHITE = (0xFF, 0xFF, 0xFF)
VIEW_CLASS = "morvel-webview"


class Processes:
    """Processes started by a case, each in its own session, stopped in reverse order."""

    def __init__(self):
        self.started = []

    def start(self, command, env, output=subprocess.DEVNULL, **options):
        print("$", " ".join(command), flush=True)
        process = subprocess.Popen(command, env=env, stdout=output, stderr=subprocess.STDOUT,
                                   start_new_session=True, **options)
        self.started.append(process)
        return process

    @staticmethod
    def stop(process, grace=15):
        """SIGTERM, then SIGKILL, to the process's own group (the helpers it started go with it)."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if process.poll() is not None:
                break
            try:
                os.killpg(process.pid, sig)
            except ProcessLookupError:
                break
            try:
                process.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                continue
        try:
            os.killpg(process.pid, signal.SIGKILL)  # helpers left behind in the group
        except (ProcessLookupError, PermissionError):
            pass
        return process.returncode

    def close(self):
        for process in reversed(self.started):
            self.stop(process)


def start_display(processes, env):
    """An Xvfb on a free display number that it picks itself."""
    xvfb = need("Xvfb")
    reader, writer = os.pipe()
    try:
        processes.start([xvfb, "-displayfd", str(writer), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                        env, pass_fds=(writer,))
    finally:
        os.close(writer)
    with os.fdopen(reader) as numbers:
        number = numbers.readline().strip()
    if not number.isdigit():
        raise Failure("the virtual display did not start")
    return dict(env, DISPLAY=":" + number)


def wait_for(what, probe, timeout, interval=0.5, alive=()):
    deadline = time.time() + timeout
    while True:
        for process, name in alive:
            if process.poll() is not None:
                raise Failure(f"{name} ended early with status {process.returncode} while waiting for {what}")
        result = probe()
        if result:
            return result
        if time.time() > deadline:
            raise Failure(f"no {what} within {timeout} s")
        time.sleep(interval)


def window_tree(env):
    """Every window as (depth, id, text, width, height, absolute x, absolute y), in tree order."""
    output = subprocess.run(["xwininfo", "-root", "-tree"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, timeout=20).stdout
    windows = []
    for line in output.splitlines():
        found = re.match(r"^(\s*)(0x[0-9a-f]+) (.*)\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$", line)
        if found:
            indent, wid, text, width, height, x, y = found.groups()
            windows.append((len(indent), wid, text, int(width), int(height), int(x), int(y)))
    return windows


def embedded_view(env, host_pattern):
    """(the top-level window, the view process's window of the editor's size inside it), for the first
    top-level window whose text matches."""
    windows = window_tree(env)
    for index, (depth, _, text, *_rest) in enumerate(windows):
        if not re.search(host_pattern, text):
            continue
        for inner in windows[index + 1:]:
            if inner[0] <= depth:
                break
            if VIEW_CLASS in inner[2] and (inner[3], inner[4]) == EDITOR_SIZE:
                return windows[index][1], inner
    return None


class Shot:
    """A screenshot of one window, read from the PPM that ImageMagick writes."""

    def __init__(self, env, window, path):
        subprocess.run(["import", "-window", window, "-depth", "8", "ppm:" + path], env=env, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        data = open(path, "rb").read()
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
        if not header:
            raise Failure("the screenshot is not an 8-bit PPM")
        self.width, self.height = int(header.group(1)), int(header.group(2))
        self.pixels = data[header.end():]

    def at(self, x, y):
        offset = 3 * (y * self.width + x)
        return tuple(self.pixels[offset:offset + 3])

    def find(self, colour, rows=None, columns=None):
        points = [(x, y) for y in (rows or range(self.height)) for x in (columns or range(self.width))
                  if self.at(x, y) == colour]
        return points

    def longest_run(self, y, colour):
        best = run = 0
        for x in range(self.width):
            run = run + 1 if self.at(x, y) == colour else 0
            best = max(best, run)
        return best

    def dark(self, box):
        x0, y0, x1, y1 = box
        return sum(1 for y in range(y0, y1) for x in range(x0, x1) if max(self.at(x, y)) < 110)


def page_checks(shot):
    """What the stand-in page must show; the marker's bounding box, or a text saying what is wrong."""
    if (shot.width, shot.height) != EDITOR_SIZE:
        return f"the embedded window is {shot.width} x {shot.height}"
    corner = [shot.at(x, shot.height - 5) for x in (5, shot.width // 2, shot.width - 5)]
    if any(pixel != BACKGROUND for pixel in corner):
        return f"the page's background is {corner}, not #f5f5f5"
    marker = shot.find(MARKER, rows=range(0, 80), columns=range(0, 120))
    if not marker:
        return "the page's marker is not shown"
    xs, ys = [p[0] for p in marker], [p[1] for p in marker]
    box = (min(xs), min(ys), max(xs) + 1, max(ys) + 1)
    if (box[2] - box[0], box[3] - box[1]) != (MARKER_SIDE, MARKER_SIDE) or len(marker) != MARKER_SIDE ** 2:
        return f"the marker covers {len(marker)} pixels in {box}"
    # A module of the instrument is a white panel across the page; the
    # keyboard's keys and the text field are far narrower.
    panels = [y for y in range(box[3] + 10, shot.height, 2) if shot.longest_run(y, WHITE) > shot.width * 3 // 4]
    if not panels:
        return "the page lists no module of the instrument"
    return box


def text_field(shot, marker):
    """The box of the white text field in the header, right of the marker."""
    row = (marker[1] + marker[3]) // 2
    runs, start = [], None
    for x in range(marker[2], shot.width + 1):
        white = x < shot.width and shot.at(x, row) == WHITE
        if white and start is None:
            start = x
        elif not white and start is not None:
            runs.append((x - start, start, x - 1))
            start = None
    # The heading's white letters make short runs; the field is the long one.
    width, x0, x1 = max(runs, default=(0, 0, 0))
    if width < 100:
        raise Failure("the page's text field is not shown")
    column = x1 - 3
    y0 = y1 = row
    while y0 > 0 and shot.at(column, y0 - 1) == WHITE:
        y0 -= 1
    while y1 < shot.height - 1 and shot.at(column, y1 + 1) == WHITE:
        y1 += 1
    return (x0, y0, x1 + 1, y1 + 1)


def tail(stream, limit=40):
    """The end of a log, long lines shortened."""
    stream.seek(0)
    return "\n".join(line[:300] for line in stream.read().splitlines()[-limit:])


def standalone_page(box):
    for program in ("xdotool", "import", "xwininfo"):
        need(program)
    program = os.path.join(box.args.bundles, "Standalone/MORVEL")
    box.install(keys=True)
    processes = Processes()
    log = open(box.path("out", "standalone.log"), "w+")
    try:
        env = start_display(processes, box.env)
        app = processes.start([program], env, output=log)
        alive = [(app, "the Standalone")]
        top, view = wait_for("embedded web view in the MORVEL window",
                             lambda: embedded_view(env, r'^"MORVEL"'), 90, alive=alive)
        window, x, y = view[1], view[5], view[6]
        path = os.path.join(box.args.artefacts, "standalone-page.ppm")
        state = {}

        def page_shown():
            state["shot"] = Shot(env, window, path)
            state["checks"] = page_checks(state["shot"])
            return not isinstance(state["checks"], str)

        try:
            wait_for("page with the instrument's modules", page_shown, 60, alive=alive)
        except Failure as failure:
            raise Failure(f"{failure}: {state.get('checks')} (screenshot {path})")
        shot = state["shot"]
        field = text_field(shot, state["checks"])
        before = shot.dark(field)
        centre = (x + (field[0] + field[2]) // 2, y + (field[1] + field[3]) // 2)
        # As a window manager does, the top-level window takes the keyboard
        # focus before the click; the pointer then leaves the window, so the
        # keys reach the page only when the editor hands the focus on to the
        # embedded window.
        for step in (["windowfocus", "--sync", top], ["mousemove", str(centre[0]), str(centre[1]), "click", "1"],
                     ["mousemove", "1590", "990"]):
            subprocess.run(["xdotool", *step], env=env, timeout=20, check=True)
            time.sleep(0.5)
        subprocess.run(["xdotool", "type", "--delay", "40", "MMMMMMMM"], env=env, timeout=30, check=True)

        def typed():
            state["after"] = Shot(env, window, path).dark(field)
            return state["after"] >= before + 80

        try:
            wait_for("typed text in the page's text field", typed, 20, alive=alive)
        except Failure as failure:
            raise Failure(f"{failure}: {before} dark pixels before, {state.get('after')} after "
                          f"(screenshot {path})")
        print(f"text field {field}: {before} dark pixels before typing, {state['after']} after", flush=True)
        status = processes.stop(app, grace=30)
        if status not in (0, -signal.SIGTERM):
            raise Failure(f"the Standalone ended with status {status}")
    finally:
        processes.close()
        print("--- Standalone output (end)\n" + tail(log), flush=True)
        log.close()


def jalv_lv2_ui(box):
    jalv, jackd, jack_wait = need("jalv.gtk3"), need("jackd"), need("jack_wait")
    need("xwininfo")
    box.install(keys=True)
    processes = Processes()
    log_path = box.path("out", "jalv.log")
    log = open(log_path, "w+")
    jack_log = open(box.path("out", "jackd.log"), "w+")
    try:
        env = start_display(processes, box.env)
        env.update(JACK_DEFAULT_SERVER=f"morvel-test-{os.getpid()}", JACK_NO_START_SERVER="1",
                   JACK_NO_AUDIO_RESERVATION="1")
        server = processes.start([jackd, "--no-realtime", "-n", env["JACK_DEFAULT_SERVER"], "-d", "dummy",
                                  "-r", "48000", "-p", "256"], env, output=jack_log)
        host_test.run([jack_wait, "-w", "-t", "30"], env, 40)
        if server.poll() is not None:
            raise Failure(f"jackd ended with status {server.returncode}")
        host = processes.start([jalv, host_test.URI], env, output=log)
        alive = [(host, "jalv.gtk3"), (server, "jackd")]

        def logged():
            text = open(log_path, errors="replace").read()
            request = re.search(r'\[<= UI\]\[JSON\]\{"domain":"ui-global","command":\{"action":"full-state-dump"',
                                text)
            return request is not None and re.search(r"\[=> UI\]\[JSON\]", text[request.end():]) is not None

        wait_for("full-state request and its answer in the plug-in's log", logged, 90, alive=alive)
        _, view = wait_for("view window embedded in jalv's window",
                           lambda: embedded_view(env, r'\("jalv\.gtk3"'), 30, alive=alive)
        print("embedded view window:", view, flush=True)
        status = processes.stop(host, grace=30)
        if status not in (0, -signal.SIGTERM):
            raise Failure(f"jalv.gtk3 ended with status {status}")
    finally:
        processes.close()
        for name, stream in (("jalv", log), ("jackd", jack_log)):
            print(f"--- {name} output (end)\n" + tail(stream), flush=True)
            stream.close()


CASES = {"standalone-page": standalone_page, "jalv-lv2-ui": jalv_lv2_ui}


if __name__ == "__main__":
    sys.exit(host_test.run_cases(CASES))
