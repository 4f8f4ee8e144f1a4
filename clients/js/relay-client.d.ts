/** The reason text of the relay's rate-limit refusal. */
export declare const RATE_LIMITED_REASON: 'rate limited, try again later';
/** Largest frame payload the relay accepts, in bytes. */
export declare const MAX_FRAME_BYTES: number;
/** Deepest JSON nesting the relay reads. */
export declare const MAX_JSON_DEPTH: number;
/** Texts are carried to the peer only when their "type" starts with this. */
export declare const RELAYED_TYPE_PREFIX: 'p2p_';

export type Role = 'agent' | 'app';

/**
 * connecting: opening the WebSocket; waiting: registered or connecting, not
 * yet matched; waiting_for_agent: an App whose key has no Agent, trying
 * again with back-off (option noAgent "wait"); paired: matched, `send`
 * works; retrying: waiting to reconnect; closed: stopped for good.
 */
export type ClientState = 'connecting' | 'waiting' | 'waiting_for_agent' | 'paired' | 'retrying' | 'closed';

/**
 * What the client needs of a WebSocket: the browser's class and the `ws`
 * package's both fit. Handlers take `any` because the two name their event
 * types differently; the client reads only `data`, `code` and `reason`.
 */
export interface WebSocketLike {
  binaryType: string;
  readonly bufferedAmount: number;
  send(data: string | ArrayBufferLike | ArrayBufferView | Blob): void;
  close(code?: number, reason?: string): void;
  onopen: ((event: any) => unknown) | null;
  onmessage: ((event: any) => unknown) | null;
  onclose: ((event: any) => unknown) | null;
  onerror: ((event: any) => unknown) | null;
}
export type WebSocketConstructor = new (url: string) => WebSocketLike;

export interface RelayClientOptions {
  /** Which handshake member carries the key; both name one key space. Default "token". */
  keyField?: 'token' | 'matchmaking_id';
  /** Reconnect after a drop. Default true. */
  reconnect?: boolean;
  /** Most reconnects in a row without a match before the client gives up. Default Infinity. */
  maxAttempts?: number;
  /** Milliseconds a connection may take to open; 0 for no limit. Default 10000. */
  connectTimeout?: number;
  /** An App whose key has no Agent: "wait" (retry, state waiting_for_agent) or "stop". Default "wait". */
  noAgent?: 'wait' | 'stop';
  /** First reconnect delay's ceiling in ms; doubles per failed attempt. Default 500. */
  minDelay?: number;
  /** Largest ceiling of the reconnect delay in ms. Default 30000. */
  maxDelay?: number;
  /** Least delay in ms after a "rate limited" reply. Default 60000. */
  rateLimitedDelay?: number;
  /** WebSocket constructor; default `globalThis.WebSocket`. */
  WebSocket?: WebSocketConstructor;
  /** Source of jitter in [0, 1); default Math.random. */
  random?: () => number;
}

/** A relayed text: its JSON value and the text exactly as the peer sent it. */
export interface PeerMessage {
  message: { type: string; [member: string]: unknown };
  text: string;
}

export declare const RelayErrorCode: {
  readonly NO_AGENT: 'no_agent';
  readonly RATE_LIMITED: 'rate_limited';
  readonly UNAVAILABLE: 'unavailable';
  readonly REPLACED: 'replaced';
  readonly AGENT_GONE: 'agent_gone';
  readonly QUEUE_FULL: 'queue_full';
  readonly RELAY_BUSY: 'relay_busy';
  readonly SHUTDOWN: 'shutdown';
  readonly IDLE_TIMEOUT: 'idle_timeout';
  readonly MESSAGE_TIMEOUT: 'message_timeout';
  readonly PROTOCOL: 'protocol';
  readonly RELAY_ERROR: 'relay_error';
  readonly UNREACHABLE: 'unreachable';
  readonly CONNECTION_LOST: 'connection_lost';
  readonly TIMEOUT: 'timeout';
  readonly CLOSED: 'closed';
};
export type RelayErrorCode = (typeof RelayErrorCode)[keyof typeof RelayErrorCode];

/** A refusal or ending of the connection, as a code and the relay's own text. */
export declare class RelayError extends Error {
  constructor(code: RelayErrorCode, reason?: string, closeCode?: number);
  readonly code: RelayErrorCode;
  /** The relay's text ('' when it said nothing). */
  readonly reason: string;
  /** The WebSocket close code, when a close carried the error. */
  readonly closeCode?: number;
}

export interface CloseInfo {
  code: number;
  reason: string;
  /** Why the connection ended. */
  error: RelayError;
  /** Whether the client will connect again by itself. */
  willReconnect: boolean;
}

export interface ReconnectInfo {
  /** 1 for the first attempt after a success. */
  attempt: number;
  /** Milliseconds until the attempt. */
  delay: number;
  /** Whether the relay refused the last connection for its rate. */
  rateLimited: boolean;
  /** Why the last connection ended. */
  error: RelayError;
}

export interface GiveUpInfo {
  /** Reconnects made in the streak that failed. */
  attempts: number;
  /** Why the last connection ended. */
  error: RelayError;
}

export interface RelayClientEvents {
  state: ClientState;
  open: undefined;
  matched: undefined;
  /** The App left (the Agent stays registered and may be matched again). */
  peer_gone: undefined;
  /** The Agent left (the App reconnects, if it may). */
  agent_gone: undefined;
  /** A newer App took the key; this client has stopped. */
  session_replaced: { reason: string };
  /** A refusal or an ending the application did not ask for. */
  error: RelayError;
  message: PeerMessage;
  binary: Uint8Array;
  close: CloseInfo;
  reconnecting: ReconnectInfo;
  /** The client stopped for good by itself (not by `close()`). */
  give_up: GiveUpInfo;
}

export type RelayClientErrorCode = 'not_paired' | 'not_relayed' | 'too_large';

/** Why `send` or `sendBinary` refused a message. */
export declare class RelayClientError extends Error {
  readonly code: RelayClientErrorCode;
}

export declare class RelayClient {
  constructor(url: string, role: Role, key: string, options?: RelayClientOptions);
  readonly role: Role;
  readonly key: string;
  readonly state: ClientState;
  /** Resolves once paired; rejects with a RelayError when the client stops first. */
  readonly matched: Promise<void>;
  /** Resolves with the next `close` event's detail. */
  readonly nextClose: Promise<CloseInfo>;
  /** Bytes handed to the socket and not yet sent. */
  readonly bufferedAmount: number;
  /** Resolves when at most `mark` bytes (default 0) wait in the socket; rejects when the connection ends first. */
  drain(mark?: number): Promise<void>;
  /** Returns a function that removes the listener. */
  on<E extends keyof RelayClientEvents>(event: E, listener: (detail: RelayClientEvents[E]) => void): () => void;
  off<E extends keyof RelayClientEvents>(event: E, listener: (detail: RelayClientEvents[E]) => void): void;
  /** Listens for the next `event` only; returns the remover. */
  once<E extends keyof RelayClientEvents>(event: E, listener: (detail: RelayClientEvents[E]) => void): () => void;
  /** The next `event`'s detail. */
  once<E extends keyof RelayClientEvents>(event: E): Promise<RelayClientEvents[E]>;
  /** Sends an object (as JSON) or a JSON text; throws RelayClientError if the relay would not carry it. */
  send(message: string | { type: string; [member: string]: unknown }): void;
  /** Sends a binary frame; throws RelayClientError if not paired or too large. */
  sendBinary(data: ArrayBuffer | ArrayBufferView | Blob): void;
  /** Leaves for good. */
  close(): void;
}

/** A routing key of `bytes` random bytes (default 32, at least 16), base64url. */
export declare function generateKey(bytes?: number): string;

/** Why the relay would drop `text` instead of relaying it, or null when it relays it. */
export declare function whyNotRelayed(text: string): string | null;

/** Connects as an Agent: registers `key`. */
export declare function register(url: string, key: string, options?: RelayClientOptions): RelayClient;
/** Connects as an App to the Agent registered under `key`. */
export declare function connect(url: string, key: string, options?: RelayClientOptions): RelayClient;
