#!/usr/bin/env python3
"""What an idle instance costs its host.

    idle_host_test.py <case> --bundles DIR --demo EXE --keys EXE

Cases:
  jalv-idle  one MORVEL instance in jalv on JACK's dummy driver (48 kHz,
             128 frames, real-time mode) beside a reference LV2 plug-in from
             Debian (swh-lv2's amp) in its own jalv, both for the same 30 s
             with no notes. Prints the CPU time each jalv process consumed
             (from /proc, not wall time) as a share of one core, and MORVEL's
             busiest threads; fails only when MORVEL's share exceeds 3 %, a
             guard against regressions well above the goal. On a machine so
             busy that the reference itself costs more than it does on a
             quiet one (1.0 %), the guard grows in the same proportion: the
             scheduler's work for each JACK cycle grows with the load for
             both processes alike. Also prints the wake-ups per second
             (voluntary context switches) of MORVEL's threads besides the
             audio thread.

The sandbox, time limits and skip rule are the plug-in host tests' own
(host_test.py); every process the case starts is stopped, also when it fails.
"""

import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_test  # noqa: E402
from editor_host_test import Processes, tail  # noqa: E402
from host_test import Failure, need  # noqa: E402

REFERENCE_URI = "http://plugin.org.uk/swh-plugins/amp"
SECONDS = 30.0
SETTLE_SECONDS = 5.0
LIMIT_PERCENT = 3.0
REFERENCE_QUIET_PERCENT = 1.0
TICKS = os.sysconf("SC_CLK_TCK")


POLICIES = {0: "OTHER", 1: "FIFO", 2: "RR", 3: "BATCH", 5: "IDLE"}


def cpu_ticks(stat_path):
    """utime + stime of a /proc stat file, and the thread's name and scheduling."""
    with open(stat_path) as stat:
        text = stat.read()
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    scheduling = f"{POLICIES.get(int(fields[38]), fields[38])} {fields[37]}"
    return int(fields[11]) + int(fields[12]), f"{name} ({scheduling})"


def threads(pid):
    """Ticks per thread id of a process, with the threads' names."""
    result = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            result[tid] = cpu_ticks(f"/proc/{pid}/task/{tid}/stat")
        except (OSError, ValueError):
            pass  # a thread that ended meanwhile
    return result


def wakeups(pid):
    """Voluntary context switches per thread id of a process."""
    result = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        result[tid] = int(line.split()[1])
        except (OSError, ValueError):
            pass
    return result


def jalv_idle(box):
    jalv, jackd, jack_wait = need("jalv"), need("jackd"), need("jack_wait")
    if not os.path.isdir("/usr/lib/lv2/amp-swh.lv2"):
        print("SKIP: the reference plug-in (swh-lv2's amp) is not installed")
        sys.exit(host_test.SKIP)
    box.install(keys=True)
    processes = Processes()
    logs = {name: open(box.path("out", f"{name}.log"), "w+") for name in ("jackd", "morvel", "reference")}
    try:
        env = dict(box.env, LV2_PATH=box.path("lv2") + ":/usr/lib/lv2",
                   JACK_DEFAULT_SERVER=f"morvel-idle-{os.getpid()}", JACK_NO_START_SERVER="1",
                   JACK_NO_AUDIO_RESERVATION="1")
        server = processes.start([jackd, "-n", env["JACK_DEFAULT_SERVER"], "-d", "dummy", "-r", "48000",
                                  "-p", "128", "-w", "2667"], env, output=logs["jackd"])
        host_test.run([jack_wait, "-w", "-t", "30"], env, 40)
        if server.poll() is not None:
            raise Failure(f"jackd ended with status {server.returncode}")
        # jalv reads commands from its standard input: an open pipe keeps it running.
        hosts = {
            "morvel": processes.start([jalv, "-n", "morvel", host_test.URI], env, output=logs["morvel"],
                                      stdin=subprocess.PIPE),
            "reference": processes.start([jalv, "-n", "reference", REFERENCE_URI], env,
                                         output=logs["reference"], stdin=subprocess.PIPE),
        }
        time.sleep(SETTLE_SECONDS)  # instantiation and the first blocks are not idle cost
        for name, process in hosts.items():
            if process.poll() is not None:
                raise Failure(f"jalv ({name}) ended with status {process.returncode}")
        before = {name: (cpu_ticks(f"/proc/{p.pid}/stat")[0], threads(p.pid)) for name, p in hosts.items()}
        woken_before = wakeups(hosts["morvel"].pid)
        started = time.monotonic()
        time.sleep(SECONDS)
        elapsed = time.monotonic() - started
        after = {name: (cpu_ticks(f"/proc/{p.pid}/stat")[0], threads(p.pid)) for name, p in hosts.items()}
        woken_after = wakeups(hosts["morvel"].pid)
        for name, process in hosts.items():
            if process.poll() is not None:
                raise Failure(f"jalv ({name}) ended with status {process.returncode}")

        def percent(ticks):
            return 100.0 * ticks / TICKS / elapsed

        shares = {name: percent(after[name][0] - before[name][0]) for name in hosts}
        print(f"idle CPU over {elapsed:.1f} s, % of one core: MORVEL {shares['morvel']:.2f}, "
              f"reference ({REFERENCE_URI}) {shares['reference']:.2f}", flush=True)
        for tid, (ticks, thread) in sorted(after["morvel"][1].items(), key=lambda item: -item[1][0]):
            spent = ticks - before["morvel"][1].get(tid, (0, thread))[0]
            if spent > 0:
                print(f"  MORVEL's jalv, thread {tid} {thread}: {percent(spent):.2f} %")
        for tid, count in sorted(woken_after.items(), key=lambda item: -item[1]):
            woken = count - woken_before.get(tid, 0)
            name = after["morvel"][1].get(tid, (0, "?"))[1]
            if woken > 0:
                print(f"  MORVEL's jalv, thread {tid} {name}: {woken / elapsed:.1f} wake-ups per second")
        limit = LIMIT_PERCENT * max(1.0, shares["reference"] / REFERENCE_QUIET_PERCENT)
        print(f"guard: {limit:.2f} % ({LIMIT_PERCENT} % on a machine where the reference costs at most "
              f"{REFERENCE_QUIET_PERCENT} %)", flush=True)
        if shares["morvel"] > limit:
            raise Failure(f"an idle MORVEL instance costs {shares['morvel']:.2f} % of a core "
                          f"(at most {limit:.2f} % here)")
    finally:
        processes.close()
        for name, stream in logs.items():
            print(f"--- {name} output (end)\n" + tail(stream), flush=True)
            stream.close()


CASES = {"jalv-idle": jalv_idle}


if __name__ == "__main__":
    sys.exit(host_test.run_cases(CASES))
