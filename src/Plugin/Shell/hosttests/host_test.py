#!/usr/bin/env python3
"""The plug-in in real hosts and before independent readers of its bundles.

    host_test.py <case> --bundles DIR --demo EXE --keys EXE

Cases: lv2-bundle, symbols, vst3-scan, ardour-<rate>, ardour-lua, ardour-sampler-<rate>,
sampler-realtime, standalone.
Everything runs in a temporary folder (its own HOME, XDG folders, LV2 path
and VST3 folder), each program under a time limit. A case whose host program
is not installed is skipped (exit status 77), and so is a sampler case on a
machine without the recorded samples (Debian's sonic-pi-samples package, or
the folder MORVEL_SAMPLES names).

MORVEL_HOST_WRAP, when set, is a command line put in front of each Ardour
run (for instance "valgrind --trace-children=yes" or a gdb wrapper); its
runs get a longer time limit.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
URI = "https://morvel.audio/plugins/morvel"
SKIP = 77


class Failure(Exception):
    pass


def need(program):
    path = shutil.which(program) or (program if os.path.isfile(program) and os.access(program, os.X_OK) else None)
    if path is None:
        print(f"SKIP: {program} is not installed")
        sys.exit(SKIP)
    return path


def execute(command, env, timeout):
    """Runs a program under a time limit, prints its output and returns (status, output)."""
    print("$", " ".join(command), flush=True)
    try:
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=timeout, text=True, errors="replace")
    except subprocess.TimeoutExpired as expired:
        print(expired.stdout or "")
        raise Failure(f"{command[0]} did not finish within {timeout} s")
    print(done.stdout, flush=True)
    return done.returncode, done.stdout


def run(command, env, timeout, check=True):
    status, output = execute(command, env, timeout)
    if check and status != 0:
        raise Failure(f"{command[0]} ended with status {status}")
    return output


# glibc's reports of a damaged heap. Ardour 7.3's headless Lua session aborts
# with one of them in about one run in four or five while it tears its export
# graph down (ExportGraphBuilder::reset on its engine thread), mostly after the
# file is written: also with no plug-in at all, or with its own Reasonable Synth.
GLIBC_HEAP_ABORT = re.compile(r"free\(\): invalid|double free or corruption|corrupted size vs\. prev_size|"
                              r"munmap_chunk\(\): invalid pointer|malloc\(\): (corrupted|unaligned)")
EXPORT_SECONDS = 3.5
SCAN_SECONDS = 2.0
SESSION_ATTEMPTS = 3


def host_heap_abort(status, output):
    return status == -signal.SIGABRT and GLIBC_HEAP_ABORT.search(output) is not None


def host_crash(status, output):
    """That damage, or a segmentation fault it can end in instead."""
    return host_heap_abort(status, output) or status == -signal.SIGSEGV


def wav_frames(path):
    try:
        with wave.open(path) as audio:
            return audio.getnframes()
    except (OSError, EOFError, wave.Error):
        return None


class Sandbox:
    """A temporary home with the plug-in installed for its user."""

    def __init__(self, args):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="morvel-host-")
        self.env = dict(os.environ)
        for key in ("WAYLAND_DISPLAY", "XAUTHORITY", "JACK_DEFAULT_SERVER"):
            self.env.pop(key, None)
        # No display unless a case starts its own: the framework opens ":0.0"
        # when DISPLAY is unset or empty, which may be another case's virtual
        # display, so it is pointed at a display number no case starts.
        self.env["DISPLAY"] = ":9999"
        for name in ("home", "config", "data", "cache", "runtime", "lv2", "vst3", "out"):
            os.makedirs(self.path(name), exist_ok=True)
        os.chmod(self.path("runtime"), 0o700)
        self.env.update(HOME=self.path("home"), XDG_CONFIG_HOME=self.path("config"),
                        XDG_DATA_HOME=self.path("data"), XDG_CACHE_HOME=self.path("cache"),
                        XDG_RUNTIME_DIR=self.path("runtime"), LV2_PATH=self.path("lv2"),
                        VST3_PATH=self.path("vst3"))

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def install(self, keys=True):
        for bundle, target in (("LV2/MORVEL.lv2", "lv2"), ("VST3/MORVEL.vst3", "vst3")):
            source = os.path.join(self.args.bundles, bundle)
            if os.path.isdir(source):
                shutil.copytree(source, self.path(target, os.path.basename(bundle)))
        if keys:
            run([self.args.keys], self.env, 60)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def lv2_bundle(box):
    lv2ls, lv2info = need("lv2ls"), need("lv2info")
    box.install(keys=False)
    # The LV2 standard's own bundles (lv2core and friends) name the plug-in classes.
    env = dict(box.env, LV2_PATH=box.path("lv2") + ":/usr/lib/lv2")
    listed = run([lv2ls], env, 60)
    if URI not in listed.split():
        raise Failure("lv2ls does not list " + URI)
    info = run([lv2info, URI], env, 60)
    checks = [
        (r"^\s*Name:\s*MORVEL\s*$", "the name MORVEL"),
        (r"^\s*Class:\s*Instrument", "the instrument class"),
        (r"http://lv2plug.in/ns/ext/state#interface", "the state interface"),
        (r"X11UI", "an X11 UI"),
    ]
    for pattern, what in checks:
        if not re.search(pattern, info, re.MULTILINE):
            raise Failure("lv2info does not report " + what)
    # Author fields name the project or are absent: an empty IRI reads as the
    # path of the bundle's own Turtle file.
    for field, value in re.findall(r"^\s*(Author Email|Author Homepage):\s*(.*?)\s*$", info, re.MULTILINE):
        if not value or value.startswith("file:"):
            raise Failure(f"lv2info reports the {field.lower()} {value!r}")
    # Every preset a host lists has a label (lv2info writes one indented line
    # per preset below its "Presets:" line).
    presets = re.search(r"^\tPresets:[^\n]*\n((?:\t +[^\n]*\n)*)", info, re.MULTILINE)
    labels = [line.strip() for line in presets.group(1).splitlines()] if presets else []
    if any(not label for label in labels):
        raise Failure(f"lv2info lists a preset without a label: {labels}")
    ports = re.split(r"\n\s*Port \d+:", info)[1:]
    audio_out = [p for p in ports if "AudioPort" in p and "OutputPort" in p]
    audio_in = [p for p in ports if "AudioPort" in p and "InputPort" in p]
    atom_in = [p for p in ports if "AtomPort" in p and "InputPort" in p]
    if len(audio_out) != 2 or audio_in or len(atom_in) != 1:
        raise Failure(f"ports: {len(audio_out)} audio outputs, {len(audio_in)} audio inputs, "
                      f"{len(atom_in)} atom inputs (expected 2, 0, 1)")
    description = box.path("out", "plugin.ttl")
    run([lv2info, "-p", description, URI], env, 60)
    text = open(description).read()
    writable = set(re.findall(r"<" + re.escape(URI) + r":(p\d+)>", text))
    if writable != {f"p{k}" for k in range(512)}:
        raise Failure(f"lilv reads {len(writable)} distinct parameters (expected p0 to p511)")
    dsp = open(box.path("lv2", "MORVEL.lv2", "dsp.ttl")).read()
    if "midi:MidiEvent" not in dsp.split("plug:in")[0] + dsp:
        raise Failure("the atom input does not take MIDI")
    labels = dict(re.findall(r"plug:(p\d+)\s+a lv2:Parameter ;\s+rdfs:label \"([^\"]*)\"", dsp))
    wrong = [k for k in range(512) if labels.get(f"p{k}") != f"{k} - Unassigned"]
    if wrong:
        raise Failure(f"{len(wrong)} parameters are not named 'k - Unassigned', first {wrong[:5]}")
    # lv2_validate also checks every class and property restriction; the
    # framework's Turtle breaks some (port groups on parameters, doap
    # fields), which lilv and Ardour accept, so only unreadable Turtle fails.
    validate = need("lv2_validate")
    bundle = box.path("lv2", "MORVEL.lv2")
    output = run([validate] + [os.path.join(bundle, f) for f in sorted(os.listdir(bundle)) if f.endswith(".ttl")],
                 env, 120, check=False)
    unreadable = [line for line in output.splitlines()
                  if re.search(r"syntax|failed to (read|parse)|bad (iri|uri)|unexpected", line, re.IGNORECASE)]
    if unreadable:
        raise Failure("lv2_validate cannot read the bundle:\n" + "\n".join(unreadable[:20]))


def symbols(box):
    nm = need("nm")
    cases = {
        os.path.join(box.args.bundles, "LV2/MORVEL.lv2/libMORVEL.so"): {"lv2_descriptor", "lv2ui_descriptor"},
        os.path.join(box.args.bundles, "VST3/MORVEL.vst3/Contents/x86_64-linux/MORVEL.so"): {
            "GetPluginFactory", "ModuleEntry", "ModuleExit"},
    }
    for library, entry_points in cases.items():
        if not os.path.isfile(library):
            raise Failure("missing " + library)
        output = run([nm, "-D", "--defined-only", library], box.env, 60)
        defined = set()
        for line in output.splitlines():
            fields = line.split()
            if len(fields) >= 3 and fields[1] in "TtWwDdBbRrVvi":
                defined.add(fields[2].split("@")[0])
        # Lua is linked in: a shared Lua's calls into itself would bind to
        # a host's own Lua of the same names.
        needed = re.findall(r"\(NEEDED\).*\[(.*)\]", run([need("readelf"), "-d", library], box.env, 60))
        if any(name.startswith("liblua") for name in needed):
            raise Failure(f"{os.path.basename(library)} needs a shared Lua: {needed}")
        extra = sorted(defined - entry_points)
        if extra:
            raise Failure(f"{os.path.basename(library)} exports more than its entry points: {extra[:20]}")
        if not entry_points & defined:
            raise Failure(f"{os.path.basename(library)} exports none of {sorted(entry_points)}")


def vst3_scan(box):
    scanner = need("/usr/lib/ardour7/ardour-vst3-scanner")
    bundle = os.path.join(box.args.bundles, "VST3/MORVEL.vst3")
    box.install(keys=True)
    installed = box.path("vst3", "MORVEL.vst3")
    started = time.monotonic()
    output = run([scanner, "-f", "-v", installed], dict(box.env, LD_LIBRARY_PATH="/usr/lib/ardour7"), 120)
    seconds = time.monotonic() - started
    print(f"scan: {seconds:.2f} s")
    # About 70 ms of work; a scan that waits on the message thread takes seconds.
    if seconds > SCAN_SECONDS:
        raise Failure(f"the scan took {seconds:.2f} s (at most {SCAN_SECONDS} s)")
    cache = [os.path.join(root, f) for root, _, files in os.walk(box.root) for f in files if f.endswith(".v3i")]
    text = "".join(open(f, errors="replace").read() for f in cache) if cache else output
    classes = re.findall(r'<VST3Info[^>]*\bname="([^"]*)"[^>]*', text)
    instruments = re.findall(r'<VST3Info[^>]*category="([^"]*)"', text)
    if classes != ["MORVEL"]:
        raise Failure(f"the scanner reports the classes {classes} (expected one named MORVEL)")
    if not instruments or "Instrument" not in instruments[0]:
        raise Failure(f"the class is not an instrument: {instruments}")
    del bundle


def ardour_session(box, lua, rate, mode, folder, out, extra, seconds):
    """One run of the headless session script; Ardour's own crashes are tried
    again, or accepted after a complete file (see GLIBC_HEAP_ABORT)."""
    env = dict(box.env, MORVEL_MODE=mode, MORVEL_RATE=str(rate), MORVEL_SESSION_DIR=box.path(folder),
               MORVEL_OUT=box.path("out", out), **extra)
    wrap = os.environ.get("MORVEL_HOST_WRAP", "").split()
    exported = box.path("out", out)
    for attempt in range(1, SESSION_ATTEMPTS + 1):
        if mode != "reopen":
            shutil.rmtree(box.path(folder), ignore_errors=True)
        if os.path.exists(exported):
            os.remove(exported)
        status, text = execute(wrap + [lua, os.path.join(HERE, "ardour_session.lua")], env, 2400 if wrap else 240)
        if status == 0 and "ardour_session: exported" in text:
            return
        if not host_crash(status, text):
            raise Failure(f"{lua} ended with status {status}" if status != 0 else f"Ardour did not export {out}")
        if host_heap_abort(status, text) and wav_frames(exported) == round(seconds * rate):
            # The file is then judged by its analysis like any other.
            print(f"WARNING: Ardour aborted in its export teardown after writing {out} (a host fault)")
            return
        print(f"WARNING: Ardour ended with status {status} (a host fault), attempt {attempt} of {SESSION_ATTEMPTS}")
    raise Failure(f"Ardour crashed {SESSION_ATTEMPTS} times in a row running {mode}")


def ardour(box, rate, scripted=False):
    """The demo instrument in Ardour at a session rate: the phrase, the session
    reopened, and host parameter 0 automated to 0. Scripted, the instrument
    with its Lua MIDI script (an octave up) plays the phrase beside Ardour's
    own Lua (the phrase player and this session's script)."""
    lua = need("ardour7-lua")
    box.install(keys=True)
    run([box.args.demo, "preset", box.path("lv2", "MORVEL-Demo.lv2")], box.env, 120)
    scripts = box.path("config", "ardour7", "scripts")
    os.makedirs(scripts, exist_ok=True)
    shutil.copy(os.path.join(HERE, "morvel_phrase.lua"), scripts)

    def session(mode, folder, out):
        ardour_session(box, lua, rate, mode, folder, out,
                       {"MORVEL_PRESET": "MORVEL Demo Lua" if scripted else "MORVEL Demo"}, EXPORT_SECONDS)

    def analyse(out, *options):
        run([box.args.demo, "analyse", box.path("out", out), "--check", *options], box.env, 120)

    if scripted:
        session("create", "session", "phrase.wav")
        analyse("phrase.wav", "--transpose", "12")
        return
    session("create", "session", "phrase.wav")
    analyse("phrase.wav")
    session("reopen", "session", "reopened.wav")
    analyse("reopened.wav", "--same-as", box.path("out", "phrase.wav"))
    session("automate", "automated", "automated.wav")
    analyse("automated.wav", "--silent-after", "1.0")


SAMPLES = os.environ.get("MORVEL_SAMPLES", "/usr/share/sonic-pi/samples")
SAMPLED_SECONDS = 9.5
# The sampled phrase exported by Ardour against the same instrument and MIDI
# rendered in-process, offline, at the same rate: the difference's energy at
# least this far below the signal's. Ardour writes 16-bit WAV with shaped
# dither, whose noise lies some 74 dB below this phrase. At 44.1 kHz the
# plug-in's rate converter runs at a phase that depends on how much the host
# processed before the export, and each note's MIDI time falls to a frame of
# the 48 kHz engine, so the files place each note up to two samples apart
# (seen: 0.3 samples for most notes and one engine frame more or less for
# others). There each note, from its onset to the next one's, is compared with
# the other file moved by the fraction of a sample within
# SAMPLED_ALIGN_SAMPLES that fits it best; the bound holds for the whole
# phrase so aligned, and SAMPLED_NOTE_TOLERANCE_DB for each note. The earlier
# notes' tails in a note's span keep their own placement and leak into its
# difference: 33 to 51 dB below the signal in the note least alike, 48 to 62 dB
# over the phrase. One note three samples off leaves 22 to 35 dB over the
# phrase (the soft hi-hat's 35 dB, but 2 dB in its own span), and every note
# 1 dB too loud 18 dB.
SAMPLED_TOLERANCE_DB = {44100: 40.0, 48000: 60.0, 96000: 60.0}
SAMPLED_ALIGN_SAMPLES = {44100: 2.0}
SAMPLED_NOTE_TOLERANCE_DB = 25.0
# Host parameter 0 (the sampler's main volume, -72 to +18 dB) stepped from
# 0 dB to -12 dB while the looped sound is held.
LEVEL_STEP = (72 / 90, 60 / 90, 6.0, -12.0)


def need_samples():
    if not os.path.isdir(SAMPLES) or not any(f.endswith(".flac") for f in os.listdir(SAMPLES)):
        print(f"SKIP: the recorded samples are not installed in {SAMPLES} (Debian package sonic-pi-samples)")
        sys.exit(SKIP)
    return SAMPLES


def drop_page_cache(folder):
    """Asks the kernel to forget the cached pages of every file in `folder`, so
    that the sample loader reads from the disk (clean pages go; the kernel may
    keep pages that another process holds mapped)."""
    count = 0
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            continue
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            count += 1
        finally:
            os.close(fd)
    print(f"dropped the page cache of {count} files in {folder} (posix_fadvise POSIX_FADV_DONTNEED)", flush=True)


def install_sampled_demo(box):
    """Installs the plug-in with the sampled demo's preset in the sandbox;
    gives Ardour's Lua interpreter, the recordings' folder and the folder of
    Ardour's Lua scripts."""
    lua = need("ardour7-lua")
    samples = need_samples()
    box.install(keys=True)
    run([box.args.demo, "sampled-preset", box.path("lv2", "MORVEL-Demo.lv2"), "--samples", samples], box.env, 120)
    scripts = box.path("config", "ardour7", "scripts")
    os.makedirs(scripts, exist_ok=True)
    return lua, samples, scripts


def ardour_sampler(box, rate):
    """The sampled demo instrument in Ardour at a session rate: its export
    against the in-process offline render, the session reopened, and host
    parameter 0 automated."""
    lua, samples, scripts = install_sampled_demo(box)
    run([box.args.demo, "sampled-phrase", os.path.join(scripts, "morvel_sampled_phrase.lua")], box.env, 60)
    extra = {"MORVEL_PRESET": "MORVEL Demo Sampler", "MORVEL_PHRASE": "MORVEL sampled phrase",
             "MORVEL_SECONDS": str(SAMPLED_SECONDS)}

    def analyse(out, *options):
        run([box.args.demo, "analyse-sampled", box.path("out", out), "--check", "--samples", samples, *options],
            box.env, 120)

    def compare(out, reference):
        align = ["--align-samples", str(SAMPLED_ALIGN_SAMPLES[rate]), "--note-tolerance-db",
                 str(SAMPLED_NOTE_TOLERANCE_DB)] if rate in SAMPLED_ALIGN_SAMPLES else []
        analyse(out, "--same-as", box.path("out", reference), "--tolerance-db", str(SAMPLED_TOLERANCE_DB[rate]), *align)

    # The instrument plays the tool's 48 kHz copies in the user library.
    copies = box.path("data", "MORVEL", "user-lib", "morvel-demo", "sonic-pi-samples-48k")
    drop_page_cache(copies)
    run([box.args.demo, "render-sampled", box.path("out", "offline.wav"), str(rate), "--samples", samples],
        box.env, 240)
    analyse("offline.wav")
    drop_page_cache(copies)
    ardour_session(box, lua, rate, "create", "session", "phrase.wav", extra, SAMPLED_SECONDS)
    compare("phrase.wav", "offline.wav")
    drop_page_cache(copies)
    ardour_session(box, lua, rate, "reopen", "session", "reopened.wav", extra, SAMPLED_SECONDS)
    compare("reopened.wav", "phrase.wav")
    before, after, at, change = LEVEL_STEP
    drop_page_cache(copies)
    ardour_session(box, lua, rate, "automate", "automated", "automated.wav",
                   dict(extra, MORVEL_AUTOMATION=f"{before} {after} {at}"), SAMPLED_SECONDS)
    analyse("automated.wav", "--same-as", box.path("out", "phrase.wav"), "--level-change", str(change),
            "--from", str(at))


# Ardour's own instrument, which Debian's ardour package ships as an LV2.
REFERENCE_URI = "https://community.ardour.org/node/7596"
REFERENCE_BUNDLE = "reasonablesynth.lv2"
SYSTEM_LV2 = ("/usr/lib/x86_64-linux-gnu/lv2", "/usr/lib/lv2", "/usr/local/lib/lv2")
REALTIME_RATE = 48000
REALTIME_PERIODS = (64, 128)
REALTIME_SECONDS = 60
# What the dense phrase holds at once from its third second: the looped long
# sound on 16 channels and 48 bass notes (a new one every 1/48 s, each held
# for a second of its 1.5 s recording), besides the drum hits.
DENSE_NOTES_HELD = 16 + 48
STATS = re.compile(r"realtime_session: stats (\S+) (\S+) (\S+) (\S+) xruns (\d+) rolled (\d+) peak (\S+)")
# A track that never peaks above this played nothing.
SILENT_DBFS = -60.0
DRY = "DFD deadline missed"


def play_side_by_side(box, lua, period, reference_folder):
    """One minute of the dense phrase in two Ardours at once, MORVEL in one
    and the reference in the other. Returns each one's statistics (a match of
    STATS) and, when Ardour crashed with the reference (its own fault: it
    fails to register a port now and then), that crash's status instead."""
    runs = {}
    for label, uri, preset in (("MORVEL", URI, "MORVEL Demo Sampler"), ("reference", REFERENCE_URI, None)):
        env = dict(box.env, MORVEL_SESSION_DIR=box.path(f"realtime-{label}-{period}"),
                   MORVEL_RATE=str(REALTIME_RATE), MORVEL_PERIOD=str(period),
                   MORVEL_SECONDS=str(REALTIME_SECONDS), MORVEL_INSTRUMENT=uri)
        if preset:
            env["MORVEL_PRESET"] = preset
        else:
            env["LV2_PATH"] = reference_folder
        shutil.rmtree(env["MORVEL_SESSION_DIR"], ignore_errors=True)
        command = [lua, os.path.join(HERE, "realtime_session.lua")]
        print("$", " ".join(command), f"({label}, {period} frames)", flush=True)
        runs[label] = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       text=True, errors="replace")
    results = {}
    reference_crash = None
    limit = REALTIME_SECONDS + 120
    for label, process in runs.items():
        try:
            text, _ = process.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            for other in runs.values():
                other.kill()
            raise Failure(f"Ardour ({label}, {period} frames) did not finish within {limit} s")
        lines = [line for line in text.splitlines() if "[WARNING]: LV2<" not in line]
        print(f"-- Ardour ({label}, {period} frames):\n" + "\n".join(lines[-30:]), flush=True)
        found = STATS.search(text)
        if label == "reference" and process.returncode < 0:
            reference_crash = process.returncode
        elif process.returncode != 0 or found is None:
            raise Failure(f"Ardour ({label}, {period} frames) ended with status {process.returncode}"
                          + ("" if found else " before printing its statistics"))
        results[label] = found
    return results, reference_crash


def sampler_realtime(box):
    """The sampled demo instrument in Ardour's Dummy backend running in real
    time, beside Ardour's own Reasonable Synth in a second Ardour at the same
    time, both playing the dense phrase for a minute at each period. Fails on
    a missed streaming deadline (the plug-in logs each block in which streamed
    voices ran dry) or a host that does not finish; prints the instruments'
    processing time per period and each host's xruns."""
    lua, samples, scripts = install_sampled_demo(box)
    shutil.copy(os.path.join(HERE, "morvel_dense_phrase.lua"), scripts)
    copies = box.path("data", "MORVEL", "user-lib", "morvel-demo", "sonic-pi-samples-48k")
    logs = box.path("data", "MORVEL", "logs")
    reference = [folder for folder in SYSTEM_LV2 if os.path.isdir(os.path.join(folder, REFERENCE_BUNDLE))]
    if not reference:
        raise Failure(f"the reference instrument {REFERENCE_BUNDLE} (Debian package ardour) is not installed")

    def logged_dry():
        count = 0
        if os.path.isdir(logs):
            for name in os.listdir(logs):
                with open(os.path.join(logs, name), errors="replace") as log:
                    count += sum(DRY in line for line in log)
        return count

    rows = []
    dry_total = 0
    for period in REALTIME_PERIODS:
        dry_before = logged_dry()
        for attempt in range(1, SESSION_ATTEMPTS + 1):
            drop_page_cache(copies)
            results, reference_crash = play_side_by_side(box, lua, period, reference[0])
            if not reference_crash:
                break
            print(f"WARNING: Ardour ended with status {reference_crash} running the reference (a host fault), "
                  f"attempt {attempt} of {SESSION_ATTEMPTS}")
        else:
            raise Failure(f"Ardour crashed {SESSION_ATTEMPTS} times in a row running the reference")
        if not os.path.isdir(logs) or not any(os.path.getsize(os.path.join(logs, name)) for name in os.listdir(logs)):
            raise Failure(f"the plug-in wrote no log in {logs}, so its missed deadlines cannot be read")
        dry = logged_dry() - dry_before
        dry_total += dry
        for label, found in results.items():
            _, high, mean, deviation, xruns, rolled, peak = found.groups()
            if float(peak) < SILENT_DBFS:
                raise Failure(f"{label} played nothing in Ardour at {period} frames (peak {peak} dBFS)")
            rows.append((period, label, float(mean), float(deviation), float(high), int(xruns),
                         int(rolled) / REALTIME_RATE, float(peak), dry if label == "MORVEL" else None))
    print(f"{DENSE_NOTES_HELD} notes of the sampler's streamed zones held at once (voice capacity 100, so none stolen)")
    print("processing time per period in microseconds; Ardour gives mean, deviation and worst, no percentiles")
    print(f"{'period':>6} {'instrument':<10} {'mean':>8} {'dev':>8} {'worst':>8} {'budget':>8} {'xruns':>6} "
          f"{'rolled s':>8} {'peak dB':>7} {'dry':>4}")
    for period, label, mean, deviation, high, xruns, seconds, peak, dry in rows:
        budget = period / REALTIME_RATE * 1e6
        print(f"{period:>6} {label:<10} {mean:>8.1f} {deviation:>8.1f} {high:>8.1f} {budget:>8.1f} {xruns:>6} "
              f"{seconds:>8.1f} {peak:>7.1f} {'' if dry is None else dry:>4}")
    if dry_total:
        raise Failure(f"streamed voices ran dry in {dry_total} blocks (\"{DRY}\" in the plug-in's log)")


def standalone(box):
    xvfb = need("Xvfb")
    importer = shutil.which("import")
    program = os.path.join(box.args.bundles, "Standalone/MORVEL")
    box.install(keys=True)
    display = None
    server = None
    for number in range(90, 140):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(f"/tmp/.X{number}-lock"):
            server = subprocess.Popen([xvfb, f":{number}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                if os.path.exists(f"/tmp/.X11-unix/X{number}") or server.poll() is not None:
                    break
                time.sleep(0.05)
            if server.poll() is None:
                display = f":{number}"
                break
    if display is None:
        raise Failure("no virtual display could be started")
    env = dict(box.env, DISPLAY=display)
    log = open(box.path("out", "standalone.log"), "w+")
    app = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        shown = False
        deadline = time.time() + 60
        while time.time() < deadline and app.poll() is None:
            windows = subprocess.run(["xdotool", "search", "--name", "MORVEL"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, timeout=20) if shutil.which("xdotool") \
                else subprocess.CompletedProcess([], 0, "")
            if windows.stdout.strip():
                shown = True
                break
            time.sleep(0.5)
        if app.poll() is not None:
            raise Failure(f"the Standalone ended early with status {app.returncode}")
        if not shown and shutil.which("xdotool"):
            raise Failure("the Standalone showed no window named MORVEL within 60 s")
        time.sleep(2)
        if importer:
            shot = os.path.join(box.args.artefacts, "standalone.png")
            subprocess.run([importer, "-window", "root", shot], env=env, timeout=30,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            print("screenshot:", shot)
        app.send_signal(signal.SIGTERM)
        try:
            status = app.wait(timeout=30)
        except subprocess.TimeoutExpired:
            app.kill()
            raise Failure("the Standalone did not end within 30 s of SIGTERM")
        log.seek(0)
        output = log.read()
        print(output)
        errors = [line for line in output.splitlines()
                  if re.search(r"error|assert|sanitizer|segmentation|abort", line, re.IGNORECASE)
                  and "ALSA" not in line and "audio device" not in line.lower()]
        if status not in (0, -signal.SIGTERM):
            raise Failure(f"the Standalone ended with status {status}")
        if errors:
            raise Failure("the Standalone wrote errors:\n" + "\n".join(errors[:20]))
    finally:
        if app.poll() is None:
            app.kill()
        server.terminate()
        server.wait(timeout=10)


def run_cases(cases):
    """The command line of the host-test scripts whose cases are a table of
    functions: runs the case named on it in a sandbox of its own."""
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(cases))
    for option in ("--bundles", "--demo", "--keys"):
        parser.add_argument(option, required=True)
    parser.add_argument("--artefacts", default=os.getcwd())
    args = parser.parse_args()
    # A test driver's SIGTERM still stops every process the case started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    box = Sandbox(args)
    try:
        cases[args.case](box)
        print("PASS:", args.case)
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        return 1
    finally:
        box.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case")
    parser.add_argument("--bundles", required=True)
    parser.add_argument("--demo", required=True)
    parser.add_argument("--keys", required=True)
    parser.add_argument("--artefacts", default=os.getcwd())
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    box = Sandbox(args)
    try:
        if args.case == "lv2-bundle":
            lv2_bundle(box)
        elif args.case == "symbols":
            symbols(box)
        elif args.case == "vst3-scan":
            vst3_scan(box)
        elif args.case == "ardour-lua":
            ardour(box, 48000, scripted=True)
        elif args.case == "sampler-realtime":
            sampler_realtime(box)
        elif args.case.startswith("ardour-sampler-"):
            ardour_sampler(box, int(args.case.rsplit("-", 1)[1]))
        elif args.case.startswith("ardour-"):
            ardour(box, int(args.case.split("-", 1)[1]))
        elif args.case == "standalone":
            standalone(box)
        else:
            print("unknown case", args.case)
            return 2
        print("PASS:", args.case)
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        return 1
    finally:
        if args.keep:
            print("kept", box.root)
        else:
            box.close()


if __name__ == "__main__":
    sys.exit(main())
