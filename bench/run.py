#!/usr/bin/env python3
"""Benchmarks of spifeed against a peer, spi-pipe, on the emulated bus.

    python3 bench/run.py [--build DIR] [--big MIB] [--keep DIR]

Both programs move the same bytes in 441-byte blocks at 1 MHz, mode 3, through the bench
(build/spisim and build/libspisim.so). spifeed speaks the client protocol; spi-pipe does not,
so the bench stands in for its client as a sink (every transfer is data). Prints one table
of figures; nothing here passes or fails on speed.

Needs valgrind, strace, binutils (strip) and spi-tools (spi-pipe); python3 alone otherwise.
"""

import argparse
import collections
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

BLOCK = 441
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BENCH_LIB = "libspisim.so"


class Tool:
    """A program under test: how to run it, and how the bench stands in for its client."""

    def __init__(self, name, argv, play, script=""):
        self.name = name
        self.argv = argv
        self.play = play  # the bench's play mode: the client model, or a sink
        self.script = script
        self.script_path = None


def die(message):
    print("bench: " + message, file=sys.stderr)
    sys.exit(1)


def random_file(path, size, seed):
    rng = random.Random(seed)
    with open(path, "wb") as out:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            out.write(rng.randbytes(n))
            left -= n
    return path


def read_stats(path):
    stats = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            stats[key] = value
    return stats


def spisim(build, tool, input_path, work, extra=(), wrap=(), play=None):
    """Runs the tool under the launcher (its play mode, or the one given); returns its
    statistics."""
    stats = os.path.join(work, "stats")
    play = play or tool.play
    mode = ["--rate", "44100"] if play == "realtime" else ["--" + play]
    argv = [os.path.join(build, "spisim"), "-q"] + mode + ["--stdin", input_path, "--stats", stats]
    if tool.script_path:
        argv += ["--script", tool.script_path]
    argv += list(extra) + ["--"] + list(wrap) + tool.argv
    with open(os.devnull, "wb") as null:
        done = subprocess.run(argv, stdout=null, stderr=subprocess.PIPE)
    # spi-pipe ends with status 1 at the end of its input; anything else is a failure.
    if done.returncode not in (0, 1):
        die("%s failed (%d): %s" % (" ".join(argv), done.returncode, done.stderr.decode(errors="replace")))
    return read_stats(stats)


def direct_rusage(build, tool, input_path):
    """Runs the tool alone with the bench preloaded, no launcher: its own resource usage."""
    env = dict(os.environ)
    env["LD_PRELOAD"] = os.path.join(build, BENCH_LIB)
    env["SPISIM_PLAY"] = tool.play
    if tool.script_path:
        env["SPISIM_SCRIPT"] = tool.script_path
    for name in ("SPISIM_LOG", "SPISIM_CAPTURE", "SPISIM_STATS", "SPISIM_VCD", "SPISIM_TIMELINE", "SPISIM_WIRE_TIME"):
        env.pop(name, None)
    with open(input_path, "rb") as stdin, open(os.devnull, "wb") as null:
        child = subprocess.Popen(tool.argv, stdin=stdin, stdout=null, stderr=subprocess.PIPE, env=env)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        err = child.stderr.read()
        child.stderr.close()
    if child.returncode not in (0, 1):
        die("%s failed (%d): %s" % (tool.name, child.returncode, err.decode(errors="replace")))
    return usage


# --- callgrind ---------------------------------------------------------------------------------

def callgrind_costs(path, bench_object):
    """Self cost (Ir) per object, and the inclusive cost of every call that enters the bench
    from outside it: that is all the work the bench does, in whatever object it runs."""
    names = {}
    self_cost = collections.Counter()
    into_bench = 0
    current = None  # object of the current function
    callee = None  # object named for the next call, if it differs
    after_call = False

    def resolve(value):
        m = re.match(r"\((\d+)\)(?: (.*))?$", value)
        if not m:
            return value
        if m.group(2) is not None:
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), value)

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            head = line[0]
            if head.isdigit() or head in "+-*":
                fields = line.split()
                cost = int(fields[1]) if len(fields) > 1 else 0
                if after_call:
                    target = callee if callee is not None else current
                    if bench_object not in (current or "") and bench_object in (target or ""):
                        into_bench += cost
                    after_call = False
                    callee = None
                else:
                    self_cost[current] += cost
                continue
            key, _, value = line.partition("=")
            if key == "ob":
                current = resolve(value)
                callee = None
            elif key == "cob":
                callee = resolve(value)
            elif key == "calls":
                after_call = True
    return self_cost, into_bench


def instructions(build, tool, input_path, work):
    """Instructions of the tool's process per payload byte, two ways."""
    out = os.path.join(work, "callgrind-" + tool.name)
    stats = spisim(build, tool, input_path, work, wrap=["valgrind", "--tool=callgrind", "-q",
                                                        "--callgrind-out-file=" + out])
    payload = int(stats["data_bytes"])
    self_cost, into_bench = callgrind_costs(out, BENCH_LIB)
    total = sum(self_cost.values())
    outside = total - into_bench
    literal = total - sum(v for k, v in self_cost.items() if k and BENCH_LIB in k)
    return outside / payload, literal / payload, out


# --- the other figures ---------------------------------------------------------------------------

def strace_counts(build, tool, input_path, work):
    out = os.path.join(work, "strace-" + tool.name)
    stats = spisim(build, tool, input_path, work, wrap=["strace", "-f", "-c", "-o", out])
    calls = collections.Counter()
    with open(out) as f:
        for line in f:
            fields = line.split()
            # "% time seconds usecs/call calls [errors] syscall"
            if len(fields) >= 5 and re.match(r"[\d.]+$", fields[0]) and fields[-1] != "total":
                calls[fields[-1]] += int(fields[3])
    return calls, stats


def heap_allocations(build, tool, input_path, work):
    log = os.path.join(work, "memcheck-" + tool.name)
    spisim(build, tool, input_path, work, wrap=["valgrind", "--tool=memcheck", "--log-file=" + log])
    with open(log) as f:
        text = f.read()
    m = re.search(r"total heap usage: ([\d,]+) allocs, ([\d,]+) frees, ([\d,]+) bytes allocated", text)
    if not m:
        die("no heap summary in " + log)
    return int(m.group(1).replace(",", "")), int(m.group(3).replace(",", ""))


def stripped_size(path, work):
    out = os.path.join(work, "stripped-" + os.path.basename(path))
    subprocess.run(["strip", "-o", out, path], check=True)
    return os.path.getsize(out)


def fmt_int(n):
    return "{:,}".format(n)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="build directory (default: build/)")
    parser.add_argument("--big", type=int, default=8, help="MiB of input for the instruction and CPU figures")
    parser.add_argument("--keep", help="keep the inputs and raw outputs in this directory")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    for program in ("valgrind", "strace", "strip"):
        if shutil.which(program) is None:
            die(program + " is missing (apt-get install -y valgrind strace binutils)")
    if not os.path.exists(os.path.join(build, "spisim")):
        print("bench: building " + build, file=sys.stderr)
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True)
    subprocess.run(["cmake", "--build", build, "--target", "spifeed", "spisim", "spisim_preload", "tonegen"], check=True,
                   stdout=subprocess.DEVNULL)

    work = args.keep or tempfile.mkdtemp(prefix="spifeed-bench-")
    os.makedirs(work, exist_ok=True)

    tools = [Tool("spifeed", [os.path.join(build, "spifeed")], "instant")]
    peer = shutil.which("spi-pipe")
    if peer is None:
        print("bench: spi-pipe is missing (apt-get install -y spi-tools); measuring spifeed alone", file=sys.stderr)
    else:
        # spi-pipe sets the speed but has no mode option: the node starts in mode 3, as a
        # board's device tree would set it.
        tools.append(Tool("spi-pipe", [peer, "-d", "/dev/spidev1.0", "-s", "1000000", "-b", str(BLOCK)], "sink",
                          "initial-mode 3\n"))
    for tool in tools:
        if tool.script:
            tool.script_path = os.path.join(work, tool.name + ".script")
            with open(tool.script_path, "w") as f:
                f.write(tool.script)

    # Whole blocks only: spi-pipe drops a short last block at the end of its input.
    big_size = (args.big << 20) // BLOCK * BLOCK
    big = random_file(os.path.join(work, "big.bin"), big_size, 1)
    steady = [random_file(os.path.join(work, "steady-%d.bin" % n), BLOCK * n, 2) for n in (1000, 3000)]
    steady_blocks = 2000
    small = random_file(os.path.join(work, "small.bin"), BLOCK * 100, 3)
    rate_input = random_file(os.path.join(work, "rate.bin"), BLOCK * 2000, 4)
    tune = os.path.join(work, "tune.u8")
    with open(tune, "wb") as f:
        subprocess.run([os.path.join(build, "tonegen"), "3"], stdout=f, check=True)

    rows = collections.OrderedDict()
    notes = []

    def put(label, tool, value):
        rows.setdefault(label, {})[tool.name] = value

    for tool in tools:
        print("bench: measuring " + tool.name, file=sys.stderr)
        outside, literal, _ = instructions(build, tool, big, work)
        put("instructions per payload byte, outside the bench", tool, "%.3f" % outside)
        put("  same, every object but libspisim.so", tool, "%.3f" % literal)

        best = None
        for _ in range(5):
            u = direct_rusage(build, tool, big)
            cpu = u.ru_utime + u.ru_stime
            best = cpu if best is None or cpu < best else best
        put("CPU time per MiB (user+sys, bench included)", tool, "%.2f ms" % (best * 1000 / (big_size / (1 << 20))))

        counts = []
        for path in steady:
            calls, stats = strace_counts(build, tool, path, work)
            counts.append((calls, stats))
        (c1, s1), (c2, s2) = counts
        diff = {k: (c2[k] - c1[k]) / steady_blocks for k in set(c1) | set(c2) if c2[k] != c1[k]}
        transfers = (int(s2["transfers"]) - int(s1["transfers"])) / steady_blocks
        syscalls = sum(diff.values())
        parts = ", ".join("%s %.2f" % (k, v) for k, v in sorted(diff.items(), key=lambda kv: -kv[1]))
        put("system calls per block, outside SPI requests (strace)", tool, "%.2f (%s)" % (syscalls, parts))
        put("bus transfers per block (one SPI_IOC_MESSAGE each)", tool, "%.2f" % transfers)
        put("system calls per block on the board", tool, "%.2f" % (syscalls + transfers))

        allocs, allocated = heap_allocations(build, tool, steady[0], work)
        put("heap allocations (whole run)", tool, "%d (%s bytes)" % (allocs, fmt_int(allocated)))

        # VmHWM of the tool's process, as the bench reads it at exit: a fork's peak before the
        # exec (which getrusage would report) does not count.
        rss = min(int(spisim(build, tool, small, work)["peak_rss_kib"]) for _ in range(3))
        put("peak resident memory (bench included)", tool, "%s KiB" % fmt_int(rss))
        put("stripped binary", tool, "%s bytes" % fmt_int(stripped_size(tool.argv[0], work)))

        stats = spisim(build, tool, big, work)
        put("wire bits per payload bit, client never waits", tool,
            "%.4f" % (int(stats["wire_bytes"]) / int(stats["data_bytes"])))
        if tool.play != "sink":
            stats = spisim(build, tool, tune, work, play="realtime")
            put("wire bits per payload bit, real-time client (44100 B/s)", tool,
                "%.4f" % (int(stats["wire_bytes"]) / int(stats["data_bytes"])))
        else:
            put("wire bits per payload bit, real-time client (44100 B/s)", tool, "(no protocol: no pacing)")

        # The best of three runs: the machine's load only ever slows a run down.
        runs = [spisim(build, tool, rate_input, work, extra=["--wire-time"]) for _ in range(3)]
        stats = min(runs, key=lambda st: int(st["last_data_ns"]) - int(st["first_data_ns"]))
        span = int(stats["last_data_ns"]) - int(stats["first_data_ns"])
        bits = int(stats["data_bytes"]) * 8
        late = int(stats["wire_overslept_ns"])
        messages = int(stats["transfers"])
        rate = bits / (span / 1e9)
        put("sustained payload rate, each transfer at wire speed", tool,
            "%.1f kbit/s (%.2f%% of 1 MHz)" % (rate / 1000, rate / 1e6 * 100))
        # The sleeps that stand for the wire wake late by the system's timer latency; taken
        # out, what remains is the wire and the tool's own time between transfers.
        bound = bits / ((span - late) / 1e9)
        put("  same, less the bench's late wake-ups", tool,
            "%.1f kbit/s (%.2f%% of 1 MHz; %.0f us late a message)" % (bound / 1000, bound / 1e6 * 100,
                                                                    late / messages / 1000))

    floors = {
        "instructions per payload byte, outside the bench": "target <= 1.5",
        "system calls per block on the board": "3: one read, two transfers",
        "bus transfers per block (one SPI_IOC_MESSAGE each)": "2 for the protocol",
        "heap allocations (whole run)": "0",
        "wire bits per payload bit, client never waits": "444/441 = %.4f" % (444 / 441),
        "sustained payload rate, each transfer at wire speed": "%.1f kbit/s (441/444 of 1 MHz)" % (441 / 444 * 1000),
    }
    names = [t.name for t in tools]
    print()
    print("| figure | " + " | ".join(names) + " | floor or target |")
    print("|---|" + "---|" * len(names) + "---|")
    for label, values in rows.items():
        print("| %s | %s | %s |" % (label, " | ".join(values.get(n, "-") for n in names), floors.get(label, "")))
    print()
    print("inputs: %d blocks (%d MiB) of random bytes for instructions, CPU time and the never-waiting wire "
          "figure; %d and %d blocks for the steady state (differences per block); %d blocks for memory; "
          "%d blocks at wire speed (best of 3); a 3 s tune for the real-time client."
          % (big_size // BLOCK, args.big, 1000, 3000, 100, 2000))
    for n in notes:
        print(n)
    if args.keep is None:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
