"""Simulator: the program run headless on a port of its own, steered and stopped cleanly."""

from __future__ import annotations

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
from pathlib import Path
from typing import Iterable, Sequence

from .errors import SimulatorError, _answer
from .events import Closed, Event, Opened, _Events, unescape
from .remote import Remote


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
