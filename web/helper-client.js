// A client of the QUILMO Rederev Helper for the product's pages: finds the helper, runs a job,
// tells its progress and cancels it. An ES module with no dependencies, its types in
// helper-client.d.ts:
//   import { findHelper, runJob } from './helper-client.js';

// The helper's ports as it is built by default, and its addresses there.
export const PLAIN_PORT = 58734;
export const TLS_PORT = 58735;
const plainURL = (port) => `http://127.0.0.1:${port}`;
const tlsURL = (port) => `https://localhost:${port}`;
export const PLAIN_URL = plainURL(PLAIN_PORT);
export const TLS_URL = tlsURL(TLS_PORT);

// How long a short request to the helper (health, progress, cancel) may take, in ms.
const REQUEST_TIMEOUT = 10 * 1000;

// The pages the helper serves, as people are told it where it refuses one. The client cannot
// know the domain the helper was built for: quilmo.app is the default (QUILMO_WEB_DOMAIN).
const SERVED = 'it serves only pages of quilmo.app and its subdomains (or of the domain it was built for), and local ' +
  'pages (http://localhost, http://127.0.0.1).';

// What people are told where the helper on this computer is another user's: it serves only
// the programs of the user it runs as.
const OTHER_USER = 'Another user of this computer is running the QUILMO helper; it serves only that user. Sign in as ' +
  'that user, or stop their helper (or log them out) and start yours.';
// The helper's own error text for a program of another user than its own.
const OTHER_USER_ERROR = 'This helper serves only the programs of the user it runs as';

// A short text for people for each reason a job or a request failed.
const SUMMARIES = {
  'outdated': 'The helper\'s downloader no longer works with the video site. It is being updated: try again in a few minutes.',
  'po-token': 'The video site wants a proof of origin that the helper\'s downloader could not give. It is being updated: try again in a few minutes.',
  'bot-check': 'The video site asked to confirm that this is not a bot. Try again later or from another network.',
  'unavailable': 'This video is unavailable: it is private, removed or blocked.',
  'geo-blocked': 'This video is not available in this country. A VPN or proxy in another country might help.',
  'login-required': 'This video is only for signed-in users or for the channel\'s members, and the helper cannot sign in.',
  'drm': 'This video is copy-protected (DRM): it cannot be imported.',
  'no-audio': 'There is no audio to import: the page has no video, or the video has no sound. Check the link.',
  'network': 'The helper could not reach the video site. Check the internet connection.',
  'rate-limited': 'The video site is limiting requests from this network. Try again in an hour.',
  'age-restricted': 'The video site wants a signed-in adult for this video.',
  'live': 'This is a live or upcoming stream: only a finished video can be imported.',
  'no-js-runtime': 'The helper is missing a part it needs (its JavaScript runtime). It is being repaired: try again in a few minutes.',
  'disk-full': 'This computer\'s disk is full.',
  'no-ffmpeg': 'The helper needs ffmpeg to convert this video\'s audio.',
  'upload': 'The audio could not be uploaded.',
  'stalled': 'The download or upload stopped making progress for 10 minutes and was ended. Try again.',
  'cancelled': 'The job was cancelled.',
  'no-helper': 'The QUILMO helper was not found on this computer.',
  'unreachable': 'The helper could not be reached.',
  'timeout': 'The helper did not answer in time.',
  'refused': `The helper refused this page: ${SERVED}`,
  'bad-request': 'The helper could not take this job.',
  'busy': 'The helper has too many jobs waiting. Try again in a moment.',
  'other': 'The download failed.',
  'other-user': OTHER_USER,
};

// An error on the way to the helper or from it. `message` is the helper's own text ("Download
// failed: …", several lines of yt-dlp's output as it printed them) or the browser's; `summary`
// a short text for people; `reason` what went wrong, the finished job's reason where the helper
// told it; `status` the helper's HTTP status (0: no answer); `job` the finished job as
// /api/job told it, where it did.
export class HelperError extends Error {
  constructor(message, { status = 0, reason = 'other', jobId, job, cause } = {}) {
    super(message, { cause });
    this.name = 'HelperError';
    this.status = status;
    this.reason = reason;
    this.summary = SUMMARIES[reason] ?? SUMMARIES.other;
    this.jobId = jobId;
    this.job = job;
  }
}

// The error an aborted signal rejects with: its own reason, an AbortError unless the page gave another.
const aborted = (signal) => signal.reason ?? new DOMException('The job was cancelled', 'AbortError');

// A fetch and `read` of its answer, aborted after `timeout` ms or when `signal` aborts,
// whichever comes first.
async function fetchWithin(url, init, { timeout, signal } = {}, read = (reply) => reply) {
  const limit = new AbortController();
  const stop = () => limit.abort();
  const timer = timeout === undefined ? undefined : setTimeout(stop, timeout);
  signal?.addEventListener('abort', stop, { once: true });
  try {
    return await read(await fetch(url, { ...init, signal: limit.signal }));
  } catch (e) {
    if (signal?.aborted) throw aborted(signal);
    if (limit.signal.aborted) throw new HelperError(`No answer within ${timeout} ms`, { reason: 'timeout', cause: e });
    throw new HelperError(`${e.name}: ${e.message}`, { reason: 'unreachable', cause: e });
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', stop);
  }
}

const REASON_OF_STATUS = { 400: 'bad-request', 403: 'refused', 413: 'bad-request', 503: 'busy' };
// A failed answer's reason: by its status, but a 403 of another user's helper is its own.
const reasonOf = (status, error) => status === 403 && error === OTHER_USER_ERROR ? 'other-user' : REASON_OF_STATUS[status];

// An answer and its JSON body; a body that is no JSON stands for the answer's status.
const readJSON = async (reply) => [reply, await reply.json().catch((e) => {
  if (e.name !== 'SyntaxError') throw e;
  return { ok: false, error: `HTTP ${reply.status}` };
})];

// One request to the helper; yields its JSON reply, or throws a HelperError with its error.
async function call(helper, path, init, limits) {
  const [reply, body] = await fetchWithin(helper + path, init, limits, readJSON);
  if (!body.ok) throw new HelperError(body.error ?? `HTTP ${reply.status}`, { status: reply.status, reason: reasonOf(reply.status, body.error) });
  return body;
}

const post = (body) => ({ method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits `ms`, or rejects at once when `signal` aborts.
function sleepUnlessAborted(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(aborted(signal));
    const wake = () => {
      clearTimeout(timer);
      reject(aborted(signal));
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', wake);
      resolve();
    }, ms);
    signal?.addEventListener('abort', wake, { once: true });
  });
}

// The last job the helper knows by this id (running, or ended in the last 5 minutes), or null.
async function lastJob(helper, jobId, timeout, signal) {
  try {
    const { jobs } = await call(helper, `/api/job?id=${encodeURIComponent(jobId)}`, undefined, { timeout, signal });
    return jobs[jobs.length - 1] ?? null;
  } catch {
    return null;
  }
}

// What findHelper() tells people when it found no helper for this page.
const WHY = {
  'refused': `The helper refuses this page: ${SERVED}`,
  'prompt': 'The browser is asking whether this page may reach apps on this device.',
  'denied': 'The browser does not let this page reach apps on this device. Allow it in the site\'s settings and reload.',
  'not-running': 'The QUILMO helper is not running on this computer.',
  'other-user': OTHER_USER,
};

// The state of the browser's permission for this page to reach this device's loopback address
// ("granted", "denied", "prompt"), or null where the browser has no such permission.
async function loopbackPermission() {
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch {
      // a name this browser does not know
    }
  }
  return null;
}

// Looks for the helper from this page, one request at a time: Firefox asks the user about the
// first and refuses at once any other sent before the answer, so the first may wait `promptWait`
// ms for the user. Yields { state: "found", url, health } with the address that answered: its
// plain port where the browser lets the page call it (Chrome, Edge, Firefox once allowed; any
// page on localhost), else its HTTPS port (Safari, once the helper's certificate is trusted).
// Else { state, why } (why: a short text for people), state one of
//   "refused"      the helper (or something on its port, at `url`) answered, but not to this
//                  page's origin;
//   "other-user"   the helper at `url` is another user's of this computer, which serves only
//                  that user's programs (the browser is this user's);
//   "blocked"      the browser stopped the request: the user refused this page access to apps
//                  on this device, or has not answered the browser's question yet (`prompt: true`);
//   "not-running"  nothing answered on either port. On Safari this is also how a running helper
//                  whose certificate is not trusted yet looks: the browser tells the two apart
//                  to no page.
// `port` and `tlsPort` are those of a helper built with other ports.
export async function findHelper({ port = PLAIN_PORT, tlsPort = TLS_PORT, timeout = REQUEST_TIMEOUT,
  promptWait = 5 * 60 * 1000 } = {}) {
  const bases = [plainURL(port), tlsURL(tlsPort)];
  let limit = promptWait;
  for (const url of bases) {
    try {
      const health = await call(url, '/health', undefined, { timeout: limit });
      return { state: 'found', url, health };
    } catch (e) {
      // Held while the user has not answered the browser's question.
      if (e.reason === 'timeout' && limit === promptWait && await loopbackPermission() === 'prompt') {
        return { state: 'blocked', prompt: true, why: WHY.prompt };
      }
      if (e.reason === 'other-user') return { state: 'other-user', url, why: WHY['other-user'] };
      if (e.status !== 0) return { state: 'refused', url, why: WHY.refused };
    }
    limit = timeout;
  }
  // A request the page cannot read the answer of still settles once the helper has answered.
  for (const url of bases) {
    try {
      await fetchWithin(`${url}/health`, { mode: 'no-cors' }, { timeout });
      return { state: 'refused', url, why: WHY.refused };
    } catch {
      // blocked by the browser, or nothing there
    }
  }
  if (await loopbackPermission() === 'denied') {
    return { state: 'blocked', prompt: false, why: WHY.denied };
  }
  return { state: 'not-running', why: WHY['not-running'] };
}

// The address to call: a URL given as it is, or what findHelper() found; null for anything else.
function helperAddress(helper) {
  const url = typeof helper === 'string' ? helper : helper?.state === 'found' ? helper.url : null;
  return /^https?:\/\/[^/]+$/.test(url ?? '') ? url : null;
}

// A fresh job id.
export const newJobId = () => crypto.randomUUID();

// Runs a job on `helper` (findHelper()'s result, or the helper's address) and settles when it
// ends: with the helper's reply and the job's id ({ ok: true, jobId }) once the audio is
// uploaded, or with a HelperError (`reason` the finished job's: "bot-check", "unavailable", …).
// The promise's `jobId` is the job's id from the start (made up when not given): it is how the
// helper finds the job again. A missing helper rejects at once with reason "no-helper".
//
// While it runs, onProgress is given the job's entry of /api/job every `interval` ms (phase,
// byte counts and, where the helper knows them, percent, speed and etaSeconds). Aborting
// `signal` cancels the job on the helper and rejects with the signal's reason (an AbortError)
// once the helper has ended it; a job that was uploaded before the cancel arrived resolves.
// The job's own request lasts as long as the job, at most `jobTimeout` ms, after which the job
// is cancelled and fails with reason "timeout"; every other request has `timeout` ms.
//
// When the download fails in a way a newer yt-dlp may mend (the helper tells the reason
// "outdated", or "po-token" where the site wanted a proof-of-origin token, and installs a newer
// one at once), the job is run once more after the repair has succeeded, with the same id;
// meanwhile onProgress is given { phase: "repairing", … }. The wait is at most `repairWait` ms.
// `retryAfterRepair: false` turns this off.
export function runJob(helper, { youtubeUrl, uploadUrl, uploadToken, jobId = newJobId() }, options = {}) {
  const running = run(helperAddress(helper), { youtubeUrl, uploadUrl, uploadToken, jobId }, options);
  return Object.assign(running, { jobId });
}

// The reasons whose repair, a newer yt-dlp, may let the same job succeed.
const RETRIED_AFTER_REPAIR = new Set(['outdated', 'po-token']);

async function run(helper, job, { onProgress, signal, interval = 500, retryAfterRepair = true,
  repairWait = 10 * 60 * 1000, timeout = REQUEST_TIMEOUT, jobTimeout = 2 * 60 * 60 * 1000 } = {}) {
  if (!helper) throw new HelperError('No helper to run the job on', { reason: 'no-helper', jobId: job.jobId });
  const limits = { onProgress, signal, interval, timeout, jobTimeout };
  try {
    return await runOnce(helper, job, limits);
  } catch (e) {
    if (!retryAfterRepair || !RETRIED_AFTER_REPAIR.has(e.reason) || !(await repaired(helper, e, limits, repairWait))) throw e;
    return runOnce(helper, job, limits);
  }
}

// Whether the helper's repair after `failure` (outdated, po-token) has succeeded; waits while it
// runs, at most `repairWait` ms on the clock, however long each look at it takes.
async function repaired(helper, failure, { onProgress, signal, interval, timeout }, repairWait) {
  let ended = failure.job;
  onProgress?.({ ...ended, phase: 'repairing' });
  const deadline = performance.now() + repairWait;
  const left = () => deadline - performance.now();
  while (ended?.repair === 'running' && left() > 0) {
    await sleepUnlessAborted(Math.min(interval, left()), signal);
    if (left() <= 0) break;
    ended = await lastJob(helper, failure.jobId, Math.min(timeout, left()), signal) ?? ended;
  }
  failure.job = ended;
  return ended?.repair === 'succeeded';
}

async function runOnce(helper, { youtubeUrl, uploadUrl, uploadToken, jobId }, { onProgress, signal, interval, timeout,
  jobTimeout }) {
  if (signal?.aborted) throw aborted(signal);
  const ended = new AbortController();
  let running = true, timedOut = false;
  // The cancel shows the job's upload token: an id alone, seen elsewhere, cancels nothing. One
  // that comes before the helper has taken the job in finds none (404): it is sent again, each
  // 50 ms, until the job is found or has answered.
  const cancel = async () => {
    while (running) {
      try {
        await call(helper, '/api/job/cancel', post({ jobId, uploadToken }), { timeout });
        return;
      } catch (e) {
        if (e.status !== 404) return;
      }
      await sleep(50);
    }
  };
  signal?.addEventListener('abort', cancel, { once: true });
  // Past its time the job is cancelled; a helper that answers neither is left.
  const timer = setTimeout(async () => {
    timedOut = true;
    await cancel();
    ended.abort();
  }, jobTimeout);
  const watch = async () => {
    while (running) {
      await sleep(interval);
      if (!running) break;
      const job = await lastJob(helper, jobId, timeout);
      // An ended job is the one before this run, or this one: its answer tells the rest.
      if (running && job && job.phase !== 'done') onProgress(job);
    }
  };
  if (onProgress) watch();
  try {
    const reply = await call(helper, '/api/download-and-upload', post({ youtubeUrl, uploadUrl, uploadToken, jobId }),
      { signal: ended.signal });
    return { ...reply, jobId };
  } catch (e) {
    if (signal?.aborted) throw aborted(signal);
    if (timedOut) throw new HelperError(`The job took longer than ${jobTimeout} ms`, { reason: 'timeout', jobId, cause: e });
    if (e.status === 500) {
      // The finished job tells why; its answer is the same whatever the reason.
      const job = jobId ? await lastJob(helper, jobId, timeout) : null;
      const told = job?.phase === 'done' && job.outcome === 'failed' ? job.reason : undefined;
      throw new HelperError(e.message, { status: 500, jobId, job: told ? job : undefined, cause: e,
        reason: told ?? (e.message.startsWith('Upload failed') ? 'upload' : 'other') });
    }
    e.jobId = jobId;
    throw e;
  } finally {
    running = false;
    clearTimeout(timer);
    signal?.removeEventListener('abort', cancel);
  }
}
