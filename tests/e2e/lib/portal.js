// A portal client for the black-box tests: discovery over HTTP, raw exchanges for
// exact bytes, WebSocket opening with an Origin, and RS256 tokens signed with a
// key pair made at test time (node:crypto). Only 127.0.0.1 is ever contacted.
//
//   const portal = require('./lib/portal');
//   const found = await portal.discover();               // { port, body, status, headers }
//   const keys = portal.makeKeyPair();                   // { privateKey, publicKeyPem }
//   portal.writePortalJson(configDir, { publicKeyPem: keys.publicKeyPem });
//   const jwt = portal.signToken(keys.privateKey, portal.portalClaims({ installToken }));
//   const ws = await portal.openWebSocket(found.port);   // Origin: the portal origin
//   const msg = await portal.nextMessage(ws);
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');

const HOST = '127.0.0.1';
const PORTS = Array.from({ length: 11 }, (_, i) => 7866 + i);
const PORTAL_ORIGIN = 'https://portal.corvella.app';
const PORTAL_ISSUER = 'corvella-portal';
const AUDIENCE = 'corvella-sonobridge';

function loadWs() {
  try {
    return require('ws');
  } catch (e) {
    throw new Error("the npm package 'ws' is missing: run `npm ci --prefix tests/e2e` (lib/node_env.sh does it)");
  }
}

// One HTTP request; resolves { status, headers, rawHeaders, body } or rejects.
function httpRequest({ port, method = 'GET', path: urlPath = '/version', headers = {}, timeoutMs = 2000 }) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: HOST, port, method, path: urlPath, headers, agent: false, timeout: timeoutMs },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () =>
          resolve({
            status: res.statusCode,
            headers: res.headers,
            rawHeaders: res.rawHeaders,
            body: Buffer.concat(chunks).toString('utf8'),
          }),
        );
        res.on('error', reject);
      },
    );
    req.on('timeout', () => req.destroy(new Error(`timeout after ${timeoutMs} ms`)));
    req.on('error', reject);
    req.end();
  });
}

// Probes the ports in order as the portal does; resolves the first that answers
// `GET /version` with our program's body: { port, status, headers, body } (body
// parsed). Rejects when none answers.
async function discover({ ports = PORTS, origin = PORTAL_ORIGIN, timeoutMs = 1000 } = {}) {
  const failures = [];
  for (const port of ports) {
    try {
      const r = await httpRequest({ port, headers: origin ? { Origin: origin } : {}, timeoutMs });
      if (r.status !== 200) {
        failures.push(`${port}: status ${r.status}`);
        continue;
      }
      const body = JSON.parse(r.body);
      if (body.name === 'corvella-sonobridge') return { port, status: r.status, headers: r.headers, body, raw: r.body };
      failures.push(`${port}: another program`);
    } catch (e) {
      failures.push(`${port}: ${e.code || e.message}`);
    }
  }
  throw new Error(`no corvella-sonobridge on ${HOST}:${ports[0]}-${ports[ports.length - 1]} (${failures.join('; ')})`);
}

// Waits until discovery succeeds (the program is starting); bounded.
async function waitForDiscovery({ timeoutMs = 20000, ...opts } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      return await discover(opts);
    } catch (e) {
      last = e;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
  throw last || new Error('discovery timed out');
}

// Sends raw bytes and collects everything until the server closes (or the time
// is up): { data: Buffer, closed: boolean }. For exact status lines and headers.
// `delayMs` waits that long after connecting before sending (a late request).
function rawExchange(port, bytes, { timeoutMs = 3000, halfClose = false, delayMs = 0 } = {}) {
  return new Promise((resolve) => {
    const chunks = [];
    let done = false;
    const sock = net.connect({ host: HOST, port });
    const finish = (closed) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      sock.destroy();
      resolve({ data: Buffer.concat(chunks), closed });
    };
    const timer = setTimeout(() => finish(false), timeoutMs);
    sock.on('connect', () => setTimeout(() => {
      if (done) return;
      sock.write(bytes);
      if (halfClose) sock.end();
    }, delayMs));
    sock.on('data', (c) => chunks.push(c));
    sock.on('end', () => finish(true));
    sock.on('close', () => finish(true));
    sock.on('error', () => finish(true));
  });
}

// A minimal valid upgrade request; `headers` adds lines such as { Origin: '...' }
// (a Host given there replaces the default one).
function upgradeRequest(port, headers = {}) {
  const host = headers.Host ?? `${HOST}:${port}`;
  let text =
    `GET / HTTP/1.1\r\nHost: ${host}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n` +
    'Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n';
  for (const [k, v] of Object.entries(headers)) if (k !== 'Host') text += `${k}: ${v}\r\n`;
  return text + '\r\n';
}

// One masked client frame (FIN set): opcode 1 text, 2 binary, 8 close, 9 ping.
function clientFrame(opcode, payload) {
  const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload, 'utf8');
  const n = data.length;
  const head = n < 126 ? Buffer.from([0x80 | opcode, 0x80 | n])
    : n < 65536 ? Buffer.from([0x80 | opcode, 0x80 | 126, n >> 8, n & 0xff])
      : Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; })()]);
  const mask = crypto.randomBytes(4);
  const body = Buffer.alloc(n);
  for (let i = 0; i < n; i++) body[i] = data[i] ^ mask[i % 4];
  return Buffer.concat([head, mask, body]);
}

function closePayload(code, reason = '') {
  const b = Buffer.alloc(2);
  b.writeUInt16BE(code);
  return Buffer.concat([b, Buffer.from(reason, 'utf8')]);
}

// A WebSocket peer that does only what it is told: it never answers a Close or
// a Ping. Resolves { sock, head, send(opcode, payload), frames(), next(timeoutMs),
// ended (a promise of the time the server ended the TCP stream) } after the 101,
// or rejects with the reply head when the upgrade is refused.
function rawWebSocket(port, { origin = PORTAL_ORIGIN, host } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: HOST, port });
    let buf = Buffer.alloc(0);
    let upgraded = false;
    const frames = [];
    const waiters = [];
    let endedAt = null;
    let endResolve;
    const ended = new Promise((r) => { endResolve = r; });
    const parse = () => {
      for (;;) {
        if (buf.length < 2) return;
        let len = buf[1] & 0x7f;
        let at = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
        else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
        if (buf.length < at + len) return;
        const frame = { opcode: buf[0] & 0x0f, payload: buf.subarray(at, at + len), at: Date.now() };
        if (frame.opcode === 8) {
          frame.code = len >= 2 ? frame.payload.readUInt16BE(0) : null;
          frame.reason = len > 2 ? frame.payload.subarray(2).toString('utf8') : '';
        }
        buf = buf.subarray(at + len);
        const w = waiters.shift();
        if (w) w(frame); else frames.push(frame);
      }
    };
    const headers = origin ? { Origin: origin } : {};
    if (host) headers.Host = host;
    sock.on('connect', () => sock.write(upgradeRequest(port, headers)));
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end + 4).toString('latin1');
        buf = buf.subarray(end + 4);
        if (!head.startsWith('HTTP/1.1 101 ')) {
          sock.destroy();
          const err = new Error(`upgrade refused: ${head.split('\r\n')[0]}`);
          err.head = head;
          err.body = buf.toString('utf8');
          reject(err);
          return;
        }
        upgraded = true;
        resolve({
          sock,
          head,
          send: (opcode, payload) => sock.write(clientFrame(opcode, payload)),
          frames: () => frames.splice(0),
          next: (timeoutMs = 5000) => frames.length ? Promise.resolve(frames.shift()) : new Promise((res, rej) => {
            const t = setTimeout(() => { waiters.splice(waiters.indexOf(w), 1); rej(new Error(`no frame within ${timeoutMs} ms`)); }, timeoutMs);
            const w = (f) => { clearTimeout(t); res(f); };
            waiters.push(w);
          }),
          ended,
        });
      }
      parse();
    });
    const finish = () => {
      if (endedAt === null) endedAt = Date.now();
      endResolve(endedAt);
    };
    sock.on('end', finish);
    sock.on('close', finish);
    sock.on('error', (e) => { finish(); if (!upgraded) reject(e); });
  });
}

// Opens a WebSocket; resolves the open socket, or rejects with an Error carrying
// { status, body } when the server answers the upgrade with another status.
function openWebSocket(port, { origin = PORTAL_ORIGIN, timeoutMs = 5000 } = {}) {
  const WebSocket = loadWs();
  return new Promise((resolve, reject) => {
    const opts = { handshakeTimeout: timeoutMs, perMessageDeflate: false };
    if (origin !== null) opts.origin = origin;
    const ws = new WebSocket(`ws://${HOST}:${port}/`, opts);
    messageQueue(ws);
    ws.once('open', () => resolve(ws));
    ws.once('unexpected-response', (req, res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      const refuse = () => {
        const err = new Error(`upgrade refused with ${res.statusCode}`);
        err.status = res.statusCode;
        err.body = Buffer.concat(chunks).toString('utf8');
        req.destroy();
        reject(err);
      };
      res.on('end', refuse);
      res.on('close', refuse);
    });
    ws.once('error', reject);
  });
}

// Every socket keeps one queue, attached when it is made: messages that arrive
// together (one TCP chunk can carry several frames) all wait there until asked
// for, and so does the close.
const queues = new WeakMap();

function messageQueue(ws) {
  let q = queues.get(ws);
  if (q) return q;
  q = { items: [], waiters: [] };
  const push = (item) => {
    const waiter = q.waiters.shift();
    if (waiter) waiter(item);
    else q.items.push(item);
  };
  ws.on('message', (data, isBinary) => push({ data: isBinary ? data : data.toString('utf8'), isBinary }));
  ws.on('close', (code, reason) => push({ close: { code, reason: reason.toString('utf8') } }));
  queues.set(ws, q);
  return q;
}

// The next message: { data, isBinary } (text decoded), or { close: { code, reason } }
// when the server closes first. Rejects after the timeout; nothing is lost then.
function nextMessage(ws, { timeoutMs = 5000 } = {}) {
  const q = messageQueue(ws);
  if (q.items.length > 0) return Promise.resolve(q.items.shift());
  return new Promise((resolve, reject) => {
    const waiter = (item) => {
      clearTimeout(timer);
      resolve(item);
    };
    const timer = setTimeout(() => {
      q.waiters.splice(q.waiters.indexOf(waiter), 1);
      reject(new Error(`no message within ${timeoutMs} ms`));
    }, timeoutMs);
    q.waiters.push(waiter);
  });
}

// Messages until `predicate(msg)` holds (messages are as nextMessage gives them).
async function waitForMessage(ws, predicate, { timeoutMs = 10000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const left = deadline - Date.now();
    if (left <= 0) throw new Error('the awaited message did not come');
    const msg = await nextMessage(ws, { timeoutMs: left });
    if (predicate(msg)) return msg;
    if (msg.close) throw new Error(`closed ${msg.close.code} "${msg.close.reason}" before the awaited message`);
  }
}

// A fresh RSA key pair for signing test tokens; the private half never leaves
// the test's memory unless the test writes it.
function makeKeyPair(bits = 2048) {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('rsa', { modulusLength: bits });
  return { privateKey, publicKeyPem: publicKey.export({ type: 'spki', format: 'pem' }) };
}

function base64url(buf) {
  return Buffer.from(buf).toString('base64').replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_');
}

// A compact JWT. `header` overrides the default { alg: 'RS256', typ: 'JWT' };
// with alg HS256 the "key" is used as an HMAC secret (for refusal tests).
function signToken(privateKey, claims, header = {}) {
  const h = { alg: 'RS256', typ: 'JWT', ...header };
  const input = `${base64url(JSON.stringify(h))}.${base64url(JSON.stringify(claims))}`;
  let sig;
  if (h.alg === 'HS256') sig = crypto.createHmac('sha256', privateKey).update(input).digest();
  else sig = crypto.sign('sha256', Buffer.from(input), privateKey);
  return `${input}.${base64url(sig)}`;
}

// The claims a portal writes: issuer, audience, install token, issued now, valid
// `lifetime` seconds. `extra` adds or replaces claims.
function portalClaims({ installToken, issuer = PORTAL_ISSUER, lifetime = 300, now, extra = {} }) {
  const iat = now ?? Math.floor(Date.now() / 1000);
  return { sub: 'e2e-user', iss: issuer, aud: AUDIENCE, iat, exp: iat + lifetime, install_token: installToken, ...extra };
}

// Writes portal.json into the per-user folder (created when missing).
function writePortalJson(configDir, { publicKeyPem, issuer, origin } = {}) {
  fs.mkdirSync(configDir, { recursive: true });
  const settings = {};
  if (origin !== undefined) settings.origin = origin;
  if (issuer !== undefined) settings.issuer = issuer;
  if (publicKeyPem !== undefined) settings.public_key_pem = publicKeyPem;
  fs.writeFileSync(path.join(configDir, 'portal.json'), JSON.stringify(settings, null, 2));
}

// The Hello message the portal sends first.
function helloMessage(jwt, { clientVersion = 'e2e-portal' } = {}) {
  return JSON.stringify({ type: 'hello', client_version: clientVersion, jwt });
}

module.exports = {
  HOST,
  PORTS,
  PORTAL_ORIGIN,
  PORTAL_ISSUER,
  AUDIENCE,
  httpRequest,
  discover,
  waitForDiscovery,
  rawExchange,
  upgradeRequest,
  clientFrame,
  closePayload,
  rawWebSocket,
  openWebSocket,
  nextMessage,
  waitForMessage,
  makeKeyPair,
  signToken,
  portalClaims,
  writePortalJson,
  helloMessage,
};
