#!/usr/bin/env bash
# A mic of the saved array is unplugged while a portal streams: its stream fails
# and its slot goes absent. When the mic is plugged back in, the rebind watcher
# relaunches the program (two polls, about 10 s) and the new process captures the
# mic in its old slot again.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
source "$(dirname "$0")/lib/portal_client.sh"
svc_portal_test_init "$@"

tag="mr$$"
add_mic() {  # add_mic SUFFIX DESCRIPTION FEEDER-ARGS...
  local suffix=$1 desc=$2 fifo
  shift 2
  fifo=$(test_env_add_mic "${tag}_$suffix" "$desc" 1) || svc_fail "cannot add $desc"
  svc_feed "$fifo" 1 "$@"
}
add_mic a "Return Mic A $tag" --signal sine --freq 1000 --dbfs -6.020599913279624
add_mic b "Return Mic B $tag" --signal silence
SVC_MICS+=("${tag}_a" "${tag}_b")
svc_save_array Pair "Return Mic A $tag" "Return Mic B $tag"
node "$CLI" keypair "$SVC_TMP/keys" >/dev/null || svc_fail "cannot make a key pair"
node "$CLI" portal-json "$SVC_DIR" "$SVC_TMP/keys/public.pem" >/dev/null || svc_fail "cannot write portal.json"
token() { cat "$SVC_DIR/install_token"; }

# tone_in_slot0 PID: the program with that pid streams the 1 kHz tone in slot 0.
# A loaded machine may starve the virtual mic's player for a moment, and the
# silence it then plays lowers that record's level: a later record is asked for.
tone_in_slot0() {
  local out try
  for try in 1 2 3; do
    out=$(node "$CLI" bands "$SVC_TMP/keys/private.pem" "$(token)") || svc_fail "no analysis records"
    OUT="$out" PID="$1" node -e '
      const r = JSON.parse(process.env.OUT);
      const level = r.bands[0][17];
      if (r.pid !== Number(process.env.PID) || r.n_channels !== 2 || level === null || Math.abs(level - 67.99) > 0.2) {
        console.error(JSON.stringify({ pid: r.pid, n_channels: r.n_channels, level })); process.exit(1);
      }' && return 0
  done
  graph_state
  svc_fail "slot 0 does not carry the tone in pid $1"
}

# What the audio server held when a check failed (PipeWire only): each node with
# its target, state and volume, the links, the session manager's metadata, the
# level each source and sink monitor carries, and whether each mic's player still
# reads its FIFO.
graph_state() {
  local dir=${CVSB_TEST_ENV_DIR:-} f name sink r0 r1
  [ -n "$dir" ] && [ -f "$dir/kind" ] || return 0
  echo "---- PipeWire graph ----"
  pw-dump 2>/dev/null | /usr/bin/python3 -c '
import json, sys
objs = json.load(sys.stdin)
names = {}
for o in objs:
    info, kind = o.get("info") or {}, o.get("type", "").rsplit(":", 1)[-1]
    props = info.get("props") or {}
    if kind == "Node":
        names[o["id"]] = props.get("node.name")
        keep = ("object.serial", "media.class", "target.object", "node.dont-reconnect", "node.link-group",
                "application.name", "application.process.id")
        vol = ((info.get("params") or {}).get("Props") or [{}])[0]
        print("node", o["id"], props.get("node.name"), info.get("state"), {k: props[k] for k in keep if k in props},
              {k: vol[k] for k in ("volume", "mute", "channelVolumes") if k in vol})
for o in objs:
    info, kind = o.get("info") or {}, o.get("type", "").rsplit(":", 1)[-1]
    if kind == "Link":
        print("link", names.get(info.get("output-node-id")), "->", names.get(info.get("input-node-id")), info.get("state"))
    elif kind == "Metadata":
        for m in o.get("metadata") or []:
            print("metadata", (o.get("props") or {}).get("metadata.name"), m.get("subject"), m.get("key"), m.get("value"))
' || echo "(no pw-dump)"
  echo "---- level of each source and sink monitor (dBFS over 0.5 s)"
  while read -r name sink; do
    echo "$name $(timeout 5 pw-record --target "$name" -P "{ stream.capture.sink = $sink }" --format f32 --rate 48000 \
      --channels 1 - 2>/dev/null | head -c 96000 | /usr/bin/python3 -c '
import array, math, sys
a = array.array("f"); a.frombytes(sys.stdin.buffer.read()[24000:])
print("%.1f over %d samples" % (10 * math.log10(max(sum(x * x for x in a) / max(len(a), 1), 1e-12)), len(a)))')"
  done < <(pw-dump 2>/dev/null | /usr/bin/python3 -c '
import json, sys
for o in json.load(sys.stdin):
    p = (o.get("info") or {}).get("props") or {}
    if p.get("media.class") in ("Audio/Source", "Audio/Sink"):
        print(p["node.name"], "true" if p["media.class"] == "Audio/Sink" else "false")')
  echo "---- players: bytes read from the FIFO in 1 s, bytes waiting in it"
  for f in "$dir"/mics/*.player; do
    [ -s "$f" ] || continue
    f=$(cat "$f")
    r0=$(sed -n 's/^rchar: //p' "/proc/$f/io" 2>/dev/null)
    sleep 1
    r1=$(sed -n 's/^rchar: //p' "/proc/$f/io" 2>/dev/null)
    [ -n "$r0" ] && [ -n "$r1" ] || { echo "$f gone"; continue; }
    echo "$(ps -o args= -p "$f") (pid $f): read $((r1 - r0)), waiting $(/usr/bin/python3 -c '
import array, fcntl, os, sys, termios
n = array.array("i", [0]); fcntl.ioctl(os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK), termios.FIONREAD, n); print(n[0])' \
      "/proc/$f/fd/0" 2>&1)"
  done
  for f in "$dir"/mics/*.player.log "$dir/wireplumber.log" "$dir/pipewire-pulse.log"; do
    [ -s "$f" ] && { echo "---- ${f##*/}"; tail -n 50 "$f"; }
  done
  return 0
}

svc_start
first=$SVC_PID
svc_wait_log "ws server listening port=" 30
svc_expect_no_log "watching for the devices to arrive"
tone_in_slot0 "$first"
svc_pass "slot 0 streams the tone"

# A portal tab keeps streaming through the unplug.
accepted=$(grep -ac "connection accepted" "$SVC_OUT")
JWT=$(node "$CLI" token "$SVC_TMP/keys/private.pem" "$(token)" --lifetime 600 |
  node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).jwt))')
JWT="$JWT" node -e '
  const portal = require(process.env.E2E_LIB + "/portal.js");
  (async () => {
    const found = await portal.waitForDiscovery({ timeoutMs: 10000 });
    const ws = await portal.openWebSocket(found.port);
    ws.send(portal.helloMessage(process.env.JWT));
    ws.on("close", () => process.exit(0));
    setTimeout(() => process.exit(0), 60000);
  })().catch(() => process.exit(1));' &
tab=$!

svc_wait_log "connection accepted" 15 $((accepted + 1))
test_env_remove_mic "${tag}_a"
svc_wait_log "stream error channel=0 device=\"Return Mic A $tag\"" 10
svc_wait_log "channel stopped delivering samples — excluded from the array until it returns channel=0" 10
# The watcher looks every 5 s; a look that found every stream quiet lists the
# devices first, which may take up to 7 s while the server removes the mic.
svc_wait_log "a mic of the array stopped — watching for it to come back failed_slots=1 poll_secs=5" 30
svc_expect_no_log "exiting for restart"
svc_pass "the unplugged mic's stream failed and its slot is absent"

add_mic a "Return Mic A $tag" --signal sine --freq 1000 --dbfs -6.020599913279624
svc_wait_log "saved mic-array devices are back — restarting to bind them bound_at_boot=2 bound_now=2 failed_slots=1" 25
svc_wait_log "exiting for restart" 10
svc_wait_exit "$first" 10
[ "$SVC_STATUS" -eq 0 ] || svc_fail "the first process ended with status $SVC_STATUS"
child=$(sed -n 's/.*helper relaunched to apply the new mic-array selection pid=\([0-9]*\).*/\1/p' "$SVC_OUT" | head -n 1)
[ -n "$child" ] || svc_fail "no child pid logged"
wait "$tab" 2>/dev/null
svc_pass "relaunched as pid $child once the mic was back"

svc_wait_log "capture started from saved mic-array selection n_channels=2" 30 2
svc_wait_log "ws server listening port=" 30 2
tone_in_slot0 "$child"
svc_pass "the successor streams the mic in its old slot"

kill -TERM "$child"
svc_wait_gone "$child" 10
