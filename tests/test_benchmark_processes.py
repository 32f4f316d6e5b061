"""The benchmarks' process runner: processes of different layout measuring in turns."""
import os
import sys
import textwrap

import pytest

BENCHMARKS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "benchmarks")
sys.path.insert(0, BENCHMARKS)

from processes import PAD_VARIABLE, layouts, run_in_turns  # noqa: E402

WORKER = textwrap.dedent(f"""
    import os, sys, time
    sys.path.insert(0, {BENCHMARKS!r})
    from processes import serve_turns

    class Session:
        def start(self):
            self.turns = []
            if sys.argv[1] == "fail-at-start":
                raise SystemExit(3)

        def turn(self):
            if sys.argv[1] == "fail-in-turn":
                raise SystemExit(4)
            self.turns.append(time.monotonic_ns())

        def finish(self):
            return {{"turns": self.turns, "pad": len(os.environ.get({PAD_VARIABLE!r}, "")),
                    "malloc": os.environ.get("PYTHONMALLOC") == "malloc", "extra": os.environ.get("EXTRA")}}

    serve_turns(Session())
""")


@pytest.fixture()
def worker(tmp_path):
    path = tmp_path / "worker.py"
    path.write_text(WORKER)
    return str(path)


def test_every_process_takes_its_turns_one_after_another(worker):
    chosen = layouts(3)
    results = run_in_turns(worker, ["ok"], chosen, 4, {"EXTRA": "given"})
    assert [r["layout"] for r in results] == [layout.describe() for layout in chosen]
    for result, layout in zip(results, chosen):
        assert len(result["turns"]) == 4
        assert (result["pad"], result["malloc"], result["extra"]) == (layout.pad, layout.malloc, "given")
    # Round by round: each process's k-th turn comes after every process's
    # (k-1)-th and before any process's (k+1)-th.
    for k in range(1, 4):
        assert max(r["turns"][k - 1] for r in results) < min(r["turns"][k] for r in results)


@pytest.mark.parametrize("mode", ["fail-at-start", "fail-in-turn"])
def test_a_worker_that_fails_is_reported(worker, mode):
    with pytest.raises(RuntimeError, match="benchmark worker"):
        run_in_turns(worker, [mode], layouts(2), 2)
