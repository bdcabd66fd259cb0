# Steering an instrument through its HTTP control, as a suite in another container or on
# another machine does: the client is given the instrument's URL and token, nothing else.
import socket
import subprocess
import threading
import urllib.parse

import pytest
import serial

from zqk3907sim import (Changed, Closed, Control, ControlError, Opened, RefusedError, Remote,
                        Reply, SimulatorError, find_program, unescape)

from conftest import SETTINGS, ask


def test_a_field_set_a_run_and_its_events_as_they_come(zqk_sim_factory):
    sim = zqk_sim_factory("tcp", control_http=True, speed=10, seed=1)
    with Remote(sim.url, token=sim.token) as remote, \
            serial.serial_for_url(sim.port, **SETTINGS) as line:
        remote.ctl("set", "Reading1", "0.1234E+3")
        assert ask(line, "R") == "0.1234E+3\r\n"
        assert remote.wait_for(Reply).text == "0.1234E+3"
        line.write(b"T 3\nG\n")
        assert remote.wait_for("= Running true")
        assert remote.wait_for("= Running false", timeout=10)
        state = remote.state()
        assert (state["Total"], state["Running"]) == ("3", "false")
        assert ask(line, "L") == "3\r\n"


def test_the_events_over_http_are_those_of_standard_output(zqk_sim_factory):
    # The same classes, texts and lines, escapes and all, from the transcript's records.
    sim = zqk_sim_factory("tcp", control_http=True)
    with serial.serial_for_url(sim.port, **SETTINGS) as line:
        line.write(b"n\nA1 \x01\xff5\\\t\nT 6O\n")
        sim.wait_for("! '6O' is not a valid integer value.")
        sim.ctl("set", "HV1", "a b")
        # The state's bytes, as get gives them escaped.
        assert sim.state()["A1"] == "\x01\x7f5\\\t" == unescape(sim.ctl("get", "A1"))
        sim.ctl("power", "off")
        sim.wait_for("# power off")
    sim.wait_for("# host detached")
    sim.remote.wait_for("# host detached")
    seen = lambda events: [(type(e), e.text, e.line) for e in events]  # noqa: E731
    assert seen(sim.remote.events) == seen(sim.events)
    assert len(sim.events) > 10


COMMANDS = [("get", "A0"), ("set", "A0", "5"), ("get", "A0"), ("set A1 7",), ("get",),
            ("set", "Nope", "1"), ("tick", "x"), ("reset",), ("bogus",), ("ping",)]


def test_a_command_over_http_is_answered_as_on_the_control_socket(zqk_sim_factory):
    def answers(sim):
        out = []
        for words in COMMANDS:
            try:
                out.append(sim.ctl(*words))
            except ControlError as e:
                out.append(("error", str(e)))
        return out
    over_socket = answers(zqk_sim_factory("tcp", seed=3))
    over_http = answers(zqk_sim_factory("tcp", seed=3, control_http=True))
    assert over_http == over_socket
    assert ("error", "set Nope 1: unknown field 'Nope'") in over_http


@pytest.mark.parametrize("token, said", [(None, "it needs a token"),
                                         ("not-the-instruments-token", "is not the instrument's")])
def test_a_wrong_or_missing_token_is_refused_saying_so(zqk_sim_factory, token, said):
    sim = zqk_sim_factory("tcp", control_http=True)
    remote = Remote(sim.url, token=token)
    for step, path in [(lambda: remote.ctl("set", "A0", "5"), "ctl"), (remote.state, "state"),
                       (remote.start, "events")]:
        with pytest.raises(RefusedError, match=f"^{sim.url}{path}: refused \\(401\\): .*{said}"):
            step()
    assert remote.ready(), "the probes need no token"
    assert sim.ctl("get", "A0") == "", "nothing got through"


@pytest.mark.parametrize("content, error", [
    (None, "No such file or directory"),
    ("", "its first line is empty"),
])
def test_a_token_file_that_gives_no_token_is_named(tmp_path, content, error):
    path = tmp_path / "token"
    if content is not None:
        path.write_text(content)
    with pytest.raises(SimulatorError, match=f"token file {path}: {error}"):
        Remote("http://127.0.0.1:1", token_file=path)


@pytest.mark.parametrize("url", ["ftp://host:8080", "host:8080", "http://host:8080/?a=1"])
def test_a_url_that_is_not_a_base_url_is_refused(url):
    with pytest.raises(ValueError, match="not an http:// or https:// base URL"):
        Remote(url)


def test_closing_the_client_leaves_no_thread_or_stream(zqk_sim_factory):
    sim = zqk_sim_factory("tcp", control_http=True)
    before = set(threading.enumerate())
    for n in range(3):
        with Remote(sim.url, token=sim.token) as remote:
            remote.ctl("set", "A0", str(n))
            remote.wait_for(f"= A0 {n}")
    assert set(threading.enumerate()) == before


def test_many_instruments_in_another_process_each_under_its_own_path(tmp_path):
    # As a pod of several instruments is reached: its URL, /i/K/, and its token file.
    token = tmp_path / "token"
    token.write_text("a-token-of-at-least-16-chars\n")
    token.chmod(0o600)
    program = subprocess.Popen(
        [find_program(), "--headless", "--instances", "2", "--tcp", "0",
         "--control-http", "127.0.0.1:0", "--control-token-file", str(token)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        said = next(l for l in program.stderr if "control over HTTP at " in l)
        url = said.split(" at ")[1].split()[0]
        with Remote(url + "i/1", token_file=token, since=1) as second:
            assert second.wait_for(Opened).text.startswith("tcp 127.0.0.1:")
            assert second.ready()
            second.ctl("set", "A0", "2")
            assert second.wait_for("= A0 2")
            assert Remote(url + "i/0", token_file=token).state()["A0"] == ""
            program.terminate()
            assert program.wait() == 0
            # The instrument went away: said at once, not after the time given.
            with pytest.raises(TimeoutError, match="the event stream ended"):
                second.wait_for(Closed, timeout=60)
    finally:
        program.kill()
        program.wait()
        program.stderr.close()


class Proxy:
    """A TCP relay, as a proxy between the suite and the instrument is; cut() drops what it
    carries, as a proxy or a network does."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.upstream = (parts.hostname, parts.port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "http://127.0.0.1:%d/" % self.listener.getsockname()[1]
        self.carried, self.threads = [], []
        self._spawn(self._accept)

    def _spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        self.threads.append(thread)

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.upstream)
            self.carried += [client, server]
            self._spawn(self._pump, client, server)
            self._spawn(self._pump, server, client)

    @staticmethod
    def _pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def cut(self):
        # Those carried now: the client's new connection, once it sees the cut, is carried on.
        for s in list(self.carried):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.cut()
        for thread in self.threads:
            thread.join()
        for s in self.carried:
            s.close()


def test_an_event_stream_that_is_cut_is_taken_up_again_missing_nothing(zqk_sim_factory):
    sim = zqk_sim_factory("tcp", control_http=True)
    proxy = Proxy(sim.url)
    try:
        with Remote(proxy.url, token=sim.token) as remote:
            remote.ctl("set", "A0", "1")
            remote.wait_for("= A0 1")
            proxy.cut()
            remote.ctl("set", "A0", "2")  # while it is cut, or after: either way, seen once
            remote.ctl("set", "A0", "3")
            remote.wait_for("= A0 3")
            assert [e.line for e in remote.events if isinstance(e, (Changed, Control))] == [
                "# ctl set A0 1", "= A0 1", "# ctl set A0 2", "= A0 2", "# ctl set A0 3",
                "= A0 3"]
    finally:
        proxy.close()
