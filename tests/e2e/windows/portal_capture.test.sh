#!/usr/bin/env bash
# The Windows program captures four virtual mics through WASAPI under Wine and a
# portal client on the same machine gets the same analysis as from the Linux
# program on the same feeds: a 1 kHz tone, a 250 Hz tone, a mic fed digital
# silence and a 4-input interface whose third input carries a 2 kHz tone, saved as
# one array in both programs. The Windows program (port 7866) also has a flat
# +6 dB calibration imported for the first mic; the Linux program (7867) has none.
# The client checks discovery, HelloAck, one identity frame per channel, sidecars
# about every 100 ms whose third-octave levels equal the Linux program's within
# 0.05 dB (the calibrated mic's by +6 dB), the silent mic reported silent, the
# spatial average following a mic taken out of it, and a newer tab evicting the
# older with 1013. Then the window's close button ends the program cleanly.
# Usage: portal_capture.test.sh <build-windows dir>
set -uo pipefail
source "$(dirname "$0")/lib.sh"
win_init "$1"
win_capture_init

tag="wp$$"
names=("Tone A $tag" "Tone B $tag" "Quiet $tag" "Quad $tag")
win_add_mic "${tag}_a" "${names[0]}" 1
svc_feed "$WIN_FIFO" 1 --signal sine --freq 1000 --dbfs -20
win_add_mic "${tag}_b" "${names[1]}" 1
svc_feed "$WIN_FIFO" 1 --signal sine --freq 250 --dbfs -26
win_add_mic "${tag}_z" "${names[2]}" 1
svc_feed "$WIN_FIFO" 1 --signal silence
win_add_mic "${tag}_q" "${names[3]}" 4
svc_feed "$WIN_FIFO" 4 --signal sine --freq 2000 --dbfs -14 --input 2

# The Windows program: the array, the portal key, a +6 dB curve for the first mic.
svc_save_array Bench "${names[@]}"
win_portal_json
printf '20 6\n20000 6\n' >"$SVC_TMP/plus6.txt"
"$W_RUN" "$W_EXE" --import-cal --device "${names[0]}" --from "$(winpath "$SVC_TMP/plus6.txt")" >"$SVC_TMP/import.out" 2>&1 ||
  svc_fail "--import-cal failed: $(cat "$SVC_TMP/import.out")"

# The Linux program: the same array and key in a folder of its own, no curve.
linux_cfg="$SVC_TMP/linux-config/Corvella/Sonobridge"
mkdir -p "$linux_cfg"
cp "$SVC_DIR/device_selection.json" "$SVC_DIR/portal.json" "$linux_cfg/"

win_start
svc_wait_log "ws server listening port=7866" 60
svc_expect_log "capture started from saved mic-array selection n_channels=4"
svc_expect_log "loaded cal device=\"${names[0]}\""
XDG_CONFIG_HOME="$SVC_TMP/linux-config" "$LINUX_BUILD/corvella-sonobridge" >"$SVC_TMP/linux.log" 2>&1 &
SVC_PIDS+=($!)
linux_pid=$!
for ((i = 0; i < 300; i++)); do grep -q "ws server listening port=7867" "$SVC_TMP/linux.log" && break; sleep 0.1; done
grep -q "ws server listening port=7867" "$SVC_TMP/linux.log" || svc_fail "the Linux program is not listening on 7867: $(cat "$SVC_TMP/linux.log")"
# The silent mic is called silent after 5 s of digital silence; the client connects after that.
svc_wait_log "channel is delivering only digital silence — silent — check +48V phantom / cable / input gain channel=2" 30
svc_pass "both programs capture the four mics; the Windows one on 7866"

token() {
  node "$CLI" token "$PRIVATE_PEM" "$(tr -d '[:space:]' <"$1/install_token")" |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).jwt))'
}
WIN_JWT=$(token "$SVC_DIR") || svc_fail "cannot sign a token"
LINUX_JWT=$(token "$linux_cfg") || svc_fail "cannot sign a token"
export WIN_JWT LINUX_JWT WIN_PID_LOGGED=$(win_logged_pid)

node - <<'EOF' || svc_fail "portal client checks failed"
const assert = require('node:assert/strict');
const portal = require(process.env.E2E_LIB + '/portal.js');
process.exitCode = 1;  // a check that never settles must not pass
const BANDS = 31;
const B250 = 11, B1K = 17, B2K = 20;

// One authenticated tab: its handshake, then every sidecar kept with its arrival.
async function tab(port, jwt) {
  const ws = await portal.openWebSocket(port);
  const t = { ws, texts: [], sidecars: [], times: [], closed: null, binary: 0 };
  ws.on('message', (data, isBinary) => {
    if (isBinary) { t.binary++; return; }
    const m = JSON.parse(data.toString('utf8'));
    if (m.type === 'sidecar_frame') { t.sidecars.push(m); t.times.push(Date.now()); } else t.texts.push(m);
  });
  ws.on('close', (code, reason) => { t.closed = { code, reason: reason.toString('utf8') }; });
  ws.send(portal.helloMessage(jwt));
  return t;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, pred, ms = 15000) {
  const deadline = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await sleep(20);
  }
}
const level = (v) => (v === null ? -120 : v);
const mic = (s, c) => s.per_mic_bands.slice(c * BANDS, (c + 1) * BANDS).map(level);
// Per mic and band, the mean level of the given sidecars.
function meanBands(sidecars, n) {
  const out = Array.from({ length: n }, () => new Array(BANDS).fill(0));
  for (const s of sidecars) for (let c = 0; c < n; c++) mic(s, c).forEach((v, k) => { out[c][k] += v / sidecars.length; });
  return out;
}
// The spatial average the record must carry over mics `set`: the mean power.
const expectedAvg = (s, set, k) => 10 * Math.log10(set.reduce((p, c) => p + 10 ** (mic(s, c)[k] / 10), 0) / set.length);

(async () => {
  const found = await portal.waitForDiscovery({ timeoutMs: 10000 });
  assert.equal(found.port, 7866);
  assert.equal(found.body.pid, Number(process.env.WIN_PID_LOGGED));
  assert.equal(found.body.n_channels, 4);

  const win = await tab(7866, process.env.WIN_JWT);
  const lin = await tab(7867, process.env.LINUX_JWT);
  await until('24 sidecars from each', () => win.sidecars.length >= 24 && lin.sidecars.length >= 24);

  const [ack, ...ids] = win.texts;
  assert.equal(ack.type, 'hello_ack', JSON.stringify(ack));
  assert.equal(ack.n_channels, 4);
  assert.equal(ack.sample_rate, 48000);
  assert.equal(ack.os_family, 'windows');
  assert.deepEqual(ids.map((m) => [m.type, m.channel]), [0, 1, 2, 3].map((c) => ['channel_identity_frame', c]));
  assert.deepEqual(ids.map((m) => m.silent === true), [false, false, true, false], 'the silent mic is reported silent');
  assert.equal(lin.texts[0].os_family, 'linux');
  assert.ok(win.binary > 0, 'no binary audio frames');
  const gaps = win.times.slice(-20).map((t, i, a) => (i ? t - a[i - 1] : null)).slice(1).sort((a, b) => a - b);
  const median = gaps[Math.floor(gaps.length / 2)];
  assert.ok(median >= 90 && median <= 250, `sidecars every ${median} ms (median)`);
  console.log(`ok: hello_ack (windows), 4 identity frames (mic 2 silent), sidecars every ${median} ms`);

  // Levels: the last 12 records of each program, mic by mic and band by band.
  const w = meanBands(win.sidecars.slice(-12), 4);
  const l = meanBands(lin.sidecars.slice(-12), 4);
  const offset = [6, 0, 0, 0];  // the Windows program's curve for mic 0
  let compared = 0;
  let worst = 0;
  for (let c = 0; c < 4; c++) {
    const top = Math.max(...l[c]);
    for (let k = 0; k < BANDS; k++) {
      // Every band a tone reaches (60 dB below its loudest); all of the silent mic.
      if (c !== 2 && l[c][k] < top - 60) continue;
      const d = w[c][k] - (l[c][k] + offset[c]);
      worst = Math.max(worst, Math.abs(d));
      assert.ok(Math.abs(d) <= 0.05, `mic ${c} band ${k}: windows ${w[c][k].toFixed(3)} linux ${l[c][k].toFixed(3)} (+${offset[c]})`);
      compared++;
    }
  }
  assert.ok(Math.abs(w[0][B1K] - (l[0][B1K] + 6)) <= 0.05, 'the curve shifts mic 0 by +6 dB');
  assert.ok(w[3][B2K] > w[3][B1K] + 40, 'the interface slot carries its loudest input (2 kHz)');
  assert.ok(w[2].every((v) => v <= -100), `the silent mic reads ${w[2]}`);
  console.log(`ok: ${compared} band levels equal the Linux program's (worst ${worst.toFixed(4)} dB), mic 0 +6 dB by its curve`);
  for (const [c, k, name] of [[0, B1K, '1 kHz'], [1, B250, '250 Hz'], [3, B2K, '2 kHz']]) {
    console.log(`   mic ${c} ${name}: windows ${w[c][k].toFixed(3)} dB, linux ${l[c][k].toFixed(3)} dB`);
  }

  // The spatial average over all four, then with the 250 Hz mic taken out.
  const settledAvg = (s, set) => {
    for (const k of [B250, B1K, B2K]) {
      const want = expectedAvg(s, set, k);
      assert.ok(Math.abs(s.per_band_avg[k] - want) <= 0.05, `avg band ${k} over [${set}]: ${s.per_band_avg[k]} vs ${want}`);
    }
  };
  settledAvg(win.sidecars[win.sidecars.length - 1], [0, 1, 2, 3]);
  const before = win.sidecars[win.sidecars.length - 1].per_band_avg[B250];
  // The portal names its own channels: one for each mic here, then all but mic 1.
  win.ws.send(JSON.stringify({ type: 'set_channel_map', map: { 0: [0], 1: [1], 2: [2], 3: [3] } }));
  win.ws.send(JSON.stringify({ type: 'measure', channels: [0, 2, 3] }));
  await until('measure_ack', () => win.texts.some((m) => m.type === 'measure_ack'));
  const measured = win.texts.find((m) => m.type === 'measure_ack');
  assert.deepEqual(measured.resolved_mics, [0, 2, 3], JSON.stringify(measured));
  const from = win.sidecars.length + 2;  // an analysis may already be under way with the old set
  await until('sidecars after the exclusion', () => win.sidecars.length >= from + 3);
  const after = win.sidecars[win.sidecars.length - 1];
  settledAvg(after, [0, 2, 3]);
  assert.ok(after.per_band_avg[B250] < before - 20, `250 Hz average ${before} -> ${after.per_band_avg[B250]}`);
  console.log(`ok: the spatial average follows the exclusion (250 Hz: ${before.toFixed(2)} -> ${after.per_band_avg[B250].toFixed(2)} dB)`);

  // A newer tab evicts the older one.
  const newer = await tab(7866, process.env.WIN_JWT);
  await until('the older tab closed', () => win.closed !== null);
  assert.deepEqual(win.closed, { code: 1013, reason: 'replaced by a newer tab' });
  await until('the newer tab streams', () => newer.sidecars.length >= 2);
  newer.ws.close();
  lin.ws.close();
  console.log('ok: a newer tab evicts the older with 1013 and streams');
  process.exitCode = 0;
})().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
EOF
svc_pass "the portal client gets the Linux program's analysis from the Windows program"

svc_expect_log "evicted — a newer portal tab took the stream"
kill -TERM "$linux_pid" 2>/dev/null
svc_wait_exit "$linux_pid" 15
win_quit
svc_expect_order "starting name=" "input-device inventory" "capture started from saved mic-array selection" \
  "audio capture running topology=MultiDevice n_channels=4" "loaded cal" "ws server listening" \
  "gui exited; shutting down audio service" "main exited cleanly"
svc_expect_no_log "stream error"
svc_pass "the window's close button ends the Windows program cleanly"
