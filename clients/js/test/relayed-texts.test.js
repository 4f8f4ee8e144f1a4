// The client refuses exactly the texts the relay would drop: each case goes
// once through the relay between two raw connections (the truth) and once
// through a pair of clients (the verdict).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { register, connect, whyNotRelayed, RelayClientError, MAX_JSON_DEPTH } from '../relay-client.js';
import { startRelay, rawClient, webSocketFrom, nextEvent, record } from './relay-process.js';

const nested = (levels) => `{"type":"p2p_deep","v":${'['.repeat(levels - 1)}${']'.repeat(levels - 1)}}`;

const CASES = [
  '{"type":"p2p_offer","sdp":"v=0\\r\\n"}',
  '{"type":"p2p_"}',
  ' \n\t{"type":"p2p_ice","candidate":null}\r\n ',
  '{"type":"p2p_x","ü":"✓ \uD83D\uDE00"}',
  '{"type":"p2p_\\u0078"}',
  '{"type":"\\u00702p_x"}',
  '{"t\\u0079pe":"p2p_x"}',
  '{"type":"other","type":"p2p_x"}',
  '{"type":"p2p_x","type":"other"}',
  '{"type":"p2p_x","type":7}',
  '{"type":"p2p_x","s":"\\ud83d\\ude00"}',
  '{"type":"p2p_x","s":"\\ud800"}',
  '{"type":"p2p_x","s":"\\udc00\\ud800"}',
  '{"type":"p2p_x","n":1.7976931348623157e308}',
  '{"type":"p2p_x","n":1e400}',
  '{"type":"p2p_x","n":-1e-400}',
  '{"type":"p2p_x","n":123456789012345678901234567890}',
  nested(MAX_JSON_DEPTH),
  nested(MAX_JSON_DEPTH + 1),
  '{"type":"p2p_x"} x',
  '{"type":"p2p_x",}',
  '{"type":"p2p_x"} // note',
  '{"type":"ping"}',
  '{"type":"p2p"}',
  '{"type":"P2P_x"}',
  '{"type":7}',
  '{"type":null}',
  '{"kind":"p2p_x"}',
  '["p2p_x"]',
  '"p2p_x"',
  'p2p_offer',
  '',
];

const MARKER = '{"type":"p2p_marker"}';

test('the client refuses a text exactly when the relay would drop it', async (t) => {
  const relay = await startRelay();
  t.after(() => relay.stop());

  const rawAgent = await rawClient(relay.url, '192.0.2.1', '{"type":"register","token":"raw"}');
  await relay.waitForLine(/Agent (?:client \S+ via )?\S+ waiting for peer \(token raw\.\.\.\)/);
  const rawApp = await rawClient(relay.url, '192.0.2.2', '{"type":"connect","token":"raw"}');
  assert.equal(await rawApp.next(), '{"type":"matched"}');
  assert.equal(await rawAgent.next(), '{"type":"matched"}');

  const agent = register(relay.url, 'clients', { WebSocket: webSocketFrom('192.0.2.3') });
  t.after(() => agent.close());
  const agentMatched = nextEvent(agent, 'matched');
  await relay.waitForLine(/Agent (?:client \S+ via )?\S+ waiting for peer \(token clients\.\.\.\)/);
  const app = connect(relay.url, 'clients', { WebSocket: webSocketFrom('192.0.2.4'), reconnect: false });
  t.after(() => app.close());
  await Promise.all([agentMatched, nextEvent(app, 'matched')]);
  const received = record(agent, 'message');

  const mismatches = [];
  for (const text of CASES) {
    rawApp.ws.send(text);
    rawApp.ws.send(MARKER);
    const first = await rawAgent.next();
    const relayed = first !== MARKER;
    if (relayed) assert.equal(await rawAgent.next(), MARKER);
    if (relayed) assert.equal(first, text, 'the relay changed a relayed text');

    let refused = null;
    try {
      app.send(text);
    } catch (error) {
      assert.ok(error instanceof RelayClientError, `${JSON.stringify(text)}: ${error}`);
      assert.equal(error.code, 'not_relayed');
      refused = error.message;
    }
    if (relayed === (refused !== null)) {
      mismatches.push(`${JSON.stringify(text)}: relay ${relayed ? 'relays' : 'drops'} it, ` +
                      `client ${refused ? `refuses it (${refused})` : 'sends it'}`);
    }
    assert.equal(whyNotRelayed(text) === null, refused === null);
    if (refused === null) {
      app.send(MARKER);
      const got = await nextEvent(agent, 'message', ({ text: t2 }) => t2 === MARKER);
      assert.ok(got);
      const texts = received.splice(0).map((m) => m.text);
      assert.deepEqual(texts, relayed ? [text, MARKER] : [MARKER]);
    }
  }
  assert.deepEqual(mismatches, []);
  assert.ok(relay.running(), relay.log());
});
