#!/usr/bin/python3
"""Runs Debian's nginx with the shipped cluster balancer file in front of three
relay nodes sharing one nats-server, and checks what an operator relies on:
clients connecting through the balancer land on different nodes, and every
Agent/App pair matches and relays texts and binaries both ways whichever
nodes its two sides are on.

Usage: cluster_lb.py RELAY_BINARY BALANCER_FILE

nats-server, the relays and nginx run as this script's children on loopback
ports, in one temporary directory, and are stopped by their PIDs. nats-server
and the relays bind port 0 and log the port they got; nginx takes over a
socket this script bound. The balancer's listen and node lines are replaced
by those ports; its IPv6 listen line is dropped.
"""

import asyncio
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from nginx_proxy import NGINX_STARTED, checked_nginx_command, handing_over, held_listener, wait_for_log_line  # noqa: E402
from python_pairing import BOUND, MATCHED, Failure, Relay, check, expect_message, send  # noqa: E402

NGINX = "/usr/sbin/nginx"
STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"
NODES = 3
PAIRS = 6

# What the shipped file must contain, and what the test puts in its place.
SUBSTITUTIONS = (
    ("listen port", r"listen 443;", "listen 127.0.0.1:{port};"),
    ("IPv6 listen port", r"listen \[::\]:443;", ""),
    *((f"node {i + 1}", rf"server 192\.0\.2\.1{i + 1}:9877 ", f"server 127.0.0.1:{{node{i}}} ") for i in range(NODES)),
)

MAIN_CONFIG = """\
daemon off;
master_process on;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log info;
{user}
load_module {stream_module};
events {{ worker_connections 128; }}
include {prefix}/cluster.conf;
"""


def find_nats_server():
    for directory in os.environ.get("PATH", "").split(":") + ["/usr/sbin"]:
        candidate = os.path.join(directory, "nats-server")
        if directory and os.access(candidate, os.X_OK):
            return candidate
    return None


class Child:
    """A child process stopped by its PID: SIGTERM, then SIGKILL."""

    def __init__(self, command, log_path, what, env=None, pass_fds=()):
        self.what = what
        self.log_path = log_path
        with open(log_path, "ab") as log:
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env,
                                         pass_fds=pass_fds)

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(BOUND)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def balancer_config(balancer_file, **values):
    with open(balancer_file) as f:
        text = f.read()
    for what, pattern, replacement in SUBSTITUTIONS:
        text, count = re.subn(pattern, replacement.format(**values), text)
        check(count == 1, f"{balancer_file}: expected one {what} line matching {pattern!r}, found {count}")
    return text


def start_nginx(prefix, balancer_file, node_ports):
    listener = held_listener(socket.AF_INET, "127.0.0.1")
    try:
        port = listener.getsockname()[1]
        with open(os.path.join(prefix, "cluster.conf"), "w") as f:
            f.write(balancer_config(balancer_file, port=port, **{f"node{i}": p for i, p in enumerate(node_ports)}))
        # As root nginx would hand its workers to "nobody", who may not read the prefix.
        user = "user root;" if os.geteuid() == 0 else ""
        config = os.path.join(prefix, "nginx.conf")
        with open(config, "w") as f:
            f.write(MAIN_CONFIG.format(prefix=prefix, user=user, stream_module=STREAM_MODULE))
        command, error_log = checked_nginx_command(prefix, config)
        env, fds = handing_over([listener])
        nginx = Child(command, os.path.join(prefix, "nginx.out"), "nginx", env=env, pass_fds=fds)
    finally:
        # nginx holds its own copy now; ours would keep accepting into the backlog were nginx to die.
        listener.close()
    try:
        wait_for_log_line(nginx.proc, error_log, NGINX_STARTED, "nginx")
    except BaseException:
        nginx.stop()
        raise
    return nginx, port


async def open_client(port, what):
    try:
        return await asyncio.wait_for(
            websockets.connect(f"ws://127.0.0.1:{port}/", open_timeout=BOUND, close_timeout=BOUND,
                               max_size=None), BOUND)
    except asyncio.TimeoutError:
        raise Failure(f"{what}: no WebSocket handshake through the balancer") from None
    except (OSError, websockets.WebSocketException) as error:
        raise Failure(f"{what}: handshake through the balancer failed: {error!r}") from None


def node_logging(relays, pattern):
    """The index of the one relay whose log has a line matching `pattern`; None when none has."""
    found = [i for i, relay in enumerate(relays) if any(re.search(pattern, line) for line in relay.lines)]
    check(len(found) <= 1, f"{pattern!r} logged by several nodes: {found}")
    return found[0] if found else None


async def registered(relays, key):
    """Waits until some node logs that the Agent under `key` waits, and returns that node."""
    pattern = rf"Agent .* waiting for peer \(token {re.escape(key[:8])}\.\.\.\)"
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline:
        node = node_logging(relays, pattern)
        if node is not None:
            return node
        await asyncio.sleep(0.02)
    raise Failure(f"no node logged {pattern!r}:\n" + "\n".join(relay.log_tail() for relay in relays))


async def pairs_through_balancer(relays, port):
    clients = []
    try:
        sides = []
        # All pairs stay open while the next ones connect, so the balancer spreads them.
        for n in range(PAIRS):
            key = f"lbpair{n:02d}-{os.urandom(8).hex()}"
            agent = await open_client(port, f"pair {n} Agent")
            clients.append(agent)
            await send(agent, f'{{"type":"register","token":"{key}"}}', f"pair {n} Agent register")
            agent_node = await registered(relays, key)
            app = await open_client(port, f"pair {n} App")
            clients.append(app)
            await send(app, f'{{"type":"connect","token":"{key}"}}', f"pair {n} App connect")
            await expect_message(app, MATCHED, f"pair {n} App's first message")
            await expect_message(agent, MATCHED, f"pair {n} Agent's first message")
            app_node = node_logging(relays, rf"App handshake from .*, token {re.escape(key[:8])}\.\.\.")
            check(app_node is not None, f"pair {n}: no node logged the App's handshake")
            sides.append((n, agent, app, agent_node, app_node))

        for n, agent, app, agent_node, app_node in sides:
            where = f"pair {n} (Agent on node {agent_node + 1}, App on node {app_node + 1})"
            offer = '{"type":"p2p_offer","sdp":"v=0\\r\\n","pair":%d,"ü":"✓"}' % n
            answer = '{"type":"p2p_answer","pair":%d}' % n
            to_agent = bytes((i * 7 + n) & 0xFF for i in range(300_000))
            to_app = b"\x00\xff" + bytes([n]) * 1000
            await send(app, offer, f"{where}: App text")
            await send(app, to_agent, f"{where}: App binary")
            await expect_message(agent, offer, f"{where}: text relayed to the Agent")
            await expect_message(agent, to_agent, f"{where}: binary relayed to the Agent")
            await send(agent, answer, f"{where}: Agent text")
            await send(agent, to_app, f"{where}: Agent binary")
            await expect_message(app, answer, f"{where}: text relayed to the App")
            await expect_message(app, to_app, f"{where}: binary relayed to the App")

        placements = [(agent_node, app_node) for _, _, _, agent_node, app_node in sides]
        used = {node for placement in placements for node in placement}
        check(used == set(range(NODES)), f"the balancer used nodes {sorted(used)} only: {placements}")
        check(any(a != b for a, b in placements), f"no pair had its sides on two nodes: {placements}")
        for relay in relays:
            relay.check_running()
        return placements
    finally:
        for ws in clients:
            ws.transport.abort()


async def through_balancer(binary, balancer_file, nats_server, prefix):
    # -p -1: nats-server binds a port of its own choosing and logs it.
    nats = Child([nats_server, "-a", "127.0.0.1", "-p", "-1", "-js", "-sd", os.path.join(prefix, "store")],
                 os.path.join(prefix, "nats.log"), "nats-server")
    relays = []
    nginx = None
    try:
        listening = wait_for_log_line(nats.proc, nats.log_path,
                                      r"Listening for client connections on 127\.0\.0\.1:(\d+)$", "nats-server")
        nats_port = int(listening.group(1))
        for i in range(NODES):
            relay = Relay(binary, settings={"RELAY_CLUSTER_NATS_URL": f"nats://127.0.0.1:{nats_port}",
                                            "RELAY_CLUSTER_NODE": f"lb{i + 1}", "RELAY_RATE_LIMIT": "0",
                                            "RELAY_MAX_CONNECTIONS_PER_IP": "0"})
            await relay.__aenter__()
            relays.append(relay)
            await relay.wait_for_line(rf"Cluster node lb{i + 1} \(epoch [0-9a-fA-F]{{16}}\) joined through")
        nginx, port = start_nginx(prefix, balancer_file, [relay.port for relay in relays])
        return await pairs_through_balancer(relays, port)
    finally:
        if nginx:
            nginx.stop()
        for relay in relays:
            await relay.__aexit__(None, None, None)
        nats.stop()


async def main(binary, balancer_file):
    for path, package in ((NGINX, "nginx"), (STREAM_MODULE, "libnginx-mod-stream")):
        if not os.path.exists(path):
            print(f"FAIL {path} is missing: install Debian's {package} (scripts/install-deps.sh)")
            return 1
    nats_server = find_nats_server()
    if not nats_server:
        print("FAIL nats-server is missing: install Debian's nats-server (scripts/install-deps.sh)")
        return 1
    prefix = tempfile.mkdtemp(prefix="relay-cluster-lb-")
    try:
        placements = await through_balancer(binary, balancer_file, nats_server, prefix)
    except Failure as failure:
        print(f"FAIL through the cluster balancer: {failure}", flush=True)
        return 1
    except Exception:
        print(f"FAIL through the cluster balancer: unexpected error\n{traceback.format_exc()}", flush=True)
        return 1
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
    shown = ", ".join(f"{a + 1}/{b + 1}" for a, b in placements)
    print(f"PASS {PAIRS} pairs through the balancer over {NODES} nodes (Agent/App nodes: {shown})", flush=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(f"usage: {sys.argv[0]} RELAY_BINARY BALANCER_FILE", file=sys.stderr)
        sys.exit(2)
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2])))
