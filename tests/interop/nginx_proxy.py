#!/usr/bin/python3
"""Runs Debian's nginx with the shipped site file in front of the relay binary
and checks what operators rely on: WebSocket pairing through nginx's TLS, the
relay acting on the client address nginx forwards (X-Real-IP), not on nginx's
own loopback address, and requests that are not WebSocket upgrades answered
by nginx without reaching the relay, on the IPv4 and the IPv6 listener.

Usage: nginx_proxy.py RELAY_BINARY NGINX_SITE_FILE

nginx runs in the foreground as this script's child with its own prefix
directory, configuration, pid file and logs, and is stopped by its PID. It
listens on sockets this script bound (at ports the kernel picked) and hands
over. Clients connect from distinct loopback source addresses (127.0.0.2,
127.0.0.3, ...), which is what nginx sees as $remote_addr. The site's IPv6
listen line moves to such a socket on ::1, or is dropped where the machine
has no IPv6 loopback.
"""

import asyncio
import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_pairing import (BOUND, CONNECT, MATCHED, REGISTER, Certificate, Failure, Relay, check,  # noqa: E402
                            expect_message, send, shown)

NGINX = "/usr/sbin/nginx"
RATE_LIMIT_MAX = 10

# What the shipped site file must contain, and what the test puts in its place.
SUBSTITUTIONS = (
    ("listen port", r"listen 443 ssl;", "listen 127.0.0.1:{port} ssl;"),
    ("IPv6 listen port", r"listen \[::\]:443 ssl;", "{listen_ipv6}"),
    ("upstream", r"server 127\.0\.0\.1:9877;", "server 127.0.0.1:{relay_port};"),
    ("certificate", r"ssl_certificate\s+/etc/letsencrypt/live/relay\.example\.com/fullchain\.pem;",
     "ssl_certificate {cert};"),
    ("key", r"ssl_certificate_key\s+/etc/letsencrypt/live/relay\.example\.com/privkey\.pem;",
     "ssl_certificate_key {key};"),
)

MAIN_CONFIG = """\
daemon off;
master_process on;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log info;
{user}
events {{ worker_connections 128; }}
http {{
    access_log {prefix}/access.log;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    include {prefix}/site.conf;
}}
"""


def site_config(site_file, **values):
    with open(site_file) as f:
        text = f.read()
    for what, pattern, replacement in SUBSTITUTIONS:
        text, count = re.subn(pattern, replacement.format(**values), text)
        check(count == 1, f"{site_file}: expected one {what} line matching {pattern!r}, found {count}")
    return text


# Requests that are not WebSocket upgrades, each with what nginx must answer.
# (what, method, path, extra headers, answer body)
NOT_UPGRADES = (
    ("plain GET", "GET", "/", {}, True),
    ("HEAD", "HEAD", "/", {}, False),
    ("GET of another path", "GET", "/metrics?x=1", {}, True),
    ("upgrade to another protocol", "GET", "/", {"Upgrade": "h2c", "Connection": "Upgrade"}, True),
    ("POST", "POST", "/", {"Content-Type": "text/plain"}, True),
)
NOT_UPGRADE_STATUS = 426
NOT_UPGRADE_BODY = b"oskrel-relay: WebSocket upgrades only\n"


def held_listener(family, host):
    """A socket listening on `host` at a port the kernel picked, for nginx to take over.

    nginx gets the socket itself, never only its number: a port found free and
    closed again could go to another process (another test's relay on port 0)
    before nginx binds it."""
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.bind((host, 0))
        sock.listen(511)
    except OSError:
        sock.close()
        raise
    return sock


def handing_over(listeners):
    """The environment and descriptors under which nginx adopts `listeners` rather than binding.

    NGINX="fd;fd;" is how an old nginx binary passes its listening sockets to a
    new one; nginx takes each inherited socket whose address a listen line names."""
    env = dict(os.environ, NGINX="".join(f"{sock.fileno()};" for sock in listeners))
    return env, tuple(sock.fileno() for sock in listeners)


def wait_for_log_line(proc, path, pattern, what):
    """The first match of `pattern` in the log file at `path`, while `proc` runs."""
    regex = re.compile(pattern, re.M)
    deadline = time.monotonic() + BOUND
    while True:
        try:
            with open(path, errors="replace") as f:
                found = regex.search(f.read())
        except FileNotFoundError:
            found = None
        if found:
            return found
        check(proc.poll() is None, f"{what} exited with {proc.returncode}:\n{tail(path)}")
        check(time.monotonic() < deadline, f"{what} did not log {pattern!r}:\n{tail(path)}")
        time.sleep(0.05)


def tail(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()[-3000:]
    except OSError:
        return "(no log)"


# nginx's master logs this once it has taken its listeners and started its worker.
def checked_nginx_command(prefix, config):
    """The command that runs nginx on `config`, once `nginx -t` has passed it, and its error log."""
    error_log = os.path.join(prefix, "error.log")
    command = [NGINX, "-p", prefix, "-c", config, "-e", error_log]
    # nginx -t tries the listen addresses too, and passes over those already in use: ours, held here.
    test = subprocess.run([*command, "-t"], capture_output=True, text=True, timeout=BOUND)
    check(test.returncode == 0, f"nginx -t refused the configuration:\n{test.stderr}")
    return command, error_log


NGINX_STARTED = r"\[notice\] .*: start worker process \d+$"


class Nginx:
    """nginx in the foreground with its own prefix; stopped by its PID."""

    def __init__(self, prefix, site_file, relay_port, cert, key):
        self.prefix = prefix
        self.proc = None
        self.listeners = [held_listener(socket.AF_INET, "127.0.0.1")]
        try:
            try:
                self.listeners.append(held_listener(socket.AF_INET6, "::1"))
            except OSError:
                pass  # no IPv6 loopback here
            self.port = self.listeners[0].getsockname()[1]
            self.port_ipv6 = self.listeners[1].getsockname()[1] if len(self.listeners) > 1 else None
            listen_ipv6 = f"listen [::1]:{self.port_ipv6} ssl;" if self.port_ipv6 else ""
            with open(os.path.join(prefix, "site.conf"), "w") as f:
                f.write(site_config(site_file, port=self.port, listen_ipv6=listen_ipv6, relay_port=relay_port,
                                    cert=cert, key=key))
            # As root nginx would hand its workers to "nobody", who may not read the prefix.
            user = "user root;" if os.geteuid() == 0 else ""
            self.config = os.path.join(prefix, "nginx.conf")
            with open(self.config, "w") as f:
                f.write(MAIN_CONFIG.format(prefix=prefix, user=user))
        except BaseException:
            self.close_listeners()
            raise

    def close_listeners(self):
        for sock in self.listeners:
            sock.close()

    def __enter__(self):
        try:
            command, error_log = checked_nginx_command(self.prefix, self.config)
            env, fds = handing_over(self.listeners)
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, env=env, pass_fds=fds)
        finally:
            # nginx holds its own copies now; ours would keep accepting into the backlog were nginx to die.
            self.close_listeners()
        try:
            wait_for_log_line(self.proc, error_log, NGINX_STARTED, "nginx")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        self.close_listeners()
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(BOUND)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def addresses(self):
        """(host, port) of each listener."""
        return [("127.0.0.1", self.port)] + ([("::1", self.port_ipv6)] if self.port_ipv6 else [])


async def connect_from(source_ip, port, context, what, spoofed_ip="203.0.113.66"):
    """A wss client whose TCP connection comes from `source_ip`; it also tries to claim another address."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((source_ip, 0))
    sock.setblocking(False)
    try:
        await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port)), BOUND)
        return await asyncio.wait_for(
            websockets.connect(f"wss://localhost:{port}/", sock=sock, ssl=context, server_hostname="localhost",
                               extra_headers={"X-Real-IP": spoofed_ip, "X-Forwarded-For": spoofed_ip},
                               open_timeout=BOUND, close_timeout=BOUND),
            BOUND)
    except asyncio.TimeoutError:
        sock.close()
        raise Failure(f"{what}: no WebSocket handshake through nginx") from None
    except (OSError, ssl.SSLError, websockets.WebSocketException) as error:
        sock.close()
        raise Failure(f"{what}: handshake through nginx failed: {error!r}") from None


def request(host, port, context, method, path, headers):
    """One HTTPS request: (status, headers, body)."""
    connection = http.client.HTTPSConnection(host, port, context=context, timeout=BOUND)
    try:
        connection.request(method, path, body=b"x" if method == "POST" else None, headers=headers)
        response = connection.getresponse()
        return response.status, response.headers, response.read()
    except (OSError, http.client.HTTPException) as error:
        raise Failure(f"{method} {path} to [{host}]:{port}: {error!r}") from None
    finally:
        connection.close()


def connections_accepted(health_port):
    """The relay's relay_connections_total."""
    with urllib.request.urlopen(f"http://127.0.0.1:{health_port}/metrics", timeout=BOUND) as response:
        metrics = response.read().decode()
    found = re.search(r"^relay_connections_total (\d+)$", metrics, re.M)
    check(found is not None, "no relay_connections_total in /metrics")
    return int(found.group(1))


async def not_upgrades_stay_in_nginx(relay, nginx, context, health_port):
    """nginx answers what is not a WebSocket upgrade; upgrades on each listener still reach the relay."""
    accepted = connections_accepted(health_port)
    for host, port in nginx.addresses():
        for what, method, path, headers, has_body in NOT_UPGRADES:
            status, answer_headers, body = await asyncio.to_thread(request, host, port, context, method, path,
                                                                   headers)
            where = f"{what} to [{host}]:{port}"
            check(status == NOT_UPGRADE_STATUS, f"{where}: status {status}, expected {NOT_UPGRADE_STATUS}")
            check(body == (NOT_UPGRADE_BODY if has_body else b""), f"{where}: body {shown(body)}")
            check((answer_headers.get("Upgrade") or "").lower() == "websocket",
                  f"{where}: Upgrade header {answer_headers.get('Upgrade')!r}")
    check(connections_accepted(health_port) == accepted,
          f"requests that are not upgrades reached the relay:\n{relay.log_tail()}")
    errors = [line for line in relay.lines if re.search(r"Connection .* error", line)]
    check(not errors, "the relay logged errors for requests that are not upgrades:\n" + "\n".join(errors))

    # The same count moves for an upgrade, on each listener.
    for host, port in nginx.addresses():
        try:
            ws = await asyncio.wait_for(
                websockets.connect(f"wss://{'[::1]' if ':' in host else host}:{port}/", ssl=context,
                                   server_hostname="localhost", open_timeout=BOUND, close_timeout=BOUND),
                BOUND)
        except (asyncio.TimeoutError, OSError, ssl.SSLError, websockets.WebSocketException) as error:
            raise Failure(f"WebSocket upgrade to [{host}]:{port}: {error!r}") from None
        await ws.close()
        accepted += 1
        check(connections_accepted(health_port) == accepted,
              f"an upgrade to [{host}]:{port} did not reach the relay:\n{relay.log_tail()}")


async def through_nginx(binary, site_file, certificate, prefix):
    cert, key, _ = certificate.get()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    # The certificate is the trust anchor; it names localhost only in its subject.
    context.check_hostname = False
    context.load_verify_locations(cafile=cert)
    async with Relay(binary) as relay:
        with Nginx(prefix, site_file, relay.port, cert, key) as nginx:
            clients = []
            try:
                await not_upgrades_stay_in_nginx(relay, nginx, context, relay.health_port)

                # A pairing through nginx's TLS.
                agent = await connect_from("127.0.0.2", nginx.port, context, "Agent")
                clients.append(agent)
                await send(agent, REGISTER, "Agent register")
                # Every line about a connection names the client nginx spoke for, and nginx.
                await relay.wait_for_line(r"Agent handshake from client 127\.0\.0\.2 via 127\.0\.0\.1:\d+, token")
                await relay.wait_for_line(r"Agent client 127\.0\.0\.2 via 127\.0\.0\.1:\d+ waiting for peer")
                app = await connect_from("127.0.0.3", nginx.port, context, "App")
                clients.append(app)
                await send(app, CONNECT, "App connect")
                await expect_message(app, MATCHED, "App's first message")
                await expect_message(agent, MATCHED, "Agent's first message")
                await relay.wait_for_line(r"App client 127\.0\.0\.3 via 127\.0\.0\.1:\d+ matched")
                offer = '{"type":"p2p_offer","sdp":"v=0"}'
                await send(app, offer, "App p2p text")
                await expect_message(agent, offer, "p2p text relayed through nginx to the Agent")

                # 127.0.0.2 has used one of its connections; nine more are allowed, the next is refused.
                for i in range(RATE_LIMIT_MAX - 1):
                    clients.append(await connect_from("127.0.0.2", nginx.port, context, f"extra client {i + 2}"))
                check(not any("Rate limit exceeded" in line for line in relay.lines),
                      "the relay refused a client within its first ten connections:\n" + relay.log_tail())
                clients.append(await connect_from("127.0.0.2", nginx.port, context, "eleventh client"))
                found = await relay.wait_for_line(r"Rate limit exceeded for client (\S+) via 127\.0\.0\.1:\d+")
                check(found.group(1) == "127.0.0.2",
                      f"the relay rate-limited {found.group(1)}, expected the forwarded 127.0.0.2")

                # nginx's own address has carried 13 connections by now; another client address is still served.
                late = await connect_from("127.0.0.4", nginx.port, context, "client from another address")
                clients.append(late)
                await send(late, '{"type":"register","token":"late"}', "late Agent register")
                await relay.wait_for_line(r"Agent client 127\.0\.0\.4 via 127\.0\.0\.1:\d+ waiting for peer \(token late\.\.\.\)")
                limited = [line for line in relay.lines if "Rate limit exceeded" in line]
                check(len(limited) == 1, "expected exactly one refusal:\n" + "\n".join(limited))
                check(not any("203.0.113.66" in line for line in relay.lines),
                      "a client-supplied X-Real-IP reached the relay:\n" + relay.log_tail())
                relay.check_running()
            finally:
                for ws in clients:
                    ws.transport.abort()


async def main(binary, site_file):
    if not os.access(NGINX, os.X_OK):
        print(f"FAIL {NGINX} is missing: install Debian's nginx (scripts/install-deps.sh)")
        return 1
    prefix = tempfile.mkdtemp(prefix="relay-nginx-")
    try:
        await through_nginx(binary, site_file, Certificate(prefix), prefix)
    except Failure as failure:
        print(f"FAIL through nginx: {failure}", flush=True)
        return 1
    except Exception:
        print(f"FAIL through nginx: unexpected error\n{traceback.format_exc()}", flush=True)
        return 1
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
    print("PASS pairing, client address and requests that are not upgrades through nginx", flush=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(f"usage: {sys.argv[0]} RELAY_BINARY NGINX_SITE_FILE", file=sys.stderr)
        sys.exit(2)
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2])))
