// Chromium against the built helper: a local page runs a job through fetch (pre-flight
// included); a page under a foreign host name is refused. The product's real page is an HTTPS
// page on a public address, which Chromium lets reach 127.0.0.1 only with the user's
// loopback-network permission: granted, refused, and granted to a foreign origin; and granted,
// over the helper's TLS port, whose certificate Chromium is told to trust by its public key (as
// it is told to trust the test page's). Saves screenshots as artefacts.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test, after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { artifacts, assertJobDone, assertNoJob, foreignHost, healthReply, helperCertificate, helperPort, helperTLSPort,
  local, pageCertificate, pageURL, productHost, secure, securePort, spkiHash, startFixture, stopFixture,
  uploadCount } from './fixture.mjs';

let browser, cdp;

before(async () => {
  await startFixture();
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-background-networking', '--disable-gpu', '--disable-quic',
      '--no-first-run', '--disable-component-update', '--disable-sync',
      `--ignore-certificate-errors-spki-list=${spkiHash(pageCertificate())},${spkiHash(helperCertificate())}`,
      `--host-resolver-rules=MAP ${foreignHost} 127.0.0.1, MAP ${productHost} 127.0.0.1`,
      `--ip-address-space-overrides=127.0.0.1:${securePort()}=public`],
  });
  cdp = await browser.newBrowserCDPSession();
});

after(async () => {
  await browser?.close();
  stopFixture();
});

// Opens the page at `origin` in a new browser context, granted the loopback-network permission
// for that origin when `grant` is set, with `extra` query parameters; waits until the job has an
// answer. Collects the console and the helper's answers on either port.
async function openPage(origin, job, { grant = false, extra = '' } = {}) {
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
    if (e.request.url.startsWith(`http://127.0.0.1:${helperPort}/`) ||
        e.request.url.startsWith(`https://localhost:${helperTLSPort}/`)) toHelper.add(e.requestId);
  });
  network.on('Network.responseReceivedExtraInfo', (e) => {
    if (!toHelper.has(e.requestId)) return;
    page.helperAnswers.push(Object.fromEntries(Object.entries(e.headers).map(([k, v]) => [k.toLowerCase(), v])));
  });
  await network.send('Network.enable');
  await page.goto(pageURL(origin, job, extra));
  await page.waitForFunction(() => document.getElementById('job').textContent !== '…', null, { timeout: 30000 });
  return page;
}

test('a page on localhost checks health and runs a job', async () => {
  const before = uploadCount();
  const page = await openPage(local(), 'browser-1');
  assert.equal(await page.textContent('#health'), healthReply);
  assert.equal(await page.textContent('#job'), '200 {"ok":true}');
  await page.screenshot({ path: path.join(artifacts, 'chromium-localhost.png') });
  assertJobDone('browser-1', before);
  await page.context().close();
});

test('a page under a foreign host name is refused', async () => {
  const before = uploadCount();
  const page = await openPage(local().replace('localhost', foreignHost), 'browser-2');
  assert.equal(await page.textContent('#health'), 'refused: TypeError');
  assert.equal(await page.textContent('#job'), 'refused: TypeError');
  await page.screenshot({ path: path.join(artifacts, 'chromium-foreign.png') });
  assertNoJob('browser-2', before);
  await page.context().close();
});

test('the product page over HTTPS, granted the loopback network, runs a job', async () => {
  const before = uploadCount();
  const page = await openPage(secure(productHost), 'browser-3', { grant: true });
  assert.equal(await page.textContent('#origin'), secure(productHost));
  assert.equal(await page.textContent('#health'), healthReply);
  assert.equal(await page.textContent('#job'), '200 {"ok":true}');
  assert.ok(page.helperAnswers.some((h) => h['access-control-allow-origin'] === secure(productHost)));
  await page.screenshot({ path: path.join(artifacts, 'chromium-https-granted.png') });
  assertJobDone('browser-3', before);
  await page.context().close();
});

test('the product page over HTTPS without the permission is stopped by the browser', async () => {
  const before = uploadCount();
  const page = await openPage(secure(productHost), 'browser-4');
  assert.equal(await page.textContent('#health'), 'refused: TypeError');
  assert.equal(await page.textContent('#job'), 'refused: TypeError');
  assert.ok(page.consoleText.some((t) =>
    t.includes('Permission was denied for this request to access the `loopback` address space')),
  page.consoleText.join('\n'));
  await page.screenshot({ path: path.join(artifacts, 'chromium-https-denied.png') });
  assertNoJob('browser-4', before);
  await page.context().close();
});

test('a foreign HTTPS page granted the loopback network is refused by the helper', async () => {
  const before = uploadCount();
  const page = await openPage(secure(foreignHost), 'browser-5', { grant: true });
  assert.equal(await page.textContent('#health'), 'refused: TypeError');
  assert.equal(await page.textContent('#job'), 'refused: TypeError');
  assert.ok(page.helperAnswers.length > 0, 'the helper answered');
  for (const headers of page.helperAnswers) assert.equal(headers['access-control-allow-origin'], undefined);
  await page.screenshot({ path: path.join(artifacts, 'chromium-https-foreign.png') });
  assertNoJob('browser-5', before);
  await page.context().close();
});

test('the product page over HTTPS, granted the loopback network, runs a job over the TLS port', async () => {
  const before = uploadCount();
  const tls = `https://localhost:${helperTLSPort}`;
  const page = await openPage(secure(productHost), 'browser-6', { grant: true, extra: `&helper=${tls}` });
  assert.equal(await page.textContent('#helper'), tls);
  assert.equal(await page.textContent('#health'), healthReply);
  assert.equal(await page.textContent('#job'), '200 {"ok":true}');
  assert.ok(page.helperAnswers.some((h) => h['access-control-allow-origin'] === secure(productHost)));
  await page.screenshot({ path: path.join(artifacts, 'chromium-https-tls.png') });
  assertJobDone('browser-6', before);
  await page.context().close();
});
