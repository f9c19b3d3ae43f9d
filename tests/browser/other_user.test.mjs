// The client against a helper that is another user's of this computer: a stand-in on a
// loopback port answering every request as such a helper does (403 with its error reply and
// the cross-origin headers), beside one that refuses the page's origin, which the client must
// still tell apart.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { test, before, after } from 'node:test';
import { findHelper, runJob } from '../../web/helper-client.js';

const OTHER_USER_REPLY = { error: 'This helper serves only the programs of the user it runs as', ok: false };
const OTHER_USER_SUMMARY = 'Another user of this computer is running the QUILMO helper; it serves only that user. ' +
  'Sign in as that user, or stop their helper (or log them out) and start yours.';
const FOREIGN_REPLY = { error: 'Origin not allowed', ok: false };

// A stand-in that answers every request, the pre-flight as the helper does, with `body` and 403.
function refusing(body) {
  return http.createServer((req, res) => {
    const headers = { 'Access-Control-Allow-Origin': 'http://localhost:3000', 'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
      'Access-Control-Allow-Headers': 'Content-Type, Authorization', Connection: 'close' };
    req.resume();
    if (req.method === 'OPTIONS') {
      res.writeHead(204, headers);
      return res.end();
    }
    res.writeHead(403, { ...headers, 'Content-Type': 'application/json' });
    res.end(`${JSON.stringify(body)}\n`);
  });
}

const servers = { 'other-user': refusing(OTHER_USER_REPLY), 'foreign origin': refusing(FOREIGN_REPLY) };
const ports = {};
let closedPort;
before(async () => {
  for (const [name, server] of Object.entries(servers)) {
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    ports[name] = server.address().port;
  }
  // A port nothing listens on, for the TLS one: found free, then closed.
  const probe = net.createServer();
  await new Promise((r) => probe.listen(0, '127.0.0.1', r));
  closedPort = probe.address().port;
  await new Promise((r) => probe.close(r));
});
after(() => {
  for (const server of Object.values(servers)) {
    server.closeAllConnections();
    server.close();
  }
});

const job = { youtubeUrl: 'https://www.youtube.com/watch?v=abc', uploadUrl: 'http://127.0.0.1:9/upload',
  uploadToken: 't', jobId: 'other' };

const cases = [
  { helper: 'other-user', found: { state: 'other-user', why: OTHER_USER_SUMMARY },
    failure: { reason: 'other-user', status: 403, message: OTHER_USER_REPLY.error, summary: OTHER_USER_SUMMARY } },
  { helper: 'foreign origin', found: { state: 'refused', why: 'The helper refuses this page: it serves only pages of ' +
      'quilmo.app and its subdomains (or of the domain it was built for), and local pages (http://localhost, http://127.0.0.1).' },
    failure: { reason: 'refused', status: 403, message: FOREIGN_REPLY.error, summary: 'The helper refused this page: it ' +
      'serves only pages of quilmo.app and its subdomains (or of the domain it was built for), and local pages ' +
      '(http://localhost, http://127.0.0.1).' } },
];
for (const c of cases) {
  test(`findHelper() and a job against a helper answering as a ${c.helper} one`, { timeout: 10000 }, async () => {
    const url = `http://127.0.0.1:${ports[c.helper]}`;
    const found = await findHelper({ port: ports[c.helper], tlsPort: closedPort, timeout: 3000, promptWait: 3000 });
    assert.deepEqual(found, { ...c.found, url });
    const failure = await runJob(found.state === 'found' ? found : url, job).then(() => null, (e) => e);
    assert.equal(failure?.name, 'HelperError');
    assert.deepEqual({ reason: failure.reason, status: failure.status, message: failure.message, summary: failure.summary },
      c.failure);
  });
}
