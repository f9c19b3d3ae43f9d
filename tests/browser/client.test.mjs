// The client's choice, after a failed job, of running it once more: runJob() in Node against a
// stand-in for the helper on a loopback port, which fails the job's first run with the case's
// reason and repair and uploads on any later run. The browser cases run the same client against
// the built helper (fixture.mjs: an outdated yt-dlp repaired); these are the failures around it
// that a real yt-dlp cannot be made to show at will.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test, before, after } from 'node:test';
import { runJob } from '../../web/helper-client.js';

// What the stand-in does for the current case: its failure's reason and the repair its entry
// shows once the client has looked at it (`running` before that), none where it has none.
let plan, runs, looks;
const server = http.createServer((req, res) => {
  const reply = (status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  const url = new URL(req.url, 'http://127.0.0.1');
  if (req.method === 'POST' && url.pathname === '/api/download-and-upload') {
    req.resume();
    req.on('end', () => {
      runs += 1;
      if (runs > 1) reply(200, { ok: true });
      else reply(500, { ok: false, error: 'Download failed: yt-dlp failed: exit status 1' });
    });
  } else if (url.pathname === '/api/job') {
    looks += 1;
    const repair = plan.repair && (looks > 1 && !plan.lookTakes ? plan.repair : 'running');
    // A slow helper answers each look late, its repair still running.
    setTimeout(() => reply(200, { ok: true, jobs: [{ jobId: url.searchParams.get('id'), job: 1, phase: 'done', strategy: 2,
      elapsedMs: 5, downloadedBytes: 0, uploadedBytes: 0, uploadTotal: 0, outcome: 'failed', reason: plan.reason,
      ...(repair ? { repair } : {}) }] }), plan.lookTakes ?? 0);
  } else {
    reply(404, { ok: false, error: 'Not found' });
  }
});
let helper;
before(async () => {
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  helper = `http://127.0.0.1:${server.address().port}`;
});
after(() => {
  server.closeAllConnections();
  server.close();
});

const job = { youtubeUrl: 'https://www.youtube.com/watch?v=abc', uploadUrl: 'http://127.0.0.1:9/upload',
  uploadToken: 't', jobId: 'retry' };

// `ran`: how many times the job was posted; `fails`: the reason it settles with, none where it
// was uploaded.
const cases = [
  { reason: 'outdated', repair: 'succeeded', ran: 2 },
  { reason: 'po-token', repair: 'succeeded', ran: 2 },
  { reason: 'po-token', repair: 'failed', ran: 1, fails: 'po-token' },
  { reason: 'po-token', repair: 'succeeded', options: { retryAfterRepair: false }, ran: 1, fails: 'po-token' },
  // Its repair is deno's, not a newer yt-dlp: the same job would fail the same way.
  { reason: 'no-js-runtime', repair: 'succeeded', ran: 1, fails: 'no-js-runtime' },
];
for (const c of cases) {
  const title = `a job failing as ${c.reason}${c.repair ? `, its repair ${c.repair}` : ''}` +
    `${c.options ? `, with ${JSON.stringify(c.options)}` : ''}, ${c.ran === 2 ? 'runs again' : 'runs once'}`;
  test(title, { timeout: 10000 }, async () => {
    plan = c;
    runs = 0;
    looks = 0;
    const phases = [];
    const running = runJob(helper, job, { interval: 10, repairWait: 5000, onProgress: (p) => phases.push(p.phase),
      ...c.options });
    if (c.fails) {
      await assert.rejects(running, (e) => e.name === 'HelperError' && e.reason === c.fails && e.status === 500);
    } else {
      assert.deepEqual(await running, { ok: true, jobId: job.jobId });
      assert.ok(phases.includes('repairing'), 'the wait for the repair is shown');
    }
    assert.equal(runs, c.ran);
  });
}

// The wait for a repair is measured on the clock, not in the client's own sleeps: with each look
// taking 200 ms and the repair never ending, a 1 s wait makes a handful of looks, not one each
// `interval` (100 of them, 20 s).
test('the wait for a repair is bounded on the clock against a slow helper', { timeout: 10000 }, async () => {
  plan = { reason: 'outdated', repair: 'succeeded', lookTakes: 200 };
  runs = 0;
  looks = 0;
  const running = runJob(helper, job, { interval: 10, repairWait: 1000 });
  await assert.rejects(running, (e) => e.reason === 'outdated' && e.job?.repair === 'running');
  assert.equal(runs, 1);
  assert.ok(looks <= 1 + Math.ceil(1000 / 200) + 1, `${looks} looks`);
});
