"""The ZQK 3907 simulator in a test suite.

Simulator starts ``zqk3907-sim --headless`` on a port of its own, reads its events as they
come, steers it over its control socket (or over HTTP) and stops it cleanly. Remote steers one
that runs elsewhere, another container or machine, through its ``--control-http``. The pytest
plugin (``zqk3907sim.plugin``) gives each test a fresh one.
"""

from __future__ import annotations

import dataclasses
import http.client
import json
import os
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import typing
import urllib.parse
from pathlib import Path
from typing import Iterable, Sequence

__all__ = [
    "Event", "Received", "Reply", "Error", "Changed", "Control", "ScenarioStep", "Host", "Power",
    "Opened", "Closed", "Note", "Simulator", "Remote", "SimulatorError", "ControlError",
    "RefusedError", "find_program", "unescape", "escape",
]

class SimulatorError(RuntimeError):
    """The simulator did not start, stop or answer as it should."""


class ControlError(SimulatorError):
    """A control command was refused; the message is the simulator's reason."""


class RefusedError(SimulatorError):
    """The instrument's HTTP control refused the request: no token, or not its token."""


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


def escape(text: str) -> str:
    r"""The event line's form of text (one char a byte): unescape's inverse."""
    out = []
    for c in text:
        if c in _ESCAPES:
            out.append(_ESCAPES[c])
        elif ord(c) < 32 or ord(c) >= 127:
            out.append(f"\\x{ord(c):02X}")
        else:
            out.append(c)
    return "".join(out)


_ESCAPES = {"\\": "\\\\", "\r": "\\r", "\n": "\\n", "\t": "\\t"}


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

    def __init_subclass__(cls, kind: str = "", **rest) -> None:
        """Each class of event names its kind as it is declared: Reply(Event, kind="reply")."""
        super().__init_subclass__(**rest)
        if kind:
            cls.kind = kind

    @staticmethod
    def parse(line: str, at: float = 0.0) -> "Event":
        for prefix, cls in _TAGS:
            if line.startswith(prefix):
                return cls.made(unescape(line[len(prefix) :]), line, at)
        if line == "# closed":
            return Closed("", line, at)
        return Note(unescape(line[2:] if line.startswith("# ") else line), line, at)

    @staticmethod
    def from_record(record: dict, at: float = 0.0) -> "Event":
        """The event of a transcript record (a line of --transcript, or of GET /events), with
        the line the program prints for it."""
        return Event.parse(_record_line(record), at)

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


class Received(Event, kind="received"):
    """< TEXT: a line from the host, as the log shows it."""


class Reply(Event, kind="reply"):
    """> TEXT: a reply line as the instrument sent it, without CR LF."""


class Error(Event, kind="error"):
    """! MESSAGE: an error, such as a bad T argument, or the line went away."""


@dataclasses.dataclass(frozen=True)
class Changed(Event, kind="changed"):
    """= FIELD VALUE: a field of the instrument took a new value."""

    field: str = ""
    value: str = ""

    @classmethod
    def made(cls, text: str, line: str, at: float) -> "Changed":
        field, _, value = text.partition(" ")
        return cls(text, line, at, field, value)


class Control(Event, kind="control"):
    """# ctl COMMAND: a command came on the control socket."""


class ScenarioStep(Event, kind="scenario"):
    """# scenario COMMAND: a command of the scenario file ran."""


class Host(Event, kind="host"):
    """# host NEWS: attached, detached, refused, or the line it set ("9600 7E2 rtscts")."""


@dataclasses.dataclass(frozen=True)
class Power(Event, kind="power"):
    """# power off | on: the instrument was switched off, or on again and serving."""

    on: bool = False

    @classmethod
    def made(cls, text: str, line: str, at: float) -> "Power":
        return cls(text, line, at, text == "on")


class Opened(Event, kind="open"):
    """# open PORT: the port is open; text is what it serves."""


class Closed(Event, kind="closed"):
    """# closed: the port has been given back."""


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


def _record_line(record: dict) -> str:
    """The event line the program prints for a transcript record (as GET /events sends)."""
    if not isinstance(record, dict):
        return "# " + json.dumps(record)
    ev = record.get("ev")

    def text(name: str) -> str:
        return escape(str(record.get(name, "")))

    if ev in _RECORD_TAGS:
        tag, name = _RECORD_TAGS[ev]
        return f"{tag} {text(name)}"
    if ev == "state":
        return f"= {record.get('field', '')} {text('value')}"
    if ev == "power":
        return "# power " + ("on" if record.get("on") else "off")
    if ev == "open":
        return f"# open {record.get('port', '')}"
    if ev == "close":
        return "# closed"
    if ev == "host":
        return f"# host {record.get('news', record.get('line', ''))}"
    if ev == "dropped":
        return f"# {record.get('events')} events dropped: the event stream fell behind"
    return "# " + json.dumps(record)


_RECORD_TAGS = {
    "rx": ("<", "line"),
    "tx": (">", "line"),
    "error": ("!", "message"),
    "ctl": ("# ctl", "command"),
    "scenario": ("# scenario", "command"),
}


class _Events:
    """Events as they come, kept in order, and waited for."""

    def __init__(self) -> None:
        self._events: list[Event] = []
        self._seen = 0
        self._cv = threading.Condition()
        self._ended = False
        self._ended_why = ""

    def _add(self, event: Event) -> None:
        with self._cv:
            self._events.append(event)
            self._cv.notify_all()

    def _end(self, why: str = "") -> None:
        with self._cv:
            self._ended = True
            self._ended_why = why
            self._cv.notify_all()

    @property
    def events(self) -> list[Event]:
        """Every event so far, in order."""
        with self._cv:
            return list(self._events)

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
            ended = f" ({self._ended_why})" if self._ended_why else ""
            raise TimeoutError(
                f"no event {what!r} within {timeout} s{ended}; the last ones:\n  {last}")
        return event

    def mark(self) -> None:
        """From now on wait_for looks only at events that come after this."""
        with self._cv:
            self._seen = len(self._events)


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


class Simulator(_Events):
    """A headless simulator on a fresh port, in a folder of its own, as a context manager.

    port: "pty" (a pseudo-terminal; .port is its path), "tcp" or "rfc2217" (a free port on
    127.0.0.1; .port is a pyserial URL, socket:// or rfc2217://). The other options are the
    program's: seed, speed, poll_ms, pace, reply_delay (ms, or "MS:J"), lenient_line, tcp_idle,
    scenario (a file, or the text of one); args adds any more.

    control_http: True (a free port on 127.0.0.1) or "[HOST:]PORT" serves its control over
    HTTP too (.url, .token), and ctl() and state() go that way, through .remote. token: the
    token it asks for; by default a fresh one, so that no other user of the machine can steer
    it; False for none.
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
        control_http: bool | str = False,
        token: str | bool | None = None,
    ):
        super().__init__()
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
        self.control_http = "127.0.0.1:0" if control_http is True else control_http or None
        self.token = (secrets.token_hex(24) if token is None or token is True
                      else token or None) if self.control_http else None
        self.folder: Path | None = None
        self.process: subprocess.Popen | None = None
        self.port: str | None = None
        self.opened: str | None = None
        self.started_in: float | None = None
        self.url: str | None = None
        self.remote: Remote | None = None
        self._reader: threading.Thread | None = None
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
        if self.control_http:
            cmd += ["--control-http", self.control_http]
            if self.token:
                cmd += ["--control-token-file", str(self.folder / "token")]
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
            if self.token:
                # The program takes a token file that is its user's alone.
                fd = os.open(self.folder / "token", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                with os.fdopen(fd, "w") as f:
                    f.write(self.token + "\n")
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
            if self.control_http:
                self.url = self._served_at(began + self.start_timeout - time.monotonic())
                self.remote = Remote(self.url, token=self.token, since=1).start()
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
            if self.remote:
                self.remote.close()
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
        if self.remote:
            self.remote.close()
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
            self._add(Event.parse(raw.rstrip("\n"), time.monotonic()))
        self._end("the program ended")

    def _read_stderr(self) -> None:
        for raw in self.process.stderr:
            with self._cv:
                self._stderr.append(raw)
                self._cv.notify_all()
        with self._cv:
            self._stderr_ended = True
            self._cv.notify_all()

    _stderr_ended = False
    _SERVED = "zqk3907-sim: control over HTTP at "

    def _served_at(self, timeout: float) -> str:
        # The program says where it listens on standard error, about when its port opens.
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for raw in self._stderr:
                    if raw.startswith(self._SERVED):
                        return raw[len(self._SERVED) :].split()[0]
                left = deadline - time.monotonic()
                if self._stderr_ended or left <= 0:
                    raise SimulatorError(self._failure("did not say where it serves HTTP"))
                self._cv.wait(left)

    @property
    def stderr(self) -> str:
        """What the program said on standard error."""
        return "".join(self._stderr)

    # Control.
    def ctl(self, *words: str, timeout: float = 5.0) -> str:
        """Runs one control command ("set", "A0", "5" or "set A0 5") and returns what follows its
        "ok" (all the lines before it too, for a bare "get"). Raises ControlError with the
        reason for an "error" answer; over HTTP (control_http) through .remote."""
        if self.remote:
            return self.remote.ctl(*words, timeout=timeout)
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
                if any(l.startswith(("ok", "error")) for l in lines[:-1]):
                    return _answer(line, "\n".join(lines[:-1]))

    def state(self) -> dict[str, str]:
        """Every field of the instrument, by name, its value as text."""
        if self.remote:
            return self.remote.state()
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


class Remote(_Events):
    """An instrument that runs elsewhere (a container, a pod, another machine), steered through
    its --control-http, as a context manager.

    url: its base, "http://HOST:PORT" or, with --instances, "http://HOST:PORT/i/K". token, or
    token_file (its first line): the token of its --control-token-file, when it has one.
    since: None for the events from now on, N for those from record N of the ones it keeps
    (1: all of them, if it has not run long). ctl(), state(), events, wait_for() and mark() are
    as Simulator's; the events are the transcript's records, parsed into the same classes, their
    line as the program prints it.
    """

    # The stream says something every 15 s: this long without a word, and it is gone.
    STREAM_SILENCE = 60.0

    def __init__(
        self,
        url: str,
        *,
        token: str | None = None,
        token_file: str | os.PathLike | None = None,
        since: int | None = None,
        timeout: float = 10.0,
    ):
        super().__init__()
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname or parts.query:
            raise ValueError(f"{url!r} is not an http:// or https:// base URL, such as "
                             "http://HOST:8080 or http://HOST:8080/i/3")
        self.url = url.rstrip("/") + "/"
        self._https = parts.scheme == "https"
        self._netloc = parts.netloc
        self._base = parts.path.rstrip("/")
        if token is not None and token_file is not None:
            raise ValueError("give token or token_file, not both")
        if token_file is not None:
            token = _read_token(token_file)
        if token is not None and not _visible(token):
            raise ValueError("the token is not visible ASCII (no spaces, no line ends)")
        self.token = token
        self.since = since
        self.timeout = timeout
        self._stream: socket.socket | None = None
        self._reader: threading.Thread | None = None
        self._closed = False
        self._lock = threading.Lock()
        self._last_id: int | None = None

    def __enter__(self) -> "Remote":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    # Requests.
    def _connection(self, timeout: float) -> http.client.HTTPConnection:
        kind = http.client.HTTPSConnection if self._https else http.client.HTTPConnection
        return kind(self._netloc, timeout=timeout)

    def _request(self, method: str, path: str, body: str | None = None,
                 timeout: float = 5.0) -> str:
        """The text of one request's answer, on a connection of its own: a command is never
        sent twice, as one whose answer was lost could be on a kept connection."""
        conn = self._connection(timeout)
        try:
            response = self._send(conn, method, path, body)
            return response.read().decode("utf-8", "backslashreplace")
        except (OSError, http.client.HTTPException) as e:
            raise SimulatorError(f"{self.url}{path}: {e or type(e).__name__}") from e
        finally:
            conn.close()

    def _send(self, conn, method: str, path: str, body: str | None = None):
        """The response, its body still to read, once its status says it is an answer: 200, or
        422 for a command refused. RefusedError for 401, SimulatorError for anything else."""
        headers = {"Content-Type": "text/plain"} if body is not None else {}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        conn.request(method, self._base + "/" + path, body=body, headers=headers)
        response = conn.getresponse()
        if response.status == 401:
            response.read()
            raise RefusedError(
                f"{self.url}{path}: refused (401): "
                + ("the token is not the instrument's" if self.token else "it needs a token")
                + "; give Remote(token=...) or token_file= the one of its --control-token-file")
        if response.status not in (200, 422):
            raise SimulatorError(f"{self.url}{path}: {response.status} {response.reason}: "
                                 + response.read().decode("utf-8", "backslashreplace").strip())
        return response

    def ctl(self, *words: str, timeout: float = 5.0) -> str:
        """Runs one control command, POST /ctl; as Simulator.ctl."""
        line = " ".join(str(w) for w in words)
        return _answer(line, self._request("POST", "ctl", line, timeout).rstrip("\n"))

    def state(self) -> dict[str, str]:
        """Every field of the instrument, by name, its value as text (GET /state)."""
        return json.loads(self._request("GET", "state"))

    def ready(self) -> bool:
        """Whether its port is open (GET /readyz)."""
        conn = self._connection(5.0)
        try:
            conn.request("GET", self._base + "/readyz")
            return conn.getresponse().status == 200
        except (OSError, http.client.HTTPException) as e:
            raise SimulatorError(f"{self.url}readyz: {e or type(e).__name__}") from e
        finally:
            conn.close()

    # Events.
    def start(self) -> "Remote":
        """Opens the event stream (GET /events) and reads it as it comes; the events from now
        on (or from since) are all seen. Raises RefusedError for a token it does not take."""
        if self._reader is not None:
            return self
        self._closed = False
        response = self._open_stream(self.since)
        self._reader = threading.Thread(target=self._read_stream, args=(response,), daemon=True)
        self._reader.start()
        return self

    def close(self) -> None:
        """Ends the event stream; the events read stay."""
        with self._lock:
            self._closed = True
            if self._stream is not None:
                try:
                    self._stream.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        if self._reader is not None:
            self._reader.join()
            self._reader = None

    def _open_stream(self, since: int | None):
        path = "events" + ("" if since is None else f"?since={since}")
        conn = self._connection(self.timeout)
        try:
            conn.connect()
            # The response takes the socket over: kept, to be shut down from close().
            sock = conn.sock
            response = self._send(conn, "GET", path)
        except (OSError, http.client.HTTPException) as e:
            conn.close()
            raise SimulatorError(f"{self.url}{path}: {e or type(e).__name__}") from e
        except BaseException:
            conn.close()
            raise
        sock.settimeout(self.STREAM_SILENCE)
        with self._lock:
            if self._closed:
                response.close()
                conn.close()
                return None
            self._stream = sock
        return response

    def _read_stream(self, response) -> None:
        why = "the event stream was closed"
        try:
            while response is not None:
                heard = self._read_records(response)
                response.close()
                if self._closed:
                    break
                if not heard:
                    why = "the event stream ended"
                    break
                # Gone in between (a proxy, a network): again, after the last record read.
                try:
                    response = self._open_stream(None if self._last_id is None
                                                 else self._last_id + 1)
                except SimulatorError as e:
                    why = f"the event stream ended: {e}"
                    break
        finally:
            self._end(why)

    def _read_records(self, response) -> bool:
        """Reads Server-Sent Events until the stream ends; whether anything came."""
        heard, data = False, []
        while True:
            try:
                raw = response.readline()
            except (OSError, http.client.HTTPException, ValueError):
                return heard
            if not raw:
                return heard
            heard = True
            line = raw.decode("utf-8", "backslashreplace").rstrip("\r\n")
            if line.startswith("id:") and line[3:].strip().isdigit():
                self._last_id = int(line[3:].strip())
            elif line.startswith("data:"):
                data.append(line[5:].removeprefix(" "))
            elif not line and data:
                text, data = "\n".join(data), []
                try:
                    record = json.loads(text)
                except ValueError:
                    record = text  # not a record: shown as it came
                self._add(Event.from_record(record, time.monotonic()))


def _read_token(path: str | os.PathLike) -> str:
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            token = f.readline().rstrip("\r\n")
    except OSError as e:
        raise SimulatorError(f"token file {os.fspath(path)}: {e.strerror}") from e
    if not token:
        raise SimulatorError(f"token file {os.fspath(path)}: its first line is empty")
    return token


def _visible(token: str) -> bool:
    return bool(token) and all(33 <= ord(c) <= 126 for c in token)
