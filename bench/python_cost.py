#!/usr/bin/python3
"""What a test costs with the zqk3907sim package: start to ready, a query, a control command
and the stop, over fresh instruments one after another, on a pseudo-terminal and on TCP.

Run through `host`, from the project's folder, with the program built:
  PYTHONPATH=python build/bin/zqk3907-sim host -- python3 bench/python_cost.py [COUNT]
"""

import statistics
import sys
import time

import serial

from zqk3907sim import Simulator

SETTINGS = dict(baudrate=9600, bytesize=7, parity="E", stopbits=2, rtscts=True, timeout=5)


def measure(port, count, **options):
    figures = {"start to ready": [], "open the port (pyserial)": [], "query n": [],
               "ctl get A0": [], "stop": []}
    for _ in range(count):
        began = time.monotonic()
        sim = Simulator(port, **options).start()
        figures["start to ready"].append(time.monotonic() - began)
        began = time.monotonic()
        line = serial.serial_for_url(sim.port, **SETTINGS)
        figures["open the port (pyserial)"].append(time.monotonic() - began)
        line.write(b"n\n")
        line.readline()  # the first query of a fresh line waits for its poll step
        began = time.monotonic()
        line.write(b"n\n")
        assert line.readline() == b"ZQK 3907 (ver.10.14)\r\n"
        figures["query n"].append(time.monotonic() - began)
        began = time.monotonic()
        sim.ctl("get", "A0")
        figures["ctl get A0"].append(time.monotonic() - began)
        line.close()
        began = time.monotonic()
        sim.stop()
        figures["stop"].append(time.monotonic() - began)
    return figures


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    print(f"{count} instruments one after another; median (max) in ms")
    for label, port, options in (("pty", "pty", {}), ("tcp", "tcp", {}),
                                 ("pty, poll_ms=0", "pty", {"poll_ms": 0})):
        for name, values in measure(port, count, **options).items():
            ms = [v * 1000 for v in values]
            print(f"  {label:15} {name:26} {statistics.median(ms):8.1f} ({max(ms):.1f})")


if __name__ == "__main__":
    main()
