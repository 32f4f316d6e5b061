"""Running a benchmark figure in several fresh processes of different memory layout.

A native library's speed can depend on where the allocator happens to put its
buffers, and that placement is fixed for the life of a process by things the
user does not control (the size of the environment, argument lengths, the
Python allocator). One process therefore shows one draw of that lottery. The
helpers here run a benchmark's worker in several fresh processes whose layout
differs (the environment padded by 0 to 4 KiB, with and without
PYTHONMALLOC=malloc) and summarise each figure by its best, median and worst
process; a goal holds only if the worst process meets it.

    from processes import Layout, layouts, run_processes, summarise

    results = run_processes(__file__, ["--worker", "capture", "OXLV-U-0001"], layouts(8))
    best, median, worst = summarise([r["ratio"] for r in results], lower_is_better=True)

The worker is the same script started with `args`; it prints one JSON object
as the last line of its standard output.

A machine shared with others drifts in speed over the minutes a figure takes,
and processes run one after another each see another part of that drift. With
`run_in_turns` the processes are all started first and then measure in turns
(every process one turn a round, several rounds), so that the drift weighs on
each of them alike and what still differs between them is their own; the
worker side is `serve_turns`.
"""
import json
import os
import subprocess
import sys
from dataclasses import dataclass
from statistics import median as _median

PAD_VARIABLE = "OXL_BENCH_LAYOUT_PAD"


@dataclass(frozen=True)
class Layout:
    """One process layout: bytes of environment padding and the Python allocator."""
    pad: int
    malloc: bool

    def describe(self):
        return f"env +{self.pad} B" + (", PYTHONMALLOC=malloc" if self.malloc else "")

    def environment(self, base=None):
        env = dict(os.environ if base is None else base)
        env[PAD_VARIABLE] = "x" * self.pad
        if self.malloc:
            env["PYTHONMALLOC"] = "malloc"
        else:
            env.pop("PYTHONMALLOC", None)
        return env


def layouts(count=8):
    """`count` layouts (at least 2): paddings spread over 0..4 KiB, every other
    one with PYTHONMALLOC=malloc. Odd paddings, so that the layouts do not all
    share one alignment."""
    count = max(2, count)
    pairs = (count + 1) // 2
    out = []
    for i in range(count):
        pad = (i // 2) * 4096 // pairs + 40 * (i % 2) + (i // 2) * 8 + (i % 3) * 16
        out.append(Layout(pad=min(pad, 4096), malloc=i % 2 == 1))
    return out


def _environment(layout, extra_env):
    env = layout.environment()
    for key, value in (extra_env or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run_process(script, args, layout, extra_env=None, timeout=900):
    """Runs `script args` in a fresh Python process with `layout`; returns the
    JSON object its last output line holds, with the layout added."""
    env = _environment(layout, extra_env)
    out = subprocess.run([sys.executable, os.path.abspath(script), *args], env=env, check=True,
                         capture_output=True, text=True, timeout=timeout)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["layout"] = layout.describe()
    return result


def run_processes(script, args, layout_list, extra_env=None):
    """The results of `script args` in one fresh process per layout."""
    return [run_process(script, args, layout, extra_env) for layout in layout_list]


def serve_turns(session):
    """The worker side of run_in_turns. `session.start()` sets up what the
    turns need; then each "turn" line on standard input runs `session.turn()`,
    and "end" (or the end of the input) prints `session.finish()`'s JSON
    object as the last line. A line is printed when set up and after each turn."""
    session.start()
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() != "turn":
            break
        session.turn()
        print("done", flush=True)
    print(json.dumps(session.finish()), flush=True)


def _expect(process, word):
    line = process.stdout.readline()
    if line.strip() != word:
        raise RuntimeError(f"a benchmark worker answered {line.strip()!r} instead of {word!r}"
                           f" (exit status {process.poll()})")


def run_in_turns(script, args, layout_list, turns, extra_env=None):
    """The results of `script args` in one fresh process per layout, as
    run_processes gives them, but measured in turns: the processes are started
    one after another (each waits once it is set up), then every process takes
    one turn a round for `turns` rounds, and ends. The worker serves the turns
    with serve_turns."""
    running = []
    try:
        for layout in layout_list:
            process = subprocess.Popen([sys.executable, os.path.abspath(script), *args],
                                       env=_environment(layout, extra_env), stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)
            running.append((layout, process))
            _expect(process, "ready")
        for _ in range(turns):
            for _, process in running:
                process.stdin.write("turn\n")
                process.stdin.flush()
                _expect(process, "done")
        results = []
        for layout, process in running:
            out, _ = process.communicate("end\n", timeout=300)
            if process.returncode != 0:
                raise RuntimeError(f"a benchmark worker ended with status {process.returncode}")
            result = json.loads(out.strip().splitlines()[-1])
            result["layout"] = layout.describe()
            results.append(result)
        return results
    finally:
        for _, process in running:
            if process.poll() is None:
                process.kill()
                process.wait()


def summarise(values, lower_is_better=True):
    """(best, median, worst) of a figure over processes."""
    ordered = sorted(values)
    if not lower_is_better:
        ordered.reverse()
    return ordered[0], _median(ordered), ordered[-1]
