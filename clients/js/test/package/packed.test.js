// The client as an application gets it: `npm pack`, installed from the
// tarball into an empty project, compiled there with `tsc --strict` against
// Node's types only, and run for one pairing through the real relay.
// Offline: `ws` and the type packages come from this folder's node_modules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { startRelay } from '../relay-process.js';

const run = promisify(execFile);
const CLIENT = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const MODULES = join(CLIENT, 'node_modules');
const NPM_QUIET = ['--no-audit', '--no-fund', '--loglevel=error'];

const CONSUMER = `import WebSocket from 'ws';
import { register, connect, generateKey, RelayError, type PeerMessage } from 'oskrel-relay-client';

const url = process.argv[2];
const key = generateKey();
const agent = register(url, key, { WebSocket });
agent.on('message', ({ message }: PeerMessage) => agent.send({ type: 'p2p_answer', to: message.n }));
// Started together: the App waits for the Agent as long as it takes to register.
const app = connect(url, key, { WebSocket, minDelay: 50 });
const states: string[] = [];
app.on('state', (state) => states.push(state));
await app.matched;
app.send({ type: 'p2p_offer', n: 7 });
const { message } = await app.once('message');
app.close();
agent.close();
const refused = connect(url, generateKey(), { WebSocket, noAgent: 'stop' });
const why = await refused.matched.catch((error: unknown) => error instanceof RelayError ? error.code : 'other');
console.log(JSON.stringify({ answer: message, paired: states.includes('paired'), why }));
`;

test('the packed package installs into a new project, type-checks under strict and pairs through the relay', async (t) => {
  const project = await mkdtemp(join(tmpdir(), 'relay-client-package-'));
  t.after(() => rm(project, { recursive: true, force: true }));

  const { stdout: packed } = await run('npm', ['pack', '--json', '--pack-destination', project, ...NPM_QUIET], { cwd: CLIENT });
  const [{ filename, files }] = JSON.parse(packed);
  assert.deepEqual(files.map((f) => f.path).sort(),
    ['package.json', 'relay-client.d.ts', 'relay-client.js', 'relay-errors.js', 'relay-texts.js']);

  await writeFile(join(project, 'package.json'), JSON.stringify({ name: 'consumer', private: true, type: 'module' }));
  await run('npm', ['install', join(project, filename), join(MODULES, 'ws'), join(MODULES, '@types/ws'),
    join(MODULES, '@types/node'), '--offline', ...NPM_QUIET], { cwd: project });
  const installed = JSON.parse(await readFile(join(project, 'node_modules/oskrel-relay-client/package.json'), 'utf8'));
  assert.equal(installed.exports['.'].types, './relay-client.d.ts');

  await writeFile(join(project, 'consumer.ts'), CONSUMER);
  await writeFile(join(project, 'tsconfig.json'), JSON.stringify({
    compilerOptions: { strict: true, target: 'es2022', module: 'nodenext', moduleResolution: 'nodenext',
      lib: ['es2022'], types: ['node'], outDir: 'out' },
    files: ['consumer.ts'],
  }));
  await run(process.execPath, [join(MODULES, 'typescript/bin/tsc'), '-p', project]);

  const relay = await startRelay();
  t.after(() => relay.stop());
  const { stdout } = await run(process.execPath, [join(project, 'out/consumer.js'), relay.url], { cwd: project });
  assert.deepEqual(JSON.parse(stdout), { answer: { type: 'p2p_answer', to: 7 }, paired: true, why: 'no_agent' });
});
