// Two tabs of this page, one the Agent and one the App, set up a WebRTC data
// channel. The relay carries only the signaling: the App's offer, the
// Agent's answer and both sides' ICE candidates. Chat then goes peer to peer.
import { register, connect } from '../../clients/js/relay-client.js';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
$('relay-url').value = params.get('relay') ?? `ws://${location.hostname || '127.0.0.1'}:9877/`;
if (params.has('key')) $('key').value = params.get('key');

// Counts of signaling messages by type, for the reader and for tests.
const signals = { sent: {}, received: {} };
window.demo = { signals };

let role = null;
let client = null;
let pc = null;
let channel = null;
let pendingCandidates = [];
// Offers, answers and candidates must be applied in the order they came.
let signalQueue = Promise.resolve();

const RELAY_STATES = {
  connecting: ['connecting to the relay…', 'busy'],
  waiting: () => (role === 'agent' ? ['registered, waiting for an App', 'busy'] : ['looking for the Agent…', 'busy']),
  // The relay is there and answered; only the other device is missing.
  waiting_for_agent: ['waiting for the Agent', 'busy'],
  paired: ['matched with the peer', 'ok'],
  retrying: () => [`${ENDINGS[lastError?.code] ?? 'connection lost'}, reconnecting…`, 'bad'],
  closed: () => (lastError === null || lastError.code === 'closed'
    ? ['left', ''] : [`stopped: ${ENDINGS[lastError.code] ?? lastError.code}`, 'bad']),
};

// What each error code means to the person looking at the page.
const ENDINGS = {
  no_agent: 'no Agent for this key',
  rate_limited: 'too many connections, waiting',
  replaced: 'another device took this key',
  agent_gone: 'the Agent left',
  queue_full: 'the peer read too slowly',
  relay_busy: 'the relay is busy',
  shutdown: 'the relay is restarting',
  idle_timeout: 'connection idle too long',
  unreachable: 'relay unreachable',
  connection_lost: 'connection lost',
  timeout: 'the relay did not answer in time',
};

let lastError = null;

function show(id, text, tone) {
  const el = $(id);
  el.textContent = text;
  el.className = tone ?? '';
}

function logEvent(text) {
  const li = document.createElement('li');
  li.textContent = `${new Date().toISOString().slice(11, 23)} ${text}`;
  $('events').prepend(li);
}

function addChat(who, text) {
  const li = document.createElement('li');
  li.className = who === 'me' ? 'mine' : 'theirs';
  li.textContent = `${who === 'me' ? 'me' : 'peer'}: ${text}`;
  $('chat').append(li);
}

function signal(message) {
  try {
    client.send(message);
  } catch (error) {
    logEvent(`not sent (${message.type}): ${error.message}`);
    return;
  }
  signals.sent[message.type] = (signals.sent[message.type] ?? 0) + 1;
  logEvent(`sent ${message.type}`);
}

function showPeerState() {
  const state = pc ? pc.connectionState : 'none';
  show('pc-state', state, { connected: 'ok', failed: 'bad', closed: 'bad', disconnected: 'bad' }[state] ?? 'busy');
}

function setInputEnabled(enabled) {
  $('message').disabled = !enabled;
  $('send').disabled = !enabled;
}

function attachChannel(dc) {
  channel = dc;
  show('channel-state', dc.readyState, 'busy');
  dc.onopen = () => {
    show('channel-state', 'open', 'ok');
    setInputEnabled(true);
    logEvent('data channel open');
    $('message').focus();
  };
  dc.onclose = () => {
    if (channel === dc) {
      show('channel-state', 'closed', 'bad');
      setInputEnabled(false);
    }
  };
  dc.onmessage = ({ data }) => addChat('peer', data);
}

function newPeerConnection() {
  closePeer();
  // No ICE servers: the two tabs reach each other through host candidates.
  pc = new RTCPeerConnection({ iceServers: [] });
  pc.onicecandidate = ({ candidate }) => {
    if (candidate) signal({ type: 'p2p_ice', candidate: candidate.toJSON() });
  };
  pc.onconnectionstatechange = showPeerState;
  pc.ondatachannel = ({ channel: dc }) => attachChannel(dc);
  showPeerState();
  return pc;
}

function closePeer() {
  channel?.close();
  pc?.close();
  channel = null;
  pc = null;
  pendingCandidates = [];
  setInputEnabled(false);
  show('channel-state', 'none');
  showPeerState();
}

async function addPendingCandidates() {
  for (const candidate of pendingCandidates.splice(0)) await pc.addIceCandidate(candidate);
}

async function handleSignal(message) {
  signals.received[message.type] = (signals.received[message.type] ?? 0) + 1;
  logEvent(`received ${message.type}`);
  switch (message.type) {
  case 'p2p_offer': {
    const peer = newPeerConnection();
    await peer.setRemoteDescription({ type: 'offer', sdp: message.sdp });
    await addPendingCandidates();
    const answer = await peer.createAnswer();
    await peer.setLocalDescription(answer);
    signal({ type: 'p2p_answer', sdp: answer.sdp });
    break;
  }
  case 'p2p_answer':
    if (!pc) return;
    await pc.setRemoteDescription({ type: 'answer', sdp: message.sdp });
    await addPendingCandidates();
    break;
  case 'p2p_ice':
    // Candidates can arrive before the description they belong to.
    if (pc?.remoteDescription) await pc.addIceCandidate(message.candidate);
    else pendingCandidates.push(message.candidate);
    break;
  default:
    break;
  }
}

async function startOffer() {
  const peer = newPeerConnection();
  attachChannel(peer.createDataChannel('chat'));
  const offer = await peer.createOffer();
  await peer.setLocalDescription(offer);
  signal({ type: 'p2p_offer', sdp: offer.sdp });
}

function setFormEnabled(enabled) {
  for (const el of $('setup').querySelectorAll('input, #as-agent, #as-app')) el.disabled = !enabled;
  $('leave').disabled = enabled;
}

function showRelayState(state) {
  const entry = RELAY_STATES[state];
  show('relay-state', ...(typeof entry === 'function' ? entry() : entry));
}

function start(asRole) {
  role = asRole;
  lastError = null;
  const url = $('relay-url').value.trim();
  const key = $('key').value;
  setFormEnabled(false);
  show('role', role === 'agent' ? 'Agent' : 'App');
  document.title = `${role === 'agent' ? 'Agent' : 'App'} · oskrel relay demo`;

  client = role === 'agent' ? register(url, key) : connect(url, key);
  const current = client;
  client.on('state', (state) => {
    if (client !== current) return;
    showRelayState(state);
    // Stopped by the relay's answer (another device took the key, …): the form is free again.
    if (state === 'closed') setFormEnabled(true);
  });
  client.on('matched', () => {
    logEvent('relay: matched');
    // The App makes the offer; the Agent answers whatever offer comes.
    if (role === 'app') signalQueue = signalQueue.then(startOffer).catch((e) => logEvent(`offer failed: ${e}`));
  });
  client.on('message', ({ message }) => {
    signalQueue = signalQueue.then(() => handleSignal(message)).catch((e) => logEvent(`${message.type} failed: ${e}`));
  });
  client.on('peer_gone', () => {
    logEvent('relay: peer_gone (the App left)');
    closePeer();
  });
  client.on('agent_gone', () => {
    logEvent('relay: agent_gone (the Agent left)');
    closePeer();
  });
  client.on('session_replaced', ({ reason }) => {
    logEvent(`relay: session_replaced (${reason})`);
    closePeer();
  });
  client.on('close', ({ error }) => { lastError = error; });
  client.on('error', (error) => {
    logEvent(`relay: ${error.code}${error.reason ? ` (${error.reason})` : ''}`);
  });
  client.on('reconnecting', ({ delay }) => logEvent(`reconnecting in ${Math.round(delay)} ms`));
  client.on('give_up', ({ error }) => logEvent(`gave up: ${error.code}`));
  showRelayState('connecting');
}

function leave() {
  const leaving = client;
  client = null;
  leaving?.close();
  closePeer();
  lastError = null;
  showRelayState('closed');
  logEvent('left the relay');
  setFormEnabled(true);
}

$('as-agent').addEventListener('click', () => start('agent'));
$('as-app').addEventListener('click', () => start('app'));
$('leave').addEventListener('click', leave);
$('send-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const text = $('message').value;
  if (!text || channel?.readyState !== 'open') return;
  channel.send(text);
  addChat('me', text);
  $('message').value = '';
});
