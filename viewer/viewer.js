// The Zoravel viewer: loads a rig blob and a motion file, poses and skins the
// character with the WebAssembly library every frame (the package's
// Rig.evaluate), and draws the result with three.js (WebGL 2).
//
// URL parameters: rig=URL, motion=URL, frame=N (start there), paused=1,
// report=URL (tests: after the first drawn frame, POST what the page shows:
// skinned vertices, status text, the projected box and the picture), then=URL
// (tests: the page to open after reporting).
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { load, readMotion, playFrame, ZoravelError, MotionError, SourceJoint } from 'zoravel';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);

// ---------------------------------------------------------------- status
// Refusals stay on the page until a file of their kind loads (a refused rig
// stays named when a good motion follows it); the last other line under them.
const refusals = new Map();
function status(text, refused = false, kind = text.split(' ')[0]) {
  if (refused) refusals.set(kind, text);
  else refusals.delete(kind);
  const el = $('status');
  el.textContent = [...refusals.values(), ...(refused ? [] : [text])].join('\n');
  el.className = refusals.size ? 'refused' : '';
}
function describe(e) {
  if (e instanceof ZoravelError) return `status ${e.status} ${e.statusName}: ${e.message.split(': ').slice(2).join(': ')}`;
  return e?.message ?? String(e);
}

// ---------------------------------------------------------------- scene
const renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
renderer.setPixelRatio(1);
$('view').appendChild(renderer.domElement);
const scene = new THREE.Scene();
scene.background = new THREE.Color(0x2b3038);
const camera = new THREE.PerspectiveCamera(35, 1, 0.01, 200);
camera.position.set(1.8, 1.4, 3.2);
const controls = new OrbitControls(camera, renderer.domElement);
controls.target.set(0, 0.9, 0);
scene.add(new THREE.HemisphereLight(0xffffff, 0x404850, 1.6));
const sun = new THREE.DirectionalLight(0xffffff, 1.8);
sun.position.set(2, 4, 3);
scene.add(sun);
const grid = new THREE.GridHelper(10, 20, 0x667080, 0x444a55);
scene.add(grid);

function resize() {
  const w = $('view').clientWidth || 800, h = $('view').clientHeight || 600;
  renderer.setSize(w, h, false);
  camera.aspect = w / h;
  camera.updateProjectionMatrix();
}
addEventListener('resize', resize);
resize();

// ---------------------------------------------------------------- state
const zrv = await load();
let rig = null, motion = null, mesh = null, boneLines = null, webLine = null;
let frame = 0, time = 0, playing = params.get('paused') !== '1';
let bones = null, verts = null, anchor = null;
const WEB_PIECES = 8, FIXED_ONE = 4096;

function partColours(r) {
  const colours = new Float32Array(r.vertexCount * 3).fill(0.75);
  const seen = new Uint8Array(r.vertexCount);
  const c = new THREE.Color();
  r.parts.forEach((list, p) => {
    c.setHSL((p * 0.61803) % 1, 0.55, 0.55);
    for (const v of list) if (!seen[v]) { seen[v] = 1; colours.set([c.r, c.g, c.b], 3 * v); }
  });
  return colours;
}

function setRig(bytes, name) {
  let next;
  try {
    next = zrv.loadRig(bytes);
  } catch (e) {
    status(`rig ${name} refused: ${describe(e)}`, true);
    return;
  }
  if (mesh) { scene.remove(mesh, boneLines, webLine); mesh.geometry.dispose(); }
  rig?.dispose();
  rig = next;
  bones = new Float32Array(rig.boneCount * 12);
  verts = new Float32Array(rig.vertexCount * 6);
  verts.set(rig.restVertices);
  const geometry = new THREE.BufferGeometry();
  const interleaved = new THREE.InterleavedBuffer(verts, 6).setUsage(THREE.DynamicDrawUsage);
  geometry.setAttribute('position', new THREE.InterleavedBufferAttribute(interleaved, 3, 0));
  geometry.setAttribute('normal', new THREE.InterleavedBufferAttribute(interleaved, 3, 3));
  geometry.setAttribute('color', new THREE.BufferAttribute(partColours(rig), 3));
  geometry.setIndex(new THREE.BufferAttribute(rig.triangles, 1));
  mesh = new THREE.Mesh(geometry, new THREE.MeshStandardMaterial({ vertexColors: true, roughness: 0.7, side: THREE.DoubleSide }));
  mesh.frustumCulled = false;
  boneLines = new THREE.LineSegments(new THREE.BufferGeometry(), new THREE.LineBasicMaterial({ color: 0xffee55, depthTest: false }));
  boneLines.geometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(rig.boneCount * 6), 3));
  boneLines.renderOrder = 2;
  boneLines.frustumCulled = false;
  webLine = new THREE.Line(new THREE.BufferGeometry(), new THREE.LineBasicMaterial({ color: 0xffffff }));
  webLine.geometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array((WEB_PIECES + 1) * 3), 3));
  webLine.frustumCulled = false;
  scene.add(mesh, boneLines, webLine);
  anchor = null;
  // Frame the rest pose.
  const box = new THREE.Box3().setFromBufferAttribute(new THREE.BufferAttribute(rig.restVertices.filter((_, i) => i % 6 < 3), 3));
  const size = box.getSize(new THREE.Vector3()), centre = box.getCenter(new THREE.Vector3());
  const height = Math.max(size.y, 1e-3);
  controls.target.copy(centre);
  camera.position.copy(centre).add(new THREE.Vector3(0.55, 0.25, 1).normalize().multiplyScalar(height * 2.4));
  camera.near = height / 100, camera.far = height * 100;
  camera.updateProjectionMatrix();
  controls.update();
  grid.scale.setScalar(height / 1.7);
  grid.position.y = box.min.y;
  status(`rig ${name}: version ${rig.version}, ${rig.boneCount} bones, ${rig.vertexCount} vertices, ${rig.partCount} parts`);
  drawFrame();
}

function setMotion(bytes, name) {
  try {
    motion = readMotion(bytes);
  } catch (e) {
    status(`motion ${name} refused: ${describe(e)}`, true);
    return;
  }
  $('slider').max = String(motion.frameCount - 1);
  frame = Math.min(frame, motion.frameCount - 1);
  time = frame / motion.fps;
  // The rate is a float32: 1 / 0.008333 s reads 120.00004577636719 in full.
  status(`motion ${name}: ${motion.frameCount} frames at ${Number(motion.fps.toPrecision(6))} per second`);
  drawFrame();
}

// Poses and skins the current frame with the library and updates the scene:
// the motion's frame played on this rig (the package's playFrame).
function drawFrame() {
  if (!rig) return;
  const pose = motion ? playFrame(rig.sourceRest, motion.frame(frame)) : rig.restPose();
  try {
    rig.evaluate(pose, { bones, verts });
  } catch (e) {
    status(`frame ${frame}: ${describe(e)}`, true);
    playing = false;
    return;
  }
  mesh.geometry.attributes.position.data.needsUpdate = true;
  // Bones: a segment from each bone's parent to the bone.
  const lines = boneLines.geometry.attributes.position;
  for (let b = 0; b < rig.boneCount; ++b) {
    const p = rig.boneParents[b] < 0 ? b : rig.boneParents[b];
    lines.setXYZ(2 * b, bones[12 * p + 3], bones[12 * p + 7], bones[12 * p + 11]);
    lines.setXYZ(2 * b + 1, bones[12 * b + 3], bones[12 * b + 7], bones[12 * b + 11]);
  }
  lines.needsUpdate = true;
  boneLines.visible = $('bones').checked;
  drawWeb();
  $('slider').value = String(frame);
  $('frame-label').textContent = motion ? `${frame} / ${motion.frameCount - 1}` : 'rest';
}

// The web line: from a fixed point above and in front of the character to the
// smoothed anchor at the right hand (zrv_web_target), cut into equal pieces
// (zrv_web_segment), all in fixed point (4096 units per unit).
function drawWeb() {
  webLine.visible = false;
  if (!$('web').checked) return;
  try {
    const fixed = [FIXED_ONE, 0, 0, 0, FIXED_ONE, 0, 0, 0, FIXED_ONE];
    // The first anchor starts at the hand itself (the smoothing then follows it).
    const hand = rig.boneSourceJoints.indexOf(SourceJoint.RIGHT_HAND);
    const start = anchor ?? (hand < 0 ? [0, 0, 0]
      : [bones[12 * hand + 3], bones[12 * hand + 7], bones[12 * hand + 11]].map((x) => Math.round(x * FIXED_ONE)));
    anchor = rig.webTarget({ bones, selector: SourceJoint.RIGHT_HAND, fixedMatrix: fixed, origin: [0, 0, 0], previous: start });
    const box = mesh.geometry.boundingBox ?? (mesh.geometry.computeBoundingBox(), mesh.geometry.boundingBox);
    const height = box.max.y - box.min.y;
    const from = [Math.round(-0.3 * height * FIXED_ONE), Math.round(1.4 * height * FIXED_ONE), Math.round(0.6 * height * FIXED_ONE)];
    const points = webLine.geometry.attributes.position;
    for (let i = 0; i < WEB_PIECES; ++i) {
      const seg = zrv.webSegment(from, from, from, anchor, i, WEB_PIECES);
      points.setXYZ(i, seg[0] / FIXED_ONE, seg[1] / FIXED_ONE, seg[2] / FIXED_ONE);
      if (i === WEB_PIECES - 1) points.setXYZ(i + 1, seg[3] / FIXED_ONE, seg[4] / FIXED_ONE, seg[5] / FIXED_ONE);
    }
    points.needsUpdate = true;
    webLine.visible = true;
  } catch (e) {
    // A rig without exactly one right-hand bone has no web anchor: no line.
    if (!(e instanceof ZoravelError)) throw e;
  }
}

// ---------------------------------------------------------------- input
async function fetchBytes(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`cannot fetch ${url}: HTTP ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}
async function fromUrl(kind, url) {
  try {
    const bytes = await fetchBytes(url);
    kind === 'rig' ? setRig(bytes, url) : setMotion(bytes, url);
  } catch (e) {
    status(`${kind} ${url}: ${describe(e)}`, true);
  }
}
async function fromFile(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  // A motion file starts with "ZRVA", a rig blob with "ZRV2".
  const magic = String.fromCharCode(...bytes.subarray(0, 4));
  magic === 'ZRVA' || /\.zrvm$/i.test(file.name) ? setMotion(bytes, file.name) : setRig(bytes, file.name);
}
$('rig-file').addEventListener('change', (e) => e.target.files[0] && fromFile(e.target.files[0]));
$('motion-file').addEventListener('change', (e) => e.target.files[0] && fromFile(e.target.files[0]));
addEventListener('dragover', (e) => { e.preventDefault(); document.body.classList.add('dragging'); });
addEventListener('dragleave', () => document.body.classList.remove('dragging'));
addEventListener('drop', async (e) => {
  e.preventDefault();
  document.body.classList.remove('dragging');
  for (const file of e.dataTransfer.files) await fromFile(file);
});
$('play').addEventListener('click', () => { playing = !playing; $('play').textContent = playing ? 'pause' : 'play'; });
$('slider').addEventListener('input', (e) => {
  frame = Number(e.target.value);
  time = motion ? frame / motion.fps : 0;
  drawFrame();
});
$('bones').addEventListener('change', drawFrame);
$('web').addEventListener('change', drawFrame);
$('play').textContent = playing ? 'pause' : 'play';

// ---------------------------------------------------------------- loop
let last = performance.now();
function tick(now) {
  const dt = Math.min(0.1, (now - last) / 1000);
  last = now;
  if (playing && motion && rig) {
    time += dt * Number($('speed').value);
    const next = Math.floor(time * motion.fps) % motion.frameCount;
    if (next !== frame) { frame = next; drawFrame(); }
  }
  controls.update();
  renderer.render(scene, camera);
  requestAnimationFrame(tick);
}

if (params.has('frame')) frame = Math.max(0, Number(params.get('frame')) | 0);
if (params.has('rig')) await fromUrl('rig', params.get('rig'));
if (params.has('motion')) await fromUrl('motion', params.get('motion'));
renderer.render(scene, camera);
requestAnimationFrame(tick);

// Tests: what the page shows, posted once after the first frame is drawn.
if (params.has('report')) {
  const size = renderer.getDrawingBufferSize(new THREE.Vector2());
  const report = { status: $('status').textContent, refused: $('status').className === 'refused', frame,
    width: size.x, height: size.y };
  if (rig && verts) {
    const raw = new Uint8Array(verts.buffer, verts.byteOffset, verts.byteLength);
    let text = '';
    for (let i = 0; i < raw.length; i += 8192) text += String.fromCharCode(...raw.subarray(i, i + 8192));
    report.verts = btoa(text);
    // The skinned mesh's projected box in pixels, top row 0.
    const p = new THREE.Vector3(), lo = [Infinity, Infinity], hi = [-Infinity, -Infinity];
    for (let i = 0; i < rig.vertexCount; ++i) {
      p.set(verts[6 * i], verts[6 * i + 1], verts[6 * i + 2]).project(camera);
      const x = (p.x + 1) / 2 * size.x, y = (1 - p.y) / 2 * size.y;
      lo[0] = Math.min(lo[0], x), lo[1] = Math.min(lo[1], y), hi[0] = Math.max(hi[0], x), hi[1] = Math.max(hi[1], y);
    }
    report.box = [...lo, ...hi];
    report.png = renderer.domElement.toDataURL('image/png');
  }
  await fetch(params.get('report'), { method: 'POST', body: JSON.stringify(report) });
  if (params.has('then')) location.href = params.get('then');
}
