// The types of helper-client.js, for pages written in TypeScript.

export declare const PLAIN_PORT: number;
export declare const TLS_PORT: number;
/** `http://127.0.0.1:58734` */
export declare const PLAIN_URL: string;
/** `https://localhost:58735` */
export declare const TLS_URL: string;

/**
 * What went wrong: the finished job's reason where the helper told it, else the client's.
 * `bot-check` is also a captcha; `po-token`: the site wanted a proof-of-origin token, which a newer
 * yt-dlp may give; `no-audio`: the page has no media, or the video no audio stream.
 * `other-user`: the helper that answered is another user's of this computer, which serves only that user.
 */
export type FailureReason =
  | 'outdated' | 'po-token' | 'bot-check' | 'unavailable' | 'geo-blocked' | 'login-required' | 'drm' | 'no-audio'
  | 'network' | 'rate-limited' | 'age-restricted' | 'live'
  | 'no-js-runtime' | 'disk-full' | 'no-ffmpeg' | 'upload' | 'stalled' | 'cancelled' | 'other'
  | 'no-helper' | 'unreachable' | 'timeout' | 'refused' | 'bad-request' | 'busy'
  | 'other-user';

/** `/health`'s answer. */
export interface Health {
  ok: true;
  platform: string;
  service: string;
  version: string;
}

export type HelperFound = { state: 'found'; url: string; health: Health };
export type HelperMissing =
  | { state: 'refused'; url: string; why: string }
  /** the helper at `url` is another user's of this computer, which serves only that user */
  | { state: 'other-user'; url: string; why: string }
  | { state: 'blocked'; prompt: boolean; why: string }
  | { state: 'not-running'; why: string };
export type HelperSearch = HelperFound | HelperMissing;

export interface FindOptions {
  port?: number;
  tlsPort?: number;
  /** ms each request may take; 10000 */
  timeout?: number;
  /** ms the first request may wait for the user's answer to the browser's question; 300000 */
  promptWait?: number;
}

export declare function findHelper(options?: FindOptions): Promise<HelperSearch>;

export type Phase = 'checking' | 'waiting' | 'downloading' | 'converting' | 'uploading' | 'done';

/** One job's entry of `/api/job`. The download's fields other than `downloadedBytes` are there only once known. */
export interface JobState {
  jobId: string;
  /** the job's number in the helper's run */
  job: number;
  phase: Phase;
  strategy: number;
  elapsedMs: number;
  downloadedBytes: number;
  /** the download's full size in bytes */
  downloadTotal?: number;
  /** whether `downloadTotal` is the site's estimate */
  downloadTotalEstimated?: boolean;
  /** 0 to 100 */
  percent?: number;
  /** bytes per second */
  speed?: number;
  etaSeconds?: number;
  uploadedBytes: number;
  uploadTotal: number;
  outcome?: 'ok' | 'failed';
  reason?: string;
  repair?: 'running' | 'succeeded' | 'failed';
}

/** What onProgress is given: the job's entry, or `repairing` while the client waits for the helper's repair. */
export type Progress = Omit<JobState, 'phase'> & { phase: Exclude<Phase, 'done'> | 'repairing' };

export interface Job {
  youtubeUrl: string;
  uploadUrl: string;
  uploadToken: string;
  /** made up with newJobId() when not given */
  jobId?: string;
}

export interface RunOptions {
  onProgress?: (progress: Progress) => void;
  /** its abort cancels the job */
  signal?: AbortSignal;
  /** ms between looks at the job's progress; 500 */
  interval?: number;
  /** run the job once more after the helper has installed a newer yt-dlp for an `outdated` or `po-token` failure; true */
  retryAfterRepair?: boolean;
  /** ms to wait for that repair; 600000 */
  repairWait?: number;
  /** ms each request other than the job's own may take; 10000 */
  timeout?: number;
  /** ms the job's own request may take; 7200000 */
  jobTimeout?: number;
}

export interface JobDone {
  ok: true;
  jobId: string;
}

export declare function runJob(helper: HelperSearch | string | null | undefined, job: Job,
  options?: RunOptions): Promise<JobDone> & { readonly jobId: string };

export declare function newJobId(): string;

export declare class HelperError extends Error {
  constructor(message: string, details?: { status?: number; reason?: FailureReason; jobId?: string; job?: JobState;
    cause?: unknown });
  name: 'HelperError';
  /** the helper's HTTP status; 0 where nothing answered */
  status: number;
  reason: FailureReason;
  /** a short text for people */
  summary: string;
  jobId?: string;
  /** the finished job, where the helper told it */
  job?: JobState;
}
