// A client of the QUILMO Rederev Helper for the product's pages: finds the helper, runs a job,
// tells its progress and cancels it. An ES module with no dependencies:
//   import { findHelper, runJob } from './helper-client.js';

// The helper's ports as it is built by default, and its addresses there.
export const PLAIN_PORT = 58734;
export const TLS_PORT = 58735;
export const PLAIN_URL = `http://127.0.0.1:${PLAIN_PORT}`;
export const TLS_URL = `https://localhost:${TLS_PORT}`;

// An error the helper answered, with its own text and status, or a refusal on the way to it
// (status 0: the browser blocked the request, or no helper listens).
export class HelperError extends Error {
  constructor(message, status, cause) {
    super(message, { cause });
    this.name = 'HelperError';
    this.status = status;
  }
}

// The helper's address for this page, or null where it cannot be reached: its plain port where
// the browser lets the page call it (Chrome, Edge, Firefox once allowed; any page on localhost),
// else its HTTPS port (Safari, once the helper's certificate is trusted). One request at a time:
// Firefox asks the user about the first and refuses at once any other sent before the answer.
// `port` and `tlsPort` are those of a helper built with other ports.
export async function findHelper({ port = PLAIN_PORT, tlsPort = TLS_PORT } = {}) {
  for (const base of [`http://127.0.0.1:${port}`, `https://localhost:${tlsPort}`]) {
    try {
      const reply = await fetch(`${base}/health`);
      if (reply.ok) return base;
    } catch {
      // refused by the browser, or no helper there: try the next
    }
  }
  return null;
}

// One request to the helper; yields its JSON reply, or throws a HelperError with its error.
async function call(helper, path, init) {
  let reply;
  try {
    reply = await fetch(helper + path, init);
  } catch (e) {
    throw new HelperError(`${e.name}: ${e.message}`, 0, e);
  }
  const body = await reply.json().catch(() => ({ ok: false, error: `HTTP ${reply.status}` }));
  if (!body.ok) throw new HelperError(body.error, reply.status);
  return body;
}

const post = (body) => ({ method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The last job the helper knows by this id (running, or ended in the last 5 minutes), or null.
async function lastJob(helper, jobId) {
  try {
    const { jobs } = await call(helper, `/api/job?id=${encodeURIComponent(jobId)}`);
    return jobs[jobs.length - 1] ?? null;
  } catch {
    return null;
  }
}

// Runs a job on the helper at `helper` and settles when it ends: with the helper's reply
// ({ ok: true }) once the audio is uploaded, or with a HelperError carrying the helper's own
// text ("Download failed: …", "Upload failed: …"). While it runs, onProgress is given the job's
// state every `interval` ms: { phase: "checking" | "waiting" | "downloading" | "uploading",
// strategy, downloadedBytes, uploadedBytes, uploadTotal, elapsedMs, jobId, job }. Aborting
// `signal` cancels the job on the helper, which then fails with "… failed: cancelled". The job
// id (made up when not given) is how the helper finds the job again.
//
// When the download fails because the helper's yt-dlp is out of date (the helper tells the
// reason "outdated" and repairs it at once), the job is run once more after the repair has
// succeeded, with the same id; meanwhile onProgress is given { phase: "repairing", … }. The
// wait is at most `repairWait` ms. `retryAfterRepair: false` turns this off.
export async function runJob(helper, { youtubeUrl, uploadUrl, uploadToken, jobId = crypto.randomUUID() },
  { onProgress, signal, interval = 500, retryAfterRepair = true, repairWait = 10 * 60 * 1000 } = {}) {
  const job = { youtubeUrl, uploadUrl, uploadToken, jobId };
  try {
    return await runOnce(helper, job, { onProgress, signal, interval });
  } catch (e) {
    if (!retryAfterRepair || signal?.aborted || e.status !== 500) throw e;
    if (!(await repaired(helper, jobId, { onProgress, signal, interval, repairWait }))) throw e;
    return runOnce(helper, job, { onProgress, signal, interval });
  }
}

// Whether the job failed as outdated and the helper's repair then succeeded.
async function repaired(helper, jobId, { onProgress, signal, interval, repairWait }) {
  let ended = await lastJob(helper, jobId);
  if (ended?.reason !== 'outdated') return false;
  onProgress?.({ ...ended, phase: 'repairing' });
  for (let waited = 0; ended?.repair === 'running' && waited < repairWait && !signal?.aborted; waited += interval) {
    await sleep(interval);
    ended = await lastJob(helper, jobId);
  }
  return ended?.repair === 'succeeded' && !signal?.aborted;
}

async function runOnce(helper, { youtubeUrl, uploadUrl, uploadToken, jobId }, { onProgress, signal, interval }) {
  if (signal?.aborted) throw new HelperError('cancelled before it began', 0);
  const done = call(helper, '/api/download-and-upload', post({ youtubeUrl, uploadUrl, uploadToken, jobId }));
  let running = true;
  // The cancel shows the job's upload token: an id alone, seen elsewhere, cancels nothing. One
  // that comes before the helper has taken the job in finds none (404): it is sent again, each
  // 50 ms, until the job is found or has answered.
  const cancel = async () => {
    while (running) {
      try {
        await call(helper, '/api/job/cancel', post({ jobId, uploadToken }));
        return;
      } catch (e) {
        if (e.status !== 404) return;
      }
      await sleep(50);
    }
  };
  signal?.addEventListener('abort', cancel, { once: true });
  const watch = async () => {
    while (running) {
      await sleep(interval);
      if (!running) break;
      const job = await lastJob(helper, jobId);
      // An ended job is the one before this run, or this one: its answer tells the rest.
      if (running && job && job.phase !== 'done' && onProgress) onProgress(job);
    }
  };
  if (onProgress) watch();
  try {
    return await done;
  } finally {
    running = false;
    signal?.removeEventListener('abort', cancel);
  }
}
