// How the client meets the relay's refusals and endings, through the real
// relay: the code each one yields, the retry policy that follows, and what
// a sender sees when its peer stops reading.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { register, connect, generateKey, RelayError, RATE_LIMITED_REASON } from '../relay-client.js';
import { startRelay, rawClient, webSocketFrom, nextEvent, record, own, withRelay, waitingAgent } from './relay-process.js';

/** A paired App whose socket reads nothing until `resume()`. */
async function stalledApp(t, relay, key, agentOptions) {
  const agent = await waitingAgent(t, relay, key, agentOptions);
  const app = await rawClient(relay.url, '192.0.2.200', JSON.stringify({ type: 'connect', token: key }));
  t.after(() => app.ws.terminate());
  assert.equal(await app.next(), '{"type":"matched"}');
  await agent.matched;
  app.ws.pause();
  return { agent, app };
}

/** Sends 4 KiB frames, letting incoming frames in between, until the relay ends the pairing. */
async function flood(client) {
  const chunk = new Uint8Array(4096);
  while (client.state === 'paired') {
    client.sendBinary(chunk);
    await client.drain().catch(() => {});
  }
}

// Each case makes one client meet one refusal and says which codes its
// `error` events carry, in order; the client's retry policy (maxAttempts)
// lets it try again where the case needs a second refusal.
const REFUSALS = [
  {
    name: 'an App whose key has no Agent',
    expect: [['no_agent', 'no agent for token nobody-h...']],
    async run(t, relay) {
      return connect(relay.url, 'nobody-here', own({ noAgent: 'stop' }));
    },
  },
  {
    name: 'a client over its IP\'s connection rate',
    expect: [['rate_limited', RATE_LIMITED_REASON]],
    async run(t, relay) {
      const ip = '203.0.113.77';
      for (let n = 0; n < 10; n++) {
        const held = await rawClient(relay.url, ip, `{"type":"register","token":"held${n}"}`);
        t.after(() => held.ws.terminate());
      }
      return register(relay.url, 'limited', { WebSocket: webSocketFrom(ip), maxAttempts: 0 });
    },
  },
  {
    name: 'an App replaced by a newer App under its key',
    expect: [['replaced', 'another device connected']],
    async run(t, relay) {
      await waitingAgent(t, relay, 'replaced');
      const app = connect(relay.url, 'replaced', own());
      await app.matched;
      const newer = connect(relay.url, 'replaced', own());
      t.after(() => newer.close());
      return app;
    },
  },
  {
    name: 'a sender whose peer stopped reading',
    env: { RELAY_QUEUE_MAX_BYTES: String(256 * 1024) },
    expect: [['queue_full', 'peer queue full', 1008]],
    async run(t, relay) {
      const { agent } = await stalledApp(t, relay, 'stalled', { maxAttempts: 0 });
      flood(agent);
      return agent;
    },
  },
  {
    name: 'a waiting Agent when the relay stops',
    // The Close of a stopping relay, then its port refuses the retry.
    expect: [['shutdown', '', 1001], ['unreachable', '']],
    async run(t, relay) {
      const agent = await waitingAgent(t, relay, 'stopping', { maxAttempts: 1, minDelay: 200 });
      relay.signal('SIGTERM');
      return agent;
    },
  },
];

for (const refusal of REFUSALS) {
  test(`refusals as codes: ${refusal.name}`, async (t) => {
    const relay = await withRelay(t, refusal.env);
    const client = await refusal.run(t, relay);
    t.after(() => client.close());
    const errors = record(client, 'error');
    const closes = record(client, 'close');
    const gaveUp = await nextEvent(client, 'give_up');

    const expected = refusal.expect.map(([code, reason]) => [code, reason]);
    assert.deepEqual(errors.map((e) => [e.code, e.reason]), expected);
    assert.ok(errors.every((e) => e instanceof RelayError && e instanceof Error));
    // Every close carries the error that ended it, with the relay's close code where it sent one.
    assert.deepEqual(closes.map((c) => c.error), errors);
    refusal.expect.forEach(([, reason, closeCode], n) => {
      if (closeCode !== undefined) assert.deepEqual([closes[n].code, closes[n].reason], [closeCode, reason]);
    });
    assert.deepEqual(closes.map((c) => c.willReconnect), errors.map((_, n) => n < errors.length - 1));
    assert.equal(gaveUp.error, errors.at(-1));
    assert.equal(client.state, 'closed');
    await assert.rejects(client.matched, (e) => e === errors.at(-1));
  });
}

test('an App waits for its Agent in one state, retrying with back-off, and gives up after maxAttempts', async (t) => {
  const relay = await withRelay(t);
  const app = connect(relay.url, 'absent', own({ minDelay: 10, maxAttempts: 3 }));
  t.after(() => app.close());
  const states = record(app, 'state');
  const errors = record(app, 'error');
  const reconnects = record(app, 'reconnecting');
  const gaveUp = await nextEvent(app, 'give_up');

  assert.deepEqual(states, ['waiting', 'waiting_for_agent', 'closed']);
  assert.deepEqual(reconnects.map((r) => [r.attempt, r.error.code]), [[1, 'no_agent'], [2, 'no_agent'], [3, 'no_agent']]);
  assert.deepEqual(errors.map((e) => e.code), ['no_agent', 'no_agent', 'no_agent', 'no_agent']);
  assert.equal(gaveUp.attempts, 3);
  assert.equal(gaveUp.error.code, 'no_agent');
  assert.equal(relay.lines.filter((l) => /App handshake from .*, token absent\.\.\./.test(l)).length, 4);
});

test('a relay that answers nothing: every attempt ends at connectTimeout, then the client gives up', async (t) => {
  const relay = await withRelay(t);
  // Stopped, its port still takes TCP connections but nothing answers the upgrade.
  relay.signal('SIGSTOP');
  const agent = register(relay.url, 'unanswered', own({ connectTimeout: 200, minDelay: 10, maxAttempts: 2 }));
  t.after(() => agent.close());
  const states = record(agent, 'state');
  const closes = record(agent, 'close');
  const gaveUp = await nextEvent(agent, 'give_up');

  assert.deepEqual(closes.map((c) => [c.error.code, c.willReconnect]),
    [['timeout', true], ['timeout', true], ['timeout', false]]);
  assert.equal(gaveUp.attempts, 2);
  assert.deepEqual(states, ['retrying', 'connecting', 'retrying', 'connecting', 'closed']);
  await assert.rejects(agent.matched, { code: 'timeout' });
});

test('drain waits until the socket holds at most the mark, and a stopped relay holds it back', async (t) => {
  const relay = await withRelay(t);
  const agent = await waitingAgent(t, relay, 'bulk');
  const app = connect(relay.url, 'bulk', own());
  t.after(() => app.close());
  await Promise.all([agent.matched, app.matched]);
  const received = record(app, 'binary');
  const mark = 1 << 20;

  relay.signal('SIGSTOP');
  // Until the kernel's buffers on both ends are full and the rest waits in
  // the client; fewer frames than the relay's 64 places in the App's queue.
  let frames = 0;
  while (agent.bufferedAmount <= 4 * mark) {
    assert.ok(frames < 48, `the socket held back nothing of ${frames} MiB`);
    agent.sendBinary(new Uint8Array(1 << 20).fill(frames++));
  }
  let drained = false;
  const drain = agent.drain(mark).then(() => { drained = true; });
  await new Promise((ok) => setTimeout(ok, 300));
  assert.equal(drained, false);

  relay.signal('SIGCONT');
  await drain;
  assert.ok(agent.bufferedAmount <= mark);
  await agent.drain();
  assert.equal(agent.bufferedAmount, 0);
  // The last frames may have come while the drains were being awaited.
  if (received.length < frames) await nextEvent(app, 'binary', () => received.length === frames);
  assert.deepEqual(received.map((bytes) => bytes[bytes.length - 1]), [...Array(frames).keys()]);
});

// A sender that does not wait for drain has megabytes in flight when the
// relay ends it; the relay must read them away rather than reset the
// connection, or the Close that says why never arrives.
test('a sender writing at full speed when its peer stops reading still learns queue_full', async (t) => {
  const relay = await withRelay(t, { RELAY_QUEUE_MAX_BYTES: String(1024 * 1024) });
  const { agent } = await stalledApp(t, relay, 'flooder', { maxAttempts: 0 });
  const ended = agent.nextClose;
  const chunk = new Uint8Array(64 * 1024);
  while (agent.state === 'paired') {
    while (agent.state === 'paired' && agent.bufferedAmount < 8 * 1024 * 1024) agent.sendBinary(chunk);
    await new Promise((resolve) => setImmediate(resolve));
  }
  const close = await ended;
  assert.deepEqual([close.code, close.reason, close.error.code], [1008, 'peer queue full', 'queue_full']);
});

test('a peer that reads too slowly: the sender is ended with queue_full, the peer still gets what the relay took, then agent_gone', async (t) => {
  const relay = await withRelay(t, { RELAY_QUEUE_MAX_BYTES: String(256 * 1024) });
  const { agent, app } = await stalledApp(t, relay, 'sluggish', { maxAttempts: 0 });
  const ended = agent.nextClose;
  const chunk = new Uint8Array(4096);
  const view = new DataView(chunk.buffer);
  let sent = 0;
  let failure = null;
  while (failure === null) {
    view.setUint32(0, sent);
    agent.sendBinary(chunk);
    sent++;
    await agent.drain().catch((error) => { failure = error; });
  }
  const close = await ended;
  assert.equal(failure, close.error, 'a pending drain learns why the connection ended');
  assert.deepEqual([close.code, close.reason, close.error.code], [1008, 'peer queue full', 'queue_full']);

  app.ws.resume();
  const got = [];
  for (let item = await app.next(); item !== '{"type":"agent_gone"}'; item = await app.next()) {
    got.push(new DataView(item.buffer, item.byteOffset).getUint32(0));
  }
  assert.ok(got.length > 0 && got.length < sent, `${got.length} of ${sent}`);
  assert.deepEqual(got, [...Array(got.length).keys()]);
});

test('matched is a promise per pairing; once and nextClose see one event', async (t) => {
  const relay = await withRelay(t);
  const agent = await waitingAgent(t, relay, 'promises');
  const firstMatch = agent.matched;
  const app = connect(relay.url, 'promises', own());
  t.after(() => app.close());
  await Promise.all([firstMatch, app.matched]);

  const seen = [];
  agent.once('message', ({ message }) => seen.push(message.n));
  const second = agent.once('message');
  app.send({ type: 'p2p_note', n: 1 });
  app.send({ type: 'p2p_note', n: 2 });
  assert.equal((await nextEvent(agent, 'message', ({ message }) => message.n === 2)).message.n, 2);
  assert.deepEqual(seen, [1]);
  assert.equal((await second).message.n, 1);

  const appClosed = app.nextClose;
  const gone = agent.once('peer_gone');
  app.close();
  assert.deepEqual(await appClosed, { code: 1000, reason: '', error: new RelayError('closed', 'closed by the application'), willReconnect: false });
  await gone;
  // After the App left, the Agent's next match is a new promise.
  const nextMatch = agent.matched;
  assert.notEqual(nextMatch, firstMatch);
  const app2 = connect(relay.url, 'promises', own());
  t.after(() => app2.close());
  await Promise.all([nextMatch, app2.matched]);
  await assert.rejects(app.matched, { code: 'closed' });
});

test('generated keys are URL-safe, carry the bits asked for, and pair', async (t) => {
  const keys = new Set(Array.from({ length: 1000 }, () => generateKey()));
  assert.equal(keys.size, 1000);
  for (const key of keys) assert.match(key, /^[A-Za-z0-9_-]{43}$/);
  assert.match(generateKey(16), /^[A-Za-z0-9_-]{22}$/);
  assert.throws(() => generateKey(15), RangeError);

  const relay = await withRelay(t);
  const key = generateKey();
  const agent = await waitingAgent(t, relay, key);
  const app = connect(relay.url, key, own());
  t.after(() => app.close());
  await Promise.all([agent.matched, app.matched]);
  assert.ok(!relay.lines.some((line) => line.includes(key.slice(0, 9))), 'the log shows more than 8 characters of the key');
});
