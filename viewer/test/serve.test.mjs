// The viewer's server, run as a person runs it (node viewer/serve.mjs --port 0
// FOLDER...): the folders are served beside the viewer under /files/<name>/,
// read only, and no request reaches a file outside them, however it is spelt.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { request } from 'node:http';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const serveScript = fileURLToPath(new URL('../serve.mjs', import.meta.url));

// Two folders of the same name (one/chars, two/chars), a secret beside them,
// and links out of and within the first.
function scene() {
  const top = mkdtempSync(join(tmpdir(), 'zoravel-serve-'));
  const a = join(top, 'one', 'chars'), b = join(top, 'two', 'chars');
  mkdirSync(join(a, 'sub'), { recursive: true });
  mkdirSync(b, { recursive: true });
  writeFileSync(join(a, 'hero.zrv'), 'ZRV2 a rig');
  writeFileSync(join(a, 'walk.zrvm'), 'ZRVA a motion');
  writeFileSync(join(a, 'sub', 'deep.zrvm'), 'ZRVA deeper');
  writeFileSync(join(b, 'other.zrv'), 'ZRV2 another rig');
  writeFileSync(join(top, 'one', 'secret.txt'), 'secret');
  writeFileSync(join(top, 'secret.txt'), 'secret');
  symlinkSync(join(top, 'secret.txt'), join(a, 'out.txt'));
  symlinkSync(top, join(a, 'outdir'));
  symlinkSync('hero.zrv', join(a, 'same.zrv'));
  return { top, a, b };
}

// Starts the server; resolves to its port and the lines it printed.
function start(args) {
  const child = spawn(process.execPath, [serveScript, '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const port = /http:\/\/127\.0\.0\.1:(\d+)\/viewer\//.exec(out);
      // Ready once every folder's line is out.
      const folders = out.split(' at /files/').length - 1;
      if (port && folders === args.length && out.endsWith('\n')) resolve({ child, port: Number(port[1]), out });
    });
    child.on('exit', (code) => reject(new Error(`serve.mjs exited ${code}`)));
  });
}

// A request with the path exactly as written (no client normalising it).
function get(port, path, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path, method }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('latin1') }));
    });
    req.on('error', reject);
    req.end(method === 'PUT' ? 'ZRV2 overwritten' : undefined);
  });
}

test('folders beside the viewer, read only, nothing outside them', async () => {
  const { top, a, b } = scene();
  const { child, port, out } = await start([a, b]);
  try {
    assert.match(out, new RegExp(`${a} at /files/chars/: 2 rigs, 1 motion`));
    assert.match(out, /\/viewer\/\?rig=\/files\/chars\/hero\.zrv&motion=\/files\/chars\/walk\.zrvm/);
    assert.match(out, new RegExp(`${b} at /files/chars-2/: 1 rig, 0 motions`));
    const served = [
      ['/files/chars/hero.zrv', 'ZRV2 a rig'],
      ['/files/chars/sub/deep.zrvm', 'ZRVA deeper'],
      ['/files/chars/same.zrv', 'ZRV2 a rig'],  // a link that stays inside
      ['/files/chars-2/other.zrv', 'ZRV2 another rig'],
      ['/files/chars/walk.zrvm?x=1#y', 'ZRVA a motion'],
      ['/files/chars/%77alk.zrvm', 'ZRVA a motion'],
    ];
    for (const [path, body] of served) assert.deepEqual(await get(port, path), { status: 200, body }, path);
    assert.equal((await get(port, '/viewer/')).status, 200);
    const refused = [
      '/files/chars/../secret.txt', '/files/chars/../../secret.txt', '/files/chars/%2e%2e/secret.txt',
      '/files/chars/%2E%2E%2Fsecret.txt', '/files/chars/..%2f..%2fsecret.txt', '/files/chars/..%5csecret.txt',
      '/files/chars/%252e%252e/secret.txt', '/files/chars/.%2e/secret.txt', '/files/chars/out.txt',
      '/files/chars/outdir/secret.txt', '/files/chars/outdir/one/secret.txt', `/${top}/secret.txt`,
      `/files/chars/${top}/secret.txt`, `//${top.slice(1)}/secret.txt`, '/%2fetc%2fpasswd', '//etc/passwd',
      '/../../../../etc/passwd', '/files/chars/sub', '/files/chars', '/files/chars/%00hero.zrv', '/.git/HEAD',
      '/files/chars/%zz', 'http://127.0.0.1/etc/passwd',
    ];
    for (const path of refused) {
      const res = await get(port, path);
      assert.equal(res.status, 404, path);
      assert.doesNotMatch(res.body, /secret|root:/, path);
    }
    for (const method of ['PUT', 'DELETE', 'POST']) assert.equal((await get(port, '/files/chars/hero.zrv', method)).status, 405, method);
    assert.equal(readFileSync(join(a, 'hero.zrv'), 'latin1'), 'ZRV2 a rig');
  } finally {
    child.kill();
    rmSync(top, { recursive: true, force: true });
  }
});

test('a folder that does not exist is refused with one line', async () => {
  const child = spawn(process.execPath, [serveScript, '--port', '0', '/no/such/folder'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 2);
  assert.equal(err, 'serve.mjs: no such folder: /no/such/folder\n');
});
