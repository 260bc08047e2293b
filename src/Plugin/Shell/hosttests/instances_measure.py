#!/usr/bin/env python3
"""Many instances in one Ardour session, measured beside Ardour's own
Reasonable Synth: not a test case (it asserts nothing), a measurement.

    instances_measure.py --build BUILD [--build BUILD ...] [--instances N]
                         [--seconds S] [--preset LABEL | --empty]

Each BUILD is a release build folder (its src/Plugin/Shell/MorvelPlugin_artefacts
bundles, tools/keys/morvel_keys and src/Plugin/Shell/morvel_demo). For every
build, and then for the reference, instances_session.lua builds a session of
N MIDI tracks with one instance each in one ardour7-lua and measures it in a
second one that loads it (why two: see the script). Each session has a
temporary home of its own (HOME, XDG folders, session folder) and an LV2 path
holding the instrument's bundles and Reasonable Synth's, so that both sessions
find the same plug-ins. The sessions run one after the other; the process CPU,
the per-instance cycle times and the xruns of each stretch are printed as a
table with the time the build and the load took and the load average at each
session's start and end.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
URI = "https://morvel.audio/plugins/morvel"
REFERENCE_URI = "https://community.ardour.org/node/7596"
REFERENCE_BUNDLE = "reasonablesynth.lv2"
SYSTEM_LV2 = ("/usr/lib/x86_64-linux-gnu/lv2", "/usr/lib/lv2", "/usr/local/lib/lv2")
LINE = re.compile(r"instances_session: (stopped|rolling) cpu (\S+) wall (\S+) cycle (\S+) (\S+) (\S+) (\S+)"
                  r" xruns (\d+)")
THREADS = re.compile(r"instances_session: process threads (\d+)")
# Time limits of the two runs, generous beside what they take: 100 MORVEL
# instances with the demo at a load average of 6 to 9 take 20 to 23 s to
# build and save, and 52 s to load and measure with 20 s stretches.
BUILD_SECONDS = 120
BUILD_SECONDS_PER_INSTANCE = 3
MEASURE_SECONDS = 120
MEASURE_SECONDS_PER_INSTANCE = 2


def loadavg():
    with open("/proc/loadavg") as file:
        return " ".join(file.read().split()[:3])


def sandbox(reference_bundle):
    root = tempfile.mkdtemp(prefix="morvel-instances-")
    env = dict(os.environ)
    for key in ("WAYLAND_DISPLAY", "XAUTHORITY", "JACK_DEFAULT_SERVER"):
        env.pop(key, None)
    env["DISPLAY"] = ":9999"
    for name in ("home", "config", "data", "cache", "runtime", "lv2", "session"):
        os.makedirs(os.path.join(root, name), exist_ok=True)
    os.chmod(os.path.join(root, "runtime"), 0o700)
    os.symlink(reference_bundle, os.path.join(root, "lv2", REFERENCE_BUNDLE))
    env.update(HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=os.path.join(root, "config"),
               XDG_DATA_HOME=os.path.join(root, "data"), XDG_CACHE_HOME=os.path.join(root, "cache"),
               XDG_RUNTIME_DIR=os.path.join(root, "runtime"), LV2_PATH=os.path.join(root, "lv2"),
               MORVEL_SESSION_DIR=os.path.join(root, "session", "instances"))
    return root, env


def tail(text):
    return "\n".join(line for line in text.splitlines() if "[WARNING]: LV2<" not in line)[-3000:]


def run(command, env, timeout, what):
    try:
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, errors="replace", timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        output = expired.output or ""
        if isinstance(output, bytes):
            output = output.decode(errors="replace")
        sys.exit(f"{what} did not end within {timeout} s:\n{tail(output)}")
    if done.returncode != 0:
        sys.exit(f"{what} ended with status {done.returncode}:\n{tail(done.stdout)}")
    return done.stdout


def session(label, env, args):
    env = dict(env, MORVEL_INSTANCES=str(args.instances), MORVEL_SECONDS=str(args.seconds))
    script = os.path.join(HERE, "instances_session.lua")
    load_before = loadavg()
    took = []
    for stage, timeout in (("build", BUILD_SECONDS + BUILD_SECONDS_PER_INSTANCE * args.instances),
                           ("measure", MEASURE_SECONDS + MEASURE_SECONDS_PER_INSTANCE * args.instances
                            + 2 * args.seconds)):
        started = time.monotonic()
        text = run(["ardour7-lua", script], dict(env, MORVEL_STAGE=stage), timeout, f"{label}: {stage}")
        took.append(f"{stage} {time.monotonic() - started:.0f} s")
    load_after = loadavg()
    threads = THREADS.search(text)
    took[-1] += f" with {threads.group(1) if threads else '?'} process threads"
    rows = {found.group(1): found.groups()[1:] for found in LINE.finditer(text)}
    if set(rows) != {"stopped", "rolling"}:
        sys.exit(f"{label}: no figures in Ardour's output:\n{tail(text)}")
    result = (label, rows, ", ".join(took), load_before, load_after)
    show(result)
    return result


def show(result):
    label, rows, took, load_before, load_after = result
    for name in ("stopped", "rolling"):
        cpu, wall, mean, lowest, highest, worst, xruns = rows[name]
        print(f"{label:40} {name:8} cpu {cpu:>6} %  cycle {mean:>7} ({lowest}–{highest}, max {worst})"
              f"  xruns {xruns}  wall {wall} s")
    print(f"{'':40} {took}, load average {load_before} → {load_after}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", required=True)
    parser.add_argument("--instances", type=int, default=30)
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--preset", default="MORVEL Demo")
    parser.add_argument("--empty", action="store_true", help="the empty instrument, no preset")
    args = parser.parse_args()
    if shutil.which("ardour7-lua") is None:
        sys.exit("ardour7-lua (Debian package ardour) is not installed")
    reference = [os.path.join(folder, REFERENCE_BUNDLE) for folder in SYSTEM_LV2
                 if os.path.isdir(os.path.join(folder, REFERENCE_BUNDLE))]
    if not reference:
        sys.exit(f"the reference instrument {REFERENCE_BUNDLE} (Debian package ardour) is not installed")

    results = []
    for build in args.build:
        root, env = sandbox(reference[0])
        try:
            bundle = os.path.join(build, "src", "Plugin", "Shell", "MorvelPlugin_artefacts", "Release",
                                  "LV2", "MORVEL.lv2")
            if not os.path.isdir(bundle):
                sys.exit(f"{build} has no LV2 bundle at {bundle}")
            shutil.copytree(bundle, os.path.join(root, "lv2", "MORVEL.lv2"))
            run([os.path.join(build, "tools", "keys", "morvel_keys")], env, 60, "morvel_keys")
            env["MORVEL_INSTRUMENT"] = URI
            if not args.empty:
                run([os.path.join(build, "src", "Plugin", "Shell", "morvel_demo"), "preset",
                     os.path.join(root, "lv2", "MORVEL-Demo.lv2")], env, 120, "morvel_demo")
                env["MORVEL_PRESET"] = args.preset
            print(f"-- MORVEL from {build}", flush=True)
            results.append(session(f"MORVEL ({build})", env, args))
        finally:
            shutil.rmtree(root, ignore_errors=True)
    root, env = sandbox(reference[0])
    try:
        env["MORVEL_INSTRUMENT"] = REFERENCE_URI
        print("-- reference", flush=True)
        results.append(session("Reasonable Synth", env, args))
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print(f"\n{args.instances} instances, {args.seconds} s per stretch, "
          + ("empty instrument" if args.empty else f"preset \"{args.preset}\"")
          + "; cpu = process CPU in % of one core; cycle = µs per instance per cycle"
          + " (mean of the instances' means, lowest, highest mean, highest single cycle);"
          + " build and measure = wall time of the two Ardour runs")
    for result in results:
        show(result)


if __name__ == "__main__":
    main()
