#!/usr/bin/python3
"""Pairs an Agent and an App through the relay binary with a client that is
not ours: the asyncio client of the Python `websockets` library (Debian's
python3-websockets), over plain WebSocket and over TLS 1.2 and TLS 1.3.

Usage: python_pairing.py RELAY_BINARY

Each check starts its own relay on 127.0.0.1:0, its health endpoint on
another port the relay binds itself, and kills it at the end.
Prints one PASS or FAIL line per check and a final "N passed, M failed";
exits 1 when any check failed.
"""

import asyncio
import os
import re
import ssl
import subprocess
import sys
import tempfile
import traceback

import websockets

# A bound on a broken relay, not a time limit under test.
BOUND = 10.0

MATCHED = '{"type":"matched"}'
PEER_GONE = '{"type":"peer_gone"}'
REGISTER = '{"type":"register","token":"k"}'
CONNECT = '{"type":"connect","token":"k"}'

# Variables that would change what the relay logs or how it colours it.
DROPPED_ENV = ("NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "TERM", "CI")


class Failure(Exception):
    """A check that did not hold; its text says which and why."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def shown(value, limit=120):
    text = repr(value)
    return text if len(text) <= limit else f"{text[:limit]}... ({len(value)} in all)"


class Relay:
    """The relay binary as a child process, its standard error read line by line."""

    def __init__(self, binary, tls_files=(), settings=None):
        self.args = [binary, "127.0.0.1:0", *tls_files]
        self.settings = settings or {}
        self.lines = []
        self.ended = False
        self.changed = asyncio.Event()
        self.proc = None
        self.reader = None
        self.port = None
        self.health_port = None

    async def __aenter__(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("RELAY_") and k not in DROPPED_ENV}
        # Port 0 for both listeners, read back from the log: a port found free here and handed over
        # could be taken by another process (another test's relay) before the relay binds it.
        env["RELAY_HEALTH_ADDR"] = "127.0.0.1:0"
        env["RELAY_LOG"] = "info"
        # The suite on a machine of many cores, wherever it runs.
        if os.environ.get("RELAY_TEST_WORKERS"):
            env["RELAY_WORKERS"] = os.environ["RELAY_TEST_WORKERS"]
        env.update(self.settings)
        try:
            self.proc = await asyncio.create_subprocess_exec(
                *self.args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        except OSError as error:
            raise Failure(f"cannot start the relay {self.args[0]!r}: {error}") from None
        self.reader = asyncio.create_task(self._read())
        try:
            listening = await self.wait_for_line(r"Signaling server listening on 127\.0\.0\.1:(\d+)$")
            self.port = int(listening.group(1))
            if env["RELAY_HEALTH_ADDR"] == "127.0.0.1:0":
                # A health server that cannot bind is only logged; its line ends the wait at once.
                health = await self.wait_for_line(r"Health/metrics server listening on http://127\.0\.0\.1:(\d+)$"
                                                  r"|Failed to bind health server on ")
                check(health.group(1) is not None, f"the relay's health server did not start:\n{self.log_tail()}")
                self.health_port = int(health.group(1))
        except BaseException:
            await self._stop()
            raise
        return self

    async def __aexit__(self, *exc):
        await self._stop()

    async def _stop(self):
        if self.proc.returncode is None:
            self.proc.kill()
        await self.proc.wait()
        await self.reader

    async def _read(self):
        async for raw in self.proc.stderr:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
            self.changed.set()
        self.ended = True
        self.changed.set()

    def log_tail(self):
        if not self.lines:
            return "    (nothing)"
        return "\n".join(f"    {line}" for line in self.lines[-15:])

    async def wait_for_line(self, pattern):
        """The first log line, from the start, that `pattern` matches."""
        regex = re.compile(pattern)

        async def scan():
            checked = 0
            while True:
                for line in self.lines[checked:]:
                    found = regex.search(line)
                    if found:
                        return found
                checked = len(self.lines)
                if self.ended:
                    raise Failure(f"the relay closed its log without logging {pattern!r}; its log:\n"
                                  f"{self.log_tail()}")
                self.changed.clear()
                await self.changed.wait()

        try:
            return await asyncio.wait_for(scan(), BOUND)
        except asyncio.TimeoutError:
            raise Failure(f"the relay did not log {pattern!r}; its log:\n{self.log_tail()}") from None

    def check_running(self):
        check(self.proc.returncode is None, f"the relay exited with {self.proc.returncode}:\n{self.log_tail()}")


async def connect(uri, client_ip, ssl_context, what):
    # Its own x-real-ip (honoured from loopback peers) keeps every client in its own rate-limit allowance.
    try:
        return await asyncio.wait_for(
            websockets.connect(uri, ssl=ssl_context, extra_headers={"x-real-ip": client_ip},
                               open_timeout=BOUND, close_timeout=BOUND),
            BOUND)
    except asyncio.TimeoutError:
        raise Failure(f"{what}: no WebSocket handshake with {uri}") from None
    except (OSError, ssl.SSLError, websockets.WebSocketException) as error:
        raise Failure(f"{what}: handshake with {uri} failed: {error!r}") from None


async def send(ws, message, what):
    try:
        await asyncio.wait_for(ws.send(message), BOUND)
    except asyncio.TimeoutError:
        raise Failure(f"{what}: send did not finish") from None
    except websockets.ConnectionClosed as error:
        raise Failure(f"{what}: connection closed while sending ({error})") from None


async def expect_message(ws, expected, what):
    try:
        got = await asyncio.wait_for(ws.recv(), BOUND)
    except asyncio.TimeoutError:
        raise Failure(f"{what}: nothing received, expected {shown(expected)}") from None
    except websockets.ConnectionClosed as error:
        raise Failure(f"{what}: connection closed ({error}), expected {shown(expected)}") from None
    check(type(got) is type(expected) and got == expected,
          f"{what}: expected {type(expected).__name__} {shown(expected)}, got {type(got).__name__} {shown(got)}")


async def pair_and_relay(relay, uri, ssl_context=None, check_client=lambda ws, role: None):
    """Agent registers, App connects, both matched, traffic both ways, App leaves, Agent is told."""
    agent = app = None
    try:
        agent = await connect(uri, "192.0.2.1", ssl_context, "Agent")
        check_client(agent, "Agent")
        await send(agent, REGISTER, "Agent register")
        # The App may connect only once the Agent is registered, or it is told there is no Agent.
        await relay.wait_for_line(rf"Agent client \S+ via 127\.0\.0\.1:{agent.local_address[1]} waiting for peer")

        app = await connect(uri, "192.0.2.2", ssl_context, "App")
        check_client(app, "App")
        await send(app, CONNECT, "App connect")
        await expect_message(app, MATCHED, "App's first message")
        await expect_message(agent, MATCHED, "Agent's first message")

        offer = ' {"type":"p2p_offer","sdp":"v=0\\r\\no=- 1 2 IN IP4 0.0.0.0\\r\\n","ü":"✓","n":[1,2.5e3,null]} '
        answer = '{"type":"p2p_answer","nested":{"type":"ping"}}'
        to_agent = bytes(range(256)) * 400  # several TLS records, and a 64-bit frame length
        to_app = b"\x00\xff\x00"
        await send(app, offer, "App p2p text")
        await expect_message(agent, offer, "p2p text relayed to the Agent")
        await send(agent, answer, "Agent p2p text")
        await expect_message(app, answer, "p2p text relayed to the App")
        await send(app, to_agent, "App binary")
        await expect_message(agent, to_agent, "binary relayed to the Agent")
        await send(agent, to_app, "Agent binary")
        await expect_message(app, to_app, "binary relayed to the App")

        try:
            await asyncio.wait_for(app.close(), 2 * BOUND)
        except asyncio.TimeoutError:
            raise Failure("App close did not finish") from None
        await expect_message(agent, PEER_GONE, "Agent after the App left")
        relay.check_running()
    finally:
        for ws in (app, agent):
            if ws is not None:
                ws.transport.abort()


async def plain_pairing(binary):
    async with Relay(binary) as relay:
        await pair_and_relay(relay, f"ws://127.0.0.1:{relay.port}/")


async def idle_agent_stays(binary):
    """The library answers the relay's Pings by itself: an idle Agent outlives the idle limit and pairs."""
    async with Relay(binary, settings={"RELAY_PING_SECONDS": "1", "RELAY_IDLE_TIMEOUT_SECONDS": "3"}) as relay:
        uri = f"ws://127.0.0.1:{relay.port}/"
        agent = app = None
        try:
            agent = await connect(uri, "192.0.2.3", None, "Agent")
            await send(agent, REGISTER, "Agent register")
            await relay.wait_for_line(rf"Agent client \S+ via 127\.0\.0\.1:{agent.local_address[1]} waiting for peer")
            # The idle time is the scenario itself: twice the idle limit, six Ping intervals.
            await asyncio.sleep(6)
            check(not any("silent for" in line for line in relay.lines), f"the idle Agent was ended:\n{relay.log_tail()}")
            app = await connect(uri, "192.0.2.4", None, "App")
            await send(app, CONNECT, "App connect")
            await expect_message(app, MATCHED, "App's first message")
            await expect_message(agent, MATCHED, "Agent's first message after its idle wait")
        finally:
            for ws in (app, agent):
                if ws is not None:
                    ws.transport.abort()


RATE_LIMITED = '{"type":"error","reason":"rate limited, try again later"}'


async def rate_limited_reply_always_arrives(binary):
    """A client sends its first message as soon as it is upgraded: the rate-limit reply, and the Close 1013 after
    it, reach the library on every try, however its send and the relay's end cross."""
    async with Relay(binary, settings={"RELAY_RATE_LIMIT": "1/86400"}) as relay:
        uri = f"ws://127.0.0.1:{relay.port}/"
        admitted = await connect(uri, "192.0.2.9", None, "the admitted one")
        admitted.transport.abort()
        for attempt in range(20):
            what = f"try {attempt + 1}"
            ws = await connect(uri, "192.0.2.9", None, what)
            try:
                try:
                    await asyncio.wait_for(ws.send(CONNECT), BOUND)
                except websockets.ConnectionClosed:
                    pass  # the relay's Close came first; its reply was still read before it
                await expect_message(ws, RATE_LIMITED, f"{what}: the reply")
                try:
                    await asyncio.wait_for(ws.wait_closed(), BOUND)
                except asyncio.TimeoutError:
                    raise Failure(f"{what}: the connection did not close after the reply") from None
                check((ws.close_code, ws.close_reason) == (1013, "rate limited"),
                      f"{what}: closed with {ws.close_code} {ws.close_reason!r}, expected 1013 'rate limited'")
            finally:
                ws.transport.abort()
        relay.check_running()


class Certificate:
    """A self-signed certificate and its key, made by the openssl command once and then reused."""

    def __init__(self, directory):
        self.directory = directory
        self.files = None

    def get(self):
        if self.files is None:
            cert = os.path.join(self.directory, "c.pem")
            key = os.path.join(self.directory, "k.pem")
            try:
                subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                "-out", cert, "-days", "1", "-subj", "/CN=localhost"],
                               check=True, capture_output=True, timeout=60)
            except (OSError, subprocess.SubprocessError) as error:
                raise Failure(f"openssl could not make a certificate: {error!r}") from None
            with open(cert) as pem:
                self.files = (cert, key, ssl.PEM_cert_to_DER_cert(pem.read()))
        return self.files


async def tls_pairing(binary, certificate, limit_version, expected_version, alpn):
    cert, key, cert_der = certificate.get()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    # The certificate is the trust anchor; it names localhost, and the clients dial 127.0.0.1.
    context.check_hostname = False
    context.load_verify_locations(cafile=cert)
    limit_version(context)
    if alpn:
        context.set_alpn_protocols(alpn)

    def check_client(ws, role):
        tls = ws.transport.get_extra_info("ssl_object")
        check(tls is not None, f"{role}: the connection is not TLS")
        check(tls.version() == expected_version, f"{role}: negotiated {tls.version()}, expected {expected_version}")
        check(tls.getpeercert(binary_form=True) == cert_der, f"{role}: the relay presented another certificate")
        if alpn:
            check(tls.selected_alpn_protocol() is None,
                  f"{role}: the relay selected ALPN {tls.selected_alpn_protocol()!r}")

    async with Relay(binary, (cert, key)) as relay:
        await relay.wait_for_line(rf"Loading TLS cert from {re.escape(cert)} and key from {re.escape(key)}$")
        await pair_and_relay(relay, f"wss://127.0.0.1:{relay.port}/", context, check_client)


def limit_to_tls12(context):
    context.maximum_version = ssl.TLSVersion.TLSv1_2


def limit_to_tls13(context):
    context.minimum_version = ssl.TLSVersion.TLSv1_3


async def main(binary):
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="relay-interop-") as directory:
        certificate = Certificate(directory)
        checks = [
            ("plain WebSocket pairing", lambda: plain_pairing(binary)),
            ("idle Agent through several Pings", lambda: idle_agent_stays(binary)),
            ("rate-limit reply and Close on every try", lambda: rate_limited_reply_always_arrives(binary)),
            ("TLS 1.2 pairing", lambda: tls_pairing(binary, certificate, limit_to_tls12, "TLSv1.2", None)),
            ("TLS 1.3 pairing, ALPN offered",
             lambda: tls_pairing(binary, certificate, limit_to_tls13, "TLSv1.3", ["h2", "http/1.1"])),
        ]
        for name, run in checks:
            try:
                await run()
            except Failure as failure:
                failed += 1
                print(f"FAIL {name}: {failure}", flush=True)
            except Exception:
                failed += 1
                print(f"FAIL {name}: unexpected error\n{traceback.format_exc()}", flush=True)
            else:
                passed += 1
                print(f"PASS {name}", flush=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} RELAY_BINARY", file=sys.stderr)
        sys.exit(2)
    sys.exit(asyncio.run(main(sys.argv[1])))
