'use strict';
// The connector's local page. The key comes once in the address's fragment (which the browser
// never sends), is kept in this tab's sessionStorage and goes with every request in a header.
// Live updates arrive as Server-Sent Events read through fetch, which can carry that header.

const KEY_STORE = 'velarix-panel-clave';
const HEADER = 'X-Velarix-Secret';
const ACTIVITY_KEPT = 500;
const LOG_KEPT = 1000;

const $ = (id) => document.getElementById(id);

let key = null;
let devices = [];
const frames = new Map();        // "clave|segmento" -> {v, rgb: Uint8Array}
const canvases = new Map();      // "clave|segmento" -> canvas
let activity = [];
let lastActivity = 0;
let logLines = [];
let lastLog = 0;
const results = new Map();       // "clave" -> the last action's reply, shown until replaced

function takeKey() {
  const m = /(?:^#|&)clave=([0-9a-f]{64})(?:&|$)/.exec(location.hash);
  if (m) {
    sessionStorage.setItem(KEY_STORE, m[1]);
    history.replaceState(null, '', location.pathname + location.search);
  }
  return sessionStorage.getItem(KEY_STORE);
}

class KeyRefused extends Error {}

async function api(path, options = {}) {
  const headers = Object.assign({[HEADER]: key}, options.headers || {});
  const res = await fetch(path, Object.assign({}, options, {headers, cache: 'no-store', credentials: 'omit'}));
  if (res.status === 403) throw new KeyRefused();
  return res;
}

async function apiJson(path) {
  const res = await api(path);
  if (!res.ok) throw new Error(path + ': ' + res.status);
  return res.json();
}

async function post(path, body) {
  const res = await api(path, {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(body),
  });
  let reply = {};
  try { reply = await res.json(); } catch (e) { /* no JSON body */ }
  if (!res.ok) return {ok: false, texto: reply.error || ('Error ' + res.status)};
  return reply;
}

function askKey(refused) {
  sessionStorage.removeItem(KEY_STORE);
  key = null;
  $('panel').hidden = true;
  $('indice').hidden = true;
  $('acceso').hidden = false;
  const aviso = $('aviso-clave');
  aviso.hidden = !refused;
  aviso.textContent = refused ? 'La clave no es la de este conector.' : '';
  setLink(false);
}

function setLink(up) {
  const badge = $('enlace');
  badge.textContent = up ? 'Conectado al conector' : 'Sin conexión con el conector';
  badge.className = 'insignia ' + (up ? 'encendida' : 'apagada');
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function time(seconds) {
  return new Date(seconds * 1000).toLocaleTimeString('es-ES');
}

function duration(seconds) {
  let s = Math.floor(seconds);
  const d = Math.floor(s / 86400); s -= d * 86400;
  const h = Math.floor(s / 3600); s -= h * 3600;
  const m = Math.floor(s / 60); s -= m * 60;
  const parts = [];
  if (d) parts.push(d + (d === 1 ? ' día' : ' días'));
  if (d || h) parts.push(h + ' h');
  if (d || h || m) parts.push(m + ' min');
  parts.push(s + ' s');
  return parts.join(' ');
}

function ms(value) {
  return value === null || value === undefined ? '—' : (Math.round(value * 10) / 10).toLocaleString('es-ES') + ' ms';
}

// Estado

function showStatus(s) {
  $('e-conexion').textContent = s.conexion || '—';
  $('e-servidor').textContent = s.servidor || '(sin servidor)';
  $('e-latencia').textContent = ms(s.latencia_ms);
  $('e-calidad').textContent = s.calidad || '—';
  $('e-instancia').textContent = s.instancia || '(ninguna)';
  $('e-version').textContent = s.version || '—';
  $('e-marcha').textContent = duration(s.en_marcha_s || 0);
  $('e-configuracion').textContent = s.configuracion || '—';
  $('e-registro').textContent = s.registro || '(sin archivo de registro)';
  $('descargar').disabled = !s.registro;
  const lost = $('e-perdidos');
  lost.hidden = !s.eventos_perdidos;
  lost.textContent = 'Esta página perdió ' + s.eventos_perdidos + ' actualizaciones por ir lenta; se recargó lo que faltaba.';
}

// Dispositivos

function stripKey(clave, segmento) { return clave + '|' + segmento; }

function canvasFor(clave, segmento) {
  const k = stripKey(clave, segmento);
  let c = canvases.get(k);
  if (!c) {
    c = el('canvas', 'tira');
    c.dataset.clave = clave;
    c.dataset.segmento = String(segmento);
    c.width = 1;
    c.height = 1;
    canvases.set(k, c);
  }
  const f = frames.get(k);
  if (f) draw(c, f.rgb);
  return c;
}

// One canvas pixel per LED, stretched by the style sheet: what the canvas holds is exactly the
// frame that was sent.
function draw(canvas, rgb) {
  const leds = Math.floor(rgb.length / 3);
  if (leds === 0) return;
  if (canvas.width !== leds) canvas.width = leds;
  const ctx = canvas.getContext('2d');
  const image = ctx.createImageData(leds, 1);
  for (let i = 0; i < leds; i++) {
    image.data[i * 4] = rgb[i * 3];
    image.data[i * 4 + 1] = rgb[i * 3 + 1];
    image.data[i * 4 + 2] = rgb[i * 3 + 2];
    image.data[i * 4 + 3] = 255;
  }
  ctx.putImageData(image, 0, 0);
}

function decode(b64) {
  const text = atob(b64);
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out;
}

function takeFrames(list) {
  for (const f of list) {
    const k = stripKey(f.clave, f.segmento);
    const known = frames.get(k);
    if (known && known.v >= f.v) continue;
    const entry = {v: f.v, rgb: decode(f.rgb)};
    frames.set(k, entry);
    const c = canvases.get(k);
    if (c) draw(c, entry.rgb);
    else if (devices.some((d) => d.clave === f.clave)) showDevices(devices);
  }
}

function segmentText(s) {
  if (s.juego) return 'Lo usa el juego ' + s.juego;
  if (s.efecto) return 'Efecto ' + s.efecto + (s.nombre ? ' «' + s.nombre + '»' : '');
  return 'Sin efecto del conector';
}

function showDevices(list) {
  devices = list;
  const box = $('lista-dispositivos');
  box.textContent = '';
  $('sin-dispositivos').hidden = list.length > 0;
  for (const d of list) {
    const card = el('article', 'dispositivo');
    card.dataset.clave = d.clave;
    if (d.responde === false) card.classList.add('no-responde');
    const head = el('div', 'cabecera');
    head.append(el('h3', '', d.id || d.clave), el('span', 'url', d.url));
    const state = d.responde === true ? ['si', 'Responde'] : d.responde === false ? ['no', 'No responde'] : ['', 'Sin comprobar'];
    head.append(el('span', 'estado-dispositivo ' + state[0], state[1]));
    const actions = el('span', 'acciones');
    const read = el('button', '', 'Leer ahora');
    read.type = 'button';
    read.addEventListener('click', () => readDevice(d, read));
    const probe = el('button', 'probar', 'Probar');
    probe.type = 'button';
    probe.addEventListener('click', () => confirmProbe(d, probe));
    actions.append(read, probe);
    head.append(actions);
    card.append(head);

    const facts = [];
    if (d.leido) facts.push('Última lectura: ' + time(d.leido));
    if (d.responde === true) facts.push('ida y vuelta ' + ms(d.ida_y_vuelta_ms));
    if (facts.length) card.append(el('p', 'detalle', facts.join(' · ')));
    if (d.error) card.append(el('p', 'detalle error', d.error));
    const result = el('p', 'detalle resultado-accion');
    result.hidden = true;
    card.append(result);
    if (results.has(d.clave)) paintResult(result, results.get(d.clave));

    // The device's segments, and any segment the connector has sent frames to.
    const segments = d.segmentos.map((s) => s.segmento);
    for (const k of frames.keys()) {
      const [clave, seg] = splitStripKey(k);
      if (clave === d.clave && !segments.includes(seg)) segments.push(seg);
    }
    segments.sort((a, b) => a - b);
    for (const seg of segments) {
      const info = d.segmentos.find((s) => s.segmento === seg);
      const row = el('div', 'segmento');
      row.append(el('div', 'que', 'Segmento ' + seg + ': ' + (info ? segmentText(info) : 'sin datos')));
      row.append(canvasFor(d.clave, seg));
      card.append(row);
    }
    box.append(card);
  }
  fillDeviceFilter();
}

function splitStripKey(k) {
  const i = k.lastIndexOf('|');
  return [k.slice(0, i), Number(k.slice(i + 1))];
}

function actionResult(d, reply) {
  results.set(d.clave, reply);
  for (const card of document.querySelectorAll('.dispositivo')) {
    if (card.dataset.clave === d.clave) paintResult(card.querySelector('.resultado-accion'), reply);
  }
}

function paintResult(p, reply) {
  p.hidden = false;
  p.className = 'detalle resultado-accion ' + (reply.ok ? 'bien' : 'error');
  p.textContent = reply.texto || (reply.ok ? 'Hecho' : 'No se pudo');
}

async function readDevice(d, button) {
  button.disabled = true;
  try {
    actionResult(d, await post('/api/dispositivos/leer', {clave: d.clave}));
    showDevices(await apiJson('/api/dispositivos'));
  } catch (e) {
    if (e instanceof KeyRefused) askKey(true);
  } finally {
    button.disabled = false;
  }
}

function confirmProbe(d, button) {
  const dialog = $('confirmar');
  $('confirmar-texto').textContent = '¿Probar «' + (d.id || d.clave) + '»? Sus segmentos parpadearán en blanco un ' +
      'momento y después volverán a mostrar lo que mostraban.';
  const yes = $('confirmar-si');
  const no = $('confirmar-no');
  const close = (go) => {
    yes.onclick = null;
    no.onclick = null;
    dialog.close();
    if (go) probeDevice(d, button);
  };
  yes.onclick = () => close(true);
  no.onclick = () => close(false);
  dialog.showModal();
}

async function probeDevice(d, button) {
  button.disabled = true;
  try {
    actionResult(d, await post('/api/dispositivos/probar', {clave: d.clave}));
  } catch (e) {
    if (e instanceof KeyRefused) askKey(true);
  } finally {
    button.disabled = false;
  }
}

// Actividad

function fillDeviceFilter() {
  const select = $('filtro-dispositivo');
  const chosen = select.value;
  const names = new Set(devices.map((d) => d.id || d.clave));
  for (const a of activity) if (a.dispositivo) names.add(a.dispositivo);
  const have = Array.from(select.options).slice(1).map((o) => o.value);
  const want = Array.from(names).sort();
  if (have.join('\n') === want.join('\n')) return;
  select.length = 1;
  for (const n of want) select.append(new Option(n, n));
  select.value = want.includes(chosen) ? chosen : '';
}

function takeActivity(list, whole) {
  if (whole) activity = [];
  for (const a of list) if (a.n > lastActivity || whole) activity.push(a);
  if (activity.length) lastActivity = Math.max(lastActivity, activity[activity.length - 1].n);
  if (activity.length > ACTIVITY_KEPT) activity = activity.slice(activity.length - ACTIVITY_KEPT);
  fillDeviceFilter();
  showActivity();
}

function showActivity() {
  const device = $('filtro-dispositivo').value;
  const failedOnly = $('solo-fallos').checked;
  const body = $('tabla-actividad');
  body.textContent = '';
  const rows = activity.filter((a) => (!device || a.dispositivo === device) && (!failedOnly || !a.ok));
  for (let i = rows.length - 1; i >= 0; i--) {
    const a = rows[i];
    const tr = el('tr', a.ok ? 'correcta' : 'fallo');
    tr.append(el('td', '', time(a.hora)), el('td', '', a.accion), el('td', '', a.dispositivo || '—'),
        el('td', '', ms(a.duracion_ms)),
        el('td', 'resultado', a.ok ? 'Correcta' : 'Falló: ' + (a.error || 'sin detalle')));
    body.append(tr);
  }
  $('sin-actividad').hidden = activity.length > 0;
}

// Juegos

function showGames(list) {
  const box = $('lista-juegos');
  box.textContent = '';
  $('sin-juegos').hidden = list.length > 0;
  for (const g of list) {
    const div = el('div', 'juego');
    const where = g.dispositivo ? ' · ' + g.dispositivo + ', segmento ' + g.segmento : '';
    div.append(el('div', '', (g.juego === 'taptap' ? 'Tap tap' : g.juego === 'contador' ? 'Contador' : g.juego) +
        ': ' + (g.activo ? 'activo' : 'inactivo') + ' · objetivo ' + g.objetivo + ' · actual ' + g.actual + where));
    const bar = el('div', 'barra');
    const fill = el('div');
    fill.style.width = (g.objetivo > 0 ? Math.min(100, Math.max(0, 100 * g.actual / g.objetivo)) : 0) + '%';
    bar.append(fill);
    div.append(bar);
    box.append(div);
  }
}

// Registro

function takeLog(list, whole) {
  if (whole) logLines = [];
  for (const l of list) if (l.n > lastLog || whole) logLines.push(l);
  if (logLines.length) lastLog = Math.max(lastLog, logLines[logLines.length - 1].n);
  if (logLines.length > LOG_KEPT) logLines = logLines.slice(logLines.length - LOG_KEPT);
  showLog();
}

function showLog() {
  const filter = $('filtro-registro').value.toLowerCase();
  const pre = $('lineas');
  pre.textContent = logLines.filter((l) => !filter || l.texto.toLowerCase().includes(filter)).map((l) => l.texto).join('\n');
  if ($('seguir').checked) pre.scrollTop = pre.scrollHeight;
}

async function downloadLog() {
  try {
    const res = await api('/api/registro/archivo');
    if (!res.ok) return;
    const url = URL.createObjectURL(await res.blob());
    const a = el('a');
    a.href = url;
    a.download = 'connector.log';
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  } catch (e) {
    if (e instanceof KeyRefused) askKey(true);
  }
}

// Servidor

async function changeServer(event) {
  event.preventDefault();
  const out = $('s-resultado');
  const button = event.target.querySelector('button');
  button.disabled = true;
  out.hidden = false;
  out.className = 'nota';
  out.textContent = 'Guardando…';
  try {
    const reply = await post('/api/servidor', {url: $('s-url').value.trim(), instancia: $('s-instancia').value.trim()});
    out.className = reply.ok ? 'bien' : 'error';
    out.textContent = reply.texto || (reply.ok ? 'Guardado' : 'No se pudo guardar');
  } catch (e) {
    if (e instanceof KeyRefused) askKey(true);
    else { out.className = 'error'; out.textContent = 'El conector no contesta.'; }
  } finally {
    button.disabled = false;
  }
}

// Everything at once, then what changes through the stream.

async function loadAll() {
  const [status, list, games, strips, acts, lines] = await Promise.all([
    apiJson('/api/estado'), apiJson('/api/dispositivos'), apiJson('/api/juegos'), apiJson('/api/tiras'),
    apiJson('/api/actividad'), apiJson('/api/registro')]);
  showStatus(status);
  takeFrames(strips);
  showDevices(list);
  showGames(games);
  takeActivity(acts, true);
  takeLog(lines, true);
  const form = $('form-servidor');
  if (!form.dataset.filled) {
    form.dataset.filled = '1';
    $('s-instancia').value = status.instancia || '';
  }
}

function onEvent(block) {
  let name = 'message';
  let data = '';
  for (const line of block.split('\n')) {
    if (line.startsWith('event: ')) name = line.slice(7);
    else if (line.startsWith('data: ')) data += line.slice(6);
  }
  if (!data) return;
  const value = JSON.parse(data);
  switch (name) {
    case 'tiras': takeFrames(value); break;
    case 'registro': takeLog(value, false); break;
    case 'actividad': takeActivity(value, false); break;
    case 'estado': showStatus(value); break;
    case 'dispositivos': showDevices(value); break;
    case 'juegos': showGames(value); break;
    case 'perdidos': loadAll().catch(() => {}); break;
  }
}

const sleep = (t) => new Promise((r) => setTimeout(r, t));

async function follow() {
  while (key) {
    try {
      const res = await api('/api/eventos');
      if (!res.ok) throw new Error('eventos: ' + res.status);
      // Loaded once the stream is open, so that nothing falls between the two.
      await loadAll();
      $('panel').hidden = false;
      $('indice').hidden = false;
      $('acceso').hidden = true;
      setLink(true);
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buffer = '';
      for (;;) {
        const {value, done} = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, {stream: true});
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          onEvent(block);
        }
      }
    } catch (e) {
      if (e instanceof KeyRefused) { askKey(true); return; }
    }
    setLink(false);
    await sleep(2000);
  }
}

function start() {
  key = takeKey();
  $('form-clave').addEventListener('submit', (event) => {
    event.preventDefault();
    const typed = $('clave').value.trim().toLowerCase();
    if (!/^[0-9a-f]{64}$/.test(typed)) { askKey(true); return; }
    sessionStorage.setItem(KEY_STORE, typed);
    key = typed;
    $('clave').value = '';
    follow();
  });
  $('filtro-dispositivo').addEventListener('change', showActivity);
  $('solo-fallos').addEventListener('change', showActivity);
  $('filtro-registro').addEventListener('input', showLog);
  $('seguir').addEventListener('change', showLog);
  $('descargar').addEventListener('click', downloadLog);
  $('form-servidor').addEventListener('submit', changeServer);
  if (key) follow(); else askKey(false);
}

start();
