// WebKit, Safari's engine (Debian's WebKitGTK: WebKitWebDriver starting MiniBrowser under Xvfb,
// over classic WebDriver) running the browser cases of fixture.mjs. WebKit treats a request from an HTTPS page to
// http://127.0.0.1 or http://localhost as blocked mixed content, with nothing the user can
// allow: the product's page cannot reach the helper's plain port, which these tests pin so that
// a change in WebKit shows up as a failing test. A plain-HTTP page on localhost can. The HTTPS
// page reaches the helper's TLS port once the helper's own certificate is trusted, and not before.
//
// Trust is the system's, as a user would give it: WebKitGTK checks certificates against the
// system's bundle, which the driver and its browsers see replaced by the test's own (in a mount
// namespace of their own), holding the test page's certificate and, once trusted, the helper's.
// No insecure certificate is accepted. MiniBrowser resolves names through the system, so the
// product's name reaches the test's HTTPS server through a proxy of the test's own that tunnels
// the two page names to it; the helper's addresses bypass the proxy.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import os from 'node:os';
import { foreignHost, helperCertificate, pageCertificate, productHost, runCases, securePort } from './fixture.mjs';

const miniBrowser = process.env.QUILMO_MINIBROWSER;
const systemBundle = '/etc/ssl/certs/ca-certificates.crt';
let xvfb, driver, driverPort, proxy, session, trustDir, trustStore;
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

async function start() {
  assert.ok(miniBrowser, 'QUILMO_MINIBROWSER must be set');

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

  // The driver sees the test's bundle in place of the system's; rewriting it in place changes
  // what the next session's browser trusts.
  trustDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quilmo-webkit-trust-'));
  trustStore = path.join(trustDir, 'ca-certificates.crt');
  fs.writeFileSync(trustStore, pageCertificate());
  driverPort = await freePort();
  // Its mounts are made private first, so that the bundle shows nowhere else; in a chroot, whose
  // root is no mount point, that cannot be done, and the check below makes sure it did not leak.
  const unshare = process.getuid() === 0 ? ['--mount'] : ['--map-root-user', '--mount'];
  driver = spawn('unshare', [...unshare, '--propagation', 'unchanged', 'sh', '-c',
    '{ mount --make-rprivate / 2>/dev/null || true; } && mount --bind "$0" "$1" && exec WebKitWebDriver --port="$2"',
    trustStore, systemBundle, String(driverPort)], {
    env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'ignore', 'inherit'],
  });
  let ready = false;
  for (let i = 0; i < 200 && !ready; i++) {
    ready = await command('GET', '/status').then(() => true, () => false);
    if (!ready) await new Promise((r) => setTimeout(r, 25));
  }
  assert.ok(ready, 'WebKitWebDriver did not start');
  assert.notEqual(fs.readFileSync(systemBundle, 'utf8'), fs.readFileSync(trustStore, 'utf8'),
    `the test's trust store replaced ${systemBundle} outside the driver's namespace`);
  await startSession();
}

// A new browser, which reads the trust store afresh.
async function startSession() {
  if (session) await command('DELETE', `/session/${session}`);
  session = (await command('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': {
      binary: miniBrowser,
      args: ['--automation', `--proxy=http://127.0.0.1:${proxy.address().port}`,
        '--ignore-host=127.0.0.1', '--ignore-host=localhost'],
    } } },
  })).sessionId;
}

// Trusts the helper's certificate as the system would, from the next browser on.
async function trustHelper() {
  fs.writeFileSync(trustStore, pageCertificate() + helperCertificate());
  await startSession();
}

// Ends a process of the test's by its pid, if it still runs.
function end(child) {
  if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}

async function stop() {
  if (session) await command('DELETE', `/session/${session}`).catch(() => {});
  end(driver);
  end(xvfb);
  proxy?.close();
  if (trustDir) fs.rmSync(trustDir, { recursive: true, force: true });
}

// Loads the page at `url` and waits until it has both answers; yields its texts.
async function open(url) {
  await command('POST', `/session/${session}/url`, { url });
  const texts = await command('POST', `/session/${session}/execute/async`, {
    script: `const done = arguments[0];
      const text = (id) => document.getElementById(id).textContent;
      const poll = () => text('health') !== '…' && text('job') !== '…'
        ? done(Object.fromEntries([...document.querySelectorAll('dd[id]')].map((d) => [d.id, d.textContent])))
        : setTimeout(poll, 20);
      poll();`,
    args: [],
  });
  return { texts };
}

async function screenshot(page, file) {
  // After the page's last change has been painted.
  await command('POST', `/session/${session}/execute/async`, {
    script: 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));', args: [],
  });
  const png = await command('GET', `/session/${session}/screenshot`);
  fs.writeFileSync(file, Buffer.from(png, 'base64'));
}

// The HTTPS page comes through the proxy under its own name, on the default port.
runCases('webkit', {
  start, stop, open, screenshot, trustHelper, tunnels,
  secure: (host) => `https://${host}`,
  close: async () => {},
});
