// Chromium (through playwright-core) running the browser cases of fixture.mjs. The product's
// real page is an HTTPS page on a public address, which Chromium lets reach 127.0.0.1 only with
// the user's loopback-network permission, set here through the DevTools protocol as the user's
// Allow or Block would set it. Chromium is told to trust the test page's and the helper's
// certificates by their public keys.
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { foreignHost, helperCertificate, helperPort, helperTLSPort, pageCertificate, productHost, runCases, secure,
  securePort, spkiHash } from './fixture.mjs';

let browser, cdp;

runCases('chromium', {
  async start() {
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-background-networking', '--disable-gpu', '--disable-quic',
        '--no-first-run', '--disable-component-update', '--disable-sync',
        `--ignore-certificate-errors-spki-list=${spkiHash(pageCertificate())},${spkiHash(helperCertificate())}`,
        `--host-resolver-rules=MAP ${foreignHost} 127.0.0.1, MAP ${productHost} 127.0.0.1`,
        `--ip-address-space-overrides=127.0.0.1:${securePort()}=public`],
    });
    cdp = await browser.newBrowserCDPSession();
  },
  async stop() {
    await browser?.close();
  },
  secure,
  // A new browser context with the permission set for the page's origin when the case sets it;
  // the console and the helper's answers on either port collected.
  async open(url, { origin, access }) {
    const known = new Set((await cdp.send('Target.getBrowserContexts')).browserContextIds);
    const context = await browser.newContext();
    const [browserContextId] = (await cdp.send('Target.getBrowserContexts')).browserContextIds
      .filter((id) => !known.has(id));
    assert.ok(browserContextId, 'the new context has an id');
    if (access) {
      await cdp.send('Browser.setPermission', { permission: { name: 'loopback-network' }, setting: access, origin,
        browserContextId });
    }
    const page = await context.newPage();
    const consoleText = [];
    page.on('console', (m) => consoleText.push(m.text()));
    // The helper's answers as they arrived, before the browser's cross-origin check hides them.
    const helperAnswers = [];
    const toHelper = new Set();
    const network = await context.newCDPSession(page);
    network.on('Network.requestWillBeSent', (e) => {
      if (e.request.url.startsWith(`http://127.0.0.1:${helperPort}/`) ||
          e.request.url.startsWith(`https://localhost:${helperTLSPort}/`)) toHelper.add(e.requestId);
    });
    network.on('Network.responseReceivedExtraInfo', (e) => {
      if (!toHelper.has(e.requestId)) return;
      helperAnswers.push(Object.fromEntries(Object.entries(e.headers).map(([k, v]) => [k.toLowerCase(), v])));
    });
    await network.send('Network.enable');
    await page.goto(url);
    await page.waitForFunction(() => document.getElementById('job').textContent !== '…' &&
      document.getElementById('health').textContent !== '…', null, { timeout: 30000 });
    const texts = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('dd[id]')]
      .map((d) => [d.id, d.textContent])));
    return { handle: page, texts, helperAnswers, consoleText };
  },
  screenshot: (page, file) => page.handle.screenshot({ path: file }),
  close: (page) => page.handle.context().close(),
});
