// A small driver for Debian's headless chromium over the DevTools protocol,
// spoken on a pipe (--remote-debugging-pipe: commands go to the browser's fd 3,
// replies and events come from its fd 4, one JSON message per NUL-ended chunk),
// so no debugging port is opened and nothing is downloaded.
//
//   const browser = await cdp.launch({ userDataDir, args: ['--host-resolver-rules=...'] });
//   const page = await browser.open('http://portal.test:8080/page.html');
//   const value = await page.evaluate('runPortal("...")');   // awaits a promise, returns its value
//   await browser.close();
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');

// The flags every test browser runs with: headless, no sandbox (user namespaces),
// no GPU, no QUIC, and nothing that talks to the network on its own.
const BASE_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

async function launch({ userDataDir, args = [], executable = 'chromium', logFile } = {}) {
  fs.mkdirSync(userDataDir, { recursive: true });
  const log = logFile ? fs.openSync(logFile, 'a') : 'ignore';
  const proc = spawn(executable, [...BASE_ARGS, `--user-data-dir=${userDataDir}`, '--remote-debugging-pipe',
    ...args, 'about:blank'], { stdio: ['ignore', log, log, 'pipe', 'pipe'] });
  const toBrowser = proc.stdio[3];
  const fromBrowser = proc.stdio[4];
  let nextId = 1;
  const pending = new Map();
  let buffered = Buffer.alloc(0);
  let exited = false;
  fromBrowser.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
      const msg = JSON.parse(buffered.subarray(0, end).toString('utf8'));
      buffered = buffered.subarray(end + 1);
      const waiter = msg.id !== undefined && pending.get(msg.id);
      if (!waiter) continue;  // events are not needed here
      pending.delete(msg.id);
      if (msg.error) waiter.reject(new Error(`${waiter.method}: ${msg.error.message}`));
      else waiter.resolve(msg.result);
    }
  });
  const gone = new Promise((resolve) => proc.on('exit', () => {
    exited = true;
    for (const w of pending.values()) w.reject(new Error('the browser exited'));
    pending.clear();
    resolve();
  }));
  proc.on('error', (e) => {
    for (const w of pending.values()) w.reject(e);
    pending.clear();
  });

  function send(method, params = {}, sessionId) {
    if (exited) return Promise.reject(new Error('the browser has exited'));
    const id = nextId++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject, method });
      toBrowser.write(JSON.stringify(msg) + '\0');
    });
  }

  await send('Browser.getVersion');  // the pipe answers: the browser is up

  return {
    proc,
    send,
    // Opens a tab on `url` and waits for its load; returns { evaluate(expression) }.
    async open(url, { timeoutMs = 15000 } = {}) {
      const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
      const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
      await send('Page.enable', {}, sessionId);
      await send('Page.navigate', { url }, sessionId);
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const r = await send('Runtime.evaluate', { expression: 'document.readyState', returnByValue: true }, sessionId);
        if (r.result.value === 'complete') break;
        if (Date.now() > deadline) throw new Error(`${url} did not load`);
        await new Promise((res) => setTimeout(res, 50));
      }
      return {
        async evaluate(expression) {
          const r = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
          if (r.exceptionDetails) throw new Error(`page threw: ${JSON.stringify(r.exceptionDetails.exception || r.exceptionDetails)}`);
          return r.result.value;
        },
      };
    },
    async close() {
      if (!exited) {
        send('Browser.close').catch(() => {});
        const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await gone;
        clearTimeout(timer);
      }
    },
  };
}

module.exports = { launch, BASE_ARGS };
