#!/usr/bin/env bash
# A saved array of three mics under Wine. A first start with all three binds their
# stable mic ids, and the array is saved with them (as the window saves it). Then
# the second mic is missing at a start: its slot is a hole that keeps its id, and
# the rebind watcher watches for it. Wine shows a process only the endpoints that
# exist when it starts, so instead of waiting for the watcher the program is
# closed and started again with the mic back: the mic binds to its old slot under
# the same stable id.
# Usage: saved_array_restart.test.sh <build-windows dir>
set -uo pipefail
source "$(dirname "$0")/lib.sh"
win_init "$1"
win_capture_init

tag="wr$$"
names=("Array A $tag" "Array B $tag" "Array C $tag")
add() {  # add INDEX: the mic, fed a quiet tone
  win_add_mic "${tag}_$1" "${names[$1]}" 1
  svc_feed "$WIN_FIFO" 1 --signal sine --freq 1000 --dbfs -40
}
add 0
add 1
add 2
svc_save_array Trio "${names[@]}"

# The first start mints an id for each mic; the array is saved with them.
win_start
svc_wait_log "pipeline worker spawned" 60
win_quit
/usr/bin/python3 - "$SVC_DIR" <<'PY' || svc_fail "cannot save the array with its ids"
import json, re, sys
cfg = sys.argv[1]
log = open(cfg + "/logs/helper.log", encoding="utf-8").read()
ids = dict(re.findall(r'channel identity channel=\d+ device="([^"]+)" mic_id="(mic-[0-9a-f]{32})"', log))
path = cfg + "/device_selection.json"
store = json.load(open(path, encoding="utf-8"))
members = store["arrays"]["Trio"]
assert len(ids) == 3 and all(m["name"] in ids for m in members), ids
for m in members:
    m["mic_id"] = ids[m["name"]]
json.dump(store, open(path, "w", encoding="utf-8"), indent=2, ensure_ascii=False)

PY
id_b=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["arrays"]["Trio"][1]["mic_id"])' \
  "$SVC_DIR/device_selection.json")
svc_pass "the array is saved with the ids ($id_b for the second mic)"

# The second mic missing: a hole with its id, and a watcher.
test_env_remove_mic "${tag}_1"
: >"$SVC_OUT"
win_start
svc_wait_log "saved mic-array is missing slots — watching for the devices to arrive bound_at_boot=2 poll_secs=5" 60
svc_expect_log "saved mic-array devices not connected — their slots are kept as holes missing=[\"${names[1]}\"]"
svc_expect_log "capture started from saved mic-array selection n_channels=3"
svc_expect_log "channel identity channel=1 device=\"${names[1]}\" mic_id=\"$id_b\" state=\"absent\" why=\"slot reserved by the saved array; no device behind it\""
svc_expect_log "array slot bound slot=2 device=\"${names[2]}\" rule=\"mic_id\""
win_quit
svc_pass "slot 1 is a hole that keeps $id_b; the watcher runs"

# Back again, and started again: slot 1 binds the mic by its id.
add 1
: >"$SVC_OUT"
win_start
svc_wait_log "pipeline worker spawned" 60
svc_expect_log "array slot bound slot=1 device=\"${names[1]}\" rule=\"mic_id\""
svc_expect_log "channel identity channel=1 device=\"${names[1]}\" mic_id=\"$id_b\" state=\"bound\""
svc_expect_no_log "kept as holes"
svc_expect_no_log "watching for the devices to arrive"
win_quit
svc_pass "restarted with the mic present, slot 1 binds it under $id_b"
