// What every browser's test runs against: the built helper on its fixed ports with the fake
// yt-dlp beside it (its TLS port with the certificate it made itself), the test page over plain
// HTTP (on 127.0.0.1, with the upload receiver) and over HTTPS with a throw-away certificate for
// the product's host name and a foreign one, and the checks of what a job left behind. The page
// runs the product's client module, web/helper-client.js, served beside it. The cases are listed
// here once; each engine's file is only its adapter (how it starts, opens a page, grants or
// denies the loopback permission) and runs every case that names it.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test, after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const artifacts = process.env.QUILMO_ARTIFACTS || path.join(here, 'artifacts');
export const productHost = 'app.quilmo.app';
export const foreignHost = 'foreign.example';
// The ports the test build's helper listens on and the release host serves on, as the build sets them.
export const helperPort = Number(process.env.QUILMO_PORT);
export const helperTLSPort = Number(process.env.QUILMO_TLS_PORT);
const releasePort = Number(process.env.QUILMO_RELEASE_PORT);

let service, server, secureServer, releaseHost, silent, installDir, tmpDir, pageCert;
const silentSockets = new Set();
const uploads = [];
let serviceLog = '';

function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

// A zip of plain files, stored (the updater's reader takes either method).
function storedZip(files) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc32 = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const locals = [], centrals = [];
  let offset = 0;
  for (const [name, text, mode] of files) {
    const data = Buffer.from(text), nameBytes = Buffer.from(name), crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18); local.writeUInt32LE(data.length, 22); local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(0x0314, 4); central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16); central.writeUInt32LE(data.length, 20); central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28); central.writeUInt32LE(((0o100000 | mode) << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += 30 + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals), end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(files.length, 8); end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(directory.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// A detached signature of `data` by the fixtures' release key, which the loopback builds pin;
// gpg's agent for it ended by its pid.
function signedByTestKey(data) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quilmo-gpg-'));
  const gpg = (...args) => execFileSync('gpg', ['--homedir', home, '--batch', '--yes', '--quiet', '--pinentry-mode',
    'loopback', '--passphrase', '', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  try {
    gpg('--import', path.join(here, '..', 'fixtures', 'release-test-key.secret.asc'));
    fs.writeFileSync(path.join(home, 'list'), data);
    gpg('--output', path.join(home, 'list.sig'), '--detach-sign', path.join(home, 'list'));
    return fs.readFileSync(path.join(home, 'list.sig'));
  } finally {
    const said = execFileSync('gpg-connect-agent', ['--homedir', home, 'GETINFO pid', '/bye']).toString();
    const pid = Number(/^D (\d+)/m.exec(said)?.[1]);
    if (pid > 0) try { process.kill(pid, 'SIGTERM'); } catch { /* already gone */ }
    fs.rmSync(home, { recursive: true, force: true });
  }
}

// The release host the loopback builds fetch yt-dlp from: the latest stable directory build, a
// yt-dlp that the site's change no longer breaks (what failed as outdated now succeeds; the rest
// of a plan as the fake does it).
async function startReleaseHost(fakeTool) {
  const program = '#!/bin/sh\n' +
    'for a; do shift; set -- "$@" "$(printf \'%s\' "$a" | sed \'s/says=outdated,exit=1/mp3=4096/g\')"; done\n' +
    `exec '${fakeTool}' "$@"\n`;
  const zip = storedZip([['yt-dlp_linux', program, 0o755]]);
  const list = Buffer.from(`${crypto.createHash('sha256').update(zip).digest('hex')}  yt-dlp_linux.zip\n`);
  const files = { 'yt-dlp_linux.zip': zip, 'SHA2-256SUMS': list, 'SHA2-256SUMS.sig': signedByTestKey(list) };
  // Laid out as GitHub's: the latest release's address redirects to the release's own, which
  // redirects to a content host whose address names the file only in a query parameter.
  const project = '/yt-dlp/yt-dlp/releases', tag = '2026.08.19';
  releaseHost = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const latest = new RegExp(`^${project}/latest/download/([^/]+)$`).exec(url.pathname);
    const release = new RegExp(`^${project}/download/${tag.replaceAll('.', '\\.')}/([^/]+)$`).exec(url.pathname);
    const content = url.pathname.startsWith('/github-production-release-asset/') &&
      /^attachment; filename=(.+)$/.exec(url.searchParams.get('rscd') ?? '');
    if (latest && files[latest[1]]) {
      res.writeHead(302, { Location: `${project}/download/${tag}/${latest[1]}` });
      res.end();
    } else if (release && files[release[1]]) {
      const id = crypto.createHash('sha256').update(release[1]).digest('hex');
      const name = encodeURIComponent(`attachment; filename=${release[1]}`);
      res.writeHead(302, { Location: `/github-production-release-asset/307260205/${id.slice(0, 36)}?sp=r&sr=b&rscd=${name}&sig=${id.slice(36)}` });
      res.end();
    } else if (content && files[content[1]]) {
      res.end(files[content[1]]);
    } else {
      res.writeHead(404);
      res.end('not found');
    }
  });
  await new Promise((r) => releaseHost.listen(releasePort, '127.0.0.1', r));
}

export async function startFixture() {
  const serviceBin = process.env.QUILMO_SERVICE_BIN;
  const fakeTool = process.env.QUILMO_FAKE_YTDLP;
  const updaterBin = process.env.QUILMO_REPAIR_BIN;
  assert.ok(serviceBin && fakeTool && updaterBin, 'QUILMO_SERVICE_BIN, QUILMO_FAKE_YTDLP and QUILMO_REPAIR_BIN must be set');
  assert.ok(helperPort && helperTLSPort && releasePort, 'QUILMO_PORT, QUILMO_TLS_PORT and QUILMO_RELEASE_PORT must be set');
  installDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quilmo-browser-'));
  tmpDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quilmo-browser-tmp-'));
  fs.symlinkSync(serviceBin, path.join(installDir, 'quilmo-rederev'));
  fs.symlinkSync(updaterBin, path.join(installDir, 'quilmo-rederev-update'));
  await startReleaseHost(fakeTool);
  fs.copyFileSync(fakeTool, path.join(installDir, 'yt-dlp'));
  fs.chmodSync(path.join(installDir, 'yt-dlp'), 0o755);
  // The fake's media are no media: the helper's own ffmpeg, found before PATH's, is the fake one too.
  for (const name of ['ffmpeg', 'ffprobe']) {
    fs.copyFileSync(path.join(path.dirname(fakeTool), `fake-${name}`), path.join(installDir, name));
    fs.chmodSync(path.join(installDir, name), 0o755);
  }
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

  const page = fs.readFileSync(path.join(here, 'page.html'), 'utf8');
  const client = fs.readFileSync(path.join(here, '..', '..', 'web', 'helper-client.js'), 'utf8');
  const serve = (req, res) => {
    if (req.url === '/helper-client.js') {
      res.setHeader('Content-Type', 'text/javascript; charset=utf-8');
      res.end(client);
      return;
    }
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(page);
  };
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
    serve(req, res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));

  const key = path.join(installDir, 'key.pem'), cert = path.join(installDir, 'cert.pem');
  pageCert = cert;
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
    '-subj', `/CN=${productHost}`, '-addext', `subjectAltName=DNS:${productHost},DNS:${foreignHost}`,
    '-keyout', key, '-out', cert], { stdio: 'ignore' });
  secureServer = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, serve);
  await new Promise((r) => secureServer.listen(0, '127.0.0.1', r));
  // A port that takes connections and never answers, as a hung helper would.
  silent = net.createServer((socket) => {
    silentSockets.add(socket);
    socket.on('close', () => silentSockets.delete(socket));
    socket.on('error', () => {});
  });
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  fs.mkdirSync(artifacts, { recursive: true });
}

export function stopFixture() {
  server?.close();
  releaseHost?.close();
  secureServer?.close();
  for (const socket of silentSockets) socket.destroy();
  silent?.close();
  if (service && service.exitCode === null && service.signalCode === null) service.kill('SIGKILL');
  if (installDir) fs.rmSync(installDir, { recursive: true, force: true });
  if (tmpDir) fs.rmSync(tmpDir, { recursive: true, force: true });
}

// The loopback port that serves the HTTPS page, for a browser to map the product's names to.
export const securePort = () => secureServer.address().port;
export const local = () => `http://localhost:${server.address().port}`;
export const secure = (host) => `https://${host}:${securePort()}`;

// The test page at `origin` running `job`; `extra` adds query parameters the page knows. The
// page looks for the helper on the test build's ports unless `extra` names others (the first
// ?ports counts).
export function pageURL(origin, job, extra = '') {
  const upload = encodeURIComponent(`http://127.0.0.1:${server.address().port}/upload`);
  return `${origin}/?job=${job}&upload=${upload}${extra}&ports=${helperPort},${helperTLSPort}`;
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

// The page's job ran and its download failed: nothing uploaded.
export function assertNoUpload(job, uploadsBefore) {
  assert.equal(uploads.length, uploadsBefore);
  assert.ok(serviceLog.includes(`[${job}] Download failed: `), serviceLog);
}

export function assertNoJob(job, uploadsBefore) {
  assert.equal(uploads.length, uploadsBefore);
  assert.ok(!serviceLog.includes(`[${job}]`), 'the job must not run');
}

// The page's job was cancelled while it downloaded: nothing uploaded, its files gone, logged.
export function assertJobCancelled(job, uploadsBefore) {
  assert.equal(uploads.length, uploadsBefore);
  assert.deepEqual(fs.readdirSync(tmpDir).filter((f) => f.startsWith(`quilmo_${job}.`)), []);
  assert.ok(serviceLog.includes(`[${job}] Download failed: cancelled`), serviceLog);
}

// The job failed as outdated, the helper repaired its yt-dlp, and the client ran it once more.
export function assertJobRepaired(job, uploadsBefore) {
  assertJobDone(job, uploadsBefore);
  assert.ok(serviceLog.includes(`[${job}] yt-dlp looks outdated ("HTTP Error 403: Forbidden"): repair started`), serviceLog);
  assert.ok(serviceLog.includes('repair: yt-dlp: updated from sha256 '), serviceLog);
  assert.equal(serviceLog.split(`[${job}] Downloading: `).length - 1, 2, 'the job ran twice');
}

const everyEngine = ['chromium', 'firefox', 'webkit'];
// The page's text for a job that was uploaded: the client's answer and the id it ran under.
const ok = (job) => `200 {"ok":true,"jobId":"${job}"} as ${job}`;
const refused = 'refused: TypeError';
const unreachable = '0 unreachable';
// What the page shows for a job it ran on no helper: refused by the client, nothing sent.
const noHelper = { health: 'refused: no helper', job: '0 no-helper', summary: 'The QUILMO helper was not found on this computer.' };
const plainHelper = `http://127.0.0.1:${helperPort}`;
const tlsHelper = `https://localhost:${helperTLSPort}`;
const video = (plan) => `&video=${encodeURIComponent(plan)}`;
// Two loopback ports nothing listens on, where the page looks for a helper that does not run.
const closedPorts = `${helperPort + 10},${helperTLSPort + 10}`;

// Every case, once. `origin(adapter)` is the page's origin (the adapter knows under which one its
// engine reaches the HTTPS page); `access` the loopback-network permission the user gave;
// `want` what the page shows (a function of the job's id where it shows that); `trust: true`
// makes the engine trust the helper's certificate from this case on. Checks an engine cannot
// observe (the helper's raw answers, the console, the proxy's tunnels) are made where its
// adapter gives them. In order: node:test runs them so.
export const cases = [
  { name: 'a page on localhost checks health and runs a job', engines: everyEngine, origin: () => local(),
    job: 'local', want: { helper: plainHelper, health: healthReply, job: ok }, done: assertJobDone, shot: 'localhost' },
  { name: 'a page on localhost finds no helper where none runs, and the client runs no job', engines: everyEngine,
    origin: () => local(), job: 'not-running', extra: `&helper=find&ports=${closedPorts}`,
    want: { helper: 'not-running', ...noHelper }, done: assertNoJob, shot: 'not-running' },
  { name: 'a page on localhost gives up on a port that never answers, within its time limit', engines: everyEngine,
    origin: () => local(), job: 'silent', extra: () => `&helper=find&ports=${closedPorts.split(',')[0]},${silent.address().port}&wait=500`,
    want: { helper: 'not-running', ...noHelper }, done: assertNoJob, shot: 'silent' },
  { name: 'a page on localhost shows its job\'s progress moving', engines: everyEngine, origin: () => local(),
    job: 'progress', extra: video('fake:webm=2000,sleep=1,webm=3000,sleep=1,mp3=4096|none'),
    want: { job: ok }, progress: /downloading 2000, downloading 3000/, done: assertJobDone, shot: 'progress' },
  { name: 'a page on localhost sees its download\'s percent rise', engines: everyEngine, origin: () => local(),
    job: 'percent', extra: video('fake:at=20,sleep=1,at=60,sleep=1,mp3=4096|none'),
    want: { job: ok }, progress: /downloading \d+ 20%.*downloading \d+ 60%/, done: assertJobDone },
  { name: 'a failed job tells its reason and a text for people', engines: everyEngine, origin: () => local(),
    job: 'bot', extra: video('fake:says=bot,exit=1|says=bot,exit=1'),
    want: { job: '500 bot-check: Download failed: yt-dlp failed: exit status 1',
      summary: 'The video site asked to confirm that this is not a bot. Try again later or from another network.' },
    done: assertNoUpload, shot: 'bot' },
  { name: 'a page on localhost aborts its job while it downloads', engines: everyEngine, origin: () => local(),
    job: 'cancel', extra: video('fake:webm=2000,sleep=30|none') + '&cancel=downloading',
    want: { job: 'AbortError' }, progress: /^downloading/, done: assertJobCancelled, shot: 'cancel' },
  { name: 'a page on localhost aborts its job before the helper has taken it in', engines: everyEngine,
    origin: () => local(), job: 'early-cancel', extra: video('fake:webm=2000,sleep=30|none') + '&cancel=posted',
    want: { job: 'AbortError' }, done: assertJobCancelled, shot: 'early-cancel' },
  { name: 'a page under a foreign host name is refused', engines: ['chromium', 'firefox'],
    origin: () => local().replace('localhost', foreignHost), job: 'foreign', want: { health: refused, job: unreachable },
    done: assertNoJob, shot: 'foreign' },
  { name: 'the product page over HTTPS, granted the loopback network, finds the helper and runs a job',
    engines: ['chromium', 'firefox'], origin: (a) => a.secure(productHost), access: 'granted', job: 'https-granted',
    extra: '&helper=find', want: { helper: plainHelper, health: healthReply, job: ok }, cors: true, done: assertJobDone,
    shot: 'https-granted' },
  { name: 'the product page over HTTPS, denied the loopback network, finds the helper blocked by the browser',
    engines: ['chromium', 'firefox'], origin: (a) => a.secure(productHost), access: 'denied', job: 'https-denied',
    extra: '&helper=find', want: { helper: 'blocked', ...noHelper }, nothingReached: true,
    console: 'Permission was denied for this request to access the `loopback` address space',
    done: assertNoJob, shot: 'https-denied' },
  { name: 'before the user answers the prompt, a second request at the same time is refused at once',
    engines: ['firefox'], origin: (a) => a.secure(productHost), job: 'https-concurrent', extra: '&concurrent',
    // One request waits on the prompt, which a headless browser never answers; the other is
    // refused while it is open.
    want: { health: refused, job: 'not run' }, nothingReached: true, shot: 'https-concurrent' },
  { name: 'a foreign HTTPS page granted the loopback network finds the helper refusing it', engines: ['chromium', 'firefox'],
    origin: (a) => a.secure(foreignHost), access: 'granted', job: 'https-foreign', extra: '&helper=find',
    want: { helper: 'refused', ...noHelper }, noCORS: true, done: assertNoJob, shot: 'https-foreign' },
  { name: 'the product page over HTTPS, granted the loopback network, runs a job over the TLS port',
    engines: ['chromium'], origin: (a) => a.secure(productHost), access: 'granted', job: 'https-tls',
    extra: `&helper=${tlsHelper}`, want: { helper: tlsHelper, health: healthReply, job: ok }, cors: true,
    done: assertJobDone, shot: 'https-tls' },
  { name: 'the product page over HTTPS cannot reach the helper\'s plain port', engines: ['webkit'],
    origin: (a) => a.secure(productHost), job: 'https', want: { helper: plainHelper, reach: '', health: refused, job: unreachable },
    tunnel: productHost, done: assertNoJob, shot: 'https' },
  // WebKit tells no page why a request failed: a helper whose certificate it does not trust looks
  // like one that does not run.
  { name: 'the product page over HTTPS reaches nothing while the helper\'s certificate is not trusted',
    engines: ['webkit'], origin: (a) => a.secure(productHost), job: 'https-untrusted', extra: '&helper=find&reach',
    want: { helper: 'not-running', reach: refused, ...noHelper }, done: assertNoJob, shot: 'https-untrusted' },
  { name: 'with the helper\'s certificate trusted, the product page over HTTPS runs a job on the TLS port',
    engines: ['webkit'], trust: true, origin: (a) => a.secure(productHost), job: 'https-trusted', extra: '&helper=find',
    want: { helper: tlsHelper, reach: '', health: healthReply, job: ok }, done: assertJobDone, shot: 'https-trusted' },
  { name: 'with it trusted, the product page aborts a job on the TLS port while it downloads', engines: ['webkit'],
    origin: (a) => a.secure(productHost), job: 'https-cancel',
    extra: '&helper=find' + video('fake:webm=2000,sleep=30|none') + '&cancel=downloading',
    want: { helper: tlsHelper, job: 'AbortError' }, done: assertJobCancelled, shot: 'https-cancel' },
  // The no-cors request got through TLS to the helper; the page's own requests got no
  // cross-origin headers, so the page found the helper refusing it.
  { name: 'a foreign HTTPS page, the certificate trusted, reaches the TLS port and gets nothing', engines: ['webkit'],
    origin: (a) => a.secure(foreignHost), job: 'https-foreign-trusted', extra: '&helper=find&reach',
    want: { helper: 'refused', reach: 'opaque', ...noHelper }, tunnel: foreignHost,
    done: assertNoJob, shot: 'https-foreign' },
  // Last: from here on the helper runs the repaired yt-dlp.
  { name: 'a job that fails as outdated runs again once the helper has repaired yt-dlp', engines: everyEngine,
    origin: () => local(), job: 'repaired', extra: video('fake:says=outdated,exit=1|says=outdated,exit=1'),
    want: { job: ok }, progress: /repairing/, done: assertJobRepaired, shot: 'repaired' },
];

// Registers the fixture and every case of `engine` with node:test, run through `adapter`:
//   start(), stop(): the browser; secure(host): the HTTPS page's origin under `host`;
//   open(url, { origin, access }): loads the page and waits until it has both answers; yields
//     { texts, helperAnswers?, consoleText? } (the helper's answers as they arrived, header
//     names in lower case; the console's lines);
//   screenshot(page, file), close(page); trustHelper() where a case trusts; tunnels where a
//   proxy records the names it tunnelled.
export function runCases(engine, adapter) {
  before(async () => {
    await startFixture();
    await adapter.start();
  });
  after(async () => {
    await adapter.stop();
    stopFixture();
  });
  for (const c of cases.filter((k) => k.engines.includes(engine))) {
    test(c.name, async () => {
      if (c.trust) await adapter.trustHelper();
      const uploadsBefore = uploadCount();
      const job = `${engine}-${c.job}`;
      const origin = c.origin(adapter);
      const extra = typeof c.extra === 'function' ? c.extra() : c.extra || '';
      const page = await adapter.open(pageURL(origin, job, extra), { origin, access: c.access });
      assert.equal(page.texts.origin, origin);
      for (const [field, want] of Object.entries(c.want)) {
        assert.equal(page.texts[field], typeof want === 'function' ? want(job) : want, field);
      }
      if (c.progress) assert.match(page.texts.progress, c.progress);
      const answers = page.helperAnswers;
      if (c.cors && answers) assert.ok(answers.some((h) => h['access-control-allow-origin'] === origin));
      if (c.noCORS && answers) {
        assert.ok(answers.length > 0, 'the helper answered');
        for (const headers of answers) assert.equal(headers['access-control-allow-origin'], undefined);
      }
      if (c.nothingReached && answers) assert.deepEqual(answers, [], 'nothing reached the helper');
      if (c.console && page.consoleText) {
        assert.ok(page.consoleText.some((t) => t.includes(c.console)), page.consoleText.join('\n'));
      }
      if (c.tunnel && adapter.tunnels) assert.ok(adapter.tunnels.includes(`${c.tunnel}:443`), 'came through the proxy');
      await adapter.screenshot(page, path.join(artifacts, `${engine}-${c.shot}.png`));
      c.done?.(job, uploadsBefore);
      await adapter.close(page);
    });
  }
}
