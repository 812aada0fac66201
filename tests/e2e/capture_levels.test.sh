#!/usr/bin/env bash
# Levels through the audio server: two virtual mics fed known sines (1 kHz at
# -6.02 dBFS, 250 Hz at -20 dBFS) in real time are captured as a saved array and
# the analysis records read the levels the signals have, within 0.025 dB (the
# median of 20 records, and at least 15 of them each), whichever server runs
# (PulseAudio, or PipeWire through pipewire-pulse with CVSB_AUDIO_SERVER=pipewire):
# so the two servers agree within 0.05 dB. A record whose window holds a gap reads
# low; a few are let pass because a loaded machine makes the PipeWire graph skip
# a cycle now and then (every node at once), which is not the program's doing.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/portal_client.sh"
svc_portal_test_init "$@"

tag="lv$$"
names=("Level Mic A $tag" "Level Mic B $tag")
fifo=$(test_env_add_mic "${tag}_0" "${names[0]}" 1) || svc_fail "cannot add mic A"
SVC_MICS+=("${tag}_0")
svc_feed "$fifo" 1 --signal sine --freq 1000 --dbfs -6.020599913279624
fifo=$(test_env_add_mic "${tag}_1" "${names[1]}" 1) || svc_fail "cannot add mic B"
SVC_MICS+=("${tag}_1")
svc_feed "$fifo" 1 --signal sine --freq 250 --dbfs -20
svc_save_array Levels "${names[@]}"
node "$CLI" keypair "$SVC_TMP/keys" >/dev/null || svc_fail "cannot make a key pair"
node "$CLI" portal-json "$SVC_DIR" "$SVC_TMP/keys/public.pem" >/dev/null || svc_fail "cannot write portal.json"

svc_start
svc_wait_log "ws server listening port=" 30
svc_expect_log "capture started from saved mic-array selection n_channels=2"
jwt=$(node "$CLI" token "$SVC_TMP/keys/private.pem" "$(cat "$SVC_DIR/install_token")" |
  node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).jwt))') ||
  svc_fail "cannot sign a token"

JWT="$jwt" SERVER="${CVSB_AUDIO_SERVER:-pulse}" node - <<'JS' || svc_fail "levels differ from the signals'"
const assert = require('node:assert/strict');
const portal = require(process.env.E2E_LIB + '/portal.js');
process.exitCode = 1;
const BAND_250 = 11, BAND_1K = 17;  // third-octave centres from 20 Hz
// What the signals are, as the analysis reports them: a full-scale sine's band
// level and short-term RMS read 20*log10(a) + 64.01 dB and 20*log10(a/sqrt 2) dBFS.
const want = [
  { band: BAND_1K, level: 67.99, rms: -9.03, peak: -6.02 },
  { band: BAND_250, level: 54.01, rms: -23.01, peak: -20.0 },
];
const TOL = 0.025;
(async () => {
  const found = await portal.waitForDiscovery({ timeoutMs: 10000 });
  const ws = await portal.openWebSocket(found.port);
  const sidecars = [];
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const m = JSON.parse(data.toString('utf8'));
    if (m.type === 'sidecar_frame') sidecars.push(m);
  });
  ws.send(portal.helloMessage(process.env.JWT));
  // The first records come before the 16384-point window holds signal.
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline && sidecars.length < 45) await new Promise((r) => setTimeout(r, 50));
  ws.close();
  assert.ok(sidecars.length >= 45, `only ${sidecars.length} analysis records in 20 s`);
  const seen = want.map(() => ({ level: [], rms: [], peak: [] }));
  const off = [];
  for (const s of sidecars.slice(-20)) {
    want.forEach((w, mic) => {
      const got = { level: s.per_mic_bands[mic * 31 + w.band], rms: s.transient.st_rms_dbfs[mic],
                    peak: s.transient.peak_dbfs[mic] };
      for (const k of ['level', 'rms', 'peak']) {
        seen[mic][k].push(got[k]);
        if (!(Math.abs(got[k] - w[k]) <= TOL)) off.push(`mic ${mic} ${k} ${got[k]} (want ${w[k]}, seq ${s.seq})`);
      }
    });
  }
  const span = (xs) => `${Math.min(...xs).toFixed(3)}..${Math.max(...xs).toFixed(3)}`;
  const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
  const summary = `${process.env.SERVER}: ` + seen.map((m, i) => `mic ${i} band ${span(m.level)} dB, rms ${span(m.rms)}, peak ${span(m.peak)} dBFS`).join('; ');
  want.forEach((w, mic) => {
    for (const k of ['level', 'rms', 'peak']) {
      const m = median(seen[mic][k]);
      assert.ok(Math.abs(m - w[k]) <= TOL, `mic ${mic} ${k}: median ${m} (want ${w[k]}); ${summary}`);
    }
  });
  const recordsOff = new Set(off.map((o) => o.replace(/.*seq /, ''))).size;
  assert.ok(recordsOff <= 5, `${recordsOff} of 20 records off: ${off.join('; ')}; ${summary}`);
  console.log(`ok: ${summary}` + (off.length ? ` (off: ${off.join('; ')})` : ''));
  process.exitCode = 0;
})().catch((e) => { console.error(e.stack || String(e)); process.exit(1); });
JS
# Both mics delivered all along: neither was ever judged stalled, at the start
# (while the opens ran) nor while the server handed their samples over.
svc_expect_no_log "channel stopped delivering samples"
svc_pass "levels on ${CVSB_AUDIO_SERVER:-pulse}"
