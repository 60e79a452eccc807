#!/usr/bin/env node
// The conformance host for the WebAssembly module in headless Chromium: serves
// a page, the JavaScript package (with MODULE as its zoravel.wasm, beside its
// motion core), replay.mjs and the corpus from a loopback-only HTTP server,
// starts Chromium on the page, and prints the summary the page posts back
// (conformance_host's format, plus an `engine` line naming the browser).
//
//   node conformance/browser_host.mjs MODULE CORPUS
//
// ZRV_CHROMIUM names the browser (default /usr/bin/chromium); ZRV_BROWSER_TIMEOUT
// the seconds to wait for the result (default 300).
import { createServer } from 'node:http';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, createWriteStream } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [modulePath, corpusPath] = process.argv.slice(2);
if (!modulePath || !corpusPath || process.argv.length > 4) {
  console.error('usage: browser_host.mjs MODULE CORPUS');
  process.exit(2);
}
const here = new URL('.', import.meta.url);
const chromium = process.env.ZRV_CHROMIUM || '/usr/bin/chromium';
const timeout = Number(process.env.ZRV_BROWSER_TIMEOUT || 300) * 1000;

const page = `<!doctype html>
<meta charset="utf-8">
<title>Zoravel conformance replay</title>
<pre id="out">running</pre>
<script type="module">
const post = (body) => fetch('/result', { method: 'POST', body });
try {
  const { load } = await import('/js/index.js');
  const { replay, report } = await import('/replay.mjs');
  const zrv = await load(); // the package's own browser path: fetches zoravel.wasm beside index.js
  const corpus = new Uint8Array(await (await fetch('/corpus.bin')).arrayBuffer());
  const text = report(replay(zrv.exports, corpus)) + 'engine ' + navigator.userAgent + '\\n';
  document.getElementById('out').textContent = text;
  await post(text);
} catch (e) {
  await post('error ' + (e && e.stack || e) + '\\n');
}
</script>
`;

const files = {
  '/': ['text/html', () => page],
  '/js/index.js': ['text/javascript', () => readFileSync(new URL('../js/index.js', here))],
  // MODULE under both names, whichever the package picks for this browser.
  '/js/zoravel.wasm': ['application/wasm', () => readFileSync(modulePath)],
  '/js/zoravel-baseline.wasm': ['application/wasm', () => readFileSync(modulePath)],
  // The motion core the package loads when it is imported (built by the wasm preset).
  '/js/zoravel_motion.wasm': ['application/wasm', () => readFileSync(new URL('../js/zoravel_motion.wasm', here))],
  '/replay.mjs': ['text/javascript', () => readFileSync(new URL('replay.mjs', here))],
  '/corpus.bin': ['application/octet-stream', () => readFileSync(corpusPath)],
};

let browser = null;
const profile = mkdtempSync(join(tmpdir(), 'zoravel-chromium-'));
const logPath = join(profile, '..', `${profile.split('/').pop()}.log`);
function finish(code, text) {
  if (text) (code ? process.stderr : process.stdout).write(text);
  // Chromium and the helper processes it started form one process group.
  if (browser && browser.exitCode === null) {
    try { process.kill(-browser.pid, 'SIGKILL'); } catch { browser.kill('SIGKILL'); }
  }
  server.close();
  setTimeout(() => {
    rmSync(profile, { recursive: true, force: true });
    if (code === 0) rmSync(logPath, { force: true });
    process.exit(code);
  }, 200);
}

const server = createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/result') {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      res.end('ok');
      const text = Buffer.concat(chunks).toString('utf8');
      if (text.startsWith('error ')) finish(1, `browser_host: the page failed: ${text.slice(6)}`);
      else finish(0, text);
    });
    return;
  }
  const entry = files[req.url];
  if (!entry) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': entry[0], 'cache-control': 'no-store' });
  res.end(entry[1]());
});

server.listen(0, '127.0.0.1', () => {
  const url = `http://127.0.0.1:${server.address().port}/`;
  const log = createWriteStream(logPath);
  browser = spawn(chromium, [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-extensions', '--disable-default-apps', `--user-data-dir=${profile}`, url,
  ], { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  browser.stdout.pipe(log);
  browser.stderr.pipe(log);
  browser.on('error', (e) => finish(2, `browser_host: cannot start ${chromium}: ${e.message}\n`));
  browser.on('exit', (code, signal) => {
    if (!signal) finish(2, `browser_host: ${chromium} exited (${code}) before the page reported; log ${logPath}\n`);
  });
});

setTimeout(() => finish(1, `browser_host: no result within ${timeout / 1000} s; log ${logPath}\n`), timeout).unref();
