// tools/audit_wasm.mjs on the built module and on copies of it with one fault
// added, so the audit is seen to catch each kind it looks for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { audit } from '../../tools/audit_wasm.mjs';

const module = new Uint8Array(readFileSync(new URL('../zoravel.wasm', import.meta.url)));
const section = (id, body) => [id, body.length, ...body]; // bodies here are below 128 bytes
const text = (s) => [s.length, ...new TextEncoder().encode(s)];

test('the module passes the audit', () => {
  assert.deepEqual(audit(module).faults, []);
});

test('the audit catches an import, a start function, data, a table and a changed export', () => {
  const renamed = module.slice();
  const at = Buffer.from(renamed).indexOf('zrv_abi');
  renamed[at + 6] = 'j'.charCodeAt(0);
  const cases = [
    ['import', [...module, ...section(2, [1, ...text('env'), ...text('f'), 0, 0])], /1 imports/],
    ['start', [...module, ...section(8, [0])], /start section/],
    ['data', [...module, ...section(11, [1, 0, 0x41, 0, 0x0b, 1, 42])], /data section/],
    ['table', [...module, ...section(4, [1, 0x70, 0, 1])], /table section/],
    ['renamed export', renamed, /exports are .*zrv_abj/],
    ['mutable exported global', [...module, ...section(7, [1, ...text('sp'), 3, 0])], /exports are|mutable/],
  ];
  for (const [what, bytes, fault] of cases) {
    const { faults } = audit(Uint8Array.from(bytes));
    assert.ok(faults.some((f) => fault.test(f)), `${what}: ${faults.join('; ')}`);
  }
});
