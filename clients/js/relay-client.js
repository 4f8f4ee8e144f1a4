// A client for the oskrel pairing relay, for browsers and Node. It has no
// dependencies: it runs on any constructor with the browser WebSocket API
// (the global one, or the `ws` package's on Node versions without it).

/** The reason text of the relay's rate-limit refusal, as the relay sends it. */
export const RATE_LIMITED_REASON = 'rate limited, try again later';

/** The relay refuses frames above this many payload bytes (and closes the connection). */
export const MAX_FRAME_BYTES = 16 * 1024 * 1024;

/** The relay treats texts nested deeper than this as not JSON, and drops them. */
export const MAX_JSON_DEPTH = 128;

/** Only texts whose "type" starts with this are carried to the peer. */
export const RELAYED_TYPE_PREFIX = 'p2p_';

const DEFAULTS = Object.freeze({
  keyField: 'token',
  reconnect: true,
  minDelay: 500,
  maxDelay: 30_000,
  // The relay admits ten connections per client IP in any sixty seconds, so
  // after a refusal only a full window is sure to help.
  rateLimitedDelay: 60_000,
});

// A connection that stayed up this long was no part of a failing streak:
// the next drop starts the back-off over.
const STABLE_CONNECTION_MS = 10_000;

const ROLES = Object.freeze({ agent: 'register', app: 'connect' });

/** Why `send` or `sendBinary` refused a message; `code` says which rule. */
export class RelayClientError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'RelayClientError';
    this.code = code;
  }
}

/** UTF-8 length of a JS string as WebSocket encodes it (a lone surrogate becomes U+FFFD). */
function utf8Length(text) {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length &&
             (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      bytes += 4;
      i++;
    } else bytes += 3;
  }
  return bytes;
}

/** Deepest nesting of arrays and objects in a text already known to be valid JSON. */
function jsonDepth(text) {
  let depth = 0;
  let deepest = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '{' || c === '[') deepest = Math.max(deepest, ++depth);
    else if (c === '}' || c === ']') depth--;
  }
  return deepest;
}

// JSON.parse accepts escapes that name half of a surrogate pair; the relay's
// parser does not, and drops such texts.
const LONE_SURROGATE_ESCAPE =
  /\\u[dD][89abAB][0-9a-fA-F]{2}(?!\\u[dD][c-fC-F][0-9a-fA-F]{2})|(?<!\\u[dD][89abAB][0-9a-fA-F]{2})\\u[dD][c-fC-F][0-9a-fA-F]{2}/;

/**
 * Why the relay would drop `text` instead of carrying it to the peer, or
 * null when it carries it. Mirrors the relay's own classification.
 */
export function whyNotRelayed(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return 'not JSON';
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return 'not a JSON object';
  if (typeof value.type !== 'string') return 'no string "type"';
  if (!value.type.startsWith(RELAYED_TYPE_PREFIX)) return `"type" does not start with "${RELAYED_TYPE_PREFIX}"`;
  if (jsonDepth(text) > MAX_JSON_DEPTH) return `nested deeper than ${MAX_JSON_DEPTH}`;
  if (hasUnpairedSurrogateEscape(text)) return 'an escape names half a surrogate pair';
  return null;
}

function hasUnpairedSurrogateEscape(text) {
  // Cheap exit: the pattern is only worth running when an escape is present at all.
  return text.includes('\\u') && stringsOf(text).some((s) => LONE_SURROGATE_ESCAPE.test(s));
}

/** The raw string literals of a JSON text, quotes left off, escapes left in. */
function stringsOf(text) {
  const out = [];
  for (let i = 0; i < text.length; i++) {
    if (text[i] !== '"') continue;
    let j = i + 1;
    while (text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
    out.push(text.slice(i + 1, j));
    i = j;
  }
  return out;
}

function byteLengthOf(data) {
  if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) return data.byteLength;
  if (typeof Blob !== 'undefined' && data instanceof Blob) return data.size;
  throw new TypeError('binary data must be an ArrayBuffer, a typed array, a DataView or a Blob');
}

/**
 * One Agent or App on the relay. It connects as soon as it is made, keeps
 * the connection (reconnecting after a drop) until `close()`, and refuses to
 * send what the relay would drop or answer by closing.
 */
export class RelayClient {
  #url;
  #role;
  #key;
  #options;
  #WebSocket;
  #listeners = new Map();
  #socket = null;
  #state = 'connecting';
  #attempt = 0;
  #rateLimited = false;
  #openedAt = 0;
  #timer = null;

  constructor(url, role, key, options = {}) {
    if (!Object.hasOwn(ROLES, role)) throw new TypeError(`role must be "agent" or "app", not ${JSON.stringify(role)}`);
    if (typeof key !== 'string' || key === '') throw new TypeError('key must be a non-empty string');
    this.#options = { ...DEFAULTS, ...options };
    if (this.#options.keyField !== 'token' && this.#options.keyField !== 'matchmaking_id')
      throw new TypeError('keyField must be "token" or "matchmaking_id"');
    this.#WebSocket = options.WebSocket ?? globalThis.WebSocket;
    if (typeof this.#WebSocket !== 'function')
      throw new TypeError('no WebSocket here: pass one in options.WebSocket (on Node 20, the "ws" package)');
    this.#url = url;
    this.#role = role;
    this.#key = key;
    this.#open();
  }

  /** "agent" or "app". */
  get role() { return this.#role; }

  /** The routing key. */
  get key() { return this.#key; }

  /** "connecting", "waiting", "paired", "retrying" or "closed". */
  get state() { return this.#state; }

  /** Calls `listener` for every `event`; the result removes it again. */
  on(event, listener) {
    if (!this.#listeners.has(event)) this.#listeners.set(event, new Set());
    this.#listeners.get(event).add(listener);
    return () => this.off(event, listener);
  }

  off(event, listener) {
    this.#listeners.get(event)?.delete(listener);
  }

  /**
   * Sends a text to the peer. `message` is an object (sent as JSON) or a
   * JSON text. Throws RelayClientError when the relay would not carry it:
   * code "not_paired", "not_relayed" or "too_large".
   */
  send(message) {
    const text = typeof message === 'string' ? message : JSON.stringify(message);
    if (typeof text !== 'string') throw new TypeError('message must be an object or a JSON text');
    const why = whyNotRelayed(text);
    if (why !== null) throw new RelayClientError('not_relayed', `the relay would drop this text: ${why}`);
    this.#checkSendable(utf8Length(text));
    this.#socket.send(text);
  }

  /** Sends a binary frame to the peer; throws RelayClientError as `send` does. */
  sendBinary(data) {
    this.#checkSendable(byteLengthOf(data));
    this.#socket.send(data);
  }

  /** Leaves the relay for good: no reconnect. */
  close() {
    if (this.#state === 'closed') return;
    this.#stop();
  }

  #checkSendable(bytes) {
    if (bytes > MAX_FRAME_BYTES)
      throw new RelayClientError('too_large', `${bytes} bytes is above the relay's frame limit of ${MAX_FRAME_BYTES}`);
    // Before the match the relay drops what it gets; and once the peer has
    // left, a text with nobody to take it ends the sender's connection.
    if (this.#state !== 'paired')
      throw new RelayClientError('not_paired', `not paired with a peer (state ${this.#state})`);
  }

  #emit(event, detail) {
    for (const listener of [...(this.#listeners.get(event) ?? [])]) {
      try {
        listener(detail);
      } catch (error) {
        // A listener's fault must not wedge the client's state machine.
        queueMicrotask(() => { throw error; });
      }
    }
  }

  #setState(state) {
    if (this.#state === state) return;
    this.#state = state;
    this.#emit('state', state);
  }

  #open() {
    this.#setState('connecting');
    const socket = new this.#WebSocket(this.#url);
    socket.binaryType = 'arraybuffer';
    this.#socket = socket;
    socket.onopen = () => {
      if (this.#socket !== socket) return;
      this.#openedAt = Date.now();
      socket.send(JSON.stringify({ type: ROLES[this.#role], [this.#options.keyField]: this.#key }));
      this.#setState('waiting');
      this.#emit('open', undefined);
    };
    socket.onmessage = (event) => {
      if (this.#socket === socket) this.#receive(event.data);
    };
    socket.onclose = (event) => {
      if (this.#socket === socket) this.#dropped(event);
    };
    // Failures also arrive as a close, which is where they are handled; the
    // `ws` package would throw an error event that has no listener.
    socket.onerror = () => {};
  }

  #receive(data) {
    if (typeof data !== 'string') {
      this.#emit('binary', new Uint8Array(data));
      return;
    }
    let message;
    try {
      message = JSON.parse(data);
    } catch {
      message = null;
    }
    const type = message !== null && typeof message === 'object' ? message.type : undefined;

    switch (type) {
    case 'matched':
      this.#paired();
      this.#emit('matched', undefined);
      return;
    case 'peer_gone':
      if (this.#role === 'agent' && this.#state === 'paired') this.#setState('waiting');
      this.#emit('peer_gone', undefined);
      return;
    case 'agent_gone':
      this.#emit('agent_gone', undefined);
      // The relay has taken this App out of its store: a returning Agent
      // would not pair with it, so only a new connection can.
      if (this.#state === 'paired') this.#restart();
      return;
    case 'session_replaced':
      this.#emit('session_replaced', { reason: message.reason });
      // Another device took the key; coming back would push it out in turn.
      this.#stop();
      return;
    case 'error':
      if (message.reason === RATE_LIMITED_REASON) this.#rateLimited = true;
      this.#emit('error', { reason: message.reason });
      return;
    default:
      if (typeof type === 'string' && type.startsWith(RELAYED_TYPE_PREFIX)) this.#emit('message', { message, text: data });
    }
  }

  #paired() {
    this.#attempt = 0;
    this.#setState('paired');
  }

  /** The socket closed without our asking. */
  #dropped(event) {
    this.#socket = null;
    this.#emit('close', { code: event.code, reason: event.reason, willReconnect: this.#options.reconnect });
    if (this.#options.reconnect) this.#scheduleReconnect();
    else this.#setState('closed');
  }

  #restart() {
    const socket = this.#socket;
    this.#socket = null;
    socket.close(1000);
    this.#emit('close', { code: 1000, reason: '', willReconnect: this.#options.reconnect });
    if (this.#options.reconnect) this.#scheduleReconnect();
    else this.#setState('closed');
  }

  #scheduleReconnect() {
    const { minDelay, maxDelay, rateLimitedDelay } = this.#options;
    const random = this.#options.random ?? Math.random;
    if (this.#openedAt && Date.now() - this.#openedAt >= STABLE_CONNECTION_MS) this.#attempt = 0;
    this.#openedAt = 0;
    this.#attempt++;
    const ceiling = Math.min(maxDelay, minDelay * 2 ** (this.#attempt - 1));
    // Half fixed, half random: clients dropped together come back spread out.
    let delay = ceiling / 2 + random() * (ceiling / 2);
    const rateLimited = this.#rateLimited;
    this.#rateLimited = false;
    if (rateLimited) delay = Math.max(delay, rateLimitedDelay + random() * minDelay);
    this.#setState('retrying');
    this.#emit('reconnecting', { attempt: this.#attempt, delay, rateLimited });
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#open();
    }, delay);
  }

  #stop() {
    clearTimeout(this.#timer);
    this.#timer = null;
    const socket = this.#socket;
    this.#socket = null;
    if (socket) {
      socket.close(1000);
      this.#emit('close', { code: 1000, reason: '', willReconnect: false });
    }
    this.#setState('closed');
  }
}

/** Connects as an Agent: registers `key` and waits for an App. */
export function register(url, key, options) {
  return new RelayClient(url, 'agent', key, options);
}

/** Connects as an App to the Agent registered under `key`. */
export function connect(url, key, options) {
  return new RelayClient(url, 'app', key, options);
}
