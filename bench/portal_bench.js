// Portal server measurements against the running program (see portal_bench.sh):
//   1. `GET /version` latency, p50 and p99 over 1,000 requests, with 0 and with
//      200 idle TCP connections open (idle sockets are re-opened as the server
//      drops them, so 200 stay open throughout);
//   2. one authenticated stream's frame rate alone, and while 50 more tabs
//      connect and go away without authenticating;
//   3. 50 tabs that authenticate one after another, each evicting the one
//      before: the frame rate the newest tab receives and each tab's time from
//      Hello to its first audio frame;
//   1b. with one tab streaming: each thread's wake-ups a second (voluntary and
//      involuntary context switches from /proc) and CPU share, summed per thread
//      name, beside an anchor in the same run: a child process that wakes 30 times
//      a second (the stream's message rate) measured the same way;
//   4. the program's CPU time (share of one core) with one stream, and with 300
//      upgrades that never say Hello (32 held, the rest refused) on top, and its
//      resident memory before, during and after them;
//   5. with a tab streaming, beside 1,500 sockets that send their request head one
//      byte per 0.5 s (slow_head, bench/portal_load.js), and during a 20 s
//      connect-and-close flood from 8 non-blocking clients (tests/tools/
//      connect_flood.cpp), 8,500 connections a second in all unless
//      BENCH_FLOOD_RATE says otherwise (connect_close_flood): `/version` probes
//      (p50, p99, max), the stream's frame rates, the program's CPU share and,
//      for the flood, its rate and the connections the listen queue dropped
//      (with SERVER_PID, that process's CPU share too: Wine's server);
//   6. with a tab streaming, during floods that hold sockets (held_sockets):
//      half-sent upgrades whose peers reset, or close, at once (2,000 a second,
//      8 s each), and idle sockets (1,000 new a second, each held 3 s: some
//      3,000 open at once): `/version` probes, the stream's frame rates, the
//      program's CPU share, its most descriptors open (Linux: from /proc), each
//      thread's CPU and wake-ups a second beside the 30 Hz anchor measured in
//      the same window, and the flood's counts (closed_by_peer: idle sockets the
//      server let go of before their 3 s).
// Prints one JSON object. BENCH_SCENARIOS (comma-separated: version, churn,
// idle_upgrades, eviction, slow_head, flood, held_sockets) picks some; all run
// by default.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const http = require('node:http');
const portal = require(process.env.E2E_LIB + '/portal.js');

const PORT = 7866;
const { spawn } = require('node:child_process');
const path = require('node:path');
const FLOOD_RATE = Number(process.env.BENCH_FLOOD_RATE || 8500);
const wanted = new Set((process.env.BENCH_SCENARIOS ||
                         'version,churn,idle_upgrades,eviction,slow_head,flood,held_sockets').split(','));
const key = crypto.createPrivateKey(fs.readFileSync(process.env.PRIVATE_PEM));
const hello = () => portal.helloMessage(portal.signToken(key, portal.portalClaims({ installToken: process.env.INSTALL_TOKEN })));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
process.setMaxListeners(0);

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function getVersion() {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const req = http.request({ host: portal.HOST, port: PORT, path: '/version', agent: false, timeout: 10000 }, (res) => {
      res.resume();
      res.on('end', () => resolve(Number(process.hrtime.bigint() - t0) / 1e6));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
    req.end();
  });
}

async function versionLatency(n) {
  const ms = [];
  for (let i = 0; i < n; i++) ms.push(await getVersion());
  ms.sort((a, b) => a - b);
  return { requests: n, p50_ms: +quantile(ms, 0.5).toFixed(3), p99_ms: +quantile(ms, 0.99).toFixed(3),
           max_ms: +ms[ms.length - 1].toFixed(3) };
}

// Keeps `count` silent TCP connections open until stop() is called.
function idleConnections(count) {
  let stopped = false;
  const socks = new Set();
  const openOne = () => {
    if (stopped) return;
    const s = net.connect({ host: portal.HOST, port: PORT });
    socks.add(s);
    s.on('error', () => {});
    s.on('close', () => { socks.delete(s); setTimeout(openOne, 10); });
  };
  for (let i = 0; i < count; i++) openOne();
  return { stop() { stopped = true; for (const s of socks) s.destroy(); } };
}

// Counts the frames one socket receives, audio and sidecars apart.
function counter(ws) {
  const c = { audio: 0, sidecar: 0, firstAudioAt: null, closedAt: null };
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      c.audio++;
      if (c.firstAudioAt === null) c.firstAudioAt = Date.now();
    } else if (JSON.parse(data.toString()).type === 'sidecar_frame') c.sidecar++;
  });
  ws.on('close', () => { c.closedAt = Date.now(); });
  return c;
}

async function authenticatedTab() {
  const ws = await portal.openWebSocket(PORT);
  const c = counter(ws);
  const sentAt = Date.now();
  ws.send(hello());
  while (c.firstAudioAt === null && c.closedAt === null) await sleep(5);
  return { ws, c, sentAt };
}

// A process's CPU time over `seconds` (the program's unless told), as a share of one core.
async function cpuShare(seconds, pid = process.env.PROGRAM_PID) {
  const ticks = () => {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(fields[11]) + Number(fields[12]);  // utime + stime, in clock ticks (100 per second)
  };
  const t0 = ticks(), w0 = Date.now();
  await sleep(seconds * 1000);
  return +(((ticks() - t0) / 100) / ((Date.now() - w0) / 1000) * 100).toFixed(1);
}

// The program's resident memory in MiB.
function rssMiB() {
  const line = fs.readFileSync(`/proc/${process.env.PROGRAM_PID}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return +(Number(line.split(/\s+/)[1]) / 1024).toFixed(1);
}

// Per thread of a process: [name, wake-ups, CPU ticks] now.
function threadCounters(pid) {
  const out = [];
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      const num = (key) => Number((status.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
      const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8').split(') ')[1].split(' ');
      out.push({ tid, name: status.match(/^Name:\s+(.*)$/m)[1],
                 wakes: num('voluntary_ctxt_switches') + num('nonvoluntary_ctxt_switches'),
                 ticks: Number(stat[11]) + Number(stat[12]) });
    } catch (e) { /* the thread ended meanwhile */ }
  }
  return out;
}

// Wake-ups a second and CPU share (% of one core) over `seconds`, summed per
// thread name, with the number of threads of each name.
async function threadWakeups(pid, seconds) {
  const before = new Map(threadCounters(pid).map((t) => [t.tid, t]));
  const w0 = Date.now();
  await sleep(seconds * 1000);
  const dt = (Date.now() - w0) / 1000;
  const byName = {};
  let total = 0;
  for (const t of threadCounters(pid)) {
    const b = before.get(t.tid) || { wakes: 0, ticks: 0 };
    const e = byName[t.name] || (byName[t.name] = { threads: 0, wakeups_per_s: 0, cpu_percent: 0 });
    e.threads++;
    e.wakeups_per_s += (t.wakes - b.wakes) / dt;
    e.cpu_percent += ((t.ticks - b.ticks) / 100) / dt * 100;
    total += (t.wakes - b.wakes) / dt;
  }
  for (const e of Object.values(byName)) {
    e.wakeups_per_s = +e.wakeups_per_s.toFixed(1);
    e.cpu_percent = +e.cpu_percent.toFixed(2);
  }
  return { total_wakeups_per_s: +total.toFixed(1), threads: byName };
}

// The anchor: a process that wakes 30 times a second and does nothing else.
async function anchorWakeups(seconds) {
  const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000 / 30)'], { stdio: 'ignore' });
  await sleep(500);
  const r = await threadWakeups(child.pid, seconds);
  child.kill();
  return r.total_wakeups_per_s;
}

async function rate(c, seconds) {
  const a0 = c.audio, s0 = c.sidecar, t0 = Date.now();
  await sleep(seconds * 1000);
  const dt = (Date.now() - t0) / 1000;
  return { audio_per_s: +((c.audio - a0) / dt).toFixed(2), sidecar_per_s: +((c.sidecar - s0) / dt).toFixed(2) };
}

// Runs a load program and resolves its JSON line of counts.
function loadChild(program, args) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (c) => { out += c; });
  return new Promise((resolve, reject) => {
    child.on('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`load child exited ${code}`))));
  });
}

// Discovery probes one after another (20 ms apart) for `seconds`: the latency
// quantiles, the slowest, and the probes that failed (10 s without an answer).
async function versionProbes(seconds) {
  const ms = [];
  let failed = 0;
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until) {
    try {
      ms.push(await getVersion());
    } catch (e) {
      failed++;
    }
    await sleep(20);
  }
  ms.sort((a, b) => a - b);
  const fixed = (x) => (x === undefined ? null : +x.toFixed(2));
  return { probes: ms.length, failed, p50_ms: fixed(quantile(ms, 0.5)), p99_ms: fixed(quantile(ms, 0.99)),
           max_ms: fixed(ms[ms.length - 1]), over_200_ms: ms.filter((x) => x > 200).length };
}

// The kernel's count of connections its listen queues turned away (this network
// namespace only).
function listenDrops() {
  const lines = fs.readFileSync('/proc/net/netstat', 'utf8').split('\n').filter((l) => l.startsWith('TcpExt:'));
  const names = lines[0].split(/\s+/), values = lines[1].split(/\s+/).map(Number);
  return { overflows: values[names.indexOf('ListenOverflows')], drops: values[names.indexOf('ListenDrops')] };
}

// Probes, stream rate and CPU together while hostile load runs; with SERVER_PID
// (Wine's server) its CPU too.
async function underLoad(tab, seconds) {
  const server = process.env.SERVER_PID ? cpuShare(seconds, process.env.SERVER_PID) : null;
  const [version, stream, cpu] = await Promise.all([versionProbes(seconds), rate(tab.c, seconds), cpuShare(seconds)]);
  const out = { version, stream, cpu_percent: cpu };
  if (server) out.server_cpu_percent = await server;
  return out;
}

// The most descriptors the program had open while `running()` held, looked at
// every 50 ms (none where /proc has no such list: Wine's processes have their own).
async function mostDescriptors(running) {
  let most = null;
  while (running()) {
    try {
      most = Math.max(most || 0, fs.readdirSync(`/proc/${process.env.PROGRAM_PID}/fd`).length);
    } catch (e) { /* not readable */ }
    await sleep(50);
  }
  return most;
}

// One flood of held sockets from connect_flood, with the probes, the stream,
// the threads and the anchor measured over the same `seconds`.
async function heldSockets(tab, seconds, args) {
  let done = false;
  const flood = loadChild(process.env.CONNECT_FLOOD, ['--port', String(PORT), '--clients', '4', ...args])
    .finally(() => { done = true; });
  const most = mostDescriptors(() => !done);
  await sleep(500);
  const [load, threads, anchor] = await Promise.all([
    underLoad(tab, seconds), threadWakeups(process.env.PROGRAM_PID, seconds), anchorWakeups(seconds)]);
  return { ...load, threads, wakeups_anchor_30_per_s: anchor, load: await flood, most_descriptors: await most };
}

(async () => {
  const out = {};
  await versionLatency(50);  // warm-up
  if (wanted.has('version')) {
    out.version_idle_0 = await versionLatency(1000);
    const idle = idleConnections(200);
    await sleep(1000);
    out.version_idle_200 = await versionLatency(1000);
    idle.stop();
    await sleep(6500);  // the server lets go of every idle socket
  }

  const a = await authenticatedTab();
  await sleep(1000);
  [out.stream_alone, out.cpu_percent_stream_alone] = await Promise.all([rate(a.c, 10), cpuShare(10)]);
  [out.wakeups_stream_alone, out.wakeups_anchor_30_per_s] =
    await Promise.all([threadWakeups(process.env.PROGRAM_PID, 10), anchorWakeups(10)]);
  if (wanted.has('churn')) {
    // 50 tabs connect, never authenticate, and leave again, 5 at a time.
    const during = rate(a.c, 10);
    const t0 = Date.now();
    for (let i = 0; i < 50; i += 5) {
      const tabs = await Promise.all(Array.from({ length: 5 }, () => portal.openWebSocket(PORT)));
      await sleep(150);
      for (const t of tabs) t.terminate();
    }
    const churnSecondsUnauth = (Date.now() - t0) / 1000;
    out.stream_with_50_unauthenticated_tabs = { ...(await during), churn_s: +churnSecondsUnauth.toFixed(2) };
  }

  if (wanted.has('idle_upgrades')) {
    // 300 upgrades that never say Hello, held open (32 are admitted, 268 refused).
    const rssBefore = rssMiB();
    const tries = await Promise.allSettled(Array.from({ length: 300 }, () => portal.openWebSocket(PORT)));
    const held = tries.filter((t) => t.status === 'fulfilled').map((t) => t.value);
    const [withIdle, cpuIdle] = await Promise.all([rate(a.c, 8), cpuShare(8)]);
    const rssDuring = rssMiB();
    for (const t of held) t.terminate();
    await sleep(1000);
    out.with_300_idle_upgrades = { admitted: held.length, refused: tries.length - held.length, stream: withIdle,
                                   cpu_percent: cpuIdle, rss_mib: { before: rssBefore, during: rssDuring, after: rssMiB() } };
  }

  if (wanted.has('slow_head')) {
    // 1,500 sockets trickling their request heads; measured once all are open.
    const load = loadChild(process.execPath, [path.join(__dirname, 'portal_load.js'), 'slowhead', '1500', '24']);
    await sleep(6000);
    out.slow_head_1500 = await underLoad(a, 15);
    out.slow_head_1500.load = await load;
    await sleep(6500);  // the server lets go of the last trickling sockets
  }

  if (wanted.has('flood')) {
    // 8 clients connecting and closing, 8,500 connections a second in all, 20 s.
    const drops0 = listenDrops();
    const flood = loadChild(process.env.CONNECT_FLOOD,
                            ['--port', String(PORT), '--seconds', '20', '--clients', '8', '--rate', String(FLOOD_RATE)]);
    await sleep(500);
    out.connect_close_flood_20s = await underLoad(a, 19);
    const counts = await flood;
    const drops1 = listenDrops();
    out.connect_close_flood_20s.load = {
      clients: 8, attempted_per_s: Math.round(counts.attempted / 20), connected: counts.connected,
      connected_per_s: Math.round(counts.connected / 20), waited_1s: counts.waited_1s, errors: counts.errors,
      listen_overflows: drops1.overflows - drops0.overflows, listen_drops: drops1.drops - drops0.drops,
    };
    await sleep(1000);
  }

  if (wanted.has('held_sockets')) {
    const head = 'GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nUpgrade: websocket\\r\\n';
    out.half_upgrades_reset = await heldSockets(a, 7, ['--seconds', '8', '--rate', '2000', '--send', head, '--reset']);
    await sleep(1000);
    out.half_upgrades_closed = await heldSockets(a, 7, ['--seconds', '8', '--rate', '2000', '--send', head]);
    await sleep(1000);
    out.idle_sockets = await heldSockets(a, 7, ['--seconds', '8', '--rate', '1000', '--hold', '3']);
    await sleep(4000);  // the last held sockets close
  }

  if (wanted.has('eviction')) {
    // 50 tabs that authenticate in turn, each evicting the one before.
    const firstFrameMs = [];
    let current = a;
    const churnStart = Date.now();
    for (let i = 0; i < 50; i++) {
      const next = await authenticatedTab();
      firstFrameMs.push(next.c.firstAudioAt - next.sentAt);
      await sleep(200);
      current = next;
    }
    const churnSeconds = (Date.now() - churnStart) / 1000;
    const finalRate = await rate(current.c, 5);
    firstFrameMs.sort((x, y) => x - y);
    out.eviction_churn_50_tabs = {
      seconds: +churnSeconds.toFixed(2),
      hello_to_first_audio_ms_p50: quantile(firstFrameMs, 0.5),
      hello_to_first_audio_ms_max: firstFrameMs[firstFrameMs.length - 1],
      newest_tab_after_churn: finalRate,
    };
    current.ws.terminate();
  } else {
    a.ws.terminate();
  }
  console.log(JSON.stringify(out, null, 2));
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
