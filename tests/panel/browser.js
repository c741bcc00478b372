'use strict';
// The page in a real browser: Debian's Chromium, driven by puppeteer-core (which never
// downloads a browser of its own), against a panel served by the test.
//   node browser.js CONFIG.json
// CONFIG: {port, key, profile, stage, stageSegment, stageRgb, liveRgb, screenshots}
// Prints "ESPERANDO-TIRA-NUEVA" when it waits for the test to send the frame liveRgb, and
// "NAVEGADOR BIEN" once every check held; any failure ends it with status 1.
const fs = require('fs');
const path = require('path');
const puppeteer = require(path.join(__dirname, '..', 'peer', 'node_modules', 'puppeteer-core'));
const {checkRefusals} = require('./http_checks.js');

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const base = 'http://127.0.0.1:' + config.port + '/';

function check(ok, what) {
  if (!ok) throw new Error(what);
}

async function waitFor(page, fn, args, what, timeout = 10000) {
  try {
    await page.waitForFunction(fn, {timeout, polling: 50}, ...args);
  } catch (e) {
    throw new Error('no llegó a verse: ' + what);
  }
}

// The canvas of (key, segment) holds exactly these bytes, one pixel per LED.
function stripShows(key, segment, rgb) {
  const c = document.querySelector('canvas.tira[data-clave="' + CSS.escape(key) + '"][data-segmento="' + segment + '"]');
  if (!c || c.width * 3 !== rgb.length) return false;
  const px = c.getContext('2d').getImageData(0, 0, c.width, 1).data;
  for (let i = 0; i < c.width; i++) {
    if (px[i * 4] !== rgb[i * 3] || px[i * 4 + 1] !== rgb[i * 3 + 1] || px[i * 4 + 2] !== rgb[i * 3 + 2] ||
        px[i * 4 + 3] !== 255) return false;
  }
  return true;
}

async function main() {
  await checkRefusals(config.port, config.key);

  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: false,  // the flag below says it, as Debian's Chromium takes it
    userDataDir: config.profile,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--window-size=1200,900'],
  });
  const problems = [];
  try {
    const page = await browser.newPage();
    await page.setViewport({width: 1200, height: 900});
    page.on('console', (m) => {
      if (m.type() === 'error' || /Content.Security.Policy/i.test(m.text())) problems.push('consola: ' + m.text());
    });
    page.on('pageerror', (e) => problems.push('error en la página: ' + e.message));
    page.on('requestfailed', (r) => {
      if (!r.url().endsWith('/api/eventos')) problems.push('petición fallida: ' + r.url());
    });

    // Opened as the window's button opens it: the key in the fragment, taken in and removed.
    await page.goto(base + '#clave=' + config.key, {waitUntil: 'load'});
    await waitFor(page, () => document.querySelectorAll('.dispositivo').length === 3, [], 'los tres dispositivos');
    check(await page.evaluate(() => location.hash === '' && location.href.indexOf('clave') < 0),
        'la clave sigue en la dirección');

    // Estado: the server as the connector masked it.
    check((await page.$eval('#e-servidor', (e) => e.textContent)) === 'https://sala:***@servidor.local:3000',
        'el servidor no se ve enmascarado');

    // Dispositivos: which one does not answer, and why.
    const cards = await page.$$eval('.dispositivo', (list) => list.map((c) => ({
      text: c.textContent, down: c.classList.contains('no-responde')})));
    check(cards[0].text.includes('tira-escenario') && cards[0].text.includes('Responde') && !cards[0].down,
        'tira-escenario no se ve respondiendo: ' + cards[0].text);
    check(cards[1].text.includes('barra-bar') && cards[1].text.includes('No responde') && cards[1].down,
        'barra-bar no se ve sin responder: ' + cards[1].text);
    check(cards[1].text.includes('No contesta: tiempo de espera agotado (3 s)'), 'falta el error de barra-bar');
    check(cards[0].text.includes('Efecto 12 «Arcoíris»'), 'falta el efecto del segmento 0');
    check(cards[2].text.includes('Lo usa el juego taptap'), 'falta el juego del segmento de la puerta');

    // The strip: the canvas holds the frame the source gave, byte for byte; then a new frame.
    await waitFor(page, stripShows, [config.stage, config.stageSegment, config.stageRgb], 'la tira del escenario');
    console.log('ESPERANDO-TIRA-NUEVA');
    await waitFor(page, stripShows, [config.stage, config.stageSegment, config.liveRgb], 'la tira nueva en vivo');

    // Actividad: the failed command stands out with its error; the filters.
    const failed = await page.$$eval('#tabla-actividad tr.fallo', (rows) => rows.map((r) => r.textContent));
    check(failed.length === 1 && failed[0].includes('Falló: No contesta: tiempo de espera agotado (3 s)') &&
        failed[0].includes('barra-bar'), 'la orden fallida no se ve con su error: ' + JSON.stringify(failed));
    await page.click('#solo-fallos');
    check((await page.$$('#tabla-actividad tr')).length === 1, 'el filtro de fallidas deja otras filas');
    await page.click('#solo-fallos');
    await page.select('#filtro-dispositivo', 'tira-escenario');
    const rows = await page.$$eval('#tabla-actividad tr', (list) => list.map((r) => r.textContent));
    check(rows.length === 2 && rows.every((r) => r.includes('tira-escenario')), 'el filtro por dispositivo falla');
    await page.select('#filtro-dispositivo', '');

    // Juegos and Registro.
    check((await page.$eval('#lista-juegos', (e) => e.textContent)).includes('Tap tap: activo · objetivo 40 · actual 17'),
        'falta el juego');
    check((await page.$eval('#lineas', (e) => e.textContent)).includes('Dispositivos actualizados: 3'), 'falta el registro');
    await page.type('#filtro-registro', 'barra');
    const shown = (await page.$eval('#lineas', (e) => e.textContent)).split('\n');
    check(shown.length === 2 && shown.every((l) => l.includes('barra')), 'el filtro del registro falla: ' + shown);

    if (config.screenshots) {
      // The pictures as a user first sees the page: no filter, at the top, the index in its place.
      await page.evaluate(() => {
        const filter = document.getElementById('filtro-registro');
        filter.value = '';
        filter.dispatchEvent(new Event('input'));
        filter.blur();
        document.getElementById('indice').style.position = 'static';
        window.scrollTo(0, 0);
      });
      await page.screenshot({path: path.join(config.screenshots, 'panel-pagina.png'), fullPage: true});
      await (await page.$('#dispositivos')).screenshot({path: path.join(config.screenshots, 'panel-dispositivos.png')});
      await (await page.$('#actividad')).screenshot({path: path.join(config.screenshots, 'panel-actividad.png')});
      await page.evaluate(() => { document.getElementById('indice').style.position = ''; });
    }

    // Probar: behind a confirmation; cancelled, nothing happens.
    const stageProbe = '.dispositivo[data-clave="' + config.stage + '"] button.probar';
    await page.click(stageProbe);
    check(await page.$eval('#confirmar', (d) => d.open), 'Probar no pide confirmación');
    await page.click('#confirmar-no');
    await page.click(stageProbe);
    await page.click('#confirmar-si');
    await waitFor(page, (key) => {
      const p = document.querySelector('.dispositivo[data-clave="' + key + '"] .resultado-accion');
      return p && !p.hidden && p.textContent === 'Hecho';
    }, [config.stage], 'el resultado de Probar');

    // Servidor: the form posts to the connector and shows its answer.
    await page.type('#s-url', 'http://192.168.1.20:3000');
    await page.$eval('#s-instancia', (e) => { e.value = ''; });
    await page.type('#s-instancia', 'sala-norte');
    await page.click('#form-servidor button');
    await waitFor(page, () => document.getElementById('s-resultado').textContent === 'Hecho', [], 'la respuesta del servidor');

    // Another origin (the same server named localhost) cannot read the page's data, even with
    // the key: the browser asks first, and no answer allows it.
    const other = await browser.newPage();
    await other.goto('http://localhost:' + config.port + '/', {waitUntil: 'load'});
    const crossRead = await other.evaluate(async (port, key) => {
      try {
        const r = await fetch('http://127.0.0.1:' + port + '/api/estado', {headers: {'X-Velarix-Secret': key}});
        return 'leído ' + r.status;
      } catch (e) {
        return 'bloqueado';
      }
    }, config.port, config.key);
    check(crossRead === 'bloqueado', 'otro origen pudo leer el estado: ' + crossRead);
    // Opened without the key, the page asks for it and shows nothing.
    check(await other.$eval('#acceso', (e) => !e.hidden) && await other.$eval('#panel', (e) => e.hidden),
        'sin clave, la página no la pide');
    await other.close();

    check(problems.length === 0, 'problemas en la página:\n' + problems.join('\n'));
  } finally {
    await browser.close();
  }
}

main().then(
  () => { console.log('NAVEGADOR BIEN'); process.exit(0); },
  (e) => { console.error('FALLO: ' + (e && e.stack || e)); process.exit(1); });
