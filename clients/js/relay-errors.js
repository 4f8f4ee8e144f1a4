// What the relay's refusals, notices and closes mean, as codes an application
// can switch on. The relay speaks in free text and close codes; this file is
// the one place that reads them.

/** The reason text of the relay's rate-limit refusal, as the relay sends it. */
export const RATE_LIMITED_REASON = 'rate limited, try again later';

/** The reason of the reply a relay node gives while it is out of its cluster. */
export const CLUSTER_UNAVAILABLE_REASON = 'cluster unavailable, try again later';

const NO_AGENT_PREFIX = 'no agent for token ';

/**
 * Every code a RelayError may carry. The relay's side first, then what the
 * client itself finds.
 */
export const RelayErrorCode = Object.freeze({
  NO_AGENT: 'no_agent',
  RATE_LIMITED: 'rate_limited',
  UNAVAILABLE: 'unavailable',
  REPLACED: 'replaced',
  AGENT_GONE: 'agent_gone',
  QUEUE_FULL: 'queue_full',
  RELAY_BUSY: 'relay_busy',
  SHUTDOWN: 'shutdown',
  IDLE_TIMEOUT: 'idle_timeout',
  MESSAGE_TIMEOUT: 'message_timeout',
  PROTOCOL: 'protocol',
  RELAY_ERROR: 'relay_error',
  UNREACHABLE: 'unreachable',
  CONNECTION_LOST: 'connection_lost',
  TIMEOUT: 'timeout',
  CLOSED: 'closed',
});

/**
 * A refusal or ending of the connection: `code` is one of RelayErrorCode,
 * `reason` the relay's own text ('' when the relay said nothing) and
 * `closeCode` the WebSocket close code when a close carried it.
 */
export class RelayError extends Error {
  constructor(code, reason = '', closeCode = undefined) {
    super(reason === '' ? code : `${code}: ${reason}`);
    this.name = 'RelayError';
    this.code = code;
    this.reason = reason;
    if (closeCode !== undefined) this.closeCode = closeCode;
  }
}

/** The error reply {"type":"error","reason":...} as a RelayError. */
export function errorFromReply(reason) {
  const text = typeof reason === 'string' ? reason : '';
  if (text === RATE_LIMITED_REASON) return new RelayError(RelayErrorCode.RATE_LIMITED, text);
  if (text === CLUSTER_UNAVAILABLE_REASON) return new RelayError(RelayErrorCode.UNAVAILABLE, text);
  if (text.startsWith(NO_AGENT_PREFIX)) return new RelayError(RelayErrorCode.NO_AGENT, text);
  // A reply this client does not know yet still reaches the application, code and text.
  return new RelayError(RelayErrorCode.RELAY_ERROR, text);
}

// The relay's Close frames, by code and reason (README "Limits on clients").
const CLOSES = [
  [1001, 'idle timeout', RelayErrorCode.IDLE_TIMEOUT],
  [1001, null, RelayErrorCode.SHUTDOWN],
  [1002, null, RelayErrorCode.PROTOCOL],
  [1007, null, RelayErrorCode.PROTOCOL],
  [1009, null, RelayErrorCode.PROTOCOL],
  [1008, 'peer queue full', RelayErrorCode.QUEUE_FULL],
  [1008, 'no first message in time', RelayErrorCode.MESSAGE_TIMEOUT],
  [1008, 'message not finished in time', RelayErrorCode.MESSAGE_TIMEOUT],
  [1013, null, RelayErrorCode.RELAY_BUSY],
];

/**
 * A close that no error reply explained. `opened` tells a relay that could
 * not be reached from a connection that was up and then dropped: the
 * WebSocket API reports both as 1006.
 */
export function errorFromClose(closeCode, reason, opened) {
  for (const [code, wanted, errorCode] of CLOSES) {
    if (code === closeCode && (wanted === null || wanted === reason)) return new RelayError(errorCode, reason, closeCode);
  }
  if (closeCode === 1008) return new RelayError(RelayErrorCode.RELAY_ERROR, reason, closeCode);
  return new RelayError(opened ? RelayErrorCode.CONNECTION_LOST : RelayErrorCode.UNREACHABLE, reason, closeCode);
}
