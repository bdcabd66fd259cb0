"""The ZQK 3907 simulator in a test suite.

Simulator starts ``zqk3907-sim --headless`` on a port of its own, reads its events as they
come, steers it over its control socket and stops it cleanly. The pytest plugin
(``zqk3907sim.plugin``) gives each test a fresh one.
"""

from __future__ import annotations

import dataclasses
import os
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import typing
from pathlib import Path
from typing import Iterable, Sequence

__all__ = [
    "Event", "Received", "Reply", "Error", "Changed", "Control", "ScenarioStep", "Host", "Power",
    "Opened", "Closed", "Note", "Simulator", "SimulatorError", "ControlError", "find_program",
    "unescape",
]

class SimulatorError(RuntimeError):
    """The simulator did not start, stop or answer as it should."""


class ControlError(SimulatorError):
    """A control command was refused; the message is the simulator's reason."""


def unescape(text: str) -> str:
    r"""The bytes of an event's text: \r \n \t \\ and \xHH written back (one char a byte)."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n in "rnt\\":
                out.append({"r": "\r", "n": "\n", "t": "\t", "\\": "\\"}[n])
                i += 2
                continue
            if n == "x" and i + 3 < len(text):
                out.append(chr(int(text[i + 2 : i + 4], 16)))
                i += 4
                continue
        out.append(c)
        i += 1
    return "".join(out)


@dataclasses.dataclass(frozen=True)
class Event:
    """One event line, parsed into one of the classes below.

    text is what follows the line's tag, unescaped (the received line, the reply, the message,
    the command, "attached", "off", the port); line is the line as printed; at is
    time.monotonic() when it was read. kind names the class ("reply", "changed", ...).
    """

    text: str
    line: str
    at: float = 0.0
    kind: typing.ClassVar[str] = "note"

    @staticmethod
    def parse(line: str, at: float = 0.0) -> "Event":
        for prefix, cls in _TAGS:
            if line.startswith(prefix):
                return cls.made(unescape(line[len(prefix) :]), line, at)
        if line == "# closed":
            return Closed("", line, at)
        return Note(unescape(line[2:] if line.startswith("# ") else line), line, at)

    @classmethod
    def made(cls, text: str, line: str, at: float) -> "Event":
        return cls(text, line, at)

    def matches(self, what) -> bool:
        """what: a class (Reply), a kind ("reply"), a whole line ("> ZQK 3907 (ver.10.14)"), an
        event's text, or a predicate."""
        if isinstance(what, type):
            return isinstance(self, what)
        if callable(what):
            return bool(what(self))
        return self.kind == what or self.line == what or self.text == what

    def __str__(self) -> str:
        return self.line


class Received(Event):
    """< TEXT: a line from the host, as the log shows it."""

    kind = "received"


class Reply(Event):
    """> TEXT: a reply line as the instrument sent it, without CR LF."""

    kind = "reply"


class Error(Event):
    """! MESSAGE: an error, such as a bad T argument, or the line went away."""

    kind = "error"


@dataclasses.dataclass(frozen=True)
class Changed(Event):
    """= FIELD VALUE: a field of the instrument took a new value."""

    field: str = ""
    value: str = ""
    kind = "changed"

    @classmethod
    def made(cls, text: str, line: str, at: float) -> "Changed":
        field, _, value = text.partition(" ")
        return cls(text, line, at, field, value)


class Control(Event):
    """# ctl COMMAND: a command came on the control socket."""

    kind = "control"


class ScenarioStep(Event):
    """# scenario COMMAND: a command of the scenario file ran."""

    kind = "scenario"


class Host(Event):
    """# host NEWS: attached, detached, refused, or the line it set ("9600 7E2 rtscts")."""

    kind = "host"


@dataclasses.dataclass(frozen=True)
class Power(Event):
    """# power off | on: the instrument was switched off, or on again and serving."""

    on: bool = False
    kind = "power"

    @classmethod
    def made(cls, text: str, line: str, at: float) -> "Power":
        return cls(text, line, at, text == "on")


class Opened(Event):
    """# open PORT: the port is open; text is what it serves."""

    kind = "open"


class Closed(Event):
    """# closed: the port has been given back."""

    kind = "closed"


class Note(Event):
    """Any other line: the program's own notices."""


_TAGS = (
    ("< ", Received),
    ("> ", Reply),
    ("! ", Error),
    ("= ", Changed),
    ("# ctl ", Control),
    ("# scenario ", ScenarioStep),
    ("# host ", Host),
    ("# power ", Power),
    ("# open ", Opened),
)
EVENT_TYPES = (Received, Reply, Error, Changed, Control, ScenarioStep, Host, Power, Opened,
               Closed, Note)


def find_program(program: str | os.PathLike | None = None) -> str:
    """The zqk3907-sim to run: the one given, $ZQK3907_SIM, the one on PATH, or the build tree's
    beside this package's source."""
    if program:
        return os.fspath(program)
    if os.environ.get("ZQK3907_SIM"):
        return os.environ["ZQK3907_SIM"]
    found = shutil.which("zqk3907-sim")
    if found:
        return found
    beside = Path(__file__).resolve().parent.parent.parent / "build" / "bin" / "zqk3907-sim"
    if beside.is_file():
        return str(beside)
    raise SimulatorError(
        "zqk3907-sim not found: install it, put it on PATH, or name it "
        "(Simulator(program=...), --zqk-sim PATH or ZQK3907_SIM)"
    )


class Simulator:
    """A headless simulator on a fresh port, in a folder of its own, as a context manager.

    port: "pty" (a pseudo-terminal; .port is its path), "tcp" or "rfc2217" (a free port on
    127.0.0.1; .port is a pyserial URL, socket:// or rfc2217://). The other options are the
    program's: seed, speed, poll_ms, pace, reply_delay (ms, or "MS:J"), lenient_line, tcp_idle,
    scenario (a file, or the text of one); args adds any more.
    """

    def __init__(
        self,
        port: str = "pty",
        *,
        program: str | os.PathLike | None = None,
        seed: int | None = None,
        speed: float | None = None,
        poll_ms: int | None = None,
        pace: bool = False,
        reply_delay: int | str | None = None,
        lenient_line: bool = False,
        tcp_idle: float | None = None,
        scenario: str | os.PathLike | None = None,
        args: Sequence[str] = (),
        start_timeout: float = 10.0,
    ):
        if port not in ("pty", "tcp", "rfc2217"):
            raise ValueError(f"port must be 'pty', 'tcp' or 'rfc2217', not {port!r}")
        self.program = find_program(program)
        self.kind = port
        self.start_timeout = start_timeout
        self._options = {
            "seed": seed,
            "speed": speed,
            "poll_ms": poll_ms,
            "pace": pace,
            "reply_delay": reply_delay,
            "lenient_line": lenient_line,
            "tcp_idle": tcp_idle,
            "scenario": scenario,
        }
        self._extra = list(args)
        self.folder: Path | None = None
        self.process: subprocess.Popen | None = None
        self.port: str | None = None
        self.opened: str | None = None
        self.started_in: float | None = None
        self._events: list[Event] = []
        self._seen = 0
        self._cv = threading.Condition()
        self._reader: threading.Thread | None = None
        self._ended = False
        self._stderr: list[str] = []
        self._err_reader: threading.Thread | None = None

    # The program's command line.
    def command(self) -> list[str]:
        o = self._options
        assert self.folder is not None
        cmd = [self.program, "--headless", "--control", str(self.control_path)]
        if self.kind == "pty":
            cmd += ["--pty", str(self.folder / "zqk")]
        else:
            cmd += ["--" + self.kind, "0"]
        if o["seed"] is not None:
            cmd += ["--seed", str(o["seed"])]
        if o["speed"] is not None:
            cmd += ["--speed", str(o["speed"])]
        if o["poll_ms"] is not None:
            cmd += ["--poll-ms", str(o["poll_ms"])]
        if o["pace"]:
            cmd.append("--pace")
        if o["reply_delay"] is not None:
            cmd += ["--reply-delay", str(o["reply_delay"])]
        if o["lenient_line"]:
            cmd.append("--lenient-line")
        if o["tcp_idle"] is not None:
            cmd += ["--tcp-idle", str(o["tcp_idle"])]
        if o["scenario"] is not None:
            cmd += ["--scenario", str(self._scenario_file(o["scenario"]))]
        return cmd + self._extra

    def _scenario_file(self, scenario: str | os.PathLike) -> Path:
        # A text with a line end is a scenario's text; anything else names a file.
        if isinstance(scenario, str) and "\n" in scenario:
            path = self.folder / "scenario.txt"
            path.write_text(scenario)
            return path
        return Path(scenario)

    @property
    def control_path(self) -> Path:
        assert self.folder is not None
        return self.folder / "control.sock"

    # Starting and stopping.
    def start(self) -> "Simulator":
        """Starts the program and waits for its "# open"; raises SimulatorError, with what it
        said, when it does not open its port."""
        began = time.monotonic()
        self.folder = Path(tempfile.mkdtemp(prefix="zqk3907sim-"))
        try:
            self.process = subprocess.Popen(
                self.command(),
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
                encoding="ascii",
                errors="backslashreplace",
                bufsize=1,
            )
        except BaseException:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise
        self._reader = threading.Thread(target=self._read_events, daemon=True)
        self._reader.start()
        self._err_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._err_reader.start()
        try:
            opened = self._wait(lambda e: isinstance(e, (Opened, Closed)), self.start_timeout, 0)
            if not isinstance(opened, Opened):
                # All it said, before saying it.
                status = self._end_process()
                raise SimulatorError(self._failure(f"did not open its port (status {status})"))
        except BaseException:
            self._kill()
            raise
        self.opened = opened.text
        if self.kind == "pty":
            self.port = opened.text
        else:
            address = opened.text.split(" ", 1)[1]
            self.port = ("socket://" if self.kind == "tcp" else "rfc2217://") + address
        self.started_in = time.monotonic() - began
        return self

    def stop(self, timeout: float = 10.0) -> None:
        """SIGTERM, then waits for "# closed" and exit status 0; the folder is removed. Raises
        SimulatorError when it does not end so."""
        if self.process is None:
            return
        try:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
            try:
                status = self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise SimulatorError(self._failure(f"did not end {timeout} s after SIGTERM"))
            self._reader.join()
            self._err_reader.join()
            if status != 0:
                raise SimulatorError(self._failure(f"ended with status {status}"))
            if not any(isinstance(e, Closed) for e in self.events):
                raise SimulatorError(self._failure('ended without "# closed"'))
        finally:
            self.process = None
            shutil.rmtree(self.folder, ignore_errors=True)

    def _end_process(self) -> int | None:
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.kill()
        status = self.process.wait()
        self._reader.join()
        self._err_reader.join()
        self.process = None
        return status

    def _kill(self) -> None:
        self._end_process()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self) -> "Simulator":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _failure(self, what: str) -> str:
        said = "".join(self._stderr).strip()
        return f"{' '.join(self.command())}: {what}" + (f": {said}" if said else "")

    # Events.
    def _read_events(self) -> None:
        for raw in self.process.stdout:
            event = Event.parse(raw.rstrip("\n"), time.monotonic())
            with self._cv:
                self._events.append(event)
                self._cv.notify_all()
        with self._cv:
            self._ended = True
            self._cv.notify_all()

    def _read_stderr(self) -> None:
        for raw in self.process.stderr:
            self._stderr.append(raw)

    @property
    def events(self) -> list[Event]:
        """Every event so far, in order."""
        with self._cv:
            return list(self._events)

    @property
    def stderr(self) -> str:
        """What the program said on standard error."""
        return "".join(self._stderr)

    def _wait(self, what, timeout: float | None, start: int) -> Event | None:
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cv:
            i = start
            while True:
                while i < len(self._events):
                    if self._events[i].matches(what):
                        self._seen = i + 1
                        return self._events[i]
                    i += 1
                if self._ended:
                    return None
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return None
                self._cv.wait(left)

    def wait_for(self, what, timeout: float = 5.0) -> Event:
        """The next event, after the one the last wait_for returned, that matches what: a class
        (Reply, Power), a kind ("reply", "power"), a whole line ("# power off"), an event's text,
        or a predicate.
        Raises TimeoutError naming what it waited for and the last events."""
        event = self._wait(what, timeout, self._seen)
        if event is None:
            last = "\n  ".join(e.line for e in self.events[-10:])
            raise TimeoutError(f"no event {what!r} within {timeout} s; the last ones:\n  {last}")
        return event

    def mark(self) -> None:
        """From now on wait_for looks only at events that come after this."""
        with self._cv:
            self._seen = len(self._events)

    # Control.
    def ctl(self, *words: str, timeout: float = 5.0) -> str:
        """Runs one control command ("set", "A0", "5" or "set A0 5") and returns what follows its
        "ok" (all the lines before it too, for a bare "get"). Raises ControlError with the
        reason for an "error" answer."""
        line = " ".join(str(w) for w in words)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(str(self.control_path))
            s.sendall(line.encode("ascii", "backslashreplace") + b"\n")
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    raise SimulatorError(f"control socket closed before answering {line!r}")
                answer += chunk
                lines = answer.decode("ascii", "backslashreplace").split("\n")
                last = [l for l in lines[:-1] if l.startswith(("ok", "error"))]
                if last:
                    break
        end = lines.index(last[0])
        if last[0].startswith("error"):
            raise ControlError(f"{line}: {last[0][6:]}")
        before = lines[:end]
        ok = last[0][3:]
        return "\n".join(before + ([ok] if ok else [])) if before else ok

    def state(self) -> dict[str, str]:
        """Every field of the instrument, by name, its value as text."""
        fields = {}
        for line in self.ctl("get").splitlines():
            name, _, value = line.partition(" ")
            fields[name] = unescape(value)
        return fields

    def host(self, command: str | Iterable[str]) -> list[str]:
        """The argument list that runs a host program through `zqk3907-sim host`, so that it
        finds this pseudo-terminal a serial port (7E2, RTS/CTS, modem lines)."""
        words = shlex.split(command) if isinstance(command, str) else list(command)
        return [self.program, "host", "--", *words]
