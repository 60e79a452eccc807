#!/usr/bin/env node
// Serves the viewer to this machine only (127.0.0.1): the project's folder,
// for the page, the package, its WebAssembly module and three.js, and beside
// it each FOLDER given, under /files/<its name>/, for your own rigs and motions:
//
//   node viewer/serve.mjs [--port N] [FOLDER...]
//   then open http://127.0.0.1:8080/viewer/?rig=/files/chars/hero.zrv&motion=/files/chars/walk.zrvm
//
// Read only: GET and HEAD of files, no listing, nothing outside the folders.
// A path with a "." or ".." part, a backslash or a NUL (also %-encoded) is
// refused, and so is a file that a symbolic link takes outside its folder.
import { createServer } from 'node:http';
import { readFile, realpath, stat } from 'node:fs/promises';
import { closeSync, openSync, readSync, readdirSync, realpathSync, statSync } from 'node:fs';
import { basename, extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.mjs': 'text/javascript',
  '.json': 'application/json', '.wasm': 'application/wasm', '.css': 'text/css', '.png': 'image/png',
  '.gif': 'image/gif',
};
const PROJECT = fileURLToPath(new URL('..', import.meta.url));

/** URL prefix -> real folder: the project at /, each folder at /files/<name>/
 * (name-2, name-3 ... when two folders share a name). */
export function mounts(folders = []) {
  const out = [['/', realpathSync(PROJECT)]];
  const taken = new Set();
  for (const folder of folders) {
    let real;
    try {
      real = realpathSync(folder);
    } catch {
      throw new Error(`no such folder: ${folder}`);
    }
    if (!statSync(real).isDirectory()) throw new Error(`${folder} is not a folder`);
    const name = basename(real) || 'root';
    let unique = name;
    for (let k = 2; taken.has(unique); ++k) unique = `${name}-${k}`;
    taken.add(unique);
    out.push([`/files/${encodeURIComponent(unique)}/`, real]);
  }
  return out;
}

// The file a request path names, or null: under the longest matching prefix,
// every part a plain name, and the real file inside the real folder.
async function resolvePath(path, table) {
  const [prefix, root] = table.filter(([p]) => path.startsWith(p)).sort((a, b) => b[0].length - a[0].length)[0] ?? [];
  if (!root) return null;
  const parts = path.slice(prefix.length).split('/').filter((p) => p !== '');
  if (parts.some((p) => p.startsWith('.') || p.includes('\\') || p.includes('\0'))) return null;
  let file = join(root, ...parts);
  try {
    file = await realpath(file);
    if (file !== root && !file.startsWith(root.endsWith(sep) ? root : root + sep)) return null;
    if ((await stat(file)).isDirectory()) file = join(file, 'index.html');
    return file;
  } catch {
    return null;
  }
}

/**
 * Starts the server on 127.0.0.1 (port 0: any free port); resolves to it once
 * listening. `folders` are served beside the project under /files/<name>/.
 * Tests add `files` (URL path -> file path outside the folders) and
 * `onPost(path, body)` for what pages send back.
 */
export function serve({ port = 8080, folders = [], files = {}, onPost } = {}) {
  const table = mounts(folders);
  const server = createServer(async (req, res) => {
    if (req.method === 'POST' && onPost) {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => { res.end('ok'); onPost(req.url, Buffer.concat(chunks)); });
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { allow: 'GET, HEAD', 'content-type': 'text/plain' }).end('read only');
      return;
    }
    let file = null;
    try {
      // The path as sent: up to a query or fragment, never taken as a URL
      // (//host/x is a path here), then decoded once.
      const raw = req.url.split(/[?#]/)[0];
      const path = raw.startsWith('/') ? decodeURIComponent(raw) : null;
      file = path === null ? null : files[path] ?? await resolvePath(path, table);
      const body = file === null ? null : await readFile(file);
      if (body === null) throw new Error('not served');
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(req.method === 'HEAD' ? undefined : body);
    } catch {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
    }
  });
  return new Promise((done, reject) => {
    server.on('error', reject);
    server.listen(port, '127.0.0.1', () => done(server));
  });
}

// The first four bytes of a file ("" when it has fewer or cannot be read).
function magic(path) {
  try {
    const fd = openSync(path, 'r'), b = Buffer.alloc(4);
    try {
      return readSync(fd, b, 0, 4, 0) === 4 ? b.toString('latin1') : '';
    } finally {
      closeSync(fd);
    }
  } catch {
    return '';
  }
}

// Rigs and motions at the top of a folder, told by their first bytes.
function ownFiles(root) {
  const names = readdirSync(root).sort();
  return { rig: names.filter((n) => magic(join(root, n)) === 'ZRV2'), motion: names.filter((n) => magic(join(root, n)) === 'ZRVA') };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === resolve(process.argv[1])) {
  const args = process.argv.slice(2), folders = [];
  let port = 8080;
  for (let i = 0; i < args.length; ++i) {
    if (args[i] === '--port') port = Number(args[++i]);
    else if (args[i] === '--help' || args[i] === '-h') {
      console.log('usage: node viewer/serve.mjs [--port N] [FOLDER...]  (serves each FOLDER at /files/<name>/)');
      process.exit(0);
    } else folders.push(args[i]);
  }
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    console.error('serve.mjs: --port takes a number from 0 to 65535');
    process.exit(2);
  }
  let table;
  try {
    table = mounts(folders);
  } catch (e) {
    console.error(`serve.mjs: ${e.message}`);
    process.exit(2);
  }
  const server = await serve({ port, folders });
  const base = `http://127.0.0.1:${server.address().port}`;
  console.log(`serving the viewer on ${base}/viewer/ (Ctrl-C stops)`);
  for (const [prefix, root] of table.slice(1)) {
    const { rig, motion } = ownFiles(root);
    console.log(`  ${root} at ${prefix}: ${rig.length} rig${rig.length === 1 ? '' : 's'}, ${motion.length} motion${motion.length === 1 ? '' : 's'}`);
    if (rig.length) {
      const query = `rig=${prefix}${encodeURIComponent(rig[0])}` + (motion.length ? `&motion=${prefix}${encodeURIComponent(motion[0])}` : '');
      console.log(`    ${base}/viewer/?${query}`);
    }
  }
}
