// A client of the QUILMO Rederev Helper for the product's pages: finds the helper, runs a job,
// tells its progress and cancels it. An ES module with no dependencies:
//   import { findHelper, runJob } from './helper-client.js';

export const PLAIN_URL = 'http://127.0.0.1:58734';
export const TLS_URL = 'https://localhost:58735';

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
export async function findHelper() {
  for (const base of [PLAIN_URL, TLS_URL]) {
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

// Runs a job on the helper at `helper` and settles when it ends: with the helper's reply
// ({ ok: true }) once the audio is uploaded, or with a HelperError carrying the helper's own
// text ("Download failed: …", "Upload failed: …"). While it runs, onProgress is given the job's
// state every `interval` ms: { phase: "checking" | "waiting" | "downloading" | "uploading",
// strategy, downloadedBytes, uploadedBytes, uploadTotal, elapsedMs, jobId, job }. Aborting
// `signal` cancels the job on the helper, which then fails with "… failed: cancelled". The job
// id (made up when not given) is how the helper finds the job again.
export async function runJob(helper, { youtubeUrl, uploadUrl, uploadToken, jobId = crypto.randomUUID() },
  { onProgress, signal, interval = 500 } = {}) {
  if (signal?.aborted) throw new HelperError('cancelled before it began', 0);
  const done = call(helper, '/api/download-and-upload', post({ youtubeUrl, uploadUrl, uploadToken, jobId }));
  const cancel = () => call(helper, '/api/job/cancel', post({ jobId })).catch(() => {});
  signal?.addEventListener('abort', cancel, { once: true });
  let running = true;
  const watch = async () => {
    while (running) {
      await new Promise((r) => setTimeout(r, interval));
      if (!running) break;
      try {
        const { jobs } = await call(helper, `/api/job?id=${encodeURIComponent(jobId)}`);
        if (running && onProgress) onProgress(jobs[jobs.length - 1]);
      } catch {
        // not registered yet, or already ended
      }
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
