# The host's side of the line, set up as for the instrument. The suite runs under
# `zqk3907-sim host --`, so that a pseudo-terminal takes these settings as a serial port does.
import pytest
import serial

SETTINGS = dict(baudrate=9600, bytesize=7, parity="E", stopbits=2, rtscts=True, timeout=5)


def open_line(sim):
    return serial.serial_for_url(sim.port, **SETTINGS)


def ask(line, text):
    line.write(text.encode() + b"\n")
    return line.readline().decode()


@pytest.fixture
def line(zqk_sim):
    with open_line(zqk_sim) as port:
        yield port
