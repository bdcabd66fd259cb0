"""What goes wrong with a simulator, and a control command's answer read (its "error" raised)."""

from __future__ import annotations


class SimulatorError(RuntimeError):
    """The simulator did not start, stop or answer as it should."""


class ControlError(SimulatorError):
    """A control command was refused; the message is the simulator's reason."""


class RefusedError(SimulatorError):
    """The instrument's HTTP control refused the request: no token, or not its token."""


def _answer(line: str, answer: str) -> str:
    """What follows a control reply's "ok" (the lines before it too); ControlError for "error"."""
    lines = answer.split("\n")
    last = next((i for i, l in enumerate(lines) if l.startswith(("ok", "error"))), None)
    if last is None:
        raise SimulatorError(f"{line}: not a control reply: {answer!r}")
    if lines[last].startswith("error"):
        raise ControlError(f"{line}: {lines[last][6:]}")
    before = lines[:last]
    ok = lines[last][3:]
    return "\n".join(before + ([ok] if ok else [])) if before else ok

