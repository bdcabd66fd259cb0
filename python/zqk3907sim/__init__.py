"""The ZQK 3907 simulator in a test suite.

Simulator starts ``zqk3907-sim --headless`` on a port of its own, reads its events as they
come, steers it over its control socket (or over HTTP) and stops it cleanly. Remote steers one
that runs elsewhere, another container or machine, through its ``--control-http``. The pytest
plugin (``zqk3907sim.plugin``) gives each test a fresh one.
"""

from __future__ import annotations

from .errors import ControlError, RefusedError, SimulatorError
from .events import (EVENT_TYPES, Changed, Closed, Control, Error, Event, Host, Note, Opened,
                     Power, Received, Reply, ScenarioStep, escape, unescape)
from .remote import Remote
from .simulator import Simulator, find_program

__all__ = [
    "Event", "Received", "Reply", "Error", "Changed", "Control", "ScenarioStep", "Host", "Power",
    "Opened", "Closed", "Note", "Simulator", "Remote", "SimulatorError", "ControlError",
    "RefusedError", "find_program", "unescape", "escape",
]
