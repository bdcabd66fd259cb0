"""The simulator's events: each line parsed into a class of its own, and waited for as they come."""

from __future__ import annotations

import dataclasses
import json
import threading
import time
import typing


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

