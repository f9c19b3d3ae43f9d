// Firefox ESR (Debian's) against the built helper, driven over WebDriver BiDi: the same cases as
// Chromium's. The product's page is served over HTTPS from an address Firefox is told is public,
// so its requests to 127.0.0.1 need the user's loopback-network permission, which the tests set
// through BiDi's permissions.setPermission ("loopback-network": granted, or denied as a user's
// Block). A page that makes two requests before the user has answered the prompt gets one
// refused at once. Saves screenshots as artefacts.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test, after, before } from 'node:test';
import puppeteer from 'puppeteer-core';
import { artifacts, assertJobDone, assertNoJob, foreignHost, healthReply, helperPort, local, pageURL, productHost,
  secure, securePort, startFixture, stopFixture, uploadCount } from './fixture.mjs';

let browser;

before(async () => {
  await startFixture();
  browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: '/usr/bin/firefox-esr',
    headless: true,
    acceptInsecureCerts: true,
    extraPrefsFirefox: {
      // Both page names resolve to the loopback address; the HTTPS page's address counts as public.
      'network.dns.localDomains': `${productHost},${foreignHost}`,
      'network.lna.address_space.public.override': `127.0.0.1:${securePort()}`,
    },
  });
});

after(async () => {
  await browser?.close();
  stopFixture();
});

// Opens the page at `origin` in a new browser context, with the loopback-network permission set
// to `permission` for that origin when given; waits until the page has both answers.
async function openPage(origin, job, { permission, extra } = {}) {
  const context = await browser.createBrowserContext();
  if (permission) await context.setPermission(origin, { permission: { name: 'loopback-network' }, state: permission });
  const page = await context.newPage();
  // The helper's answers as they arrived, before the browser's cross-origin check hides them.
  page.helperAnswers = [];
  page.on('response', (r) => {
    if (r.url().startsWith(`http://127.0.0.1:${helperPort}/`)) page.helperAnswers.push(r.headers());
  });
  await page.goto(pageURL(origin, job, extra));
  await page.waitForFunction(() => document.getElementById('job').textContent !== '…' &&
    document.getElementById('health').textContent !== '…', { timeout: 30000 });
  return page;
}

const text = (page, id) => page.$eval(id, (e) => e.textContent);

test('a page on localhost checks health and runs a job', async () => {
  const before = uploadCount();
  const page = await openPage(local(), 'firefox-1');
  assert.equal(await text(page, '#health'), healthReply);
  assert.equal(await text(page, '#job'), '200 {"ok":true}');
  await page.screenshot({ path: path.join(artifacts, 'firefox-localhost.png') });
  assertJobDone('firefox-1', before);
  await page.browserContext().close();
});

test('a page under a foreign host name is refused', async () => {
  const before = uploadCount();
  const page = await openPage(local().replace('localhost', foreignHost), 'firefox-2');
  assert.equal(await text(page, '#health'), 'refused: TypeError');
  assert.equal(await text(page, '#job'), 'refused: TypeError');
  await page.screenshot({ path: path.join(artifacts, 'firefox-foreign.png') });
  assertNoJob('firefox-2', before);
  await page.browserContext().close();
});

test('the product page over HTTPS, granted the loopback network, runs a job', async () => {
  const before = uploadCount();
  const page = await openPage(secure(productHost), 'firefox-3', { permission: 'granted' });
  assert.equal(await text(page, '#origin'), secure(productHost));
  assert.equal(await text(page, '#health'), healthReply);
  assert.equal(await text(page, '#job'), '200 {"ok":true}');
  assert.ok(page.helperAnswers.some((h) => h['access-control-allow-origin'] === secure(productHost)));
  await page.screenshot({ path: path.join(artifacts, 'firefox-https-granted.png') });
  assertJobDone('firefox-3', before);
  await page.browserContext().close();
});

test('the product page over HTTPS, denied the loopback network, is stopped by the browser', async () => {
  const before = uploadCount();
  const page = await openPage(secure(productHost), 'firefox-4', { permission: 'denied' });
  assert.equal(await text(page, '#health'), 'refused: TypeError');
  assert.equal(await text(page, '#job'), 'refused: TypeError');
  assert.deepEqual(page.helperAnswers, [], 'nothing reached the helper');
  await page.screenshot({ path: path.join(artifacts, 'firefox-https-denied.png') });
  assertNoJob('firefox-4', before);
  await page.browserContext().close();
});

test('before the user answers the prompt, a second request at the same time is refused at once', async () => {
  const page = await openPage(secure(productHost), 'firefox-5', { extra: '&concurrent' });
  // One request waits on the prompt, which a headless browser never answers; the other is
  // refused while it is open.
  assert.equal(await text(page, '#health'), 'refused: TypeError');
  assert.deepEqual(page.helperAnswers, []);
  await page.screenshot({ path: path.join(artifacts, 'firefox-https-concurrent.png') });
  await page.browserContext().close();
});

test('a foreign HTTPS page granted the loopback network is refused by the helper', async () => {
  const before = uploadCount();
  const page = await openPage(secure(foreignHost), 'firefox-6', { permission: 'granted' });
  assert.equal(await text(page, '#health'), 'refused: TypeError');
  assert.equal(await text(page, '#job'), 'refused: TypeError');
  assert.ok(page.helperAnswers.length > 0, 'the helper answered');
  for (const headers of page.helperAnswers) assert.equal(headers['access-control-allow-origin'], undefined);
  await page.screenshot({ path: path.join(artifacts, 'firefox-https-foreign.png') });
  assertNoJob('firefox-6', before);
  await page.browserContext().close();
});
