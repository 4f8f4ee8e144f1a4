// A client for the oskrel pairing relay, for browsers and Node. It has no
// dependencies: it runs on any constructor with the browser WebSocket API
// (the global one, or the `ws` package's on Node versions without it).
// This file is the connection's life; what may be sent is in relay-texts.js,
// what the relay's refusals mean in relay-errors.js.

import { RelayError, RelayErrorCode, errorFromReply, errorFromClose } from './relay-errors.js';
import { MAX_FRAME_BYTES, RELAYED_TYPE_PREFIX, whyNotRelayed, utf8Length, byteLengthOf } from './relay-texts.js';

export { RATE_LIMITED_REASON, RelayError, RelayErrorCode } from './relay-errors.js';
export { MAX_FRAME_BYTES, MAX_JSON_DEPTH, RELAYED_TYPE_PREFIX, whyNotRelayed } from './relay-texts.js';

const DEFAULTS = Object.freeze({
  keyField: 'token',
  reconnect: true,
  minDelay: 500,
  maxDelay: 30_000,
  // The relay admits ten connections per client IP in any sixty seconds, so
  // after a refusal only a full window is sure to help.
  rateLimitedDelay: 60_000,
  maxAttempts: Infinity,
  // As long as the relay gives a new connection for its upgrade (10 s by default).
  connectTimeout: 10_000,
  noAgent: 'wait',
});

// A connection that ends this way will end the same way again: retrying only
// repeats the refusal (a replaced App would push out the device that took
// its place).
const FINAL = new Set([RelayErrorCode.REPLACED, RelayErrorCode.PROTOCOL]);

// While a send waits for the socket to empty, how often to look again: the
// WebSocket API has no event for it.
const DRAIN_POLL_MS = 10;

// A connection that stayed up this long was no part of a failing streak:
// the next drop starts the back-off over.
const STABLE_CONNECTION_MS = 10_000;

const ROLES = Object.freeze({ agent: 'register', app: 'connect' });

/** Why `send` or `sendBinary` refused a message; `code` says which rule. */
export class RelayClientError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'RelayClientError';
    // One of "not_paired", "not_relayed", "too_large".
    this.code = code;
  }
}

/**
 * A routing key from `bytes` random bytes (32 by default, at least 16), in
 * base64url. The relay logs a key's first 8 characters, so the default leaves
 * over 200 secret bits beyond what an operator sees.
 */
export function generateKey(bytes = 32) {
  if (!Number.isInteger(bytes) || bytes < 16) throw new RangeError('a key needs at least 16 random bytes (128 bits)');
  const random = new Uint8Array(bytes);
  globalThis.crypto.getRandomValues(random);
  let binary = '';
  for (const byte of random) binary += String.fromCharCode(byte);
  return btoa(binary).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
}

/** A promise with its settling functions, whose rejection nobody has to await. */
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, fail) => { resolve = ok; reject = fail; });
  promise.catch(() => {});
  return { promise, resolve, reject };
}

/**
 * One Agent or App on the relay. It connects as soon as it is made, keeps
 * the connection (reconnecting after a drop, as its retry policy allows)
 * until `close()`, and refuses to send what the relay would drop or answer
 * by closing.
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
  #openedAt = 0;
  #timer = null;
  #connectTimer = null;
  /** What the relay said on the current socket before closing it. */
  #replied = null;
  /** Why the last connection ended; what a pending `drain` learns. */
  #lastError = null;
  #waitingForAgent = false;
  #matched = null;

  constructor(url, role, key, options = {}) {
    if (!Object.hasOwn(ROLES, role)) throw new TypeError(`role must be "agent" or "app", not ${JSON.stringify(role)}`);
    if (typeof key !== 'string' || key === '') throw new TypeError('key must be a non-empty string');
    this.#options = { ...DEFAULTS, ...options };
    if (this.#options.keyField !== 'token' && this.#options.keyField !== 'matchmaking_id')
      throw new TypeError('keyField must be "token" or "matchmaking_id"');
    if (this.#options.noAgent !== 'wait' && this.#options.noAgent !== 'stop')
      throw new TypeError('noAgent must be "wait" or "stop"');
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

  /** "connecting", "waiting", "waiting_for_agent", "paired", "retrying" or "closed". */
  get state() { return this.#state; }

  /**
   * Resolves once paired (at once when paired now); rejects with a
   * RelayError when the client stops first.
   */
  get matched() {
    if (this.#state === 'paired') return Promise.resolve();
    this.#matched ??= deferred();
    if (this.#state === 'closed') this.#matched.reject(this.#lastError ?? new RelayError(RelayErrorCode.CLOSED));
    return this.#matched.promise;
  }

  /** Resolves with the next `close` event's detail. */
  get nextClose() {
    return this.once('close');
  }

  /** Bytes handed to the socket and not yet written to the network. */
  get bufferedAmount() {
    return this.#socket?.bufferedAmount ?? 0;
  }

  /**
   * Resolves when at most `mark` bytes wait in the socket; rejects with the
   * RelayError that ends the connection first. This bounds what waits on
   * this side only: the relay keeps reading and queues for the peer, and
   * ends this connection (queue_full) when the peer reads too slowly.
   */
  drain(mark = 0) {
    const socket = this.#socket;
    return new Promise((resolve, reject) => {
      const look = () => {
        if (this.#socket !== socket || socket === null)
          reject(this.#lastError ?? new RelayError(RelayErrorCode.CONNECTION_LOST));
        else if (socket.bufferedAmount <= mark) resolve();
        else setTimeout(look, DRAIN_POLL_MS);
      };
      // Even when nothing waits, a loop of `send; await drain()` must let the
      // relay's Close in between its sends, or it learns only of the reset.
      setTimeout(look, 0);
    });
  }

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
   * Calls `listener` for the next `event` only and returns the remover; with
   * no listener, returns a promise of the next event's detail.
   */
  once(event, listener) {
    if (listener === undefined) return new Promise((resolve) => this.once(event, resolve));
    const off = this.on(event, (detail) => {
      off();
      listener(detail);
    });
    return off;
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
    this.#stop(new RelayError(RelayErrorCode.CLOSED, 'closed by the application'), false);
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
    if (this.#state === 'paired') this.#matched = null;
    this.#state = state;
    if (state === 'paired') this.#matched?.resolve();
    this.#emit('state', state);
  }

  #open() {
    // Between the tries of an App waiting for its Agent the relay is fine and
    // only the Agent is missing: one state for the whole wait.
    if (!this.#waitingForAgent) this.#setState('connecting');
    const socket = new this.#WebSocket(this.#url);
    socket.binaryType = 'arraybuffer';
    this.#socket = socket;
    this.#replied = null;
    let opened = false;
    const { connectTimeout } = this.#options;
    if (connectTimeout > 0 && connectTimeout < Infinity) {
      this.#connectTimer = setTimeout(() => {
        this.#connectTimer = null;
        this.#detach().close();
        this.#ended(new RelayError(RelayErrorCode.TIMEOUT, `no connection within ${connectTimeout} ms`),
          { code: 1006, reason: '' });
      }, connectTimeout);
    }
    socket.onopen = () => {
      if (this.#socket !== socket) return;
      opened = true;
      clearTimeout(this.#connectTimer);
      this.#connectTimer = null;
      this.#openedAt = Date.now();
      socket.send(JSON.stringify({ type: ROLES[this.#role], [this.#options.keyField]: this.#key }));
      if (!this.#waitingForAgent) this.#setState('waiting');
      this.#emit('open', undefined);
    };
    socket.onmessage = (event) => {
      if (this.#socket === socket) this.#receive(event.data);
    };
    socket.onclose = (event) => {
      if (this.#socket !== socket) return;
      this.#detach();
      const error = this.#replied ?? errorFromClose(event.code, event.reason, opened);
      if (this.#replied === null) this.#emit('error', error);
      this.#ended(error, { code: event.code, reason: event.reason });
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
      this.#attempt = 0;
      this.#waitingForAgent = false;
      this.#setState('paired');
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
      if (this.#state === 'paired') {
        const socket = this.#detach();
        socket.close(1000);
        this.#ended(new RelayError(RelayErrorCode.AGENT_GONE), { code: 1000, reason: '' });
      }
      return;
    case 'session_replaced': {
      this.#emit('session_replaced', { reason: message.reason });
      const error = new RelayError(RelayErrorCode.REPLACED, String(message.reason ?? ''));
      this.#emit('error', error);
      this.#stop(error, true);
      return;
    }
    case 'error':
      // The relay closes the connection next; the close is told by this reply.
      this.#replied = errorFromReply(message.reason);
      this.#emit('error', this.#replied);
      return;
    default:
      if (typeof type === 'string' && type.startsWith(RELAYED_TYPE_PREFIX)) this.#emit('message', { message, text: data });
    }
  }

  /** Lets go of the current socket; its later events are ignored. */
  #detach() {
    clearTimeout(this.#connectTimer);
    this.#connectTimer = null;
    const socket = this.#socket;
    this.#socket = null;
    return socket;
  }

  /** The connection has ended without our asking: reconnect, or give up. */
  #ended(error, { code, reason }) {
    this.#lastError = error;
    const { reconnect, maxAttempts, noAgent } = this.#options;
    if (this.#openedAt && Date.now() - this.#openedAt >= STABLE_CONNECTION_MS) this.#attempt = 0;
    this.#openedAt = 0;
    const retry = reconnect && !FINAL.has(error.code) &&
      !(error.code === RelayErrorCode.NO_AGENT && noAgent === 'stop') && this.#attempt < maxAttempts;
    this.#emit('close', { code, reason, error, willReconnect: retry });
    if (retry) this.#scheduleReconnect(error);
    else this.#giveUp(error);
  }

  #scheduleReconnect(error) {
    const { minDelay, maxDelay, rateLimitedDelay } = this.#options;
    const random = this.#options.random ?? Math.random;
    this.#attempt++;
    const ceiling = Math.min(maxDelay, minDelay * 2 ** (this.#attempt - 1));
    // Half fixed, half random: clients dropped together come back spread out.
    let delay = ceiling / 2 + random() * (ceiling / 2);
    const rateLimited = error.code === RelayErrorCode.RATE_LIMITED;
    if (rateLimited) delay = Math.max(delay, rateLimitedDelay + random() * minDelay);
    this.#waitingForAgent = error.code === RelayErrorCode.NO_AGENT;
    this.#setState(this.#waitingForAgent ? 'waiting_for_agent' : 'retrying');
    this.#emit('reconnecting', { attempt: this.#attempt, delay, rateLimited, error });
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#open();
    }, delay);
  }

  #giveUp(error) {
    this.#waitingForAgent = false;
    this.#matched?.reject(error);
    this.#setState('closed');
    this.#emit('give_up', { attempts: this.#attempt, error });
  }

  /** Ends for good: `byRelay` when the relay's notice, not the application, asked for it. */
  #stop(error, byRelay) {
    clearTimeout(this.#timer);
    this.#timer = null;
    this.#lastError = error;
    const socket = this.#detach();
    if (socket) {
      socket.close(1000);
      this.#emit('close', { code: 1000, reason: '', error, willReconnect: false });
    }
    if (byRelay) {
      this.#giveUp(error);
    } else {
      this.#waitingForAgent = false;
      this.#matched?.reject(error);
      this.#setState('closed');
    }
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
