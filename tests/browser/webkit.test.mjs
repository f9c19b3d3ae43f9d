// WebKit, Safari's engine (Debian's WebKitGTK: WebKitWebDriver starting MiniBrowser under Xvfb),
// against the built helper over classic WebDriver. WebKit treats a request from an HTTPS page to
// http://127.0.0.1 or http://localhost as blocked mixed content, with nothing the user can
// allow: the product's page cannot reach the helper, which these tests pin so that a change in
// WebKit shows up as a failing test. A plain-HTTP page on localhost can.
//
// MiniBrowser resolves names through the system, so the product's name reaches the test's HTTPS
// server through a proxy of the test's own that tunnels the two page names to it; the helper's
// addresses bypass the proxy. Saves screenshots as artefacts.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { test, after, before } from 'node:test';
import { artifacts, assertJobDone, assertNoJob, foreignHost, healthReply, local, pageURL, productHost,
  securePort, startFixture, stopFixture, uploadCount } from './fixture.mjs';

const miniBrowser = process.env.QUILMO_MINIBROWSER;
let xvfb, driver, driverPort, proxy, session;
const tunnels = [];

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// One WebDriver command; yields its value or fails with the driver's error.
async function command(method, route, body) {
  const res = await fetch(`http://127.0.0.1:${driverPort}${route}`, {
    method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body),
  });
  const { value } = await res.json();
  assert.ok(res.ok, `${method} ${route}: ${JSON.stringify(value)}`);
  return value;
}

before(async () => {
  assert.ok(miniBrowser, 'QUILMO_MINIBROWSER must be set');
  await startFixture();

  // CONNECT for either page name opens a tunnel to the HTTPS page; anything else is refused.
  proxy = http.createServer((req, res) => { res.statusCode = 403; res.end(); });
  proxy.on('connect', (req, client, head) => {
    tunnels.push(req.url);
    const [host, port] = req.url.split(':');
    if (![productHost, foreignHost].includes(host) || port !== '443') {
      client.end('HTTP/1.1 403 Forbidden\r\n\r\n');
      return;
    }
    const upstream = net.connect(securePort(), '127.0.0.1', () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    upstream.on('error', () => client.destroy());
    client.on('error', () => upstream.destroy());
  });
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));

  // Xvfb picks a free display and writes its number to descriptor 3.
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1024x768x24'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    xvfb.stdio[3].once('data', (d) => resolve(`:${String(d).trim()}`));
    xvfb.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });

  driverPort = await freePort();
  driver = spawn('WebKitWebDriver', [`--port=${driverPort}`], {
    env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'ignore', 'inherit'],
  });
  let ready = false;
  for (let i = 0; i < 200 && !ready; i++) {
    ready = await command('GET', '/status').then(() => true, () => false);
    if (!ready) await new Promise((r) => setTimeout(r, 25));
  }
  assert.ok(ready, 'WebKitWebDriver did not start');
  session = (await command('POST', '/session', {
    capabilities: { alwaysMatch: { acceptInsecureCerts: true, 'webkitgtk:browserOptions': {
      binary: miniBrowser,
      args: ['--automation', `--proxy=http://127.0.0.1:${proxy.address().port}`,
        '--ignore-host=127.0.0.1', '--ignore-host=localhost'],
    } } },
  })).sessionId;
});

after(async () => {
  if (session) await command('DELETE', `/session/${session}`).catch(() => {});
  if (driver) process.kill(driver.pid, 'SIGKILL');
  if (xvfb) process.kill(xvfb.pid, 'SIGKILL');
  proxy?.close();
  stopFixture();
});

// Loads the page at `url` and waits until it has both answers; yields its three texts.
async function openPage(url) {
  await command('POST', `/session/${session}/url`, { url });
  return command('POST', `/session/${session}/execute/async`, {
    script: `const done = arguments[0];
      const text = (id) => document.getElementById(id).textContent;
      const poll = () => text('health') !== '…' && text('job') !== '…'
        ? done({ origin: text('origin'), health: text('health'), job: text('job') }) : setTimeout(poll, 20);
      poll();`,
    args: [],
  });
}

async function screenshot(name) {
  const png = await command('GET', `/session/${session}/screenshot`);
  fs.writeFileSync(path.join(artifacts, name), Buffer.from(png, 'base64'));
}

test('a page on localhost checks health and runs a job', async () => {
  const before = uploadCount();
  const page = await openPage(pageURL(local(), 'webkit-1'));
  assert.deepEqual(page, { origin: local(), health: healthReply, job: '200 {"ok":true}' });
  await screenshot('webkit-localhost.png');
  assertJobDone('webkit-1', before);
});

test('the product page over HTTPS cannot reach the helper', async () => {
  const before = uploadCount();
  const page = await openPage(pageURL(`https://${productHost}`, 'webkit-2'));
  assert.deepEqual(page, { origin: `https://${productHost}`, health: 'refused: TypeError', job: 'refused: TypeError' });
  assert.ok(tunnels.includes(`${productHost}:443`), 'the page came through the proxy under its own name');
  await screenshot('webkit-https.png');
  assertNoJob('webkit-2', before);
});
