# A host's test suite as a user writes it, with the zqk3907sim plugin's fixtures.
import subprocess
import sys
import textwrap

import pytest
import serial

from zqk3907sim import Changed, Error, Power, Reply

from conftest import SETTINGS, ask, open_line

IDENTITY = "ZQK 3907 (ver.10.14)\r\n"


def test_identity(zqk_sim, line):
    assert ask(line, "n") == IDENTITY
    assert zqk_sim.wait_for(Reply).text == "ZQK 3907 (ver.10.14)"


def test_parameters_are_stored_as_the_host_sends_them(zqk_sim, line):
    for command in ("A0 12.5", "F1 3", "K4 0.25", "M5"):
        line.write(command.encode() + b"\n")
    assert zqk_sim.wait_for(lambda e: isinstance(e, Changed) and e.field == "Mode").value == "6"
    state = zqk_sim.state()
    assert (state["A0"], state["F1"], state["K4"]) == ("12.5", "3", "0.25")


def test_a_run_at_ten_times_the_speed_ends_at_its_time(zqk_sim_factory):
    sim = zqk_sim_factory(speed=10, seed=1)
    with open_line(sim) as line:
        line.write(b"T 3\nG\n")
        assert sim.wait_for("= Running true")
        assert sim.wait_for("= Running false", timeout=10)
        assert ask(line, "L") == "3\r\n"


def test_a_bad_time_is_an_error_line_and_changes_nothing(zqk_sim, line):
    line.write(b"T 6O\n")
    assert zqk_sim.wait_for(Error).text == "'6O' is not a valid integer value."
    assert zqk_sim.ctl("get", "Total") == "0"


@pytest.mark.parametrize("value", ["1", "2"])
def test_reset_between_tests_gives_the_instrument_as_at_start(zqk_sim, line, value):
    zqk_sim.ctl("set", "A0", value)
    line.write(b"T 30\nG\n")
    zqk_sim.wait_for("= Running true")
    zqk_sim.ctl("mute", "on")
    zqk_sim.ctl("reset")
    assert zqk_sim.wait_for("= Running false")
    assert zqk_sim.state() == {f: ("0" if f in NUMBERS else "false" if f == "Running" else "")
                               for f in zqk_sim.state()}
    assert ask(line, "n") == IDENTITY, "mute ends with the reset"


NUMBERS = {"Elapsed", "Total", "Mode", "RandR1", "RandR2"}

POWER_HOST = textwrap.dedent("""
    import sys, time, serial
    port = serial.Serial(sys.argv[1], 9600, bytesize=7, parity="E", stopbits=2, rtscts=True,
                         timeout=1)
    def lines_are(on):
        # The simulator tells the host's side as it switches; waits for that, not for a time.
        deadline = time.monotonic() + 10
        while (port.cts, port.dsr, port.cd) != (on,) * 3:
            if time.monotonic() > deadline:
                sys.exit(f"CTS, DSR and CD are not {on}")
            time.sleep(0.01)
    for step in sys.stdin:
        step = step.strip()
        if step in ("on", "off"):
            lines_are(step == "on")
        else:
            port.write(step.encode() + b"\\n")
        print(step, port.readline() if step == "n" else "", flush=True)
""")


def test_power_off_and_on_as_a_pyserial_host_sees_it(zqk_sim):
    host = subprocess.Popen(zqk_sim.host([sys.executable, "-c", POWER_HOST, zqk_sim.port]),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    def step(text):
        host.stdin.write(text + "\n")
        host.stdin.flush()
        return host.stdout.readline().strip()
    assert step("on") == "on"
    assert step("n") == "n b'ZQK 3907 (ver.10.14)\\r\\n'"
    zqk_sim.ctl("set", "A0", "5")
    zqk_sim.ctl("power", "off")
    assert zqk_sim.wait_for(Power).on is False
    assert step("off") == "off"
    assert step("n") == "n b''", "a switched-off instrument answers nothing"
    zqk_sim.ctl("power", "on")
    zqk_sim.wait_for("# power on")
    assert step("on") == "on"
    assert step("n") == "n b'ZQK 3907 (ver.10.14)\\r\\n'"
    host.stdin.close()
    assert host.wait() == 0
    assert zqk_sim.state()["A0"] == "", "on again as at program start"


SCENARIO = """\
# readings and a pulled cable
0.1 set Reading1 0.5E+3
0.2 set Reading3 0.25E+2
1.0 cut 1500
"""


def test_a_scenario_of_readings_and_a_cut(zqk_sim_factory):
    sim = zqk_sim_factory(scenario=SCENARIO, seed=7)
    with open_line(sim) as line:
        sim.wait_for("# scenario set Reading3 0.25E+2")
        assert ask(line, "R") == "0.5E+3\r\n"
        assert ask(line, "P1") == "0.25E+2\r\n"
        sim.wait_for("# scenario cut 1500")
        line.timeout = 0.5
        assert ask(line, "n") == "", "the cable is out"
        line.timeout = 5
        while ask(line, "n") != IDENTITY:  # each try is one line time-out, until it is back
            pass


@pytest.mark.parametrize("port", ["tcp", "rfc2217"])
def test_tcp_and_rfc2217_ports(zqk_sim_factory, port):
    sim = zqk_sim_factory(port)
    assert sim.port.startswith(("socket://127.0.0.1:", "rfc2217://127.0.0.1:"))
    with serial.serial_for_url(sim.port, **SETTINGS) as line:
        assert ask(line, "n") == IDENTITY
        if port == "rfc2217":
            assert (line.cts, line.dsr, line.cd) == (True, True, True)
    sim.wait_for("# host detached")


@pytest.mark.parametrize("n", range(16))
def test_sixteen_in_parallel(zqk_sim, line, n):
    line.write(f"A{n % 4} {n}\n".encode())
    assert zqk_sim.wait_for(Changed).value == str(n)
    assert ask(line, "n") == IDENTITY
