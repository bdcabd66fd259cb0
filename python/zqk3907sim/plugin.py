"""pytest plugin: a fresh instrument for each test.

Fixtures: zqk_sim (a simulator on a pseudo-terminal, started for the test and stopped after it)
and zqk_sim_factory (call it with Simulator's options for more, or other, instruments). Option
--zqk-sim PATH names the program. A failing test's report shows each instrument's last events.
"""

from __future__ import annotations

import pytest

from . import Simulator, find_program

_SIMULATORS = pytest.StashKey[list]()
# Events shown for each instrument of a failing test.
LAST_EVENTS = 40


def pytest_addoption(parser):
    group = parser.getgroup("zqk3907sim", "ZQK 3907 simulator")
    group.addoption(
        "--zqk-sim",
        metavar="PATH",
        default=None,
        help="the zqk3907-sim program to run (default: $ZQK3907_SIM, then PATH)",
    )


@pytest.fixture
def zqk_sim_factory(request):
    """Starts simulators: zqk_sim_factory(port="tcp", seed=1, speed=10, ...) returns one,
    started; all are stopped after the test."""
    program = find_program(request.config.getoption("zqk_sim"))
    started = request.node.stash.setdefault(_SIMULATORS, [])

    def make(port: str = "pty", **options) -> Simulator:
        options.setdefault("program", program)
        sim = Simulator(port, **options)
        sim.start()
        started.append(sim)
        return sim

    yield make
    errors = []
    for sim in reversed(started):
        try:
            sim.stop()
        except Exception as e:  # every one is stopped, the first failure said
            errors.append(e)
    if errors:
        raise errors[0]


@pytest.fixture
def zqk_sim(zqk_sim_factory) -> Simulator:
    """A fresh instrument on a pseudo-terminal of its own."""
    return zqk_sim_factory()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    for i, sim in enumerate(item.stash.get(_SIMULATORS, [])):
        lines = [e.line for e in sim.events[-LAST_EVENTS:]]
        if sim.stderr:
            lines += ["(standard error)"] + sim.stderr.splitlines()
        report.sections.append(
            (f"zqk3907-sim {i} ({sim.opened}): last events", "\n".join(lines))
        )
