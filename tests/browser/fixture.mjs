// What every browser's test runs against: the built helper on its fixed ports with the fake
// yt-dlp beside it (its TLS port with the certificate it made itself), the test page over plain
// HTTP (on 127.0.0.1, with the upload receiver) and over HTTPS with a throw-away certificate for
// the product's host name and a foreign one, and the checks of what a job left behind. The page
// runs the README's own snippet for finding the helper. Start it in `before`, stop it in `after`.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const artifacts = process.env.QUILMO_ARTIFACTS || path.join(here, 'artifacts');
export const productHost = 'app.quilmo.app';
export const foreignHost = 'foreign.example';
export const helperPort = 58734;
export const helperTLSPort = 58735;

let service, server, secureServer, installDir, tmpDir, pageCert;
const uploads = [];
let serviceLog = '';

function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

export async function startFixture() {
  const serviceBin = process.env.QUILMO_SERVICE_BIN;
  const fakeTool = process.env.QUILMO_FAKE_YTDLP;
  assert.ok(serviceBin && fakeTool, 'QUILMO_SERVICE_BIN and QUILMO_FAKE_YTDLP must be set');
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
  // Start-up ends with the TLS listener's line.
  for (let i = 0; i < 500 && !(serviceLog.includes('Listening for TLS on') && await listening(helperPort)); i++) {
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.ok(serviceLog.includes('Listening for TLS on') && await listening(helperPort),
    'service did not start:\n' + serviceLog);

  const page = pageWithSnippet();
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

  const key = path.join(installDir, 'key.pem'), cert = path.join(installDir, 'cert.pem');
  pageCert = cert;
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
    '-subj', `/CN=${productHost}`, '-addext', `subjectAltName=DNS:${productHost},DNS:${foreignHost}`,
    '-keyout', key, '-out', cert], { stdio: 'ignore' });
  secureServer = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(page);
  });
  await new Promise((r) => secureServer.listen(0, '127.0.0.1', r));
  fs.mkdirSync(artifacts, { recursive: true });
}

// The test page with the README's findHelper() in its script.
function pageWithSnippet() {
  const readme = fs.readFileSync(path.join(here, '..', '..', 'README.md'), 'utf8');
  const snippet = /<!-- find-helper -->\n```js\n([\s\S]*?)```/.exec(readme);
  assert.ok(snippet, 'the README shows findHelper()');
  const page = fs.readFileSync(path.join(here, 'page.html'), 'utf8');
  assert.ok(page.includes('/*@find-helper@*/'));
  return page.replace('/*@find-helper@*/', () => snippet[1]);
}

export function stopFixture() {
  server?.close();
  secureServer?.close();
  if (service && service.exitCode === null && service.signalCode === null) service.kill('SIGKILL');
  if (installDir) fs.rmSync(installDir, { recursive: true, force: true });
  if (tmpDir) fs.rmSync(tmpDir, { recursive: true, force: true });
}

// The loopback port that serves the HTTPS page, for a browser to map the product's names to.
export const securePort = () => secureServer.address().port;
export const local = () => `http://localhost:${server.address().port}`;
export const secure = (host) => `https://${host}:${securePort()}`;

// The test page at `origin` running `job`; `extra` adds query parameters the page knows.
export function pageURL(origin, job, extra = '') {
  const upload = encodeURIComponent(`http://127.0.0.1:${server.address().port}/upload`);
  return `${origin}/?job=${job}&upload=${upload}${extra}`;
}

// The build tells what the service must say of itself.
export const healthReply = `200 {"ok":true,"platform":"${process.env.QUILMO_EXPECT_OS}","service":"quilmo-rederev",` +
  `"version":"${process.env.QUILMO_VERSION}"}`;

export const uploadCount = () => uploads.length;

// The certificates in play, PEM: the one the helper made for its TLS port, and the page's.
export const helperCertificate = () => fs.readFileSync(path.join(installDir, 'tls', 'localhost.crt'), 'utf8');
export const pageCertificate = () => fs.readFileSync(pageCert, 'utf8');
// A certificate's public key as Chromium's --ignore-certificate-errors-spki-list names it.
export const spkiHash = (pem) => crypto.createHash('sha256')
  .update(new crypto.X509Certificate(pem).publicKey.export({ type: 'spki', format: 'der' })).digest('base64');

// The page's job ran to its end: uploaded with its token, logged, its temporary file gone.
export function assertJobDone(job, uploadsBefore) {
  assert.deepEqual(uploads.slice(uploadsBefore), [{ token: 'browser-token', length: 4096 + 241 }]);
  assert.ok(!fs.existsSync(path.join(tmpDir, `quilmo_${job}.mp3`)));
  assert.ok(serviceLog.includes(`[${job}] Done!`), serviceLog);
}

export function assertNoJob(job, uploadsBefore) {
  assert.equal(uploads.length, uploadsBefore);
  assert.ok(!serviceLog.includes(`[${job}]`), 'the job must not run');
}
