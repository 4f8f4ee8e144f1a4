// Compiled (never run) by the test suite with `tsc --noEmit --strict`: the
// declarations must accept the documented uses and reject the misuses
// marked with @ts-expect-error (which fails the build when nothing errs).
import {
  register, connect, RelayClient, RelayClientError, whyNotRelayed,
  type ClientState, type PeerMessage, type ReconnectInfo, type WebSocketConstructor,
} from '../relay-client.js';

declare const NodeWebSocket: WebSocketConstructor;

const agent: RelayClient = register('ws://127.0.0.1:9877/', 'device-1', {
  keyField: 'matchmaking_id', minDelay: 100, maxDelay: 5_000, rateLimitedDelay: 60_000, WebSocket: NodeWebSocket,
});
const app = connect('ws://127.0.0.1:9877/', 'device-1', { reconnect: false, random: () => 0.5 });
const client = new RelayClient('ws://127.0.0.1:9877/', 'app', 'device-1');

const state: ClientState = agent.state;
const stop: () => void = agent.on('message', ({ message, text }: PeerMessage) => {
  const type: string = message.type;
  void [type, text.length];
});
stop();
agent.on('binary', (bytes) => bytes.byteLength satisfies number);
agent.on('error', ({ reason }) => reason.toUpperCase());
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
// @ts-expect-error: an error reply's detail has a reason, not a code
agent.on('error', ({ code }) => code);

void [state, client, why];
