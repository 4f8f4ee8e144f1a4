#!/usr/bin/python3
"""Restarts the relay binary the way systemd's socket unit does, and checks
that a client connecting in a loop through the restart is never refused; and
that the relay reports its states on a NOTIFY_SOCKET, as Type=notify expects.

Usage: socket_activation.py RELAY_BINARY

This script plays the service manager: it holds the listening socket for the
whole run and hands it to each relay process as descriptor 3 with LISTEN_FDS
and LISTEN_PID, and it owns the datagram socket the relay notifies. The
listen-address argument it passes cannot be bound, so a relay that ignored
the passed socket would fail at once.
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

UPGRADE = ("GET / HTTP/1.1\r\nHost: relay\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def masked_text(payload: bytes) -> bytes:
    assert len(payload) < 126
    mask = b"\x01\x02\x03\x04"
    return bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class Notifications:
    """The datagram socket a service manager listens on, and what came in."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.received = []

    def wait_for(self, state, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                datagram = self.sock.recv(4096).decode()
            except socket.timeout:
                break
            self.received.append(datagram)
            if state in datagram.split("\n"):
                return datagram
        fail(f"no {state} datagram within {timeout}s; received {self.received}")


def as_descriptor_3(listener):
    """A preexec function that leaves `listener` open as descriptor 3 across the exec."""
    def place():
        if listener.fileno() == 3:
            os.set_inheritable(3, True)  # dup2 onto itself would leave close-on-exec set
        else:
            os.dup2(listener.fileno(), 3)
    return place


def start_relay(binary, listener, notify_path, log):
    """Starts a relay with `listener` as descriptor 3, as systemd passes it."""
    env = {"PATH": "/usr/bin:/bin", "LISTEN_FDS": "1", "NOTIFY_SOCKET": notify_path,
           "RELAY_HEALTH_ADDR": "127.0.0.1:0", "RELAY_RATE_LIMIT": "0", "RELAY_DRAIN_SECONDS": "5"}
    # LISTEN_PID must name the relay itself: the shell sets it to its own pid, then becomes the relay.
    return subprocess.Popen(
        ["/bin/sh", "-c", 'LISTEN_PID=$$ exec "$0" "$@"', binary, "not-an-address"],
        env=env, stdout=log, stderr=subprocess.STDOUT, close_fds=False,
        preexec_fn=as_descriptor_3(listener))


class ClientLoop(threading.Thread):
    """Connects, upgrades and registers, again and again, counting how each attempt ends."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.stop = threading.Event()
        self.served = 0
        self.refused = 0
        self.failed = []
        self.slowest = 0.0

    def attempt(self, n):
        started = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=20) as conn:
                conn.sendall(UPGRADE.encode())
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(4096)
                    if not chunk:
                        raise ConnectionError(f"closed before the upgrade answer: {head!r}")
                    head += chunk
                if not head.startswith(b"HTTP/1.1 101 "):
                    raise ConnectionError(f"upgrade answered {head[:40]!r}")
                conn.sendall(masked_text(f'{{"type":"register","token":"loop-{n:06d}"}}'.encode()))
                time.sleep(0.01)
            self.served += 1
        except ConnectionRefusedError:
            self.refused += 1
        except OSError as error:
            self.failed.append(f"attempt {n}: {error!r}")
        self.slowest = max(self.slowest, time.monotonic() - started)

    def run(self):
        n = 0
        while not self.stop.is_set():
            self.attempt(n)
            n += 1
            time.sleep(0.02)


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as directory:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(128)
        port = listener.getsockname()[1]
        notifications = Notifications(directory)
        logs = [open(os.path.join(directory, f"relay{i}.log"), "w+") for i in range(2)]

        first = start_relay(binary, listener, notifications.path, logs[0])
        notifications.wait_for("READY=1")
        loop = ClientLoop(port)
        loop.start()
        time.sleep(0.5)

        # A reload is announced and its end reported, whatever its outcome.
        first.send_signal(signal.SIGHUP)
        reloading = notifications.wait_for("RELOADING=1")
        if "MONOTONIC_USEC=" not in reloading:
            fail(f"RELOADING=1 without MONOTONIC_USEC: {reloading!r}")
        notifications.wait_for("READY=1")
        time.sleep(0.3)

        # The restart: the old process drains and exits, the port stays
        # open meanwhile, and a new process takes it over a moment later.
        served_before = loop.served
        first.send_signal(signal.SIGTERM)
        notifications.wait_for("STOPPING=1")
        if first.wait(timeout=15) != 0:
            fail(f"the first relay exited with {first.returncode}")
        time.sleep(1.0)
        second = start_relay(binary, listener, notifications.path, logs[1])
        notifications.wait_for("READY=1")
        time.sleep(1.0)
        loop.stop.set()
        loop.join(timeout=30)
        second.send_signal(signal.SIGTERM)
        second.wait(timeout=15)

        for i, log in enumerate(logs):
            log.seek(0)
            text = log.read()
            if "Serving on the socket 127.0.0.1:%d passed by the service manager" % port not in text:
                fail(f"relay {i + 1} did not serve on the passed socket:\n{text}")
        if loop.refused or loop.failed:
            fail(f"{loop.refused} connections refused, failures: {loop.failed[:5]}")
        if served_before == 0 or loop.served <= served_before:
            fail(f"the loop was not served on both sides of the restart ({served_before}, {loop.served})")
        if loop.slowest < 0.5:
            fail(f"no connection waited through the restart (slowest {loop.slowest:.2f}s): nothing was tested")

        # More than one passed descriptor is an operator error, not a guess.
        env = {"PATH": "/usr/bin:/bin", "LISTEN_FDS": "2", "RELAY_HEALTH_ADDR": "127.0.0.1:0"}
        wrong = subprocess.run(["/bin/sh", "-c", 'LISTEN_PID=$$ exec "$0" "$@"', binary, "127.0.0.1:0"],
                               env=env, capture_output=True, text=True, timeout=10, close_fds=False,
                               preexec_fn=as_descriptor_3(listener))
        if wrong.returncode != 1 or "Error: LISTEN_FDS is \"2\"" not in wrong.stderr:
            fail(f"LISTEN_FDS=2 gave status {wrong.returncode}: {wrong.stderr}")

        print(f"restart through the passed socket: {loop.served} connections served, none refused, "
              f"slowest {loop.slowest:.2f}s")


if __name__ == "__main__":
    main()
