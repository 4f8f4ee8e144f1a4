// The client against the real relay: pairing, relaying both ways, what the
// peer's leaving does to each side, replacement, and reconnecting.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { register, connect, RelayClient, RelayClientError, MAX_FRAME_BYTES, RATE_LIMITED_REASON } from '../relay-client.js';
import { startRelay, rawClient, webSocketFrom, nextEvent, record, own, withRelay, waitingAgent } from './relay-process.js';

async function pair(t, relay, key, { agentOptions, appOptions } = {}) {
  const agent = await waitingAgent(t, relay, key, agentOptions);
  const agentMatched = nextEvent(agent, 'matched');
  const app = connect(relay.url, key, own(appOptions));
  t.after(() => app.close());
  await Promise.all([agentMatched, nextEvent(app, 'matched')]);
  return { agent, app };
}

function refusal(fn) {
  try {
    fn();
  } catch (error) {
    assert.ok(error instanceof RelayClientError, String(error));
    return error.code;
  }
  return null;
}

test('Agent and App pair under either key field and relay texts and binary frames both ways', async (t) => {
  const relay = await withRelay(t);
  const fields = [['token', 'token'], ['matchmaking_id', 'token'], ['token', 'matchmaking_id']];
  for (const [i, [agentField, appField]] of fields.entries()) {
    const { agent, app } = await pair(t, relay, `device-${i}`,
      { agentOptions: { keyField: agentField }, appOptions: { keyField: appField } });
    assert.deepEqual([agent.state, app.state], ['paired', 'paired']);

    const offer = { type: 'p2p_offer', sdp: 'v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n', ü: '✓' };
    const atAgent = nextEvent(agent, 'message');
    app.send(offer);
    const got = await atAgent;
    assert.deepEqual(got.message, offer);
    assert.equal(got.text, JSON.stringify(offer));

    const answerText = ' {"type":"p2p_answer","nested":{"type":"matched"}} ';
    const atApp = nextEvent(app, 'message');
    agent.send(answerText);
    assert.equal((await atApp).text, answerText);

    const bytes = Uint8Array.from({ length: 70_000 }, (_, n) => (n * 7) % 256);
    const binAtAgent = nextEvent(agent, 'binary');
    app.sendBinary(bytes);
    assert.deepEqual(await binAtAgent, bytes);
    const binAtApp = nextEvent(app, 'binary');
    agent.sendBinary(new Uint8Array([0, 255, 0]).buffer);
    assert.deepEqual(await binAtApp, new Uint8Array([0, 255, 0]));
    agent.close();
    app.close();
  }
});

test('nothing is sent before the match; the frame size limit holds at its edge', async (t) => {
  const relay = await withRelay(t);
  const agent = await waitingAgent(t, relay, 'early');
  assert.equal(refusal(() => agent.send({ type: 'p2p_offer' })), 'not_paired');
  assert.equal(refusal(() => agent.sendBinary(new Uint8Array(1))), 'not_paired');

  const agentMatched = nextEvent(agent, 'matched');
  const app = connect(relay.url, 'early', own());
  t.after(() => app.close());
  await Promise.all([agentMatched, nextEvent(app, 'matched')]);

  const atLimit = new Uint8Array(MAX_FRAME_BYTES);
  atLimit[MAX_FRAME_BYTES - 1] = 42;
  const binAtAgent = nextEvent(agent, 'binary');
  app.sendBinary(atLimit);
  const got = await binAtAgent;
  assert.equal(got.length, MAX_FRAME_BYTES);
  assert.equal(got[MAX_FRAME_BYTES - 1], 42);

  assert.equal(refusal(() => app.sendBinary(new Uint8Array(MAX_FRAME_BYTES + 1))), 'too_large');
  // Two-byte characters: fewer UTF-16 units than bytes, so the limit must count bytes.
  const text = `{"type":"p2p_big","s":"${'é'.repeat(MAX_FRAME_BYTES / 2)}"}`;
  assert.equal(refusal(() => app.send(text)), 'too_large');
  assert.equal(app.state, 'paired');

  // What the client refuses, the relay would have answered by closing.
  const raw = await rawClient(relay.url, '203.0.113.9', '{"type":"register","token":"big"}');
  raw.ws.send(new Uint8Array(MAX_FRAME_BYTES + 1));
  await raw.closedPromise();
});

test('after its App leaves, an Agent refuses to send, keeps its connection and pairs with the next App', async (t) => {
  const relay = await withRelay(t);
  const { agent, app } = await pair(t, relay, 'stays');
  const agentCloses = record(agent, 'close');

  const gone = nextEvent(agent, 'peer_gone');
  app.close();
  await gone;
  assert.equal(agent.state, 'waiting');
  // The relay would end an Agent that sends a text with no App to take it.
  assert.equal(refusal(() => agent.send({ type: 'p2p_offer' })), 'not_paired');

  const matched = nextEvent(agent, 'matched');
  const app2 = connect(relay.url, 'stays', own());
  t.after(() => app2.close());
  await Promise.all([matched, nextEvent(app2, 'matched')]);
  const atApp2 = nextEvent(app2, 'message');
  agent.send({ type: 'p2p_offer', n: 2 });
  assert.deepEqual((await atApp2).message, { type: 'p2p_offer', n: 2 });
  assert.deepEqual(agentCloses, [], 'the Agent reconnected instead of staying registered');
});

test('an Agent that waits, idle, through several of the relay\'s Pings stays registered and pairs', async (t) => {
  // The ws class answers Pings by itself; the relay ends only clients that answer nothing.
  const relay = await startRelay({ env: { RELAY_PING_SECONDS: '1', RELAY_IDLE_TIMEOUT_SECONDS: '3' } });
  t.after(() => relay.stop());
  const agent = await waitingAgent(t, relay, 'patient');
  const agentCloses = record(agent, 'close');
  // The idle time is the scenario itself: twice the idle limit, six Ping intervals.
  await new Promise((ok) => setTimeout(ok, 6000));
  const matched = nextEvent(agent, 'matched');
  const app = connect(relay.url, 'patient', own());
  t.after(() => app.close());
  await Promise.all([matched, nextEvent(app, 'matched')]);
  assert.deepEqual(agentCloses, []);
  assert.ok(!relay.lines.some((line) => line.includes('silent for')), relay.log());
});

test('after its Agent leaves, an App reconnects with growing delays until an Agent is back', async (t) => {
  const relay = await withRelay(t);
  const { agent, app } = await pair(t, relay, 'returns', { appOptions: { minDelay: 20, maxDelay: 160 } });
  const reconnects = record(app, 'reconnecting');
  const errors = record(app, 'error');

  const gone = nextEvent(app, 'agent_gone');
  agent.close();
  await gone;
  assert.equal(refusal(() => app.send({ type: 'p2p_offer' })), 'not_paired');

  // Let it fail a few times against the empty key before the Agent returns.
  await nextEvent(app, 'reconnecting', ({ attempt }) => attempt === 4);
  assert.ok(errors.length >= 3, `no-agent replies: ${JSON.stringify(errors)}`);
  for (const { code, reason } of errors) assert.deepEqual([code, reason], ['no_agent', 'no agent for token returns...']);
  assert.equal(app.state, 'waiting_for_agent');

  const agent2 = register(relay.url, 'returns', own());
  t.after(() => agent2.close());
  await Promise.all([nextEvent(agent2, 'matched'), nextEvent(app, 'matched')]);
  const atAgent2 = nextEvent(agent2, 'message');
  app.send({ type: 'p2p_offer', n: 3 });
  assert.deepEqual((await atAgent2).message, { type: 'p2p_offer', n: 3 });

  assert.deepEqual(reconnects.slice(0, 4).map((r) => r.attempt), [1, 2, 3, 4]);
  assert.ok(reconnects.every((r) => !r.rateLimited));
  // Once paired again, a new drop starts from the first delay.
  agent2.close();
  const again = await nextEvent(app, 'reconnecting');
  assert.equal(again.attempt, 1);
});

test('reconnect delays double up to the cap, jittered within the upper half', async (t) => {
  const relay = await withRelay(t);
  // An App with no Agent is refused and closed on every attempt: a failing streak.
  const jitter = [0, 0.999, 0.5, 0, 0.999, 0.5];
  let i = 0;
  const app = connect(relay.url, 'nobody', own({ minDelay: 10, maxDelay: 40, random: () => jitter[i++ % jitter.length] }));
  t.after(() => app.close());
  const reconnects = record(app, 'reconnecting');
  await nextEvent(app, 'reconnecting', ({ attempt }) => attempt === 6);
  app.close();

  const ceilings = [10, 20, 40, 40, 40, 40];
  assert.deepEqual(reconnects.map((r) => r.attempt), [1, 2, 3, 4, 5, 6]);
  reconnects.forEach(({ delay }, n) => {
    const expected = ceilings[n] / 2 + jitter[n] * (ceilings[n] / 2);
    assert.ok(Math.abs(delay - expected) < 1e-9, `attempt ${n + 1}: delay ${delay}, expected ${expected}`);
  });
  assert.equal(app.state, 'closed');
});

test('a rate-limited client waits at least the rate-limit delay before trying again', async (t) => {
  const relay = await withRelay(t);
  const ip = '203.0.113.77';
  const held = [];
  for (let n = 0; n < 10; n++) held.push(await rawClient(relay.url, ip, `{"type":"register","token":"held${n}"}`));
  t.after(() => held.forEach((c) => c.ws.terminate()));

  const client = register(relay.url, 'limited', { WebSocket: webSocketFrom(ip), minDelay: 10, rateLimitedDelay: 5_000 });
  t.after(() => client.close());
  const [error, reconnect] = await Promise.all([nextEvent(client, 'error'), nextEvent(client, 'reconnecting')]);
  assert.equal(error.reason, RATE_LIMITED_REASON);
  assert.equal(reconnect.rateLimited, true);
  assert.ok(reconnect.delay >= 5_000 && reconnect.delay < 5_010, `delay ${reconnect.delay}`);
  client.close();
  assert.equal(client.state, 'closed');
});

test('a replaced App is told, stops for good, and the newer App takes over the pairing', async (t) => {
  const relay = await withRelay(t);
  const { agent, app } = await pair(t, relay, 'replace');
  const oldReconnects = record(app, 'reconnecting');

  const replaced = nextEvent(app, 'session_replaced');
  const agentMatched = nextEvent(agent, 'matched');
  const app2 = connect(relay.url, 'replace', own());
  t.after(() => app2.close());
  await Promise.all([nextEvent(app2, 'matched'), agentMatched]);
  assert.deepEqual(await replaced, { reason: 'another device connected' });
  assert.equal(app.state, 'closed');
  assert.equal(refusal(() => app.send({ type: 'p2p_offer' })), 'not_paired');

  const atAgent = nextEvent(agent, 'message');
  app2.send({ type: 'p2p_offer', from: 'new' });
  assert.deepEqual((await atAgent).message, { type: 'p2p_offer', from: 'new' });
  await relay.waitForLine(/App (?:client \S+ via )?\S+ was already replaced — skip peer notify/);
  assert.deepEqual(oldReconnects, []);
});

test('a dropped Agent registers again by itself and an App can pair with it', async (t) => {
  const relay = await withRelay(t);
  const agent = await waitingAgent(t, relay, 'dropped', { minDelay: 10 });
  const reconnected = nextEvent(agent, 'open');
  // Another Agent under the key makes the relay close the waiting one.
  const intruder = await rawClient(relay.url, '203.0.113.50', '{"type":"register","token":"dropped"}');
  await relay.waitForLine(/Agent (?:client \S+ via )?\S+ disconnected while waiting for peer/);
  intruder.ws.terminate();
  await reconnected;

  const app = connect(relay.url, 'dropped', own({ minDelay: 10 }));
  t.after(() => app.close());
  await Promise.all([nextEvent(agent, 'matched'), nextEvent(app, 'matched')]);
});

test('arguments that could never pair are refused before anything connects', () => {
  let made = 0;
  class CountingWebSocket {
    constructor() { made++; }
  }
  const cases = [
    ['agent', '', {}],
    ['agent', 42, {}],
    ['server', 'k', {}],
    ['toString', 'k', {}],
    ['app', 'k', { keyField: 'id' }],
  ];
  for (const [role, key, options] of cases) {
    assert.throws(() => new RelayClient('ws://127.0.0.1:1/', role, key, { WebSocket: CountingWebSocket, ...options }),
      TypeError, `${role} ${key} ${JSON.stringify(options)}`);
  }
  const saved = globalThis.WebSocket;
  globalThis.WebSocket = undefined;
  try {
    assert.throws(() => register('ws://127.0.0.1:1/', 'k'), /pass one in options\.WebSocket/);
  } finally {
    globalThis.WebSocket = saved;
  }
  assert.equal(made, 0);
});
