#!/usr/bin/env node
// Command-line face of portal.js for shell tests. Every command prints JSON on
// standard output and exits non-zero (with the reason on standard error) on failure.
//   node portal_cli.js discover [--wait SECONDS] [--origin ORIGIN]
//   node portal_cli.js keypair DIR            writes DIR/private.pem and DIR/public.pem
//   node portal_cli.js portal-json CONFIG_DIR PUBLIC_PEM [--issuer X] [--origin Y]
//   node portal_cli.js token PRIVATE_PEM INSTALL_TOKEN [--lifetime S] [--issuer X]
//   node portal_cli.js raw PORT TEXT          TEXT with \r \n escapes; prints { data, closed }
//   node portal_cli.js bands PRIVATE_PEM INSTALL_TOKEN [--skip N]
//                                             signs in as the portal; prints { pid, n_channels, bands,
//                                             avg, identities } from the first sidecar after N (default
//                                             20): per channel its 31 third-octave levels, the average's
//                                             31 levels, and the channel identity frames of the sign-in
//   node portal_cli.js identities PRIVATE_PEM INSTALL_TOKEN
//                                             signs in as the portal; prints { pid, hello_ack, identities }:
//                                             the HelloAck and the identity frames that follow it
//   node portal_cli.js hold PORT...           listens on the ports (as another program would)
//                                             and prints { held } once all are taken; runs until killed
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const portal = require('./portal');

// Finds the program, opens its WebSocket and sends a Hello signed as the portal.
async function signIn(privatePem, installToken) {
  const key = crypto.createPrivateKey(fs.readFileSync(privatePem, 'utf8'));
  const jwt = portal.signToken(key, portal.portalClaims({ installToken }));
  const found = await portal.waitForDiscovery({ timeoutMs: 20000 });
  const ws = await portal.openWebSocket(found.port);
  ws.send(portal.helloMessage(jwt));
  return { found, ws };
}

function option(args, name, fallback) {
  const i = args.indexOf(name);
  if (i < 0) return fallback;
  const v = args[i + 1];
  args.splice(i, 2);
  return v;
}

async function main(argv) {
  const args = argv.slice();
  const cmd = args.shift();
  switch (cmd) {
    case 'discover': {
      const wait = Number(option(args, '--wait', '0'));
      const origin = option(args, '--origin', portal.PORTAL_ORIGIN);
      const found = wait > 0 ? await portal.waitForDiscovery({ timeoutMs: wait * 1000, origin }) : await portal.discover({ origin });
      return { port: found.port, headers: found.headers, body: found.body };
    }
    case 'keypair': {
      const dir = args[0];
      const keys = portal.makeKeyPair();
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'private.pem'), keys.privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
      fs.writeFileSync(path.join(dir, 'public.pem'), keys.publicKeyPem);
      return { private: path.join(dir, 'private.pem'), public: path.join(dir, 'public.pem') };
    }
    case 'portal-json': {
      const issuer = option(args, '--issuer', undefined);
      const origin = option(args, '--origin', undefined);
      const [configDir, publicPem] = args;
      portal.writePortalJson(configDir, { publicKeyPem: fs.readFileSync(publicPem, 'utf8'), issuer, origin });
      return { written: path.join(configDir, 'portal.json') };
    }
    case 'token': {
      const lifetime = Number(option(args, '--lifetime', '300'));
      const issuer = option(args, '--issuer', portal.PORTAL_ISSUER);
      const [privatePem, installToken] = args;
      const key = crypto.createPrivateKey(fs.readFileSync(privatePem, 'utf8'));
      return { jwt: portal.signToken(key, portal.portalClaims({ installToken, issuer, lifetime })) };
    }
    case 'raw': {
      const [port, text] = args;
      const bytes = text.replace(/\\r/g, '\r').replace(/\\n/g, '\n');
      const r = await portal.rawExchange(Number(port), bytes);
      return { data: r.data.toString('utf8'), closed: r.closed };
    }
    case 'hold': {
      const net = require('node:net');
      const servers = await Promise.all(
        args.map(
          (p) =>
            new Promise((resolve, reject) => {
              const srv = net.createServer((s) => s.destroy());
              srv.once('error', reject);
              srv.listen({ host: portal.HOST, port: Number(p), exclusive: true }, () => resolve(srv));
            }),
        ),
      );
      process.stdout.write(JSON.stringify({ held: args.map(Number) }) + '\n');
      await new Promise(() => {});
      return servers;
    }
    case 'bands': {
      const skip = Number(option(args, '--skip', '20'));
      const { found, ws } = await signIn(...args);
      // The first records may come before the 16384-point window holds signal.
      let seen = 0;
      const identities = [];
      for (;;) {
        const msg = await portal.nextMessage(ws, { timeoutMs: 10000 });
        if (msg.close) throw new Error(`closed ${msg.close.code} "${msg.close.reason}"`);
        if (msg.isBinary) continue;
        const m = JSON.parse(msg.data);
        if (m.type === 'channel_identity_frame') identities.push(m);
        if (m.type !== 'sidecar_frame' || seen++ < skip) continue;
        ws.close();
        const bands = [];
        for (let c = 0; c < m.n_channels; c++) bands.push(m.per_mic_bands.slice(c * 31, c * 31 + 31));
        return { pid: found.body.pid, n_channels: m.n_channels, bands, avg: m.per_band_avg, identities };
      }
    }
    case 'identities': {
      const { found, ws } = await signIn(...args);
      const text = async () => {
        for (;;) {
          const msg = await portal.nextMessage(ws, { timeoutMs: 10000 });
          if (msg.close) throw new Error(`closed ${msg.close.code} "${msg.close.reason}"`);
          if (!msg.isBinary) return JSON.parse(msg.data);
        }
      };
      const helloAck = await text();
      if (helloAck.type !== 'hello_ack') throw new Error(`first message is ${helloAck.type}`);
      const identities = [];
      while (identities.length < helloAck.n_channels) identities.push(await text());
      ws.close();
      return { pid: found.body.pid, hello_ack: helloAck, identities };
    }
    default:
      throw new Error(`unknown command ${cmd}`);
  }
}

main(process.argv.slice(2)).then(
  (out) => process.stdout.write(JSON.stringify(out) + '\n'),
  (e) => {
    process.stderr.write(`${e.message}\n`);
    process.exit(1);
  },
);
