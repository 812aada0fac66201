#!/usr/bin/env node
// The portal side of the whole-program benchmark: discovers the program, signs in
// with the JWT in $JWT and streams until killed, writing one line per sidecar
// record to the file named on the command line:
//   <arrival ms since the Unix epoch> <seq> <peak_dbfs of channel 0>
// Binary audio frames are received and dropped, as a portal tab would. It probes
// /version every 10 ms until the program answers; with $STARTED set it writes
// "version <ms since the Unix epoch>" there when the first answer came.
'use strict';

const fs = require('node:fs');
const portal = require(process.env.E2E_LIB + '/portal.js');

const out = fs.openSync(process.argv[2], 'w');

(async () => {
  const deadline = Date.now() + 30000;
  let found;
  for (;;) {
    try {
      found = await portal.discover({ ports: [7866], timeoutMs: 1000 });
      break;
    } catch (e) {
      if (Date.now() > deadline) throw e;
      await new Promise((r) => setTimeout(r, 10));
    }
  }
  if (process.env.STARTED) fs.writeFileSync(process.env.STARTED, `version ${Date.now()}\n`);
  const ws = await portal.openWebSocket(found.port);
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const msg = JSON.parse(data.toString('utf8'));
    if (msg.type !== 'sidecar_frame') return;
    const peak = msg.transient && msg.transient.peak_dbfs ? msg.transient.peak_dbfs[0] : null;
    fs.writeSync(out, `${Date.now()} ${msg.seq} ${peak === null ? -999 : peak}\n`);
  });
  ws.on('close', () => process.exit(0));
  ws.send(portal.helloMessage(process.env.JWT, { clientVersion: 'bench' }));
  const stop = () => {
    ws.close();
    setTimeout(() => process.exit(0), 200);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
})().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
