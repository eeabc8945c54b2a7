// RigPhone page: renders the identity and telemetry the companion pushes, runs the four apps
// and talks to the program through the `bridge` host object (Qt WebChannel) and /api/.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const state = { identity: null, tele: {}, mode: 'open', screen: 'home', routeMax: {}, bridgeUp: false, undrawn: false };

  // ---- bridge -------------------------------------------------------------------------
  function callBridge(name, ...args) {
    return new Promise((resolve) => {
      const b = window.bridge;
      if (!b || typeof b[name] !== 'function') return resolve(null);
      try {
        b[name](...args, (r) => {
          if (typeof r === 'string') { try { resolve(JSON.parse(r)); } catch (e) { resolve(r); } }
          else resolve(r);
        });
      } catch (e) { resolve(null); }
    });
  }

  // ---- formatting: Romanian numbers, as the assistant writes them --------------------
  const num = (v, d = 0) => { const n = Number(v); return Number.isFinite(n) ? n : d; };
  // 1250 -> "1.250", 3.14 with 1 decimal -> "3,1": a decimal comma, thousands grouped by a point.
  function fmt(v, decimals = 0) {
    const scale = 10 ** decimals;
    const rounded = Math.round(Math.abs(num(v)) * scale) / scale;
    const [whole, frac] = rounded.toFixed(decimals).split('.');
    const grouped = whole.replace(/\B(?=(\d{3})+(?!\d))/g, '.');
    return (num(v) < 0 && rounded !== 0 ? '-' : '') + grouped + (frac ? ',' + frac : '');
  }
  const pct = (v) => fmt(v, 1) + ' %';
  const km = (v) => fmt(Math.floor(Math.max(0, num(v)))) + ' km';
  function duration(hours) {
    if (!(hours > 0)) return '—';
    const minutes = Math.max(1, Math.round(hours * 60));
    return minutes < 60 ? minutes + ' min' : Math.floor(minutes / 60) + ' h ' + String(minutes % 60).padStart(2, '0') + ' min';
  }
  const two = (n) => String(n).padStart(2, '0');
  const clockText = () => { const d = new Date(); return two(d.getHours()) + ':' + two(d.getMinutes()); };
  function setText(id, text) { const el = $(id); if (el && el.textContent !== text) el.textContent = text; }
  // Classes and widths are written only when they change: most pushes change one number.
  function setClass(el, name) { if (el.className !== name) el.className = name; }
  const widths = new Map();
  function setWidth(el, width) { if (widths.get(el) !== width) { widths.set(el, width); el.style.width = width; } }
  // Text that may not fit: the ellipsis of its style shows where it is cut, the title all of it.
  function setLong(id, text) { setText(id, text); const el = $(id); if (el && el.title !== text) el.title = text; }

  // ---- what the telemetry cannot say, estimated from what the page observed -----------
  // Distance driven (speed over time while the link is up) and fuel burnt over it give the
  // consumption, hence the range; distance over the time connected gives the average speed,
  // hence the time left (stops included, as on a real drive). Refuels are not consumption.
  // A gap (a link that was down, a hidden phone that got no pushes) is not observed: neither
  // the distance nor the fuel burnt in it count, so the consumption stays true.
  // Frames come when the speed shown changes, so between two of them the truck went at the
  // speed of the first. In the pocket they come at least every 10 s (every second otherwise).
  const GAP_S = 5, POCKET_GAP_S = 12;
  const observed = { at: null, hours: 0, km: 0, fuelUsed: 0, lastFuel: null, speed: 0, inPocket: false };
  function observe(f) {
    const now = Date.now() / 1000;
    const live = f.sdk_connected === true;
    const dt = observed.at === null ? null : now - observed.at;
    const seen = live && dt !== null && dt >= 0 && dt < (observed.inPocket ? POCKET_GAP_S : GAP_S);
    if (seen && dt > 0) {
      observed.hours += dt / 3600;
      observed.km += observed.speed * dt / 3600;
    }
    observed.at = live ? now : null;
    observed.speed = Math.max(0, num(f.speed));
    observed.inPocket = inPocket();
    const fuel = Number(f.fuel);
    if (live && Number.isFinite(fuel)) {
      if (seen && observed.lastFuel !== null && fuel < observed.lastFuel) observed.fuelUsed += observed.lastFuel - fuel;
      observed.lastFuel = fuel;
    }
  }
  // A phone put away gets no pushes until it shows again: that gap is not observed either.
  document.addEventListener('visibilitychange', () => { if (document.hidden) observed.at = null; });
  const avgSpeed = () => (observed.hours >= 1 / 60 && observed.km >= 0.5 ? observed.km / observed.hours : null);
  const fuelPer100 = () => (observed.km >= 2 && observed.fuelUsed > 0 ? observed.fuelUsed / observed.km * 100 : null);
  function rangeKm(f) { const c = fuelPer100(); return c ? Math.max(0, num(f.fuel)) / c * 100 : null; }
  function hoursLeft(f) {
    const speed = avgSpeed() || (num(f.speed) > 5 ? num(f.speed) : null);
    return speed && num(f.remaining_km) > 0 ? num(f.remaining_km) / speed : null;
  }
  // The frame the assistant gets: the telemetry with the page's own estimates.
  function assistantFrame() {
    const f = { ...state.tele };
    if (avgSpeed()) f.avg_speed_kmh = Math.round(avgSpeed() * 10) / 10;
    if (fuelPer100()) f.fuel_l_per_100km = Math.round(fuelPer100() * 10) / 10;
    return f;
  }
  // Progress of the job from its own total (the tracker sends it), so a page opened mid-route
  // shows where the job really is; without it, from the longest distance seen left.
  const routeKey = (f) => [f.origin, f.destination, f.cargo].join('|');
  function noteRoute(f) {  // every push, drawn or not
    if (f.has_job !== true || num(f.job_distance_km) > 0) return;
    const key = routeKey(f);
    state.routeMax[key] = Math.max(state.routeMax[key] || 0, Math.max(0, num(f.remaining_km)));
  }
  function progress(f) {
    const remaining = Math.max(0, num(f.remaining_km));
    const total = num(f.job_distance_km);
    if (total > 0) return Math.min(100, Math.max(0, (1 - remaining / total) * 100));
    const max = state.routeMax[routeKey(f)] || 0;
    return max > 0 ? (1 - remaining / max) * 100 : 0;
  }

  // ---- identity -----------------------------------------------------------------------
  function renderIdentity(id) {
    if (!id || typeof id !== 'object') return;
    state.identity = id;
    const d = id.driver || {};
    const name = d.name || d.username || '';
    const signedIn = !!id.loggedIn && !!name;
    setLong('driver-name', signedIn ? name : 'Neconectat');
    setText('driver-code', signedIn ? (d.code || '--') : 'Pornește tracker-ul și conectează-te');
    setText('avatar', signedIn ? name.charAt(0).toUpperCase() : '?');
    const pv = $('points-value');
    const points = d.points;
    if (points === null || points === undefined || !signedIn) {
      setText('points-value', '--');
      pv.className = 'value';
      $('points-bar').firstElementChild.style.width = '0%';
    } else {
      const p = num(points);
      setText('points-value', String(p) + '/15');
      pv.className = 'value' + (p < 5 ? ' critical' : p < 10 ? ' low' : '');
      $('points-bar').firstElementChild.style.width = Math.max(0, Math.min(100, p / 15 * 100)) + '%';
    }
  }

  // ---- telemetry ----------------------------------------------------------------------
  function renderTelemetry(f) {
    if (!f || typeof f !== 'object') return;
    state.tele = f;
    observe(f);
    noteRoute(f);
    draw(f);
  }
  // In the pocket only the peek shows: the phone is drawn again when it comes out.
  const inPocket = () => state.mode === 'pocket' && !document.body.classList.contains('landscape');
  function draw(f) {
    const speed = Math.round(num(f.speed));
    setText('pocket-speed', String(speed));
    state.undrawn = inPocket();
    if (state.undrawn) return;
    const gear = f.gear || 'N';
    for (const id of ['home-speed', 'bord-speed', 'cin-speed']) setText(id, String(speed));
    for (const id of ['home-gear', 'bord-gear', 'cin-gear']) setText(id, gear);
    const speedClass = speed > 95 ? ' over' : speed >= 91 ? ' fast' : '';
    setClass($('bord-speed').parentElement, 'speed-big' + speedClass);
    setClass($('cin-speed').parentElement, 'cin-speed' + speedClass);

    const link = $('link');
    const on = f.sdk_connected === true;
    setClass(link, 'link ' + (on ? 'on' : 'off'));
    setText('link-text', on ? 'Conectat' : 'Fără semnal');

    const fuel = num(f.fuel), cap = num(f.fuel_capacity) > 0 ? num(f.fuel_capacity) : 0;
    // A tenth of a per cent is under a pixel of the bars: finer steps would repaint the phone at
    // every push for nothing.
    const fuelPct = (cap > 0 ? Math.min(100, fuel / cap * 100) : 0).toFixed(1) + '%';
    setText('bord-fuel', fmt(fuel) + ' / ' + fmt(cap) + ' L');
    setWidth($('bord-fuel-bar'), fuelPct);
    setText('cin-fuel', fmt(fuel) + ' L');
    setWidth($('cin-fuel-bar'), fuelPct);
    const range = rangeKm(f);
    setLong('home-range', range !== null ? km(range) : '—');
    setLong('home-fuel', fmt(fuel) + ' L' + (range === null ? ' · se estimează' : ''));
    setLong('cin-range', 'autonomie ' + (range !== null ? km(range) : '— (se estimează)'));

    setText('bord-cargo-damage', pct(f.cargo_damage));
    setText('bord-truck-damage', pct(f.truck_damage));
    setLong('home-damage', pct(f.truck_damage));
    setLong('home-cargo-damage', 'marfă ' + pct(f.cargo_damage));
    setText('cin-truck-damage', pct(f.truck_damage));
    setText('cin-cargo-damage', pct(f.cargo_damage));
    const parts = { engine: 'motor', transmission: 'transmisie', cabin: 'cabină', chassis: 'șasiu', wheels: 'roți', trailer: 'remorcă' };
    let worst = null;
    for (const k of Object.keys(parts)) {
      setText('wear-' + k, pct(f['wear_' + k]));
      if (k !== 'trailer' && (!worst || num(f['wear_' + k]) > num(f['wear_' + worst]))) worst = k;
    }
    setLong('cin-worst', 'cel mai uzat: ' + parts[worst] + ' ' + pct(f['wear_' + worst]));
    setLong('bord-truck-name', f.truck_name || '');

    const hasJob = f.has_job === true;
    $('job-none').classList.toggle('hidden', hasJob);
    $('job-card').classList.toggle('hidden', !hasJob);
    if (hasJob) {
      const remaining = Math.max(0, num(f.remaining_km));
      const done = progress(f);
      const route = (f.origin || '?') + ' ➔ ' + (f.destination || '?');
      const eta = duration(hoursLeft(f));
      setLong('job-origin', f.origin || '?');
      setLong('job-destination', f.destination || '?');
      setLong('job-cargo', f.cargo || '—');
      setText('job-remaining', km(remaining));
      setWidth($('job-progress'), done.toFixed(1) + '%');
      setWidth($('cin-progress'), done.toFixed(1) + '%');
      setText('job-progress-text', Math.floor(done) + ' % din drum');
      setText('cin-progress-text', Math.floor(done) + ' % din drum');
      setText('job-total', num(f.job_distance_km) > 0 ? 'din ' + km(f.job_distance_km) : '');
      setText('job-eta', eta);
      setText('job-earnings', num(f.job_earnings) > 0 ? fmt(f.job_earnings) : '—');
      setLong('home-job', route + ' · ' + km(remaining));
      setLong('home-next-stop', f.destination || '?');
      setLong('home-next-km', km(remaining) + ' rămași');
      setLong('home-eta', eta);
      setLong('home-eta-note', avgSpeed() ? 'la media de ' + fmt(avgSpeed()) + ' km/h' : 'la viteza de acum');
      setLong('cin-route', route + ' · ' + (f.cargo || 'marfă'));
      setText('cin-left', km(remaining) + ' rămași');
      setText('cin-eta', eta === '—' ? '—' : 'încă ' + eta);
      setLong('cin-cargo', f.cargo || '—');
    } else {
      setLong('home-job', 'Nicio cursă activă');
      setLong('home-next-stop', '—');
      setLong('home-next-km', 'fără cursă');
      setLong('home-eta', '—');
      setLong('cin-route', 'Nicio cursă activă');
      setText('cin-progress-text', '—');
      setText('cin-left', '—');
      setText('cin-eta', '—');
      setWidth($('cin-progress'), '0%');
      setLong('cin-cargo', '—');
    }
  }

  // ---- screens and modes --------------------------------------------------------------
  function show(screen) {
    state.screen = screen;
    document.querySelectorAll('.screen').forEach((s) => s.classList.toggle('active', s.id === 'screen-' + screen));
  }
  function setMode(mode) {
    state.mode = mode;
    if (state.undrawn && !inPocket()) draw(state.tele);
    document.body.classList.toggle('mode-open', mode === 'open');
    document.body.classList.toggle('mode-pocket', mode === 'pocket');
    callBridge('set_mode', mode);
  }
  function pullOut() { setMode('open'); show('home'); }
  function phoneToggle() { if (state.mode === 'open') setMode('pocket'); else pullOut(); }

  // ---- dragging the window through the bridge ------------------------------------------
  function enableDrag(el) {
    let last = null;
    el.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || e.target.closest('button, input, label')) return;
      last = { x: e.screenX, y: e.screenY };
      el.setPointerCapture(e.pointerId);
    });
    el.addEventListener('pointermove', (e) => {
      if (!last) return;
      const dx = Math.trunc(e.screenX - last.x), dy = Math.trunc(e.screenY - last.y);
      if (dx === 0 && dy === 0) return;
      last = { x: last.x + dx, y: last.y + dy };
      callBridge('move_window', dx, dy);
    });
    const end = () => { if (last) { last = null; callBridge('save_position'); } };
    el.addEventListener('pointerup', end);
    el.addEventListener('pointercancel', end);
  }

  // ---- assistant ----------------------------------------------------------------------
  function addMessage(kind, text) {
    const m = document.createElement('div');
    m.className = 'msg ' + kind;
    m.textContent = text;
    $('chat').appendChild(m);
    $('chat').scrollTop = $('chat').scrollHeight;
    return m;
  }
  function speak(text) {
    if (!$('speak').checked || !text) return;
    const audio = new Audio('/api/tts?text=' + encodeURIComponent(text));
    audio.play().catch(() => {});
  }
  async function ask(question) {
    question = (question || '').trim();
    if (!question) return;
    addMessage('me', question);
    try {
      const r = await fetch('/api/siri', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ q: question, telemetry: assistantFrame() }) });
      if (!r.ok) throw new Error('HTTP ' + r.status);
      const j = await r.json();
      addMessage('bot', j.answer);
      speak(j.answer);
    } catch (e) {
      addMessage('note', 'Asistentul nu răspunde acum.');
    }
  }

  function wavFromSamples(chunks, rate) {
    const length = chunks.reduce((n, c) => n + c.length, 0);
    const buf = new ArrayBuffer(44 + length * 2);
    const v = new DataView(buf);
    const str = (o, s) => { for (let i = 0; i < s.length; i++) v.setUint8(o + i, s.charCodeAt(i)); };
    str(0, 'RIFF'); v.setUint32(4, 36 + length * 2, true); str(8, 'WAVE'); str(12, 'fmt ');
    v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
    v.setUint32(24, rate, true); v.setUint32(28, rate * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true);
    str(36, 'data'); v.setUint32(40, length * 2, true);
    let o = 44;
    for (const c of chunks) for (let i = 0; i < c.length; i++, o += 2) v.setInt16(o, Math.max(-1, Math.min(1, c[i])) * 0x7fff, true);
    return new Blob([buf], { type: 'audio/wav' });
  }

  const recorder = { active: null };
  async function startRecording() {
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (e) {
      addMessage('note', 'Microfonul nu este disponibil. Scrie întrebarea.');
      return;
    }
    const ctx = new (window.AudioContext || window.webkitAudioContext)();
    const source = ctx.createMediaStreamSource(stream);
    const proc = ctx.createScriptProcessor(4096, 1, 1);
    const chunks = [];
    proc.onaudioprocess = (e) => chunks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
    source.connect(proc);
    proc.connect(ctx.destination);
    $('mic').classList.add('recording');
    const note = addMessage('note', 'Te ascult…');
    const stop = async () => {
      if (recorder.active !== stop) return;
      recorder.active = null;
      clearTimeout(timer);
      $('mic').classList.remove('recording');
      proc.disconnect(); source.disconnect();
      stream.getTracks().forEach((t) => t.stop());
      const rate = ctx.sampleRate;
      ctx.close();
      note.textContent = 'Procesez…';
      try {
        const r = await fetch('/api/stt', { method: 'POST', headers: { 'Content-Type': 'audio/wav' }, body: wavFromSamples(chunks, rate) });
        if (!r.ok) throw new Error('HTTP ' + r.status);
        const j = await r.json();
        note.remove();
        if (j.status === 'ok' && j.text) ask(j.text);
        else if (j.status === 'unrecognized') addMessage('note', 'Nu am înțeles. Încearcă din nou.');
        else addMessage('note', 'Recunoașterea vocală nu răspunde: ' + (j.error || ''));
      } catch (e) {
        note.textContent = 'Recunoașterea vocală nu răspunde.';
      }
    };
    const timer = setTimeout(stop, 5000);
    recorder.active = stop;
  }

  // ---- settings -----------------------------------------------------------------------
  let volumeTimer = null;
  function applyVolume() {
    const level = num($('volume').value, 100) / 100;
    const muted = $('mute').checked;
    setText('volume-value', fmt(level * 100) + ' %');
    clearTimeout(volumeTimer);
    volumeTimer = setTimeout(() => {
      if (window.bridge) callBridge('set_app_volume', level, muted);
      else fetch('/api/volume?level=' + level + '&mute=' + (muted ? 1 : 0)).catch(() => {});
    }, 120);
  }
  function setCinema(on) {
    document.body.classList.toggle('landscape', on);
    if (state.undrawn && !inPocket()) draw(state.tele);
    $('cinema').checked = on;
    callBridge('set_orientation', on ? 'landscape' : 'portrait');
  }

  // ---- start --------------------------------------------------------------------------
  async function start() {
    if (state.bridgeUp) return;
    state.bridgeUp = true;
    clearInterval(pollTimer);
    const boot = await callBridge('bootstrap');
    if (boot && typeof boot === 'object') {
      renderIdentity(boot);
      renderTelemetry(boot.telemetry);
    }
  }
  // Without a host (the page opened in a browser) the telemetry endpoint keeps it alive; with
  // one, the pushes do and the poll stops.
  let pollTimer = null;
  function pollWithoutBridge() {
    if (window.bridge) return;
    fetch('/api/telemetry').then((r) => r.json()).then(renderTelemetry).catch(() => {});
  }

  window.pullOut = pullOut;
  window.__phoneToggle = phoneToggle;
  window.__phoneIdentity = renderIdentity;
  window.__phoneTelemetry = function (frame) {
    renderTelemetry(frame);
    if (frame && frame._bench_t !== undefined) {
      (window.__benchEchoes = window.__benchEchoes || []).push([frame._bench_t, Date.now()]);
    }
  };

  document.addEventListener('DOMContentLoaded', () => {
    // The clock shows minutes: it wakes when the minute turns, and only while the page is seen;
    // a hidden phone wakes for nothing.
    let clockTimer = null;
    const runClock = () => {
      clearTimeout(clockTimer);
      clockTimer = null;
      if (document.hidden) return;
      for (const id of ['clock', 'pocket-time', 'cin-clock']) setText(id, clockText());
      clockTimer = setTimeout(runClock, 60000 - (Date.now() % 60000) + 20);
    };
    runClock();
    document.addEventListener('visibilitychange', runClock);
    document.querySelectorAll('[data-open]').forEach((b) => b.addEventListener('click', () => show(b.dataset.open)));
    document.querySelectorAll('.back').forEach((b) => b.addEventListener('click', () => show('home')));
    $('pocket').addEventListener('click', pullOut);
    document.querySelectorAll('.drag-handle').forEach(enableDrag);
    $('ask-form').addEventListener('submit', (e) => { e.preventDefault(); const q = $('ask-input').value; $('ask-input').value = ''; ask(q); });
    $('mic').addEventListener('click', () => (recorder.active ? recorder.active() : startRecording()));
    $('volume').addEventListener('input', applyVolume);
    $('mute').addEventListener('change', applyVolume);
    $('cinema').addEventListener('change', (e) => setCinema(e.target.checked));
    $('to-portrait').addEventListener('click', () => setCinema(false));
    document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && document.body.classList.contains('landscape')) setCinema(false); });
    $('to-pocket').addEventListener('click', () => setMode('pocket'));
    $('to-hide').addEventListener('click', () => callBridge('set_mode', 'hide'));
    $('open-site').addEventListener('click', () => {
      const site = (state.identity && state.identity.siteBase) || '';
      if (site) callBridge('open_external', site);
    });
    if (window.bridge) start();
    else {
      window.addEventListener('bridgeready', start);
      pollTimer = setInterval(pollWithoutBridge, 1000);
    }
  });
})();
