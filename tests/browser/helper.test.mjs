// A real browser against the built helper: a local page runs a job through fetch (pre-flight
// included); a page under a foreign host name is refused. The product's real page is an HTTPS
// page on a public address, which Chromium lets reach 127.0.0.1 only with the user's
// loopback-network permission: granted, refused, and granted to a foreign origin.
// Saves screenshots as artefacts.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test, after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const serviceBin = process.env.QUILMO_SERVICE_BIN;
const fakeTool = process.env.QUILMO_FAKE_YTDLP;
const artifacts = process.env.QUILMO_ARTIFACTS || path.join(here, 'artifacts');
assert.ok(serviceBin && fakeTool, 'QUILMO_SERVICE_BIN and QUILMO_FAKE_YTDLP must be set');

let service, server, secureServer, browser, cdp, installDir, tmpDir;
const uploads = [];
let serviceLog = '';

function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

before(async () => {
  installDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quilmo-browser-'));
  tmpDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quilmo-browser-tmp-'));
  fs.symlinkSync(serviceBin, path.join(installDir, 'quilmo-rederev'));
  fs.copyFileSync(fakeTool, path.join(installDir, 'yt-dlp'));
  fs.chmodSync(path.join(installDir, 'yt-dlp'), 0o755);
  service = spawn(path.join(installDir, 'quilmo-rederev'), [], {
    env: { ...process.env, TMPDIR: tmpDir, PATH: '/usr/bin:/bin' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  service.stderr.on('data', (d) => { serviceLog += d; });
  for (let i = 0; i < 500 && !(serviceLog.includes('Listening on') && await listening(58734)); i++) {
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.ok(await listening(58734), 'service did not start:\n' + serviceLog);

  const page = fs.readFileSync(path.join(here, 'page.html'));
  server = http.createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/upload') {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        uploads.push({ token: req.headers['x-upload-token'], length: Buffer.concat(chunks).length });
        res.end('stored');
      });
      return;
    }
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(page);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));

  // The same page over HTTPS, with a throw-away certificate for the product's host names.
  const key = path.join(installDir, 'key.pem'), cert = path.join(installDir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
    '-subj', '/CN=app.quilmo.app', '-addext', 'subjectAltName=DNS:app.quilmo.app,DNS:foreign.example',
    '-keyout', key, '-out', cert], { stdio: 'ignore' });
  secureServer = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(page);
  });
  await new Promise((r) => secureServer.listen(0, '127.0.0.1', r));

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-background-networking', '--disable-gpu', '--disable-quic',
      '--no-first-run', '--disable-component-update', '--disable-sync', '--ignore-certificate-errors',
      '--host-resolver-rules=MAP foreign.example 127.0.0.1, MAP app.quilmo.app 127.0.0.1',
      `--ip-address-space-overrides=127.0.0.1:${secureServer.address().port}=public`],
  });
  cdp = await browser.newBrowserCDPSession();
  fs.mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await browser?.close();
  server?.close();
  secureServer?.close();
  if (service) process.kill(service.pid, 'SIGKILL');
  fs.rmSync(installDir, { recursive: true, force: true });
  fs.rmSync(tmpDir, { recursive: true, force: true });
});

// Opens the page at `origin` in a new browser context, granted the loopback-network permission
// for that origin when `grant` is set; waits until the job has an answer. Collects the console.
async function openPage(origin, job, { grant = false } = {}) {
  const upload = encodeURIComponent(`http://127.0.0.1:${server.address().port}/upload`);
  const known = new Set((await cdp.send('Target.getBrowserContexts')).browserContextIds);
  const context = await browser.newContext();
  const [browserContextId] = (await cdp.send('Target.getBrowserContexts')).browserContextIds
    .filter((id) => !known.has(id));
  assert.ok(browserContextId, 'the new context has an id');
  if (grant) {
    await cdp.send('Browser.grantPermissions', { permissions: ['loopbackNetwork'], origin, browserContextId });
  }
  const page = await context.newPage();
  page.consoleText = [];
  page.on('console', (m) => page.consoleText.push(m.text()));
  // The helper's answers as they arrived, before the browser's cross-origin check hides them.
  page.helperAnswers = [];
  const toHelper = new Set();
  const network = await context.newCDPSession(page);
  network.on('Network.requestWillBeSent', (e) => {
    if (e.request.url.startsWith('http://127.0.0.1:58734/')) toHelper.add(e.requestId);
  });
  network.on('Network.responseReceivedExtraInfo', (e) => {
    if (!toHelper.has(e.requestId)) return;
    page.helperAnswers.push(Object.fromEntries(Object.entries(e.headers).map(([k, v]) => [k.toLowerCase(), v])));
  });
  await network.send('Network.enable');
  await page.goto(`${origin}/?job=${job}&upload=${upload}`);
  await page.waitForFunction(() => document.getElementById('job').textContent !== '…', null, { timeout: 30000 });
  return page;
}

// The build tells what the service must say of itself.
const healthReply = `200 {"ok":true,"platform":"${process.env.QUILMO_EXPECT_OS}","service":"quilmo-rederev",` +
  `"version":"${process.env.QUILMO_VERSION}"}`;
const local = () => `http://localhost:${server.address().port}`;
const secure = (host) => `https://${host}:${secureServer.address().port}`;

// The page's job ran to its end: uploaded with its token, logged, its temporary file gone.
function assertJobDone(job, uploadsBefore) {
  assert.deepEqual(uploads.slice(uploadsBefore), [{ token: 'browser-token', length: 4096 + 241 }]);
  assert.ok(!fs.existsSync(path.join(tmpDir, `quilmo_${job}.mp3`)));
  assert.ok(serviceLog.includes(`[${job}] Done!`), serviceLog);
}

function assertNoJob(job, uploadsBefore) {
  assert.equal(uploads.length, uploadsBefore);
  assert.ok(!serviceLog.includes(`[${job}]`), 'the job must not run');
}

test('a page on localhost checks health and runs a job', async () => {
  const before = uploads.length;
  const page = await openPage(local(), 'browser-1');
  assert.equal(await page.textContent('#health'), healthReply);
  assert.equal(await page.textContent('#job'), '200 {"ok":true}');
  await page.screenshot({ path: path.join(artifacts, 'localhost.png') });
  assertJobDone('browser-1', before);
  await page.context().close();
});

test('a page under a foreign host name is refused', async () => {
  const before = uploads.length;
  const page = await openPage(`http://foreign.example:${server.address().port}`, 'browser-2');
  assert.equal(await page.textContent('#health'), 'refused: TypeError');
  assert.equal(await page.textContent('#job'), 'refused: TypeError');
  await page.screenshot({ path: path.join(artifacts, 'foreign.png') });
  assertNoJob('browser-2', before);
  await page.context().close();
});

test('the product page over HTTPS, granted the loopback network, runs a job', async () => {
  const before = uploads.length;
  const page = await openPage(secure('app.quilmo.app'), 'browser-3', { grant: true });
  assert.equal(await page.textContent('#origin'), secure('app.quilmo.app'));
  assert.equal(await page.textContent('#health'), healthReply);
  assert.equal(await page.textContent('#job'), '200 {"ok":true}');
  assert.ok(page.helperAnswers.some((h) => h['access-control-allow-origin'] === secure('app.quilmo.app')));
  await page.screenshot({ path: path.join(artifacts, 'https-granted.png') });
  assertJobDone('browser-3', before);
  await page.context().close();
});

test('the product page over HTTPS without the permission is stopped by the browser', async () => {
  const before = uploads.length;
  const page = await openPage(secure('app.quilmo.app'), 'browser-4');
  assert.equal(await page.textContent('#health'), 'refused: TypeError');
  assert.equal(await page.textContent('#job'), 'refused: TypeError');
  assert.ok(page.consoleText.some((t) =>
    t.includes('Permission was denied for this request to access the `loopback` address space')),
  page.consoleText.join('\n'));
  await page.screenshot({ path: path.join(artifacts, 'https-denied.png') });
  assertNoJob('browser-4', before);
  await page.context().close();
});

test('a foreign HTTPS page granted the loopback network is refused by the helper', async () => {
  const before = uploads.length;
  const page = await openPage(secure('foreign.example'), 'browser-5', { grant: true });
  assert.equal(await page.textContent('#health'), 'refused: TypeError');
  assert.equal(await page.textContent('#job'), 'refused: TypeError');
  assert.ok(page.helperAnswers.length > 0, 'the helper answered');
  for (const headers of page.helperAnswers) assert.equal(headers['access-control-allow-origin'], undefined);
  await page.screenshot({ path: path.join(artifacts, 'https-foreign.png') });
  assertNoJob('browser-5', before);
  await page.context().close();
});
