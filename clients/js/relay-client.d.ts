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
 * yet matched; paired: matched, `send` works; retrying: waiting to reconnect;
 * closed: stopped for good.
 */
export type ClientState = 'connecting' | 'waiting' | 'paired' | 'retrying' | 'closed';

/** A constructor with the browser WebSocket API (the global one, or the `ws` package's). */
export interface WebSocketLike {
  binaryType: string;
  send(data: string | ArrayBufferLike | ArrayBufferView | Blob): void;
  close(code?: number, reason?: string): void;
  onopen: ((event: any) => void) | null;
  onmessage: ((event: { data: any }) => void) | null;
  onclose: ((event: { code: number; reason: string }) => void) | null;
  onerror: ((event: any) => void) | null;
}
export type WebSocketConstructor = new (url: string) => WebSocketLike;

export interface RelayClientOptions {
  /** Which handshake member carries the key; both name one key space. Default "token". */
  keyField?: 'token' | 'matchmaking_id';
  /** Reconnect after a drop. Default true. */
  reconnect?: boolean;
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

export interface CloseInfo {
  code: number;
  reason: string;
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
  /** An error reply from the relay ("rate limited, try again later", "no agent for token …"). */
  error: { reason: string };
  message: PeerMessage;
  binary: Uint8Array;
  close: CloseInfo;
  reconnecting: ReconnectInfo;
}

export type RelayClientErrorCode = 'not_paired' | 'not_relayed' | 'too_large';

export declare class RelayClientError extends Error {
  readonly code: RelayClientErrorCode;
}

export declare class RelayClient {
  constructor(url: string, role: Role, key: string, options?: RelayClientOptions);
  readonly role: Role;
  readonly key: string;
  readonly state: ClientState;
  /** Returns a function that removes the listener. */
  on<E extends keyof RelayClientEvents>(event: E, listener: (detail: RelayClientEvents[E]) => void): () => void;
  off<E extends keyof RelayClientEvents>(event: E, listener: (detail: RelayClientEvents[E]) => void): void;
  /** Sends an object (as JSON) or a JSON text; throws RelayClientError if the relay would not carry it. */
  send(message: string | { type: string; [member: string]: unknown }): void;
  /** Sends a binary frame; throws RelayClientError if not paired or too large. */
  sendBinary(data: ArrayBuffer | ArrayBufferView | Blob): void;
  /** Leaves for good. */
  close(): void;
}

/** Why the relay would drop `text` instead of relaying it, or null when it relays it. */
export declare function whyNotRelayed(text: string): string | null;

/** Connects as an Agent: registers `key`. */
export declare function register(url: string, key: string, options?: RelayClientOptions): RelayClient;
/** Connects as an App to the Agent registered under `key`. */
export declare function connect(url: string, key: string, options?: RelayClientOptions): RelayClient;
