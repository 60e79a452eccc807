#!/usr/bin/env node
// Serves the project's folder to this machine only (127.0.0.1), so the viewer
// can load the package, its WebAssembly module, three.js and your files:
//
//   node viewer/serve.mjs [PORT]        then open http://127.0.0.1:PORT/viewer/
//
// Static files only, no listing, nothing outside the project's folder.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.mjs': 'text/javascript',
  '.json': 'application/json', '.wasm': 'application/wasm', '.css': 'text/css', '.png': 'image/png',
  '.gif': 'image/gif',
};

/**
 * Starts the server on 127.0.0.1 (port 0: any free port); resolves to it once
 * listening. Tests add `files` (URL path -> file path outside the folder) and
 * `onPost(path, body)` for what pages send back.
 */
export function serve(root = fileURLToPath(new URL('..', import.meta.url)), port = 8080, { files = {}, onPost } = {}) {
  const base = normalize(root + sep);
  const server = createServer(async (req, res) => {
    if (req.method === 'POST' && onPost) {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => { res.end('ok'); onPost(req.url, Buffer.concat(chunks)); });
      return;
    }
    try {
      const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
      let file = files[path] ?? normalize(join(base, path));
      if (!files[path] && !file.startsWith(base)) throw new Error('outside');
      if ((await stat(file)).isDirectory()) file = join(file, 'index.html');
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
    }
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

if (process.argv[1] && fileURLToPath(import.meta.url) === normalize(process.argv[1])) {
  const port = Number(process.argv[2] ?? 8080);
  const server = await serve(undefined, port);
  console.log(`serving the project on http://127.0.0.1:${server.address().port}/viewer/ (Ctrl-C stops)`);
}
