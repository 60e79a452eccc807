// The cross-host case played through the package, the same in Node and in
// the page: the capture of tests/cross_host/cross_host.cpp on its two rigs
// (see there for the files), giving the bytes the C++ side writes to cpp.bin.
import { playFrame, poseFromBody, readMotion, restAlignment, writeMotion } from '../../js/index.js';

function readCapture(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const f64 = (at, n) => Array.from({ length: n }, (_, i) => v.getFloat64(at + 8 * i, true));
  const frames = v.getUint32(0, true);
  let at = 4;
  const hosts = [0, 1].map(() => {
    const has = v.getUint32(at, true), hasEnd = v.getUint32(at + 4, true);
    const pos = f64(at + 8, 54), end = f64(at + 440, 54);
    at += 872;
    return {
      joints: Array.from({ length: 18 }, (_, j) => (has >> j & 1 ? pos.slice(3 * j, 3 * j + 3) : null)),
      ends: Array.from({ length: 18 }, (_, j) => (hasEnd >> j & 1 ? end.slice(3 * j, 3 * j + 3) : null)),
    };
  });
  const per = Array.from({ length: frames }, (_, f) => {
    const x = f64(at + 1032 * f, 129);
    return { turns: x.slice(0, 72), now: Array.from({ length: 18 }, (_, j) => x.slice(72 + 3 * j, 75 + 3 * j)), root: x.slice(126) };
  });
  return { hosts, frames: per };
}

/** The case's bytes from `zrv` (a loaded package instance), `capture` and
 * `rigs` (two rig blobs), as Uint8Arrays. */
export function playCase(zrv, capture, rigs) {
  const { hosts, frames } = readCapture(capture);
  const parts = [];
  rigs.forEach((blob, r) => {
    const rig = zrv.loadRig(blob);
    const rest = rig.sourceRest;
    parts.push(new Uint8Array(Float64Array.from(restAlignment(rest, hosts[r]).flat()).buffer));
    const poses = new Float32Array(216 * frames.length);
    frames.forEach((x, f) => poseFromBody(rest, hosts[r], x.turns, x.now, x.root, poses.subarray(216 * f, 216 * f + 216)));
    const file = writeMotion(poses, 30);
    parts.push(file);
    const motion = readMotion(file);
    for (let f = 0; f < motion.frameCount; ++f) {
      const played = playFrame(rest, motion.frame(f));
      const { bones, verts } = rig.evaluate(played);
      parts.push(...[played, bones, verts].map((a) => new Uint8Array(a.buffer, a.byteOffset, a.byteLength).slice()));
    }
    rig.dispose();
  });
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  parts.reduce((at, p) => (out.set(p, at), at + p.length), 0);
  return out;
}

/** '' when `got` holds exactly the C++ bytes `want`, else one line saying
 * where it differs (or the page's own error line). */
export function difference(got, want) {
  const text = new TextDecoder().decode(got.subarray(0, 200));
  if (text.startsWith('error: ')) return text;
  const n = Math.min(got.length, want.length);
  let at = 0;
  while (at < n && got[at] === want[at]) ++at;
  if (at === n && got.length === want.length) return '';
  return `first difference at byte ${at} of ${want.length} (${got.length} bytes given)`;
}
