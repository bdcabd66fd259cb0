"""Control over HTTP end to end, as a test suite in another pod steers the instrument: Python's
own HTTP client for the commands, the state, the probes and the event stream (Server-Sent
Events), pyserial on the instrument's TCP line.

Usage: control_http_test.py PATH/zqk3907-sim [unittest options]
       (ZQK_WINE=PATH/wine64 runs a Windows program under Wine)
"""

import http.client
import json
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import serial

PROGRAM = []
# Generous: a loaded machine, or Wine, may take seconds to start a process.
WAIT = 30
TOKEN = "s3cret-token-for-the-tests-0123456789"


class Simulator:
    """The program, headless, with its HTTP address read from what it says on standard error."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([*PROGRAM, "--headless", *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.notes = queue.Queue()
        self.events = queue.Queue()
        self.stderr_lines = []
        self._readers = [threading.Thread(target=self._gather, args=(s, q), daemon=True)
                         for s, q in ((self.proc.stdout, self.events), (self.proc.stderr, None))]
        for reader in self._readers:
            reader.start()
        self.url = self.note(r"control over HTTP at (http://\S+/)").group(1)

    def _gather(self, stream, into):
        for raw in stream:
            line = raw.decode(errors="replace").rstrip("\r\n")
            if into is None:
                self.stderr_lines.append(line)
                self.notes.put(line)
            else:
                into.put(line)

    def note(self, pattern):
        """The first line on standard error from now on that matches pattern."""
        end = time.monotonic() + WAIT
        while True:
            try:
                line = self.notes.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"nothing like {pattern!r} on standard error: "
                                     f"{self.stderr_lines}") from None
            if found := re.search(pattern, line):
                return found

    def event(self, prefix):
        end = time.monotonic() + WAIT
        while True:
            line = self.events.get(timeout=max(0.0, end - time.monotonic()))
            if line.startswith(prefix):
                return line

    def stop(self):
        self.proc.terminate()
        try:
            return self.proc.wait(timeout=WAIT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            for reader in self._readers:
                reader.join(WAIT)
            self.proc.stdout.close()
            self.proc.stderr.close()


def request(url, body=None, token=None, json_body=None, method=None):
    """(status, body text) of one request."""
    headers = {}
    if token is not None:
        headers["Authorization"] = f"Bearer {token}"
    if json_body is not None:
        body = json.dumps(json_body)
        headers["Content-Type"] = "application/json"
    data = body.encode() if isinstance(body, str) else body
    req = urllib.request.Request(url, data=data, headers=headers, method=method)
    try:
        with urllib.request.urlopen(req, timeout=WAIT) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as refused:
        with refused:
            return refused.code, refused.read().decode()


class EventStream:
    """GET /events, its records parsed as they come."""

    def __init__(self, url, query="", token=None):
        parts = urllib.parse.urlsplit(url)
        self.conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=WAIT)
        headers = {"Authorization": f"Bearer {token}"} if token else {}
        self.conn.request("GET", parts.path + "events" + query, headers=headers)
        self.reply = self.conn.getresponse()
        assert self.reply.status == 200, self.reply.status
        assert self.reply.getheader("Content-Type") == "text/event-stream"

    def next(self):
        """(id or None, record) of the next event."""
        ident = None
        while True:
            line = self.reply.fp.readline().decode()
            if not line:
                raise AssertionError("the event stream ended")
            line = line.rstrip("\n")
            if line.startswith("id: "):
                ident = int(line[4:])
            elif line.startswith("data: "):
                return ident, json.loads(line[6:])

    def until(self, want):
        """Records up to and with the first for which want(record) holds."""
        seen = []
        while True:
            seen.append(self.next())
            if want(seen[-1][1]):
                return seen

    def close(self):
        # The reply holds the socket open as well.
        self.reply.close()
        self.conn.close()


class OneInstrument(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator("--tcp", "0", "--control-http", "0", "--seed", "3")
        self.addCleanup(self.sim.stop)
        self.port = int(self.sim.event("# open tcp ").rsplit(":", 1)[1])

    def test_steered_and_watched_through_http_only(self):
        # The probes: alive at once, ready once the port is open.
        self.assertEqual(request(self.sim.url + "healthz"), (200, "ok\n"))
        end = time.monotonic() + WAIT
        while request(self.sim.url + "readyz")[0] != 200:
            self.assertLess(time.monotonic(), end, "never ready")
        events = EventStream(self.sim.url)
        self.addCleanup(events.close)
        # A field set, and the run started, in both forms of the body.
        self.assertEqual(request(self.sim.url + "ctl", "set Total 3\n"), (200, "ok\n"))
        status, body = request(self.sim.url + "ctl", json_body={"command": ["set", "Running",
                                                                            "true"]})
        self.assertEqual((status, json.loads(body)), (200, {"ok": True, "reply": "ok"}))
        seen = events.until(lambda r: r.get("field") == "Running")
        self.assertEqual([r for _, r in seen],
                         [{"t": seen[0][1]["t"], "ev": "ctl", "command": "set Total 3"},
                          {"t": seen[1][1]["t"], "ev": "state", "field": "Total", "value": "3"},
                          {"t": seen[2][1]["t"], "ev": "ctl", "command": "set Running true"},
                          {"t": seen[3][1]["t"], "ev": "state", "field": "Running",
                           "value": "true"}])
        ids = [i for i, _ in seen]
        self.assertEqual(ids, list(range(ids[0], ids[0] + 4)))
        # The run goes to its end; the stream tells it as it happens.
        self.assertEqual(request(self.sim.url + "ctl", "tick 3"), (200, "ok 3\n"))
        events.until(lambda r: r.get("field") == "Running" and r["value"] == "false")
        state = json.loads(request(self.sim.url + "state")[1])
        self.assertEqual((state["Total"], state["Elapsed"], state["Running"]), ("3", "3", "false"))
        # The host's line shows in the stream as in the transcript.
        with serial.serial_for_url(f"socket://127.0.0.1:{self.port}", timeout=WAIT) as host:
            host.write(b"n\n")
            self.assertEqual(host.readline(), b"ZQK 3907 (ver.10.14)\r\n")
        records = [r for _, r in events.until(lambda r: r["ev"] == "tx")]
        self.assertIn({"t": records[-2]["t"], "ev": "rx", "line": "n"}, records)
        # A reader that comes later asks from a number on, and gets the same records.
        again = EventStream(self.sim.url, f"?since={ids[0]}")
        self.addCleanup(again.close)
        self.assertEqual(again.next(), seen[0])

    def test_refusals_say_why(self):
        cases = [
            # (path, body, method, status, words in the body)
            ("ctl", "bogus", None, 422, "error unknown command 'bogus'"),
            ("ctl", "set Nothing 1", None, 422, "error unknown field"),
            ("ctl", "ping\nping", None, 400, "one command a request"),
            ("ctl", "", None, 400, "no command"),
            ("ctl", None, "GET", 405, "use POST"),
            ("state", "x", "POST", 405, "use GET"),
            ("i/0/ctl", "ping", None, 404, "no such path"),
            ("events?since=x", None, None, 400, "since=N"),
            ("ctl", "x" * (64 * 1024 + 1), None, 413, "larger than 65536 bytes"),
        ]
        for path, body, method, status, words in cases:
            with self.subTest(path=path, body=(body or "")[:20], method=method):
                got, text = request(self.sim.url + path, body, method=method)
                self.assertEqual(got, status, text)
                self.assertIn(words, text)
        # A header past its bound, on a connection of its own.
        parts = urllib.parse.urlsplit(self.sim.url)
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=WAIT)
        conn.request("GET", "/state", headers={"X-Padding": "x" * (8 * 1024)})
        self.assertEqual(conn.getresponse().status, 431)
        conn.close()
        got, text = request(self.sim.url + "ctl", json_body={"command": "ping"})
        self.assertEqual((got, "not {\"command\"" in text), (400, True), text)
        # Still serving after all of them.
        self.assertEqual(request(self.sim.url + "ctl", "ping"), (200, "ok\n"))


    def test_clients_past_the_bound_are_turned_away_until_one_leaves(self):
        parts = urllib.parse.urlsplit(self.sim.url)
        # Each served: it has had its answer, and stays, kept alive.
        held = []
        for _ in range(64):
            conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=WAIT)
            conn.request("GET", "/healthz")
            self.assertEqual(conn.getresponse().read(), b"ok\n")
            held.append(conn)
        got, text = request(self.sim.url + "healthz")
        self.assertEqual(got, 503)
        self.assertIn("too many clients at once (64)", text)
        self.sim.note(r"64 clients at once; turning more away")
        held.pop().close()
        # The server learns of the close when it reads it: until then the next is turned away.
        end = time.monotonic() + WAIT
        while request(self.sim.url + "healthz")[0] != 200:
            self.assertLess(time.monotonic(), end, "no room after a client left")
        for conn in held:
            conn.close()
        # Event streams hold their places as long as their readers stay, and give them back
        # when they go.
        streams = [EventStream(self.sim.url) for _ in range(64)]
        self.assertEqual(request(self.sim.url + "healthz")[0], 503)
        for stream in streams:
            stream.close()
        end = time.monotonic() + WAIT
        while request(self.sim.url + "healthz")[0] != 200:
            self.assertLess(time.monotonic(), end, "no room after the readers left")

    def test_quit_is_answered_before_the_program_ends(self):
        self.assertEqual(request(self.sim.url + "ctl", "quit"), (200, "ok\n"))
        self.assertEqual(self.sim.proc.wait(timeout=WAIT), 0)
        self.sim.event("# closed")


class WithToken(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.token_file = os.path.join(self.dir.name, "token")
        with open(os.open(self.token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(TOKEN + "\n")

    def start(self, *args):
        sim = Simulator("--tcp", "0", "--control-token-file", self.token_file, *args)
        self.addCleanup(sim.stop)
        return sim

    def test_refused_without_the_token_and_with_a_wrong_one(self):
        sim = self.start("--control-http", "0")
        for token in (None, "", TOKEN[:-1], TOKEN + "x", "x" * len(TOKEN)):
            with self.subTest(token=token):
                self.assertEqual(request(sim.url + "ctl", "set Total 9", token=token)[0], 401)
                self.assertEqual(request(sim.url + "state", token=token)[0], 401)
        sim.note(r"refused (a request|\d+ requests) without the right token")
        # Refused commands did nothing; the right token is taken, and probes need none.
        state = json.loads(request(sim.url + "state", token=TOKEN)[1])
        self.assertEqual(state["Total"], "0")
        self.assertEqual(request(sim.url + "ctl", "set Total 9", token=TOKEN), (200, "ok\n"))
        self.assertEqual(request(sim.url + "healthz")[0], 200)
        stream = EventStream(sim.url, "?since=1", token=TOKEN)
        self.addCleanup(stream.close)
        self.assertEqual(stream.until(lambda r: r["ev"] == "ctl")[-1][1]["command"], "set Total 9")

    def test_other_addresses_need_a_token_file_of_the_users_own(self):
        refused = subprocess.run([*PROGRAM, "--headless", "--tcp", "0", "--control-http",
                                  "0.0.0.0:0"], capture_output=True, timeout=WAIT)
        self.assertEqual(refused.returncode, 2)
        self.assertIn(b"--control-token-file", refused.stderr)
        if os.name == "posix" and not PROGRAM[0].endswith("wine64"):
            os.chmod(self.token_file, 0o644)
            refused = subprocess.run([*PROGRAM, "--headless", "--tcp", "0", "--control-http",
                                      "0", "--control-token-file", self.token_file],
                                     capture_output=True, timeout=WAIT)
            self.assertEqual(refused.returncode, 1)
            self.assertIn(f"control token file {self.token_file}: others may read".encode(),
                          refused.stderr)


class ManyInstruments(unittest.TestCase):
    def test_each_under_its_number(self):
        sim = Simulator("--instances", "3", "--tcp", "0", "--control-http", "0")
        self.addCleanup(sim.stop)
        end = time.monotonic() + WAIT
        while request(sim.url + "readyz")[0] != 200:
            self.assertLess(time.monotonic(), end, "never ready")
        self.assertEqual(request(sim.url + "i/2/ctl", "set Total 7"), (200, "ok\n"))
        totals = [json.loads(request(sim.url + f"i/{i}/state")[1])["Total"] for i in range(3)]
        self.assertEqual(totals, ["0", "0", "7"])
        self.assertEqual(request(sim.url + "i/1/readyz")[0], 200)
        sim.event("@2 # ctl set Total 7")
        # Each has its events kept, from its own first.
        stream = EventStream(sim.url + "i/2/", "?since=1")
        self.addCleanup(stream.close)
        self.assertEqual(stream.next()[1]["ev"], "open")
        self.assertEqual(stream.until(lambda r: r["ev"] == "ctl")[-1][1]["command"], "set Total 7")
        for path in ("ctl", "i/3/ctl", "i/x/ctl"):
            with self.subTest(path=path):
                got, text = request(sim.url + path, "ping")
                self.assertEqual(got, 404)
                self.assertIn("/i/0/ to /i/2/", text)


if __name__ == "__main__":
    wine = os.environ.get("ZQK_WINE")
    PROGRAM = ([wine] if wine else []) + [sys.argv.pop(1)]
    unittest.main()
