// The playground page in headless chromium against the built service binary: load, fill, run
// (button and Ctrl+Enter), the panels against the preview route's own answer, JSON syntax
// errors, history, the page's origin, accessibility, and the route's absence without the preview.
//
//   node --test tests/browser/playground.test.mjs   (KESTRUNE_BINARY=<path to kestrune>)
// PLAYGROUND_SCREENSHOT=<file.png> also writes the 1280x800 screenshot there (and the 390x844
// one beside it, <file>-mobile.png). Needs redis-server and /usr/bin/chromium (CHROMIUM=<path>).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, copyFileSync } from 'node:fs';
import { createServer } from 'node:http';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join, dirname, resolve as resolvePath } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gunzipSync } from 'node:zlib';
import { connect } from 'node:net';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const here = dirname(fileURLToPath(import.meta.url));
const binary = resolvePath(process.env.KESTRUNE_BINARY || join(here, '../../build/src/kestrune'));
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const screenshotOut = process.env.PLAYGROUND_SCREENSHOT || '';
const kStartLimitMs = 20000;
const kAssetLimit = 400 * 1024;
const kAssets = ['', '/app.js', '/style.css', '/icon.svg'];

const work = mkdtempSync(join(tmpdir(), 'kestrune-browser-'));
const started = []; // child processes this file started, ended by pid in after()
let target; // the loopback webhook target
let targetUrl;
let service; // {port, base}
let redisAddr;
let context;
let page;
const pageRequests = []; // every URL the browser asked for
const consoleErrors = [];

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts the binary in its own directory and waits (bounded) for its HTTP server.
async function startService(name, extra) {
  const port = await freePort();
  const dir = join(work, name);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir);
  writeFileSync(
    join(dir, 'config.yaml'),
    'RunMode: release\n' +
      `HTTP: {Host: 127.0.0.1, Port: ${port}, ShutdownTimeout: 2}\n` +
      'Log: {Level: 4, Output: stdout}\n' +
      `Redis: {Addrs: ["${redisAddr}"]}\n` +
      extra
  );
  const child = spawn(binary, ['-c', './config.yaml'], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  started.push(child);
  await waitForOutput(child, name, 'HTTP server is running at');
  await waitForListening(port);
  return { port, base: `http://127.0.0.1:${port}`, child };
}

// The service logs its running line just before it binds: tries to connect, at most 200 times
// within kStartLimitMs.
async function waitForListening(port) {
  const deadline = Date.now() + kStartLimitMs;
  for (let attempt = 0; attempt < 200 && Date.now() < deadline; attempt++) {
    const ok = await new Promise((resolve) => {
      const socket = connect(port, '127.0.0.1');
      socket.once('connect', () => {
        socket.destroy();
        resolve(true);
      });
      socket.once('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`nothing listens on port ${port}`);
}

// Waits (bounded) for text in a child's output.
function waitForOutput(child, name, text) {
  let out = '';
  return new Promise((resolve, reject) => {
    const finish = (err) => {
      clearTimeout(timer);
      child.stdout.off('data', look);
      child.stderr.off('data', look);
      child.off('error', failed);
      child.off('exit', exited);
      child.stdout.resume();
      child.stderr.resume();
      if (err) reject(err);
      else resolve();
    };
    const look = (chunk) => {
      out += chunk;
      if (out.includes(text)) finish();
    };
    const failed = (err) => finish(err);
    const exited = (code) => finish(new Error(`${name}: exited with ${code}:\n${out}`));
    const timer = setTimeout(() => finish(new Error(`${name}: no "${text}" after ${kStartLimitMs} ms:\n${out}`)), kStartLimitMs);
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.once('error', failed);
    child.once('exit', exited);
  });
}

// A Redis of the test's own (the service pings Redis at start).
async function startRedis() {
  const port = await freePort();
  const dir = join(work, 'redis');
  mkdirSync(dir);
  const child = spawn(
    'redis-server',
    ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no', '--dir', dir],
    { stdio: ['ignore', 'pipe', 'pipe'] }
  );
  started.push(child);
  await waitForOutput(child, 'redis-server', 'Ready to accept connections');
  return `127.0.0.1:${port}`;
}

// Ends a child this file started (SIGTERM, then SIGKILL after 10 s); a child already gone is left.
async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const signal = (name) => {
    try {
      process.kill(child.pid, name);
    } catch {
      // already gone
    }
  };
  const done = new Promise((resolve) => child.once('exit', resolve));
  signal('SIGTERM');
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => {
      signal('SIGKILL');
      resolve();
    }, 10000);
  });
  await Promise.race([done, late]);
  clearTimeout(timer);
}

// A raw GET (no automatic decompression), for headers and byte counts.
function rawGet(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.setTimeout(10000, () => req.destroy(new Error('timeout')));
    req.once('error', reject);
  });
}

async function postPreview(body) {
  const res = await fetch(service.base + '/kestrune/preview', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body,
  });
  return { status: res.status, text: await res.text() };
}

function description(path, more = {}) {
  return { url: `${targetUrl}${path}`, method: 'GET', ...more };
}

async function setFields(config, variables, elementId = 'preview', send = true) {
  await page.fill('#config', typeof config === 'string' ? config : JSON.stringify(config, null, 2));
  await page.fill('#variables', typeof variables === 'string' ? variables : JSON.stringify(variables, null, 2));
  await page.fill('#element-id', elementId);
  await page.setChecked('#send', send);
}

// Runs with trigger and gives the preview request's body and the route's answer to it.
async function runWith(trigger) {
  const answered = page.waitForResponse((r) => r.url().endsWith('/kestrune/preview'), { timeout: 15000 });
  await trigger();
  const response = await answered;
  const body = response.request().postData();
  const text = await response.text();
  await page.waitForFunction(() => !document.getElementById('run').disabled, null, { timeout: 15000 });
  return { body, status: response.status(), text };
}

const previewCount = () => pageRequests.filter((u) => u.endsWith('/kestrune/preview')).length;

// The panels as the page shows them, read back from the DOM.
function readPanels() {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    const pre = (id) => Array.from(document.querySelectorAll(`#${id} pre`)).map((p) => p.textContent);
    const rows = (selector) =>
      Array.from(document.querySelectorAll(selector)).map((tr) => Array.from(tr.children).map((c) => c.textContent));
    return {
      outcomeKind: document.getElementById('outcome').dataset.kind,
      outcome: text('outcome'),
      outcomePre: pre('outcome'),
      request: text('request'),
      requestHeaders: rows('#request tbody tr'),
      response: text('response'),
      responseHeaders: rows('#response tbody tr'),
      params: rows('#params tbody tr'),
      rendered: pre('rendered'),
      timings: rows('#timings tbody tr'),
    };
  });
}

function assertPanelsMatch(panels, answer) {
  const words = { complete: 'Complete', fail: 'Fail', error: 'BPMN error' };
  assert.equal(panels.outcomeKind, answer.outcome.kind);
  assert.ok(panels.outcome.includes(words[answer.outcome.kind]), panels.outcome);
  if (answer.outcome.variables !== undefined) {
    assert.ok(panels.outcomePre.some((t) => {
      try {
        return JSON.stringify(JSON.parse(t)) === JSON.stringify(answer.outcome.variables);
      } catch {
        return false;
      }
    }), `outcome variables ${JSON.stringify(panels.outcomePre)}`);
  }
  if (answer.outcome.errorCode !== undefined) assert.ok(panels.outcome.includes(answer.outcome.errorCode));
  if (answer.outcome.message !== undefined) assert.ok(panels.outcome.includes(answer.outcome.message));
  assert.ok(panels.request.includes(answer.request.method));
  assert.ok(panels.request.includes(answer.request.url));
  assert.deepEqual(panels.requestHeaders, Object.entries(answer.request.headers).map(([k, v]) => [k, String(v)]));
  assert.ok(panels.response.includes(String(answer.response.statusCode)));
  assert.deepEqual(panels.responseHeaders, Object.entries(answer.response.headers).map(([k, v]) => [k, String(v)]));
  assert.deepEqual(panels.params, (answer.params || []).map((p) => [p.name, p.type, JSON.stringify(p.example)]));
  assert.deepEqual(JSON.parse(panels.rendered[0]), answer.rendered);
  assert.deepEqual(panels.timings, Object.entries(answer.timings).map(([k, v]) => [k, String(v)]));
}

// The route's answer without what differs between two runs.
function stable(answer) {
  const copy = JSON.parse(JSON.stringify(answer));
  delete copy.timings;
  if (copy.response) delete copy.response.headers.Date;
  return copy;
}

async function axeCheck(label) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(
    bad.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`),
    [],
    `${label}: accessibility violations`
  );
}

before(async () => {
  target = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const send = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json', 'X-Target': 'loopback' });
        res.end(JSON.stringify(value));
      };
      if (req.url.startsWith('/missing/')) return send(404, { error: 'no such thing' });
      if (req.url.startsWith('/orders/')) {
        return send(200, { status: 'shipped', items: [{ sku: 'P-1', qty: 2 }], total: 12.5 });
      }
      send(200, { ok: true, method: req.method, path: req.url, got: body ? JSON.parse(body) : null });
    });
  });
  await new Promise((resolve) => target.listen(0, '127.0.0.1', resolve));
  targetUrl = `http://127.0.0.1:${target.address().port}`;

  redisAddr = await startRedis();
  service = await startService('enabled', 'Preview: {Enable: true}\n');
  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1280, height: 800 },
  });
  context.on('request', (r) => pageRequests.push(r.url()));
  page = context.pages()[0] || (await context.newPage());
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
});

after(async () => {
  if (context) await context.close();
  for (const child of started) await stop(child);
  if (target) await new Promise((resolve) => target.close(resolve));
  rmSync(work, { recursive: true, force: true });
});

test('the page and its assets: headers, validator, gzip, size', async () => {
  let total = 0;
  for (const asset of kAssets) {
    const url = `${service.base}/kestrune/playground${asset}`;
    const plain = await rawGet(url);
    assert.equal(plain.status, 200, url);
    assert.match(plain.headers['content-security-policy'], /^default-src 'self'/);
    assert.doesNotMatch(plain.headers['content-security-policy'], /unsafe/);
    assert.equal(plain.headers['x-content-type-options'], 'nosniff');
    assert.equal(plain.headers['content-encoding'], undefined);
    assert.ok(plain.headers.etag, url);
    total += plain.body.length;

    const zipped = await rawGet(url, { 'Accept-Encoding': 'gzip, deflate' });
    assert.equal(zipped.headers['content-encoding'], 'gzip');
    assert.ok(zipped.body.length < plain.body.length, url);
    assert.deepEqual(gunzipSync(zipped.body), plain.body);

    const again = await rawGet(url, { 'If-None-Match': plain.headers.etag });
    assert.equal(again.status, 304);
    assert.equal(again.body.length, 0);
  }
  assert.ok(total <= kAssetLimit, `assets take ${total} bytes`);
});

test('loads with no console error and every control labelled', async () => {
  await page.goto(`${service.base}/kestrune/playground`);
  await page.waitForSelector('html[data-ready="true"]');
  for (const id of ['config', 'variables', 'element-id', 'send', 'run', 'outcome', 'request', 'response',
    'params', 'rendered', 'timings', 'copy-curl', 'history', 'examples']) {
    assert.equal(await page.locator(`#${id}`).count(), 1, id);
  }
  assert.equal(await page.inputValue('#element-id'), 'preview');
  assert.equal(await page.isChecked('#send'), true);
  assert.deepEqual(consoleErrors, []);
});

test('a run with the button shows the route\'s answer in every panel', async () => {
  await setFields(
    description('/orders/${orderId}', { paramList: [{ name: 'status' }] }),
    { '#project': 'demo', orderId: 'A-1001' },
    'step1'
  );
  const run = await runWith(() => page.click('#run'));
  assert.equal(run.status, 200, run.text);
  const answer = JSON.parse(run.text);
  assert.deepEqual(JSON.parse(run.body), {
    config: description('/orders/${orderId}', { paramList: [{ name: 'status' }] }),
    variables: { '#project': 'demo', orderId: 'A-1001' },
    elementId: 'step1',
    send: true,
  });
  assert.equal(answer.outcome.kind, 'complete');
  assert.equal(answer.request.url, `${targetUrl}/orders/A-1001`);
  assertPanelsMatch(await readPanels(), answer);

  // The same body posted to the route directly gives the same answer.
  const direct = await postPreview(run.body);
  assert.equal(direct.status, 200);
  assert.deepEqual(stable(JSON.parse(direct.text)), stable(answer));
  if (screenshotOut) await page.screenshot({ path: screenshotOut });
  await page.screenshot({ path: join(work, 'desktop.png'), fullPage: true });
});

test('Ctrl+Enter runs from anywhere: an errorMapping match shows the BPMN error', async () => {
  await page.selectOption('#examples', { index: 3 });
  const example = JSON.parse(await page.inputValue('#config'));
  assert.ok(Array.isArray(example.errorMapping));
  await setFields(
    description('/missing/${id}', { errorMapping: [{ status: '404', errorCode: 'NOT_FOUND' }] }),
    { '#project': 'demo', id: 7 }
  );
  await page.focus('#element-id');
  const run = await runWith(() => page.keyboard.press('Control+Enter'));
  const answer = JSON.parse(run.text);
  assert.equal(answer.outcome.kind, 'error');
  assert.equal(answer.outcome.errorCode, 'NOT_FOUND');
  assertPanelsMatch(await readPanels(), answer);
  assert.ok((await page.textContent('#outcome')).includes('BPMN error'));
});

test('a JSON syntax error shows its line and column and sends nothing', async () => {
  const cases = [
    { field: '#config', text: '{\n  "url": "http://x",\n  "method" "GET"\n}', line: 3, column: 12 },
    { field: '#variables', text: '{"a": 1,\n "b": }', line: 2, column: 7 },
    { field: '#config', text: '{"url": "http://x"', line: 1, column: 19 },
  ];
  for (const c of cases) {
    await setFields(description('/orders/1'), { '#project': 'demo' });
    await page.fill(c.field, c.text);
    const sent = previewCount();
    await page.click('#run');
    const box = `${c.field}-error`;
    await page.waitForSelector(`${box}:not([hidden])`, { timeout: 5000 });
    const shown = await page.textContent(box);
    assert.ok(shown.includes(`line ${c.line}, column ${c.column}`), `${c.text}: ${shown}`);
    assert.equal(await page.getAttribute(c.field, 'aria-invalid'), 'true');
    await page.keyboard.press('Control+Enter');
    assert.equal(previewCount(), sent, 'nothing is sent');
  }
  await setFields(description('/orders/1'), { '#project': 'demo' });
});

test('a 400 answer of the route is shown as such', async () => {
  await setFields('null', '');
  const run = await runWith(() => page.click('#run'));
  assert.equal(run.status, 400);
  assert.equal(await page.getAttribute('#outcome', 'data-kind'), 'rejected');
  const outcome = await page.textContent('#outcome');
  assert.ok(outcome.includes('HTTP 400'), outcome);
  assert.ok(outcome.includes(run.text.trim()), outcome);
  // The browser logs every 4xx answer to a fetch; this one was asked for.
  const logged = consoleErrors.findIndex((e) => e.includes('status of 400'));
  assert.notEqual(logged, -1);
  consoleErrors.splice(logged, 1);
});

test('history keeps the last 20 runs and restores one', async () => {
  const runs = 21;
  for (let i = 0; i < runs; i++) {
    await setFields(description(`/orders/${i}`), { '#project': 'demo', n: i }, `task-${i}`, false);
    await runWith(() => page.click('#run'));
  }
  await page.reload();
  await page.waitForSelector('html[data-ready="true"]');
  const items = page.locator('#history button');
  assert.equal(await items.count(), 20);
  // Newest first: the third entry is run 18.
  await items.nth(2).click();
  assert.deepEqual(JSON.parse(await page.inputValue('#config')), description('/orders/18'));
  assert.deepEqual(JSON.parse(await page.inputValue('#variables')), { '#project': 'demo', n: 18 });
  assert.equal(await page.inputValue('#element-id'), 'task-18');
  assert.equal(await page.isChecked('#send'), false);
});

test('copy as curl gives a command for the same preview', async () => {
  await setFields(description('/orders/9'), { '#project': 'demo' }, 'step9');
  await page.click('#copy-curl');
  const command = await page.inputValue('#curl-text');
  const match = /^curl -X POST '([^']+)' -H 'Content-Type: application\/json' -d '(.*)'$/s.exec(command);
  assert.ok(match, command);
  assert.equal(match[1], `${service.base}/kestrune/preview`);
  assert.deepEqual(JSON.parse(match[2]), {
    config: description('/orders/9'),
    variables: { '#project': 'demo' },
    elementId: 'step9',
    send: true,
  });
});

test('no accessibility violation at 1280x800 and 390x844', async () => {
  await setFields(description('/orders/${orderId}', { paramList: [{ name: 'status' }] }), {
    '#project': 'demo',
    orderId: 'A-1001',
  });
  await runWith(() => page.click('#run'));
  await axeCheck('1280x800');
  await page.setViewportSize({ width: 390, height: 844 });
  // On a narrow screen a run brings the outcome (below the fields) into view.
  await runWith(() => page.click('#run'));
  assert.ok(await page.evaluate(() => document.getElementById('outcome').getBoundingClientRect().top < 844));
  await axeCheck('390x844');
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(wide <= 390, `the page is ${wide} px wide at 390`);
  await page.screenshot({ path: join(work, 'mobile.png'), fullPage: false });
  if (screenshotOut) await page.screenshot({ path: screenshotOut.replace(/\.png$/, '-mobile.png') });
  if (process.env.PLAYGROUND_SHOTS_DIR) {
    copyFileSync(join(work, 'desktop.png'), join(process.env.PLAYGROUND_SHOTS_DIR, 'desktop.png'));
    copyFileSync(join(work, 'mobile.png'), join(process.env.PLAYGROUND_SHOTS_DIR, 'mobile.png'));
  }
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('the browser asks only the page\'s origin and logs no error', () => {
  assert.ok(pageRequests.length > 0);
  const others = pageRequests.filter((u) => new URL(u).origin !== service.base);
  assert.deepEqual(others, []);
  assert.deepEqual(consoleErrors, []);
});

test('without Preview.Enable there is no playground', async () => {
  const off = await startService('disabled', '');
  try {
    for (const asset of kAssets) {
      const res = await rawGet(`${off.base}/kestrune/playground${asset}`);
      assert.equal(res.status, 404, asset);
    }
  } finally {
    await stop(off.child);
  }
});
