// The relay binary as a child process for tests, and WebSocket helpers that
// keep test clients apart in the relay's per-IP rate limit.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { register } from '../relay-client.js';

/** A bound on a broken relay or client, not a time limit under test. */
export const BOUND_MS = 30_000;

// Variables that would change what the relay logs or how it colours it.
const DROPPED_ENV = ['NO_COLOR', 'CLICOLOR', 'CLICOLOR_FORCE', 'TERM', 'CI'];

export function relayBinary() {
  const binary = process.env.RELAY_BINARY;
  if (!binary) throw new Error('RELAY_BINARY must name the relay executable');
  return binary;
}

/**
 * Starts a relay on a loopback port it binds itself and waits until it
 * listens. Its health endpoint goes to `healthAddr`; by default the relay
 * binds that one itself as well, and `healthPort` is the port it got.
 * `env` adds settings (e.g. `{ RELAY_PING_SECONDS: '1' }`).
 */
export async function startRelay({ healthAddr = '127.0.0.1:0', env: settings = {} } = {}) {
  const env = Object.fromEntries(Object.entries(process.env)
    .filter(([name]) => !name.startsWith('RELAY_') && !DROPPED_ENV.includes(name)));
  env.RELAY_HEALTH_ADDR = healthAddr;
  env.RELAY_LOG = 'info';
  // The suite on a machine of many cores, wherever it runs.
  if (process.env.RELAY_TEST_WORKERS) env.RELAY_WORKERS = process.env.RELAY_TEST_WORKERS;
  Object.assign(env, settings);
  const child = spawn(relayBinary(), ['127.0.0.1:0'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const lines = [];
  const waiters = new Set();
  let ended = false;
  let partial = '';
  const wake = () => { for (const w of [...waiters]) w(); };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    const parts = (partial + chunk).split('\n');
    partial = parts.pop();
    lines.push(...parts);
    wake();
  });
  child.on('exit', () => { ended = true; wake(); });
  child.on('error', () => { ended = true; wake(); });

  const tail = () => lines.slice(-15).map((l) => `    ${l}`).join('\n') || '    (nothing)';

  /** The first log line, from the start, that `pattern` matches. */
  function waitForLine(pattern) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        waiters.delete(check);
        reject(new Error(`the relay did not log ${pattern}; its log:\n${tail()}`));
      }, BOUND_MS);
      function check() {
        for (const line of lines) {
          const found = pattern.exec(line);
          if (found) {
            clearTimeout(timer);
            waiters.delete(check);
            resolve(found);
            return;
          }
        }
        if (ended) {
          clearTimeout(timer);
          waiters.delete(check);
          reject(new Error(`the relay ended without logging ${pattern}; its log:\n${tail()}`));
        }
      }
      waiters.add(check);
      check();
    });
  }

  let port;
  let healthPort = null;
  try {
    const listening = await waitForLine(/Signaling server listening on 127\.0\.0\.1:(\d+)$/);
    port = Number(listening[1]);
    // Port 0, read back from the log: a port found free here and handed over could
    // go to another process (another test's relay) before the relay binds it.
    if (env.RELAY_HEALTH_ADDR === '127.0.0.1:0') {
      // A health server that cannot bind is only logged; its line ends the wait at once.
      const health = await waitForLine(
        /Health\/metrics server listening on http:\/\/127\.0\.0\.1:(\d+)$|Failed to bind health server on /);
      if (health[1] === undefined) throw new Error(`the relay's health server did not start; its log:\n${tail()}`);
      healthPort = Number(health[1]);
    }
  } catch (error) {
    if (!ended) child.kill('SIGKILL');
    throw error;
  }
  return {
    port,
    healthPort,
    url: `ws://127.0.0.1:${port}/`,
    lines,
    waitForLine,
    log: tail,
    running: () => !ended,
    /** Sends the relay `name` ("SIGTERM", "SIGSTOP", "SIGCONT"). */
    signal(name) {
      child.kill(name);
    },
    async stop() {
      if (!ended) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGKILL');
        await exited;
      }
    },
  };
}

/**
 * A `ws` WebSocket class whose connections claim `ip` as their client IP
 * (the relay believes X-Real-IP from loopback peers), so that each test
 * client has its own rate-limit allowance.
 */
export function webSocketFrom(ip) {
  return class extends WebSocket {
    constructor(url) {
      super(url, { headers: { 'x-real-ip': ip } });
    }
  };
}

/** Resolves with the first `event` of `client` (optionally one that `accept`s), or rejects after BOUND_MS. */
export function nextEvent(client, event, accept = () => true) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      off();
      reject(new Error(`no "${event}" event within ${BOUND_MS} ms (state ${client.state})`));
    }, BOUND_MS);
    const off = client.on(event, (detail) => {
      if (!accept(detail)) return;
      clearTimeout(timer);
      off();
      resolve(detail);
    });
  });
}

/** Every `event` of `client` from now on, in order. */
export function record(client, event) {
  const seen = [];
  client.on(event, (detail) => seen.push(detail));
  return seen;
}

/** A raw `ws` connection from `ip` that has sent `first`, with its received messages queued. */
export async function rawClient(url, ip, first) {
  const ws = new WebSocket(url, { headers: { 'x-real-ip': ip } });
  const queue = [];
  const waiting = [];
  let closed = false;
  ws.on('message', (data, isBinary) => {
    const item = isBinary ? new Uint8Array(data) : data.toString('utf8');
    const w = waiting.shift();
    if (w) w.resolve(item);
    else queue.push(item);
  });
  ws.on('close', () => {
    closed = true;
    for (const w of waiting.splice(0)) w.reject(new Error('connection closed'));
  });
  ws.on('error', () => {});
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('close', () => reject(new Error(`could not connect to ${url}`)));
  });
  if (first !== undefined) ws.send(first);
  return {
    ws,
    get closed() { return closed; },
    next() {
      if (queue.length) return Promise.resolve(queue.shift());
      if (closed) return Promise.reject(new Error('connection closed'));
      return new Promise((resolve, reject) => {
        const entry = { resolve, reject };
        const timer = setTimeout(() => {
          waiting.splice(waiting.indexOf(entry), 1);
          reject(new Error(`nothing received within ${BOUND_MS} ms`));
        }, BOUND_MS);
        entry.resolve = (v) => { clearTimeout(timer); resolve(v); };
        entry.reject = (e) => { clearTimeout(timer); reject(e); };
        waiting.push(entry);
      });
    },
    closedPromise() {
      return closed ? Promise.resolve() : new Promise((resolve) => ws.once('close', resolve));
    },
  };
}

let nextIp = 1;
/** Options that give a client its own client IP, so rate limits never meet across clients. */
export function own(options = {}) {
  return { WebSocket: webSocketFrom(`198.51.100.${nextIp++}`), ...options };
}

/** A relay for one test, stopped when the test ends. */
export async function withRelay(t, env) {
  const relay = await startRelay({ env });
  t.after(() => relay.stop());
  return relay;
}

/** An Agent client registered and waiting under `key`. */
export async function waitingAgent(t, relay, key, options) {
  const agent = register(relay.url, key, own(options));
  t.after(() => agent.close());
  await relay.waitForLine(new RegExp(`Agent (?:client \\S+ via )?\\S+ waiting for peer \\(token ${key.slice(0, 8)}\\.\\.\\.\\)`));
  assert.equal(agent.state, 'waiting');
  return agent;
}
