#!/usr/bin/env bash
# A stop (SIGTERM, as Ctrl+C or a log-off) that reaches the program while it
# relaunches to bind a saved array's returning mic ends the program, wherever in
# the relaunch it lands: before the hand-over the restart is called off and no
# copy starts; once the new copy is starting, the old one passes the stop on and
# the new one quits without showing its window. Each round sends the stop at
# another moment: as the output says "saved mic-array devices are back —
# restarting to bind them", as it says the window has closed for the restart,
# and during the hand-over itself (the old copy is held with SIGSTOP as it logs
# the relaunch, so the stop reaches it before it has ended). After each round
# no copy of the program runs, and each copy that ran ended in order. A round
# whose stop came after the old copy had ended (a fast machine) is run again.
set -uo pipefail
source "$(dirname "$0")/lib/program.sh"
test_env_private_net "$@"
svc_init "$1"
svc_audio_env || exit 77

tag="sr$$"
fifo_a=$(test_env_add_mic "${tag}_a" "Stop Mic A $tag" 1) || svc_fail "cannot add mic A"
SVC_MICS+=("${tag}_a" "${tag}_b")
svc_feed "$fifo_a" 1 --signal silence
svc_save_array Room "Stop Mic A $tag" "Stop Mic B $tag"

# on_line TEXT SECS PID SIGNAL DELAY: once the output holds TEXT (looked for
# every 5 ms), waits DELAY seconds and sends SIGNAL to PID. Status 0 when sent
# to a process that had not ended, 2 when it had ended (or had not begun to
# end in order: a zombie), 1 when TEXT did not come within SECS.
on_line() {
  /usr/bin/python3 - "$SVC_OUT" "$@" <<'EOF'
import os, signal, sys, time
path, text, secs, pid, sig, delay = sys.argv[1], sys.argv[2].encode(), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5], float(sys.argv[6])
end = time.monotonic() + secs
while True:
    with open(path, "rb") as f:
        if text in f.read():
            break
    if time.monotonic() > end:
        sys.exit(1)
    time.sleep(0.005)
if delay > 0:
    time.sleep(delay)
try:
    with open(f"/proc/{pid}/stat") as f:
        state = f.read().rsplit(")", 1)[1].split()[0]
    if state in ("Z", "X"):
        sys.exit(2)
    os.kill(pid, getattr(signal, "SIG" + sig))
except (FileNotFoundError, ProcessLookupError):
    sys.exit(2)
EOF
}

# The process state of PID ("T" while stopped), or nothing once it has ended.
state_of() { sed 's/.*) \([A-Z]\).*/\1/' "/proc/$1/stat" 2>/dev/null; }

# too_late FIRST: the stop came after the first copy had ended; the copy it
# started runs on, as it should, and is stopped here.
too_late() {
  local child
  kill -CONT "$1" 2>/dev/null
  svc_wait_exit "$1" 30
  child=$(svc_logged_pids | tail -n 1)
  if [ "$child" != "$1" ]; then
    kill -TERM "$child" 2>/dev/null
    svc_wait_gone "$child" 30
  fi
  return 3
}

# round NAME TEXT|handover: one relaunch with a stop in it, sent as the output
# shows TEXT, or during the hand-over; status 3 when the stop came too late (the
# old copy had ended before it).
round() {
  local name=$1 when=$2 first child lines fifo_b sent i pid
  test_env_remove_mic "${tag}_b"
  : >"$SVC_OUT"
  svc_start
  first=$SVC_PID
  svc_wait_log "saved mic-array is missing slots — watching for the devices to arrive" 30
  svc_wait_log "status window shown" 30
  fifo_b=$(test_env_add_mic "${tag}_b" "Stop Mic B $tag" 1) || svc_fail "cannot add mic B"
  svc_feed "$fifo_b" 1 --signal silence
  if [ "$when" = handover ]; then
    # Held as the new copy starts: it is taking over, or has, and this one has not ended.
    on_line "helper relaunched to apply the new mic-array selection" 40 "$first" STOP 0
    sent=$?
    [ "$sent" -eq 1 ] && svc_fail "$name: no relaunch"
    for ((i = 0; i < 20; i++)); do
      [ "$sent" -eq 0 ] && [ "$(state_of "$first")" != T ] || break
      sleep 0.1
    done
    # Held too late: it was already on its way out.
    if [ "$sent" -eq 2 ] || [ "$(state_of "$first")" != T ] || grep -aqF "exiting for restart" "$SVC_OUT"; then
      too_late "$first"
      return
    fi
    kill -TERM "$first"
    kill -CONT "$first"
  else
    on_line "$when" 40 "$first" TERM 0
    sent=$?
    [ "$sent" -eq 1 ] && svc_fail "$name: no \"$when\""
    if [ "$sent" -eq 2 ]; then
      too_late "$first"
      return
    fi
  fi
  svc_wait_exit "$first" 30
  [ "$SVC_STATUS" -eq 0 ] || svc_fail "$name: the first copy ended with status $SVC_STATUS"
  child=$(sed -n 's/.*helper relaunched to apply the new mic-array selection pid=\([0-9]*\).*/\1/p' "$SVC_OUT" | head -n 1)
  if [ -n "$child" ]; then
    svc_wait_gone "$child" 40
    svc_expect_log "quit requested during the hand-over — the new copy is asked to quit too"
    svc_expect_order "stop requested — quitting signal=15" "exiting for restart" \
      "starting name=\"corvella-sonobridge\" version=\"$SVC_VERSION\" pid=$child"
    lines=$(awk -v p="pid=$child" 'index($0, p) && index($0, " starting ") { found = 1 } found' "$SVC_OUT")
    grep -aqF "stop requested — quitting signal=15" <<<"$lines" || svc_fail "$name: the new copy did not take the stop"
    grep -aqF "status window shown" <<<"$lines" && svc_fail "$name: the new copy showed its window before it quit"
    svc_last_main_line | grep -aq "exited cleanly$" || svc_fail "$name: the new copy did not end in order"
    svc_pass "$name: the stop came during the hand-over; the new copy (pid $child) quit in order"
  else
    svc_expect_log "stop requested — quitting signal=15"
    svc_expect_no_log "exiting for restart"
    svc_last_main_line | grep -aq "exited cleanly$" || svc_fail "$name: the program did not end in order"
    svc_pass "$name: the restart was called off and the program quit in order"
  fi
  [ "$(svc_logged_pids | wc -l)" -le 2 ] || svc_fail "$name: more than one copy started"
  for pid in $(svc_logged_pids); do
    kill -0 "$pid" 2>/dev/null && svc_fail "$name: pid $pid still runs"
  done
  return 0
}

# rounds NAME WHEN: a round, again (at most three times) while the stop comes too late.
rounds() {
  local attempt
  for attempt in 1 2 3; do
    round "$@" && return 0
    [ "$attempt" -lt 3 ] || svc_fail "$1: the old copy had always ended before the stop could reach it"
    echo "$1: the old copy had ended before the stop; again"
  done
}

rounds "a stop as the restart is asked for" "saved mic-array devices are back — restarting to bind them"
# The window no longer looks for a stop once it has closed for the restart.
rounds "a stop once the window has closed" "gui exited; shutting down audio service"
rounds "a stop during the hand-over" handover
