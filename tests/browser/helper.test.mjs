// A real browser against the built helper: a local page runs a job through fetch (pre-flight
// included); a page under a foreign host name is refused. Saves screenshots as artefacts.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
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

let service, server, browser, installDir, tmpDir;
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

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-background-networking', '--disable-gpu', '--disable-quic',
      '--no-first-run', '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP foreign.example 127.0.0.1'],
  });
  fs.mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await browser?.close();
  server?.close();
  if (service) process.kill(service.pid, 'SIGKILL');
  fs.rmSync(installDir, { recursive: true, force: true });
  fs.rmSync(tmpDir, { recursive: true, force: true });
});

async function openPage(host, job) {
  const port = server.address().port;
  const upload = encodeURIComponent(`http://127.0.0.1:${port}/upload`);
  const page = await browser.newPage();
  await page.goto(`http://${host}:${port}/?job=${job}&upload=${upload}`);
  await page.waitForFunction(() => document.getElementById('job').textContent !== '…', null, { timeout: 30000 });
  return page;
}

test('a page on localhost checks health and runs a job', async () => {
  const page = await openPage('localhost', 'browser-1');
  assert.equal(await page.textContent('#health'),
    '200 {"ok":true,"platform":"linux","service":"quilmo-rederev","version":"1.3.0"}');
  assert.equal(await page.textContent('#job'), '200 {"ok":true}');
  await page.screenshot({ path: path.join(artifacts, 'localhost.png') });
  assert.deepEqual(uploads, [{ token: 'browser-token', length: 4096 + 241 }]);
  assert.ok(!fs.existsSync(path.join(tmpDir, 'quilmo_browser-1.mp3')));
  assert.ok(serviceLog.includes('[browser-1] Done!'));
  await page.close();
});

test('a page under a foreign host name is refused', async () => {
  const before = uploads.length;
  const page = await openPage('foreign.example', 'browser-2');
  assert.equal(await page.textContent('#health'), 'refused: TypeError');
  assert.equal(await page.textContent('#job'), 'refused: TypeError');
  await page.screenshot({ path: path.join(artifacts, 'foreign.png') });
  assert.equal(uploads.length, before);
  assert.ok(!serviceLog.includes('[browser-2]'), 'the job must not run');
  await page.close();
});
