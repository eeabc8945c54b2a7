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
  wear_trailer: 0.4, sdk_connected: true, job_distance_km: 480.0, job_earnings: 52300,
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
  assert.equal(await text('#bord-cargo-damage'), '1,3 %');
  assert.equal(await text('#wear-chassis'), '3,5 %');
  assert.equal(await text('#bord-truck-name'), 'Volvo FH16');
  await page.screenshot({ path: `${SHOTS}/bord.png` });

  await page.click('#screen-bord .back');
  await page.click('[data-open="cursa"]');
  assert.equal(await text('#job-origin'), 'Arad');
  assert.equal(await text('#job-destination'), 'Cluj-Napoca');
  assert.equal(await text('#job-cargo'), 'Oțel laminat');
  assert.equal(await text('#job-remaining'), '245 km');
  // Progress counts from the job's own 480 km, not from what this page saw first.
  assert.equal(await text('#job-progress-text'), '48 % din drum');
  assert.equal(await text('#job-total'), 'din 480 km');
  assert.equal(await text('#job-earnings'), '52.300');
  await page.evaluate((f) => window.__phoneTelemetry({ ...f, remaining_km: 122.85 }), FRAME);
  assert.equal(await text('#job-progress-text'), '74 % din drum');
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
  assert.match(answer, /^Mai ai 122 de km până la Cluj-Napoca\./);
  const siri = await waitForLine('SIRI Cât mai am?');
  assert.match(siri, /"destination":"Cluj-Napoca"/);
  await waitForLine('TTS Mai ai 122 de kilometri până la Cluj-Napoca.');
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
  assert.equal(await text('#volume-value'), '40 %');
  await page.check('#cinema');
  assert.deepEqual((await calls('set_orientation')).at(-1), ['set_orientation', 'landscape']);
  await page.click('#to-portrait');
  assert.deepEqual((await calls('set_orientation')).at(-1), ['set_orientation', 'portrait']);
  assert.equal(await page.isChecked('#cinema'), false);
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
  // In the pocket the peek follows the speed, and the phone shows the same when it comes out.
  await page.evaluate((f) => window.__phoneTelemetry({ ...f, speed: 55.2, gear: 'D7' }), FRAME);
  assert.equal(await text('#pocket-speed'), '55');
  await page.click('#pocket');
  assert.equal(await text('#home-speed'), '55');
  assert.equal(await text('#home-gear'), 'D7');
  assert.equal(await page.evaluate(() => document.body.className.includes('mode-open')), true);
  assert.deepEqual((await calls('set_mode')).at(-1), ['set_mode', 'open']);
  await page.evaluate(() => window.__phoneToggle());
  await page.evaluate(() => window.pullOut());
  assert.deepEqual((await calls('set_mode')).at(-1), ['set_mode', 'open']);
});

// The clock wakes the page only when the minute turns: on a clock the test moves, a page
// opened a second before 12:35 shows 12:34, then 12:35 right after the turn and 12:41 six
// minutes on; its timers wake it about once a minute, not every second.
test('the clock turns with the minute and sleeps between', async () => {
  const fresh = await page.context().newPage();
  await fresh.clock.install({ time: new Date(2026, 11, 16, 12, 34, 59) });
  await fresh.addInitScript(() => {
    window.__clockTimers = 0;
    const set = window.setTimeout;
    window.setTimeout = (f, ms, ...a) => { if (ms >= 1000) window.__clockTimers++; return set(f, ms, ...a); };
  });
  await fresh.goto(`${base}/index.html`);
  await fresh.waitForFunction(() => document.getElementById('clock').textContent !== '--:--');
  assert.equal(await fresh.locator('#clock').innerText(), '12:34');
  await fresh.clock.runFor(1100);
  assert.equal(await fresh.locator('#clock').innerText(), '12:35');
  assert.equal(await fresh.locator('#pocket-time').innerText(), '12:35');
  const before = await fresh.evaluate(() => window.__clockTimers);
  await fresh.clock.runFor(6 * 60000);
  assert.equal(await fresh.locator('#clock').innerText(), '12:41');
  const slept = (await fresh.evaluate(() => window.__clockTimers)) - before;
  assert.ok(slept >= 6 && slept <= 7, `${slept} clock timers in six minutes`);
  await fresh.close();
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

test('a page opened mid-route shows the job where it is', async () => {
  const fresh = await page.context().newPage();
  await fresh.goto(`${base}/index.html`);
  await fresh.waitForFunction(() => typeof window.__phoneTelemetry === 'function');
  await fresh.evaluate((f) => window.__phoneTelemetry({ ...f, remaining_km: 120.0 }), FRAME);
  await fresh.click('[data-open="cursa"]');
  assert.equal(await fresh.locator('#job-progress-text').innerText(), '75 % din drum');
  await fresh.close();
});

// A page of its own on a clock the test moves, and a push at 90 km/h, 180 km from the
// destination, burning 0,0135 L a second, `s` seconds after it opened.
async function pageOnItsClock() {
  const fresh = await page.context().newPage();
  fresh.t0 = Date.now();
  await fresh.clock.setFixedTime(fresh.t0);
  await fresh.goto(`${base}/index.html`);
  await fresh.waitForFunction(() => typeof window.__phoneTelemetry === 'function');
  return fresh;
}
async function pushDriving(fresh, s) {
  await fresh.clock.setFixedTime(fresh.t0 + s * 1000);
  await fresh.evaluate(([f, fuel]) => window.__phoneTelemetry({ ...f, speed: 90.0, fuel }),
    [{ ...FRAME, remaining_km: 180.0 }, 300.0 - s * 0.0135]);
}

test('range and time left come from what the page observed, and reach the assistant', async () => {
  const fresh = await pageOnItsClock();
  // Three minutes: 4,5 km for 2,43 L, 54 L/100 km.
  for (let s = 0; s <= 180; s++) await pushDriving(fresh, s);
  assert.equal(await fresh.locator('#home-range').innerText(), '551 km');  // 297,57 L at 54 L/100 km
  assert.equal(await fresh.locator('#home-eta').innerText(), '2 h 00 min');  // 180 km at 90 km/h
  assert.equal(await fresh.locator('#home-next-stop').innerText(), 'Cluj-Napoca');
  await fresh.screenshot({ path: `${SHOTS}/home-observed.png` });
  await fresh.click('[data-open="asistent"]');
  await fresh.fill('#ask-input', 'Cât mai pot merge cu plinul?');
  await fresh.click('#ask-send');
  const siri = await waitForLine('SIRI Cât mai pot merge cu plinul?');
  assert.match(siri, /"avg_speed_kmh":90[,}]/);
  assert.match(siri, /"fuel_l_per_100km":54[,}]/);
  await fresh.waitForFunction(() => [...document.querySelectorAll('#chat .msg.bot')].some((m) => m.textContent.startsWith('Cu ce ai în rezervor mai poți merge aproximativ 551 de km')));
  await fresh.close();
});

test('a gap in the pushes (a hidden phone) counts neither the distance nor the fuel burnt in it', async () => {
  const fresh = await pageOnItsClock();
  // Pushed for two minutes, none for one, then one more.
  for (let s = 0; s <= 120; s++) await pushDriving(fresh, s);
  for (let s = 180; s <= 240; s++) await pushDriving(fresh, s);
  // Seen: 4,5 km for 2,43 L, still 54 L/100 km; 296,76 L left.
  assert.equal(await fresh.locator('#home-range').innerText(), '549 km');
  await fresh.close();
});

test('in the pocket frames come ten seconds apart and still count, each gap at the speed it began with', async () => {
  const fresh = await pageOnItsClock();
  await fresh.evaluate(() => window.__phoneToggle());
  assert.equal(await fresh.evaluate(() => document.body.className.includes('mode-pocket')), true);
  for (let s = 0; s <= 170; s += 10) await pushDriving(fresh, s);
  // Stopped at 180 s: the ten seconds before it were still driven at 90 km/h.
  await fresh.clock.setFixedTime(fresh.t0 + 180 * 1000);
  await fresh.evaluate(([f, fuel]) => window.__phoneTelemetry({ ...f, speed: 0.0, fuel }),
    [{ ...FRAME, remaining_km: 180.0 }, 300.0 - 180 * 0.0135]);
  await fresh.click('#pocket');
  assert.equal(await fresh.locator('#home-eta').innerText(), '2 h 00 min');  // 4,5 km in 3 min
  assert.equal(await fresh.locator('#home-range').innerText(), '551 km');
  await fresh.close();
});

test('nothing that can be cut is cut without an ellipsis and its whole text', async () => {
  await page.evaluate(() => window.__phoneIdentity({ apiBase: '', siteBase: '', token: '', loggedIn: true,
    driver: { username: 'constantin.alexandrescu-popovici', name: 'constantin.alexandrescu-popovici', code: 'CV-1', points: 9 } }));
  const cut = await page.evaluate(() => {
    const out = [];
    const screens = [...document.querySelectorAll('.screen')];
    const active = screens.find((x) => x.classList.contains('active'));
    for (const screen of screens) {
      screens.forEach((x) => x.classList.toggle('active', x === screen));
      for (const el of document.querySelectorAll('#phone *')) {
        if (!el.offsetParent || el.children.length || !el.textContent.trim()) continue;
        if (el.scrollWidth > el.clientWidth + 1) {
          const st = getComputedStyle(el);
          if (st.textOverflow !== 'ellipsis' || el.title !== el.textContent) out.push(screen.id + ' ' + (el.id || el.className || el.tagName));
        }
      }
    }
    // The question field's placeholder must fit its field.
    screens.forEach((x) => x.classList.toggle('active', x.id === 'screen-asistent'));
    const input = document.getElementById('ask-input');
    const ctx = document.createElement('canvas').getContext('2d');
    const st = getComputedStyle(input);
    ctx.font = st.font;
    const room = input.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight);
    if (!(room > 0) || ctx.measureText(input.placeholder).width > room) out.push('ask-input placeholder');
    screens.forEach((x) => x.classList.toggle('active', x === active));
    return out;
  });
  assert.deepEqual(cut, []);
  assert.equal(await page.locator('#driver-name').getAttribute('title'), 'constantin.alexandrescu-popovici');
  await page.evaluate((b) => window.__phoneIdentity(b), BOOT);
});

test('the cinema view is a landscape dashboard readable from a distance', async () => {
  await page.setViewportSize({ width: 1496, height: 842 });
  await page.evaluate((f) => window.__phoneTelemetry(f), FRAME);
  await page.click('[data-open="setari"]');
  await page.check('#cinema');
  assert.deepEqual((await calls('set_orientation')).at(-1), ['set_orientation', 'landscape']);
  const boxes = await page.evaluate(() => Object.fromEntries(['cin-speed', 'cin-gear', 'cin-route', 'cin-progress-text',
    'cin-fuel', 'cin-truck-damage', 'cin-cargo-damage', 'to-portrait'].map((id) => {
    const el = document.getElementById(id), r = el.getBoundingClientRect();
    return [id, { x: r.x, y: r.y, w: r.width, h: r.height, font: parseFloat(getComputedStyle(el).fontSize), text: el.textContent }];
  })));
  assert.equal(await page.locator('#phone').isVisible(), false);
  assert.equal(boxes['cin-speed'].text, '87');
  assert.ok(boxes['cin-speed'].font >= 200, JSON.stringify(boxes['cin-speed']));
  for (const id of ['cin-gear', 'cin-fuel', 'cin-truck-damage', 'cin-cargo-damage']) {
    assert.ok(boxes[id].font >= 40, id + ' ' + JSON.stringify(boxes[id]));
  }
  assert.equal(boxes['cin-route'].text, 'Arad ➔ Cluj-Napoca · Oțel laminat');
  assert.equal(boxes['cin-progress-text'].text, '48 % din drum');
  // The content fills the window: its lowest part reaches the bottom fifth.
  const bottom = Math.max(...Object.values(boxes).map((b) => b.y + b.h));
  assert.ok(bottom > 842 * 0.8, 'content ends at ' + bottom);
  await page.screenshot({ path: `${SHOTS}/cinema.png` });
  await page.click('#to-portrait');
  assert.deepEqual((await calls('set_orientation')).at(-1), ['set_orientation', 'portrait']);
  assert.equal(await page.locator('#phone').isVisible(), true);
  await page.setViewportSize({ width: 260, height: 554 });
  await page.click('#screen-setari .back');
});
