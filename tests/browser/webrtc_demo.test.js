// Debian's chromium, headless, opens the WebRTC demo twice against a relay
// started here: one tab as Agent, one as App. They must pair, open a data
// channel and chat over it, and a closed tab must be noticed by the other;
// an App without its Agent waits for it, and Leave stops it. The page is
// laid out and saved at a phone's width and a desktop's.
//
// Environment: RELAY_BINARY (the relay), ARTIFACT_DIR (where the screenshot
// goes), CHROMIUM (default /usr/bin/chromium).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFile, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, normalize, resolve, sep, extname } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { startRelay, BOUND_MS } from '../../clients/js/test/relay-process.js';

const REPO = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const KEY = 'browser-demo-key';
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css' };

/** Serves the repository's files read-only, as a developer's static server would. */
async function startStaticServer() {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let file = normalize(join(REPO, path));
    if (file !== REPO && !file.startsWith(REPO + sep)) {
      res.writeHead(403).end();
      return;
    }
    if (path.endsWith('/')) file = join(file, 'index.html');
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return server;
}

async function metric(healthPort, name) {
  const text = await (await fetch(`http://127.0.0.1:${healthPort}/metrics`)).text();
  const line = text.split('\n').find((l) => l.startsWith(`${name} `));
  assert.ok(line, `no ${name} in the metrics`);
  return Number(line.split(' ')[1]);
}

/** Opens the demo in a new tab and starts it in `role` ("agent" or "app") through the form. */
async function openDemo(browser, site, relayUrl, role, errors) {
  const page = await browser.newPage();
  await page.setViewport({ width: 640, height: 760 });
  page.on('pageerror', (error) => errors.push(`${role}: ${error.message}`));
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(`${role}: ${msg.text()}`); });
  await page.goto(`${site}/examples/browser/`, { waitUntil: 'load' });
  await page.click('#relay-url', { clickCount: 3 });
  await page.type('#relay-url', relayUrl);
  await page.click('#key', { clickCount: 3 });
  await page.type('#key', KEY);
  await page.click(role === 'agent' ? '#as-agent' : '#as-app');
  return page;
}

const text = (page, selector) => page.$eval(selector, (el) => el.textContent);

function waitForText(page, selector, wanted) {
  return page.waitForFunction((s, w) => document.querySelector(s)?.textContent.includes(w),
    { timeout: BOUND_MS, polling: 50 }, selector, wanted).catch(async () => {
    assert.fail(`${selector} never showed "${wanted}"; it shows "${await text(page, selector)}"; ` +
                `events:\n${await text(page, '#events')}`);
  });
}

async function chat(from, to, message) {
  await from.type('#message', message);
  await from.keyboard.press('Enter');
  await waitForText(to, '#chat', `peer: ${message}`);
}

const signalsOf = (page) => page.evaluate(() => structuredClone(window.demo.signals));

/** Both pages side by side in one PNG. */
async function saveScreenshot(browser, pages, file) {
  const shots = await Promise.all(pages.map((p) => p.screenshot({ encoding: 'base64' })));
  const sheet = await browser.newPage();
  await sheet.setViewport({ width: 1300, height: 780 });
  await sheet.setContent(`<body style="margin:0;display:flex;gap:8px;padding:8px;background:#333">${
    shots.map((s) => `<img src="data:image/png;base64,${s}" width="640">`).join('')}</body>`,
  { waitUntil: 'load' });
  await writeFile(file, await sheet.screenshot({ type: 'png' }));
  await sheet.close();
}

test('two browser tabs pair through the relay, chat over a WebRTC data channel and see each other leave', async (t) => {
  // Short liveness settings: the browser must answer the relay's Pings while it waits.
  const relay = await startRelay({ env: { RELAY_PING_SECONDS: '1', RELAY_IDLE_TIMEOUT_SECONDS: '3' } });
  t.after(() => relay.stop());
  const { healthPort } = relay;
  const server = await startStaticServer();
  t.after(() => server.close());
  const site = `http://127.0.0.1:${server.address().port}`;

  const profile = await mkdtemp(join(tmpdir(), 'relay-browser-'));
  t.after(() => rm(profile, { recursive: true, force: true }));
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    userDataDir: profile,
    args: [
      '--no-sandbox',
      // Plain host candidates: mDNS names would need a resolver between the tabs.
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--no-first-run',
    ],
  });
  t.after(() => browser.close());
  const errors = [];

  const agent = await openDemo(browser, site, relay.url, 'agent', errors);
  await relay.waitForLine(/Agent (?:client \S+ via )?\S+ waiting for peer \(token browser-\.\.\.\)/);
  await waitForText(agent, '#relay-state', 'waiting for an App');
  const framesBefore = await metric(healthPort, 'relay_p2p_signal_frames_total');

  const app = await openDemo(browser, site, relay.url, 'app', errors);
  for (const page of [agent, app]) {
    await waitForText(page, '#relay-state', 'matched with the peer');
    await waitForText(page, '#channel-state', 'open');
    await waitForText(page, '#pc-state', 'connected');
  }

  // The relay carried the offer, the answer and every candidate, each once.
  let agentSignals;
  let appSignals;
  for (let tries = 0; ; tries++) {
    [agentSignals, appSignals] = await Promise.all([signalsOf(agent), signalsOf(app)]);
    if (agentSignals.received.p2p_ice === appSignals.sent.p2p_ice &&
        appSignals.received.p2p_ice === agentSignals.sent.p2p_ice) break;
    assert.ok(tries < BOUND_MS / 100, `candidates lost: agent ${JSON.stringify(agentSignals)}, app ${JSON.stringify(appSignals)}`);
    await new Promise((ok) => setTimeout(ok, 100));
  }
  assert.deepEqual(agentSignals.received, appSignals.sent);
  assert.deepEqual(appSignals.received, agentSignals.sent);
  assert.equal(appSignals.sent.p2p_offer, 1);
  assert.equal(agentSignals.sent.p2p_answer, 1);
  assert.ok(appSignals.sent.p2p_ice >= 1 && agentSignals.sent.p2p_ice >= 1,
    `no candidates: ${JSON.stringify([agentSignals, appSignals])}`);
  const signalCount = (s) => Object.values(s.sent).reduce((a, b) => a + b, 0);
  const framesSignaled = await metric(healthPort, 'relay_p2p_signal_frames_total');
  assert.equal(framesSignaled - framesBefore, signalCount(agentSignals) + signalCount(appSignals));

  const bytesSignaled = await metric(healthPort, 'relay_bytes_forwarded_total');
  await chat(app, agent, 'hello from the App');
  await chat(agent, app, 'and hello back from the Agent');
  // The chat went peer to peer: not one more byte through the relay.
  assert.equal(await metric(healthPort, 'relay_p2p_signal_frames_total'), framesSignaled);
  assert.equal(await metric(healthPort, 'relay_bytes_forwarded_total'), bytesSignaled);

  const artifacts = process.env.ARTIFACT_DIR ?? join(REPO, 'build', 'artifacts');
  await mkdir(artifacts, { recursive: true });
  await saveScreenshot(browser, [agent, app], join(artifacts, 'webrtc-demo.png'));
  // A phone's width and a desktop's: nothing may stick out sideways, and on
  // the wide screen the signaling log stands beside the connection.
  for (const [width, height] of [[360, 740], [1280, 800]]) {
    await app.setViewport({ width, height });
    const layout = await app.evaluate(() => ({
      overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      beside: document.querySelector('#signaling').getBoundingClientRect().top <
              document.querySelector('#send-form').getBoundingClientRect().bottom,
      leave: document.querySelector('#leave').getBoundingClientRect().right <= document.documentElement.clientWidth,
    }));
    assert.deepEqual(layout, { overflow: 0, beside: width > 900, leave: true }, `at ${width} px`);
    await app.screenshot({ path: join(artifacts, `webrtc-demo-${width}.png`), fullPage: true });
  }
  await app.setViewport({ width: 640, height: 760 });

  // The App's tab closes: the Agent is told and waits for the next App.
  await app.close();
  await waitForText(agent, '#events', 'peer_gone');
  await waitForText(agent, '#relay-state', 'waiting for an App');
  assert.equal(await text(agent, '#channel-state'), 'none');
  // Idle past the idle limit, through several Pings: still registered.
  await new Promise((ok) => setTimeout(ok, 5000));
  assert.ok(!relay.lines.some((line) => line.includes('silent for')), relay.log());

  // A second App pairs with the same Agent; then the Agent's tab closes.
  const app2 = await openDemo(browser, site, relay.url, 'app', errors);
  await waitForText(app2, '#channel-state', 'open');
  await chat(agent, app2, 'second App, same Agent');
  await agent.close();
  await waitForText(app2, '#events', 'agent_gone');
  assert.equal(await text(app2, '#channel-state'), 'none');
  // The App keeps trying; the relay is fine and only the Agent is missing.
  await waitForText(app2, '#events', 'relay: no_agent');
  await waitForText(app2, '#relay-state', 'waiting for the Agent');
  assert.equal(await app2.$eval('#relay-state', (el) => el.className), 'busy');
  await app2.screenshot({ path: join(artifacts, 'webrtc-demo-waiting-for-agent.png') });

  // Leave: the App stops trying and the form is free for another start.
  await app2.click('#leave');
  await waitForText(app2, '#relay-state', 'left');
  assert.deepEqual(await app2.$$eval('#as-agent, #as-app, #key, #leave', (els) => els.map((el) => el.disabled)),
    [false, false, false, true]);
  const handshakes = () => relay.lines.filter((line) => line.includes('App handshake')).length;
  const afterLeaving = handshakes();
  // Longer than the App's next back-off: a client that left would have come back by now.
  await new Promise((ok) => setTimeout(ok, 3000));
  assert.equal(handshakes(), afterLeaving);

  assert.deepEqual(errors, []);
  assert.ok(relay.running(), relay.log());
});
