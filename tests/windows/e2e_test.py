"""The Windows program end to end, under Wine, driven from Linux as a host drives the instrument.

A COM port is a Linux pseudo-terminal that Wine maps to COMn (WINEPREFIX/dosdevices/comN); socat
joins it to a second pseudo-terminal, the host's end, as a virtual null-modem cable does. TCP and
RFC 2217 are reached from pyserial over loopback.

Usage: e2e_test.py PATH/zqk3907-sim.exe [unittest options]
"""

import json
import os
import queue
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

import serial

# pyserial's RFC 2217 client uses calls that Python 3.11 calls old; nothing of ours.
warnings.filterwarnings("ignore", category=DeprecationWarning, module="serial")

WINE = os.environ.get("ZQK_WINE", "/usr/lib/wine/wine64")
EXE = ""
# The instrument's line, as a host sets it up.
LINE = dict(baudrate=9600, bytesize=7, parity="E", stopbits=2, rtscts=True)
IDENTITY = b"ZQK 3907 (ver.10.14)\r\n"
# Generous: Wine starts a process in about half a second on an idle machine, several on a
# loaded one.
WAIT = 30


class Simulator:
    """zqk3907-sim.exe under Wine, its event lines gathered as they come."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([WINE, EXE, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self._new = queue.Queue()
        self._stderr = []
        self._readers = [
            threading.Thread(target=self._gather, args=(self.proc.stdout, self._new), daemon=True),
            threading.Thread(target=self._gather, args=(self.proc.stderr, None), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _gather(self, stream, into):
        for raw in stream:
            line = raw.decode(errors="replace").rstrip("\r\n")
            if into is None:
                self._stderr.append(line)
            else:
                self.lines.append(line)
                into.put(line)

    def wait_for(self, prefix, timeout=WAIT):
        """The first event line from now on that starts with prefix; fails after timeout."""
        end = time.monotonic() + timeout
        while True:
            try:
                line = self._new.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no event line '{prefix}...' within {timeout} s; "
                                     f"events: {self.lines}; stderr: {self._stderr}") from None
            if line.startswith(prefix):
                return line

    def stop(self, sig=None):
        """Ends it (with sig, else lets it end by itself) and returns its exit status."""
        if sig is not None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=WAIT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            # The last lines are in once the streams end.
            for reader in self._readers:
                reader.join(WAIT)
            self.proc.stdout.close()
            self.proc.stderr.close()

    def stderr(self):
        return "\n".join(self._stderr)


def ctl(pipe, *command):
    done = subprocess.run([WINE, EXE, "ctl", pipe, *command], capture_output=True, timeout=WAIT,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.decode().replace("\r\n", "\n")


class NullModem:
    """Two joined pseudo-terminals: one is Wine's COMn, the other the host's port."""

    def __init__(self, number):
        self.dir = tempfile.TemporaryDirectory()
        self.host = os.path.join(self.dir.name, "host")
        sim_end = os.path.join(self.dir.name, "sim")
        self.socat = subprocess.Popen(
            ["socat", f"pty,raw,echo=0,link={sim_end}", f"pty,raw,echo=0,link={self.host}"],
            stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + WAIT
        while not (os.path.exists(sim_end) and os.path.exists(self.host)):
            if time.monotonic() > end:
                raise AssertionError("socat made no pseudo-terminals")
            time.sleep(0.02)
        devices = os.path.join(os.environ["WINEPREFIX"], "dosdevices")
        self.com = os.path.join(devices, f"com{number}")
        if os.path.lexists(self.com):
            os.remove(self.com)
        os.symlink(os.path.realpath(sim_end), self.com)

    def close(self):
        os.remove(self.com)
        self.socat.terminate()
        self.socat.wait()
        self.dir.cleanup()


class OnComPort(unittest.TestCase):
    """A COM port above COM9, which Windows opens as \\\\.\\COMn."""

    def setUp(self):
        self.modem = NullModem(21)
        self.addCleanup(self.modem.close)
        self.pipe = f"zqk-e2e-{os.getpid()}"
        self.sim = Simulator("--headless", "--port", "21", "--control", self.pipe, "--seed", "7")
        self.addCleanup(self.sim.stop, signal.SIGKILL)
        self.sim.wait_for("# open ")
        self.host = serial.Serial(self.modem.host, timeout=WAIT, **LINE)
        self.addCleanup(self.host.close)

    def ask(self, line):
        self.host.write(line)
        return self.host.readline()

    def test_identity_a_run_an_error_and_the_events(self):
        self.assertEqual(self.ask(b"n\n"), IDENTITY)
        self.assertEqual(self.ask(b"vutra\n"), b"DEBUGMODE\r\n")
        self.host.write(b"T 6O\nT 1\nG\n")
        self.sim.wait_for("= Running false")
        self.assertEqual(self.ask(b"L\n"), b"1\r\n")
        self.assertEqual(self.sim.stop(signal.SIGINT), 0, "Ctrl+C ends it as a stop")
        self.assertEqual(self.sim.lines[:8], [
            "# open \\\\.\\COM21",
            "< n",
            "> ZQK 3907 (ver.10.14)",
            "> DEBUGMODE",
            "< T 6O",
            "! '6O' is not a valid integer value.",
            "< T 1",
            "= Total 1",
        ], self.sim.stderr())
        self.assertIn("< L", self.sim.lines)
        self.assertEqual(self.sim.lines[-2:], ["> 1", "# closed"])

    def test_control_pipe_answers_and_quit_ends_the_run(self):
        self.assertEqual(ctl(self.pipe, "ping"), (0, "ok\n"))
        code, reply = ctl(self.pipe, "nonsense")
        self.assertEqual(code, 1)
        self.assertTrue(reply.startswith("error "), reply)
        self.assertEqual(self.ask(b"n\n"), IDENTITY, "the line is served meanwhile")
        self.assertEqual(ctl(self.pipe, "quit"), (0, "ok\n"))
        self.assertEqual(self.sim.stop(), 0)
        self.assertEqual(self.sim.lines[-1], "# closed")

    def test_ctl_names_a_pipe_that_is_not_there(self):
        code, _ = ctl(self.pipe + "-none", "ping")
        self.assertEqual(code, 1)


class OverTheNetwork(unittest.TestCase):
    def serve(self, option, *more):
        sim = Simulator("--headless", option, "127.0.0.1:0", *more)
        self.addCleanup(sim.stop, signal.SIGKILL)
        address = sim.wait_for("# open ").split(" ")[-1]
        return sim, address

    def test_tcp_from_pyserial_a_second_host_after_the_first_and_the_transcript(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        transcript = os.path.join(folder.name, "run.jsonl")
        sim, address = self.serve("--tcp", "--transcript", transcript)
        for _ in range(2):
            with serial.serial_for_url("socket://" + address, timeout=WAIT) as host:
                host.write(b"n\n")
                self.assertEqual(host.readline(), IDENTITY)
            sim.wait_for("# host detached")
        self.assertEqual(sim.stop(signal.SIGINT), 0)
        with open(transcript, "rb") as f:
            events = [json.loads(line) for line in f.read().split(b"\n") if line]
        self.assertEqual([(e["ev"], e.get("line")) for e in events if e["ev"] in ("rx", "tx")],
                         [("rx", "n"), ("tx", "ZQK 3907 (ver.10.14)")] * 2)
        self.assertEqual(events[-1]["ev"], "close")

    def test_rfc2217_from_pyserial_set_up_as_for_the_instrument(self):
        sim, address = self.serve("--rfc2217")
        with serial.serial_for_url("rfc2217://" + address, timeout=WAIT, **LINE) as host:
            host.write(b"n\n")
            self.assertEqual(host.readline(), IDENTITY)
            host.write(b"T x\n")
            sim.wait_for("! ")
        self.assertEqual(sim.stop(signal.SIGINT), 0)


class Storms(unittest.TestCase):
    """Many hosts at the TCP port at once, or one right after another."""

    def setUp(self):
        self.sim = Simulator("--headless", "--tcp", "127.0.0.1:0")
        self.addCleanup(self.sim.stop, signal.SIGKILL)
        address = self.sim.wait_for("# open ").split(" ")[-1]
        self.port = int(address.rsplit(":", 1)[1])

    def connect(self):
        host = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        self.addCleanup(host.close)
        return host

    def ask(self, host):
        host.sendall(b"n\n")
        return host.makefile("rb").readline()

    def test_a_storm_of_hosts_is_turned_away_while_one_is_served(self):
        served = self.connect()
        self.assertEqual(self.ask(served), IDENTITY)
        storm = []
        for _ in range(200):
            host = socket.socket()
            host.setblocking(False)
            host.connect_ex(("127.0.0.1", self.port))
            self.addCleanup(host.close)
            storm.append(host)
        # Each is closed (or reset) by the simulator; none is left waiting.
        waiting = set(storm)
        end = time.monotonic() + WAIT
        while waiting and time.monotonic() < end:
            ready, _, _ = select.select(list(waiting), [], [], 1)
            for host in ready:
                try:
                    if host.recv(16):
                        self.fail("a refused host was sent bytes")
                except OSError:
                    pass
                waiting.discard(host)
        self.assertEqual(len(waiting), 0, f"{len(waiting)} of 200 still wait to be turned away")
        self.assertEqual(self.ask(served), IDENTITY, "the one served is served on")

    def test_a_host_that_comes_as_the_last_leaves_is_served(self):
        for i in range(100):
            with self.subTest(host=i):
                with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT) as host:
                    self.assertEqual(self.ask(host), IDENTITY)
        self.assertEqual(self.sim.stop(signal.SIGINT), 0)
        self.assertNotIn("# host refused", self.sim.lines)


class LongCommandLines(unittest.TestCase):
    """Windows takes a command line of at most 32,767 characters; Wine enforces that too."""

    def test_ctl_with_a_command_longer_than_windows_takes_never_starts(self):
        done = subprocess.run([WINE, EXE, "ctl", "zqk-none", "set", "A0", "x" * 70_000],
                              capture_output=True, timeout=WAIT, stdin=subprocess.DEVNULL,
                              env={**os.environ, "WINEDEBUG": "err+environ"})
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, b"")
        # Wine's own word: the program was never run, so it has nothing to say.
        self.assertIn(b"command line too long", done.stderr)


class Refusals(unittest.TestCase):
    CASES = [
        (["--headless", "--pty"], "--pty: Windows has no pseudo-terminals"),
        (["host", "--", "cmd"], "host: not on Windows"),
        (["--headless", "--port", "257"], "not a port number from 1 to 256"),
        ([], "no port named"),
    ]

    def test_what_cannot_work_here_says_why_with_exit_2(self):
        for args, words in self.CASES:
            with self.subTest(args=args):
                done = subprocess.run([WINE, EXE, *args], capture_output=True, timeout=WAIT,
                                      stdin=subprocess.DEVNULL, env={**os.environ, "DISPLAY": ""})
                self.assertEqual(done.returncode, 2)
                self.assertIn(words, done.stderr.decode())

    def test_a_port_that_is_not_there_is_named(self):
        done = subprocess.run([WINE, EXE, "--headless", "--port", "199"], capture_output=True,
                              timeout=WAIT, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 1)
        self.assertIn("cannot open COM199", done.stderr.decode())


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main()
