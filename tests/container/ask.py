"""Asks instruments one line each, as a host does, and prints each first reply line.

Usage: ask.py tcp|rfc2217 LINE PORT...   (on 127.0.0.1; a port that does not answer prints
"no reply" and makes the exit status 1)
       ask.py http URL [BODY [TOKEN]]    (GET, or POST BODY, to HTTP control: prints the
                                          answer's body, after its status and with exit
                                          status 1 when that is not 200)
"""
import socket
import sys
import urllib.error
import urllib.request

import serial


def ask_tcp(port, line):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(line.encode() + b"\n")
        got = b""
        while not got.endswith(b"\r\n"):
            chunk = s.recv(256)
            if not chunk:
                break
            got += chunk
        return got


def ask_rfc2217(port, line):
    # Set up as for the instrument, as a host program would.
    with serial.serial_for_url(f"rfc2217://127.0.0.1:{port}", baudrate=9600, bytesize=7,
                               parity="E", stopbits=2, rtscts=True, timeout=5) as s:
        s.write(line.encode() + b"\n")
        return s.readline()


def ask_http(url, body=None, token=None):
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    request = urllib.request.Request(url, data=body and body.encode(), headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=5) as reply:
            print(reply.read().decode().rstrip("\n"))
            return 0
    except urllib.error.HTTPError as refused:
        with refused:
            print(refused.code, refused.read().decode().rstrip("\n"))
        return 1
    except OSError as e:
        print(f"no answer: {e}")
        return 1


def main():
    if sys.argv[1] == "http":
        return ask_http(*sys.argv[2:])
    mode, line, ports = sys.argv[1], sys.argv[2], sys.argv[3:]
    ask = {"tcp": ask_tcp, "rfc2217": ask_rfc2217}[mode]
    status = 0
    for port in ports:
        try:
            reply = ask(int(port), line).decode(errors="replace")
        except OSError as e:
            reply = f"no reply: {e}"
        if not reply.endswith("\r\n"):
            status = 1
        print(reply.rstrip("\r\n") or "no reply")
    return status


sys.exit(main())
