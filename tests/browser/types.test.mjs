// The client's types as a TypeScript page sees them: web/ depended on as a package, the README's
// first job and docs/API.md's whole page checked against them, and the mistakes they are there to catch caught. The declarations
// name what the module exports, and the package's version is the helper's.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test, after } from 'node:test';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.join(here, '..', '..', 'web');
const packageFile = JSON.parse(fs.readFileSync(path.join(web, 'package.json'), 'utf8'));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quilmo-types-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));

// A page's project: node_modules/NAME links to web/ as `npm install ../web` leaves it, and the
// module beside the page as a page that serves it copies it.
fs.mkdirSync(path.join(work, 'node_modules', ...packageFile.name.split('/').slice(0, -1)), { recursive: true });
fs.symlinkSync(web, path.join(work, 'node_modules', packageFile.name), 'dir');
for (const file of ['helper-client.js', 'helper-client.d.ts']) fs.copyFileSync(path.join(web, file), path.join(work, file));

// The diagnostics of `file` (in `work`) as "CODE line: text", checked as `options` say.
function check(file, source, options) {
  fs.writeFileSync(path.join(work, file), source);
  const program = ts.createProgram([path.join(work, file)], {
    noEmit: true, target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.NodeNext,
    moduleResolution: ts.ModuleResolutionKind.NodeNext, lib: ['lib.es2022.d.ts', 'lib.dom.d.ts'],
    types: [], skipLibCheck: false, ...options,
  });
  return ts.getPreEmitDiagnostics(program).map((d) => {
    const line = d.file ? d.file.getLineAndCharacterOfPosition(d.start).line + 1 : 0;
    return `TS${d.code} ${line}: ${ts.flattenDiagnosticMessageText(d.messageText, '\n').split('\n')[0]}`;
  });
}

// The first ```LANG block under `heading` in the source tree's `file`.
function shown(file, heading, lang) {
  const text = fs.readFileSync(path.join(here, '..', '..', file), 'utf8');
  const at = text.indexOf(`\n${heading}\n`);
  assert.ok(at >= 0, `${file} has the heading ${heading}`);
  const code = new RegExp('```' + lang + '\\n([\\s\\S]*?)```').exec(text.slice(at))?.[1];
  assert.ok(code, `${file} shows a ${lang} block under ${heading}`);
  return code;
}

// The module script of docs/API.md's complete page.
function apiPage() {
  const html = shown('docs/API.md', '## The page\'s client: `web/helper-client.js`', 'html');
  const script = /<script type="module">([\s\S]*?)<\/script>/.exec(html)?.[1];
  assert.ok(script, 'the page has a module script');
  return script;
}

const strict = { strict: true };
const header = `import { findHelper, runJob, HelperError } from '${packageFile.name}';\n`;

// Served beside the module, written in JavaScript: checked as a page's editor checks it.
const pages = [
  { name: 'docs/API.md\'s whole page', script: apiPage },
  { name: 'the README\'s first job', script: () => shown('README.md', '## A page\'s first job', 'js') },
];
for (const page of pages) {
  test(`${page.name} checks against the types, strictly`, () => {
    fs.writeFileSync(path.join(work, 'package.json'), '{"type":"module"}');
    assert.deepEqual(check('page.js', page.script(), { allowJs: true, checkJs: true, strict: true }), []);
  });
}

test('a strict TypeScript page depending on web/ as a package checks', () => {
  const source = header + `
const found = await findHelper({ timeout: 2000 });
if (found.state !== 'found') throw new Error(found.why);
const running = runJob(found, { youtubeUrl: 'u', uploadUrl: 'v', uploadToken: 't' }, {
  onProgress: (p) => {
    if (p.phase === 'repairing') console.log(p.repair);
    else console.log(p.phase, p.percent ?? 0, p.downloadTotalEstimated === true, p.etaSeconds);
  },
  signal: new AbortController().signal,
});
const id: string = running.jobId;
try {
  const done = await running;
  console.log(done.jobId === id);
} catch (e) {
  if (e instanceof HelperError && e.reason === 'bot-check') console.log(e.summary, e.status, e.job?.reason);
}
`;
  assert.deepEqual(check('strict.mts', source, strict), []);
});

// Each a mistake a page can make, and what the types say of it.
const mistakes = [
  { name: 'the address read before the search is known to have found it',
    code: 'const f = await findHelper(); console.log(f.url);', want: /^TS2339 /, },
  { name: 'a job without its upload token',
    code: 'await runJob(null, { youtubeUrl: "u", uploadUrl: "v" });', want: /^TS2345 / },
  { name: 'a percent used as if always known',
    code: 'await runJob(null, { youtubeUrl: "u", uploadUrl: "v", uploadToken: "t" }, { onProgress: (p) => p.percent.toFixed() });',
    want: /^TS18048 / },
  { name: 'a reason the helper never gives',
    code: 'try { await runJob(null, { youtubeUrl: "u", uploadUrl: "v", uploadToken: "t" }); } catch (e) { if (e instanceof HelperError && e.reason === "bot") {} }',
    want: /^TS2367 / },
  { name: 'a phase the helper never reports',
    code: 'await runJob(null, { youtubeUrl: "u", uploadUrl: "v", uploadToken: "t" }, { onProgress: (p) => p.phase === "paused" });',
    want: /^TS2367 / },
];
for (const m of mistakes) {
  test(`the types catch ${m.name}`, () => {
    const said = check('mistake.mts', header + m.code + '\n', strict);
    assert.equal(said.length, 1, said.join('\n'));
    assert.match(said[0], m.want);
  });
}

test('the declarations name what the module exports', async () => {
  const program = ts.createProgram([path.join(web, 'helper-client.d.ts')], { noEmit: true, types: [] });
  const checker = program.getTypeChecker();
  const module = checker.getSymbolAtLocation(program.getSourceFile(path.join(web, 'helper-client.d.ts')));
  const values = checker.getExportsOfModule(module).filter((s) => s.flags & ts.SymbolFlags.Value).map((s) => s.name);
  const exported = Object.keys(await import(path.join(web, 'helper-client.js')));
  assert.deepEqual(values.sort(), exported.sort());
});

test('each reason the types name has a text for people of its own', async () => {
  const program = ts.createProgram([path.join(web, 'helper-client.d.ts')], { noEmit: true, types: [] });
  const checker = program.getTypeChecker();
  const module = checker.getSymbolAtLocation(program.getSourceFile(path.join(web, 'helper-client.d.ts')));
  const reasonType = checker.getDeclaredTypeOfSymbol(checker.getExportsOfModule(module)
    .find((s) => s.name === 'FailureReason'));
  const reasons = reasonType.types.map((t) => t.value);
  assert.ok(reasons.includes('other'), reasons.join());
  const { HelperError } = await import(path.join(web, 'helper-client.js'));
  const summary = (reason) => new HelperError('x', { reason }).summary;
  // A reason without a text of its own gets that of `other`.
  assert.deepEqual(reasons.filter((r) => r !== 'other' && summary(r) === summary('other')), []);
});

test('the package is the helper\'s version', { skip: !process.env.QUILMO_VERSION && 'QUILMO_VERSION is not set' }, () => {
  assert.equal(packageFile.version, process.env.QUILMO_VERSION);
});
