#!/usr/bin/python3
"""A second RFC 2217 server, beside ser2net, for the tests and the network benchmark:
python3-serial's PortManager in front of a serial device, one client at a time, on 127.0.0.1.

Usage: rfc2217_server.py DEVICE PORT
Prints "listening" once it accepts connections; ends on SIGTERM or SIGINT.
"""
import signal
import socket
import sys
import threading

import serial
import serial.rfc2217


class Port(serial.Serial):
    """A serial port whose modem lines may not exist (a pseudo-terminal has none): setting
    them does nothing there, and they read as asserted."""

    def _update_dtr_state(self):
        try:
            super()._update_dtr_state()
        except OSError:
            pass

    def _update_rts_state(self):
        try:
            super()._update_rts_state()
        except OSError:
            pass

    def _line(self, name):
        try:
            return getattr(super(), name)
        except OSError:
            return name in ("cts", "dsr", "cd")

    cts = property(lambda self: self._line("cts"))
    dsr = property(lambda self: self._line("dsr"))
    ri = property(lambda self: self._line("ri"))
    cd = property(lambda self: self._line("cd"))


class Connection:
    """What PortManager writes its answers to: the client's socket, one write at a time."""

    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()

    def write(self, data):
        with self.lock:
            self.sock.sendall(data)


def serve(device, client):
    port = Port(device, baudrate=19200, timeout=0.5)
    connection = Connection(client)
    manager = serial.rfc2217.PortManager(port, connection)
    done = threading.Event()

    def to_client():
        # The device's bytes to the client, escaped; and the modem lines now and then.
        while not done.is_set():
            try:
                # Wait for one byte, then take what came with it, so that an answer of the
                # device leaves in one piece.
                data = port.read(1)
                if data and port.in_waiting:
                    data += port.read(port.in_waiting)
                if data:
                    connection.write(b"".join(manager.escape(data)))
                manager.check_modem_lines()
            except (OSError, serial.SerialException):
                break
        done.set()

    reader = threading.Thread(target=to_client, daemon=True)
    reader.start()
    try:
        while not done.is_set():
            data = client.recv(4096)
            if not data:
                break
            port.write(b"".join(manager.filter(data)))
    except (OSError, serial.SerialException):
        pass
    done.set()
    reader.join(2)
    port.close()


def main():
    device, tcp_port = sys.argv[1], int(sys.argv[2])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", tcp_port))
    listener.listen(1)
    print("listening", flush=True)
    while True:
        client, _ = listener.accept()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            serve(device, client)
        finally:
            client.close()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
