// The phone page in headless Debian chromium, served by the real page server (page_host)
// with a stub bridge: pushes render, the apps work, the assistant flow goes through the
// services, and the window is driven through the bridge.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

const HOST = process.env.PAGE_HOST;
const BIN = process.env.CALVORA_BUILD_BIN;
const SHOTS = process.env.PAGE_SHOTS || '/tmp/page-shots';
mkdirSync(SHOTS, { recursive: true });

let host, browser, page, base;
const hostLines = [];

function waitForLine(prefix, timeout = 10000) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const check = () => {
      const hit = hostLines.find((l) => l.startsWith(prefix));
      if (hit) return resolve(hit);
      if (Date.now() - started > timeout) return reject(new Error('no host line ' + prefix + ' in ' + JSON.stringify(hostLines)));
      setTimeout(check, 25);
    };
    check();
  });
}

const BOOT = {
  apiBase: 'http://backend.test/api', siteBase: 'http://backend.test', token: 'tok', loggedIn: true,
  driver: { username: 'ion.popescu', name: 'ion.popescu', code: 'CV-ION-0042', points: 12 },
  telemetry: { speed: 0.0, gear: 'N', sdk_connected: false },
  geometry: { pocket: { w: 180, h: 140 }, open: { w: 260, h: 554 } },
};
const FRAME = {
  speed: 87.4, gear: 'D11', username: 'ion.popescu', points: 12, cargo: 'Oțel laminat', origin: 'Arad',
  destination: 'Cluj-Napoca', remaining_km: 245.7, has_job: true, fuel: 300.2, fuel_capacity: 600.0,
  cargo_damage: 1.25, truck_damage: 3.5, coord_x: 0.0, coord_y: 0.0, coord_z: 0.0, truck_name: 'Volvo FH16',
  wear_engine: 2.0, wear_transmission: 1.5, wear_cabin: 0.7, wear_chassis: 3.5, wear_wheels: 1.1,
  wear_trailer: 0.4, sdk_connected: true,
};

before(async () => {
  host = spawn(HOST, [BIN], { stdio: ['pipe', 'pipe', 'inherit'] });
  createInterface({ input: host.stdout }).on('line', (l) => hostLines.push(l));
  const port = (await waitForLine('PORT ')).split(' ')[1];
  base = `http://127.0.0.1:${port}`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update',
      '--disable-default-apps', '--no-first-run', '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
  });
  const context = await browser.newContext({ viewport: { width: 260, height: 554 } });
  await context.grantPermissions(['microphone'], { origin: base });
  await context.addInitScript((boot) => {
    window.__bridgeCalls = [];
    const record = (name) => (...args) => {
      const cb = typeof args[args.length - 1] === 'function' ? args.pop() : null;
      window.__bridgeCalls.push([name, ...args]);
      const result = name === 'bootstrap' ? JSON.stringify(boot) : 'true';
      if (cb) setTimeout(() => cb(result), 0);
    };
    window.bridge = {};
    for (const n of ['bootstrap', 'set_mode', 'set_orientation', 'move_window', 'save_position', 'open_external', 'set_app_volume']) {
      window.bridge[n] = record(n);
    }
  }, BOOT);
  page = await context.newPage();
  await page.goto(`${base}/index.html`);
});

after(async () => {
  if (browser) await browser.close();
  if (host) host.stdin.end();
});

const text = (sel) => page.locator(sel).innerText();
const calls = (name) => page.evaluate((n) => window.__bridgeCalls.filter((c) => c[0] === n), name);

test('bootstrap fills the identity and the status bar', async () => {
  await page.waitForFunction(() => document.getElementById('driver-name').textContent !== 'Neconectat');
  assert.equal(await text('#driver-name'), 'ion.popescu');
  assert.equal(await text('#driver-code'), 'CV-ION-0042');
  assert.equal(await text('#points-value'), '12/15');
  assert.match(await text('#clock'), /^\d\d:\d\d$/);
  assert.equal(await text('#link-text'), 'Fără semnal');
  assert.equal((await calls('bootstrap')).length, 1);
});

test('a telemetry push renders on the home screen, the dashboard and the route', async () => {
  await page.evaluate((f) => window.__phoneTelemetry && window.__phoneTelemetry(f), FRAME);
  assert.equal(await text('#home-speed'), '87');
  assert.equal(await text('#home-gear'), 'D11');
  assert.equal(await text('#link-text'), 'Conectat');
  assert.equal(await text('#home-job'), 'Arad ➔ Cluj-Napoca · 245 km');
  await page.screenshot({ path: `${SHOTS}/home.png` });

  await page.click('[data-open="bord"]');
  assert.equal(await text('#bord-fuel'), '300 / 600 L');
  assert.equal(await text('#bord-cargo-damage'), '1.3%');
  assert.equal(await text('#wear-chassis'), '3.5%');
  assert.equal(await text('#bord-truck-name'), 'Volvo FH16');
  await page.screenshot({ path: `${SHOTS}/bord.png` });

  await page.click('#screen-bord .back');
  await page.click('[data-open="cursa"]');
  assert.equal(await text('#job-origin'), 'Arad');
  assert.equal(await text('#job-destination'), 'Cluj-Napoca');
  assert.equal(await text('#job-cargo'), 'Oțel laminat');
  assert.equal(await text('#job-remaining'), '245 km');
  await page.evaluate((f) => window.__phoneTelemetry({ ...f, remaining_km: 122.85 }), FRAME);
  assert.equal(await text('#job-progress-text'), '50% din drum');
  await page.screenshot({ path: `${SHOTS}/cursa.png` });
  await page.click('#screen-cursa .back');
});

test('an identity push of a signed-out driver clears the card', async () => {
  await page.evaluate(() => window.__phoneIdentity({ apiBase: '', siteBase: '', token: '', loggedIn: false,
    driver: { username: '', name: '', code: '', points: null } }));
  assert.equal(await text('#driver-name'), 'Neconectat');
  assert.equal(await text('#points-value'), '--');
  await page.evaluate((b) => window.__phoneIdentity(b), BOOT);
  assert.equal(await text('#points-value'), '12/15');
});

test('a typed question is answered by the assistant and spoken', async () => {
  await page.click('[data-open="asistent"]');
  await page.fill('#ask-input', 'Cât mai am?');
  await page.click('#ask-send');
  await page.waitForFunction(() => document.querySelectorAll('#chat .msg.bot').length >= 2);
  const answer = await page.locator('#chat .msg.bot').last().innerText();
  assert.match(answer, /^Mai ai 122 km până la Cluj-Napoca\./);
  const siri = await waitForLine('SIRI Cât mai am?');
  assert.match(siri, /"destination":"Cluj-Napoca"/);
  await waitForLine('TTS Mai ai 122 kilometri până la Cluj-Napoca.');
});

test('the microphone records WAV, recognition feeds the assistant', async () => {
  await page.click('#mic');
  await page.waitForSelector('#mic.recording');
  await page.waitForTimeout(800);
  await page.click('#mic');
  const stt = await waitForLine('STT ');
  const [, size, magic] = stt.split(' ');
  assert.equal(magic, 'RIFF');
  assert.ok(Number(size) > 1000, stt);
  await waitForLine('SIRI cât mai am');
  await page.waitForFunction(() => [...document.querySelectorAll('#chat .msg.me')].some((m) => m.textContent === 'cât mai am'));
  await page.waitForFunction(() => document.querySelectorAll('#chat .msg.bot').length >= 3);
  await page.screenshot({ path: `${SHOTS}/asistent.png` });
  await page.click('#screen-asistent .back');
});

test('settings drive the volume and the cinema view through the bridge', async () => {
  await page.click('[data-open="setari"]');
  await page.locator('#volume').fill('40');
  await page.check('#mute');
  await page.waitForFunction(() => window.__bridgeCalls.some((c) => c[0] === 'set_app_volume' && c[2] === true));
  assert.deepEqual((await calls('set_app_volume')).at(-1), ['set_app_volume', 0.4, true]);
  await page.check('#cinema');
  assert.deepEqual((await calls('set_orientation')).at(-1), ['set_orientation', 'landscape']);
  await page.uncheck('#cinema');
  assert.deepEqual((await calls('set_orientation')).at(-1), ['set_orientation', 'portrait']);
  await page.screenshot({ path: `${SHOTS}/setari.png` });
  await page.click('#open-site');
  assert.deepEqual((await calls('open_external')).at(-1), ['open_external', 'http://backend.test']);
  await page.click('#screen-setari .back');
});

test('pocket peek and pull-out', async () => {
  await page.evaluate(() => window.__phoneToggle());
  assert.equal(await page.evaluate(() => document.body.className.includes('mode-pocket')), true);
  assert.deepEqual((await calls('set_mode')).at(-1), ['set_mode', 'pocket']);
  await page.waitForTimeout(400);
  const box = await page.locator('#pocket').boundingBox();
  assert.deepEqual([box.width, box.height].map(Math.round), [180, 140]);
  assert.equal(Math.round(box.y + box.height), 554);
  await page.screenshot({ path: `${SHOTS}/pocket.png` });
  await page.click('#pocket');
  assert.equal(await page.evaluate(() => document.body.className.includes('mode-open')), true);
  assert.deepEqual((await calls('set_mode')).at(-1), ['set_mode', 'open']);
  await page.evaluate(() => window.__phoneToggle());
  await page.evaluate(() => window.pullOut());
  assert.deepEqual((await calls('set_mode')).at(-1), ['set_mode', 'open']);
});

test('dragging the status bar moves the window and saves its place', async () => {
  await page.waitForTimeout(500);  // the pull-out animation has settled
  await page.evaluate(() => { window.__bridgeCalls.length = 0; });
  await page.mouse.move(60, 15);
  await page.mouse.down();
  await page.mouse.move(75, 25, { steps: 3 });
  await page.mouse.move(90, 35, { steps: 3 });
  await page.mouse.up();
  const moves = await calls('move_window');
  const dx = moves.reduce((s, c) => s + c[1], 0), dy = moves.reduce((s, c) => s + c[2], 0);
  assert.deepEqual([dx, dy], [30, 20]);
  assert.equal((await calls('save_position')).length, 1);
});
