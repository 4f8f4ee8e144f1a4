// Compiled (never run) by the test suite with `tsc --noEmit --strict`
// against the real WebSocket classes: the `ws` package's (with @types/ws)
// and the DOM's. The declarations must accept the documented uses and
// reject the misuses marked with @ts-expect-error (which fails the build
// when nothing errs).
import WebSocket from 'ws';
import {
  register, connect, generateKey, RelayClient, RelayClientError, RelayError, RelayErrorCode, whyNotRelayed,
  type ClientState, type CloseInfo, type GiveUpInfo, type PeerMessage, type ReconnectInfo,
} from '../relay-client.js';

const agent: RelayClient = register('ws://127.0.0.1:9877/', generateKey(), {
  keyField: 'matchmaking_id', minDelay: 100, maxDelay: 5_000, rateLimitedDelay: 60_000, WebSocket,
});
const app = connect('ws://127.0.0.1:9877/', 'device-1', {
  reconnect: false, random: () => 0.5, WebSocket: globalThis.WebSocket,
  maxAttempts: 5, connectTimeout: 3_000, noAgent: 'stop',
});
const client = new RelayClient('ws://127.0.0.1:9877/', 'app', 'device-1');

const state: ClientState = agent.state;
const stop: () => void = agent.on('message', ({ message, text }: PeerMessage) => {
  const type: string = message.type;
  void [type, text.length];
});
stop();
agent.on('binary', (bytes) => bytes.byteLength satisfies number);
agent.on('error', ({ reason }) => reason.toUpperCase());
agent.on('error', (error) => {
  if (error.code === RelayErrorCode.NO_AGENT || error.code === 'queue_full') void error.closeCode;
  error satisfies Error;
});
app.on('give_up', ({ attempts, error }: GiveUpInfo) => [attempts, error.code]);
app.on('close', ({ error }: CloseInfo) => error instanceof RelayError && error.reason);

async function lifecycle(): Promise<CloseInfo> {
  await app.matched;
  const message: PeerMessage = await agent.once('message');
  const stopOnce: () => void = agent.once('binary', (bytes) => bytes.length);
  stopOnce();
  while (app.bufferedAmount > 64_000) await app.drain(16_000);
  await app.drain();
  void message;
  return app.nextClose;
}
agent.on('session_replaced', ({ reason }) => reason.length);
app.on('reconnecting', (info: ReconnectInfo) => info.delay + info.attempt);
app.on('close', ({ code, willReconnect }) => [code, willReconnect]);
app.on('state', (s) => s satisfies ClientState);

agent.send({ type: 'p2p_offer', sdp: 'v=0' });
agent.send('{"type":"p2p_ice"}');
agent.sendBinary(new Uint8Array(4));
agent.sendBinary(new ArrayBuffer(4));

try {
  app.send({ type: 'p2p_answer' });
} catch (error) {
  if (error instanceof RelayClientError) {
    const code: 'not_paired' | 'not_relayed' | 'too_large' = error.code;
    void code;
  }
}
const why: string | null = whyNotRelayed('{}');

// @ts-expect-error: no such role
new RelayClient('ws://x/', 'server', 'k');
// @ts-expect-error: no such event
agent.on('matchd', () => {});
// @ts-expect-error: messages need a type
agent.send({ sdp: 'v=0' });
// @ts-expect-error: the key field is one of two names
register('ws://x/', 'k', { keyField: 'id' });
// @ts-expect-error: binary frames take bytes, not text
agent.sendBinary('text');
// @ts-expect-error: the state is read-only
agent.state = 'paired';
// @ts-expect-error: error codes are a closed set
agent.on('error', ({ code }) => code === 'no_such_code');
// @ts-expect-error: the no-agent policy is "wait" or "stop"
connect('ws://x/', 'k', { noAgent: 'retry' });
// @ts-expect-error: a plain object is no WebSocket class
connect('ws://x/', 'k', { WebSocket: {} });
// @ts-expect-error: the promise gives the detail of the event named
agent.once('close').then((info) => info.attempts);

void [state, client, why, lifecycle];
