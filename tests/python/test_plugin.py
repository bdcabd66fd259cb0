# What the plugin gives beyond its fixtures: the instrument's last events in a failing test's
# report, the program named by --zqk-sim, and a start that fails saying why.
import subprocess
import sys

import pytest

from zqk3907sim import (Changed, Closed, Control, Error, Event, Host, Note, Opened, Power,
                        Received, Reply, ScenarioStep, SimulatorError)

FAILING = """
import serial

def test_wrong_identity(zqk_sim):
    with serial.Serial(zqk_sim.port, 9600, bytesize=7, parity="E", stopbits=2, rtscts=True,
                       timeout=5) as line:
        line.write(b"n\\n")
        assert line.readline() == b"something else\\r\\n"
"""


def run_pytest(folder, *args):
    (folder / "test_failing.py").write_text(FAILING)
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider",
                           "--basetemp", str(folder / "tmp"), *args, str(folder)],
                          capture_output=True, text=True)


def test_a_failing_test_shows_the_instruments_last_events(tmp_path):
    run = run_pytest(tmp_path)
    assert run.returncode == 1, run.stdout
    assert "zqk3907-sim 0 (/dev/pts/" in run.stdout
    assert "< n\n> ZQK 3907 (ver.10.14)\n" in run.stdout


def test_zqk_sim_names_the_program(tmp_path):
    run = run_pytest(tmp_path, "--zqk-sim", str(tmp_path / "nowhere"))
    assert run.returncode == 1
    assert "nowhere" in run.stdout


def test_a_bad_scenario_fails_the_start_naming_its_line(zqk_sim_factory):
    with pytest.raises(SimulatorError, match=r"line 2: time 1 comes before the time of line 1"):
        zqk_sim_factory(scenario="2 set A0 1\n1 set A0 2\n")


@pytest.mark.parametrize("line, cls, text, extra", [
    ("< A1 5\\r", Received, "A1 5\r", {}),
    ("> ZQK 3907 (ver.10.14)", Reply, "ZQK 3907 (ver.10.14)", {}),
    ("! '6O' is not a valid integer value.", Error, "'6O' is not a valid integer value.", {}),
    ("= A1 5\\r", Changed, "A1 5\r", {"field": "A1", "value": "5\r"}),
    ("= K0 ", Changed, "K0 ", {"field": "K0", "value": ""}),
    ("= HV1 \\x01\\\\", Changed, "HV1 \x01\\", {"field": "HV1", "value": "\x01\\"}),
    ("# ctl set A0 5", Control, "set A0 5", {}),
    ("# scenario cut 2", ScenarioStep, "cut 2", {}),
    ("# host 9600 7E2 rtscts", Host, "9600 7E2 rtscts", {}),
    ("# power off", Power, "off", {"on": False}),
    ("# power on", Power, "on", {"on": True}),
    ("# open /dev/pts/3", Opened, "/dev/pts/3", {}),
    ("# closed", Closed, "", {}),
    ("# 12 event lines dropped: standard output was not read", Note,
     "12 event lines dropped: standard output was not read", {}),
])
def test_event_lines_are_parsed_into_their_types(line, cls, text, extra):
    event = Event.parse(line)
    assert type(event) is cls and event.text == text and event.line == line
    assert {k: getattr(event, k) for k in extra} == extra
    assert event.matches(cls) and event.matches(cls.kind) and event.matches(line)


@pytest.mark.parametrize("record, cls, line", [
    ({"ev": "rx", "line": "A1 5\r"}, Received, "< A1 5\\r"),
    ({"ev": "tx", "line": "ZQK 3907 (ver.10.14)"}, Reply, "> ZQK 3907 (ver.10.14)"),
    ({"ev": "error", "message": "'6O' is not a valid integer value."}, Error,
     "! '6O' is not a valid integer value."),
    ({"ev": "state", "field": "HV1", "value": "\x01\\\x7f"}, Changed, "= HV1 \\x01\\\\\\x7F"),
    ({"ev": "state", "field": "K0", "value": ""}, Changed, "= K0 "),
    ({"ev": "ctl", "command": "set A0 5"}, Control, "# ctl set A0 5"),
    ({"ev": "scenario", "command": "cut 2"}, ScenarioStep, "# scenario cut 2"),
    ({"ev": "host", "news": "attached"}, Host, "# host attached"),
    ({"ev": "host", "line": "9600 7E2 rtscts"}, Host, "# host 9600 7E2 rtscts"),
    ({"ev": "power", "on": False}, Power, "# power off"),
    ({"ev": "open", "port": "tcp 127.0.0.1:5000"}, Opened, "# open tcp 127.0.0.1:5000"),
    ({"ev": "close"}, Closed, "# closed"),
    ({"ev": "dropped", "events": 12}, Note, "# 12 events dropped: the event stream fell behind"),
])
def test_transcript_records_are_parsed_into_the_event_lines_types(record, cls, line):
    # As a Remote reads them from GET /events: the line the program prints for the same event.
    event = Event.from_record(record)
    assert type(event) is cls and event.line == line
