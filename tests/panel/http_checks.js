'use strict';
// The page's refusals as any HTTP client meets them (no browser): a request without the key or
// with a wrong one, a foreign Host, an action without the key, not JSON or not a POST; and no
// answer that another origin could read (no CORS header) or that lacks the page's policy.
//   node http_checks.js PORT KEY          exits 0 and prints "HTTP BIEN" when every rule holds
const http = require('http');

function request(port, {method = 'GET', path, headers = {}, body}) {
  if (body !== undefined) headers = Object.assign({'Content-Length': Buffer.byteLength(body)}, headers);
  return new Promise((resolve, reject) => {
    const req = http.request({host: '127.0.0.1', port, method, path, headers, agent: false}, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => resolve({status: res.statusCode, headers: res.headers, body: data}));
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('sin respuesta: ' + method + ' ' + path)));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

async function checkRefusals(port, key) {
  const host = '127.0.0.1:' + port;
  const form = JSON.stringify({url: 'http://192.168.1.10:3000', instancia: 'sala-2'});
  const cases = [
    ['sin clave', {path: '/api/estado', headers: {Host: host}}, 403],
    ['clave equivocada', {path: '/api/estado', headers: {Host: host, 'X-Velarix-Secret': '0'.repeat(64)}}, 403],
    ['clave en la dirección', {path: '/api/estado?clave=' + key, headers: {Host: host}}, 403],
    ['Host ajeno', {path: '/api/estado', headers: {Host: 'evil.example:' + port, 'X-Velarix-Secret': key}}, 421],
    ['Host ajeno a la página', {path: '/', headers: {Host: 'evil.example:' + port}}, 421],
    ['Host con otro puerto', {path: '/api/estado', headers: {Host: '127.0.0.1:1', 'X-Velarix-Secret': key}}, 421],
    ['POST sin clave', {method: 'POST', path: '/api/servidor',
      headers: {Host: host, 'Content-Type': 'application/json'}, body: form}, 403],
    ['POST que no es JSON', {method: 'POST', path: '/api/servidor',
      headers: {Host: host, 'X-Velarix-Secret': key, 'Content-Type': 'application/x-www-form-urlencoded'},
      body: 'url=http%3A%2F%2Fx'}, 415],
    ['POST de otro origen', {method: 'POST', path: '/api/servidor',
      headers: {Host: host, 'X-Velarix-Secret': key, 'Content-Type': 'application/json', Origin: 'http://evil.example'},
      body: form}, 403],
    ['GET de una acción', {path: '/api/servidor', headers: {Host: host, 'X-Velarix-Secret': key}}, 405],
    ['consulta previa de otro origen', {method: 'OPTIONS', path: '/api/servidor',
      headers: {Host: host, Origin: 'http://evil.example', 'Access-Control-Request-Method': 'POST',
        'Access-Control-Request-Headers': 'x-velarix-secret'}}, 405],
    ['cuerpo demasiado grande', {method: 'POST', path: '/api/servidor',
      headers: {Host: host, 'X-Velarix-Secret': key, 'Content-Type': 'application/json'},
      body: '{"url":"' + 'a'.repeat(20000) + '","instancia":""}'}, 413],
    ['cuerpo de longitud no dicha', {method: 'POST', path: '/api/servidor',
      headers: {Host: host, 'X-Velarix-Secret': key, 'Content-Type': 'application/json', 'Transfer-Encoding': 'chunked'},
      body: form}, 411],
    ['la clave correcta', {path: '/api/estado', headers: {Host: host, 'X-Velarix-Secret': key}}, 200],
    ['la página', {path: '/', headers: {Host: 'localhost:' + port}}, 200],
  ];
  const failures = [];
  for (const [name, req, want] of cases) {
    const res = await request(port, req);
    if (res.status !== want) failures.push(name + ': ' + res.status + ' en lugar de ' + want);
    for (const h of Object.keys(res.headers)) {
      if (h.startsWith('access-control-')) failures.push(name + ': cabecera ' + h);
    }
    if (!(res.headers['content-security-policy'] || '').includes("default-src 'none'")) {
      failures.push(name + ': sin Content-Security-Policy');
    }
    if (res.body.includes(key) || JSON.stringify(res.headers).includes(key)) failures.push(name + ': repite la clave');
  }
  if (failures.length) throw new Error(failures.join('\n'));
}

module.exports = {request, checkRefusals};

if (require.main === module) {
  checkRefusals(Number(process.argv[2]), process.argv[3]).then(
    () => { console.log('HTTP BIEN'); process.exit(0); },
    (e) => { console.error('FALLO: ' + e.message); process.exit(1); });
}
