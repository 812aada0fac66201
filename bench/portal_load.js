// Hostile load on the portal port, run as a child process of portal_bench.js so
// the load never delays the measuring process's own event loop:
//   node portal_load.js slowhead COUNT SECONDS   COUNT sockets, each sending its
//        request head one byte per 0.5 s; a socket the server drops is re-opened
// Prints one JSON line of counts on exit.
'use strict';

const net = require('node:net');

const HOST = '127.0.0.1';
const PORT = 7866;
const HEAD = 'GET /version HTTP/1.1\r\nHost: 127.0.0.1:7866\r\nOrigin: https://portal.corvella.app\r\n\r\n';

function slowHead(count, seconds) {
  const counts = { opened: 0, dropped_by_server: 0, bytes_sent: 0 };
  let stopping = false;
  const socks = new Set();
  const openOne = () => {
    if (stopping) return;
    const s = net.connect({ host: HOST, port: PORT });
    let at = 0;
    let timer = null;
    socks.add(s);
    s.on('connect', () => {
      counts.opened++;
      // Spread the sockets' bytes over the half second.
      setTimeout(() => {
        timer = setInterval(() => {
          if (s.destroyed) return;
          s.write(HEAD[at % HEAD.length]);
          at++;
          counts.bytes_sent++;
        }, 500);
      }, Math.random() * 500);
    });
    s.on('data', () => {});
    s.on('error', () => {});
    s.on('close', () => {
      if (timer) clearInterval(timer);
      socks.delete(s);
      if (stopping) return;
      counts.dropped_by_server++;
      setTimeout(openOne, 10);
    });
  };
  for (let i = 0; i < count; i++) openOne();
  setTimeout(() => {
    stopping = true;
    for (const s of socks) s.destroy();
    console.log(JSON.stringify(counts));
    process.exit(0);
  }, seconds * 1000);
}

const [mode, a, b] = process.argv.slice(2);
if (mode === 'slowhead') slowHead(Number(a), Number(b));
else {
  console.error('usage: portal_load.js slowhead COUNT SECONDS');
  process.exit(2);
}
