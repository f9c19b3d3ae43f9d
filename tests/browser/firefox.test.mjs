// Firefox ESR (Debian's, through puppeteer-core over WebDriver BiDi) running the browser cases
// of fixture.mjs. The product's page is served over HTTPS from an address Firefox is told is
// public, so its requests to 127.0.0.1 need the user's loopback-network permission, which the
// cases set through BiDi's permissions.setPermission ("loopback-network": granted, or denied as
// a user's Block). A page that makes two requests before the user has answered the prompt gets
// one refused at once.
import puppeteer from 'puppeteer-core';
import { foreignHost, helperPort, productHost, runCases, secure, securePort } from './fixture.mjs';

let browser;

runCases('firefox', {
  async start() {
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
  },
  async stop() {
    await browser?.close();
  },
  secure,
  // A new browser context with the permission set for the page's origin when the case sets it.
  async open(url, { origin, access }) {
    const context = await browser.createBrowserContext();
    if (access) await context.setPermission(origin, { permission: { name: 'loopback-network' }, state: access });
    const page = await context.newPage();
    // The helper's answers as they arrived, before the browser's cross-origin check hides them.
    const helperAnswers = [];
    page.on('response', (r) => {
      if (r.url().startsWith(`http://127.0.0.1:${helperPort}/`)) helperAnswers.push(r.headers());
    });
    await page.goto(url);
    await page.waitForFunction(() => document.getElementById('job').textContent !== '…' &&
      document.getElementById('health').textContent !== '…', { timeout: 30000 });
    const texts = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('dd[id]')]
      .map((d) => [d.id, d.textContent])));
    return { handle: page, texts, helperAnswers };
  },
  screenshot: (page, file) => page.handle.screenshot({ path: file }),
  close: (page) => page.handle.browserContext().close(),
});
