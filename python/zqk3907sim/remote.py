"""Remote: an instrument that runs elsewhere, steered through its control over HTTP."""

from __future__ import annotations

import http.client
import json
import os
import socket
import threading
import time
import urllib.parse

from .errors import RefusedError, SimulatorError, _answer
from .events import Event, _Events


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
