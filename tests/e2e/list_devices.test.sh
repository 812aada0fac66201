#!/usr/bin/env bash
# "--list-devices" against virtual mics of the private PulseAudio daemon, and
# against no audio server at all. Argument: the build directory.
set -uo pipefail
build=$(cd "${1:?build dir}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/corvella-sonobridge"
export CVSB_FEEDER="$build/fifo_feeder"
# shellcheck disable=SC1091
source "$here/../../scripts/test-env"

failures=0
pass=0
check() {  # check NAME CONDITION-RESULT
  if [ "$2" -eq 0 ]; then pass=$((pass + 1)); else failures=$((failures + 1)); echo "FAIL: $1"; fi
}
has_line() { grep -qxF -- "$2" <<<"$1"; }
has_regex() { grep -qxE -- "$2" <<<"$1"; }

work=$(mktemp -d)
started_env=0
cleanup() {
  test_env_remove_mic e2e_list_a 2>/dev/null
  test_env_remove_mic e2e_list_q 2>/dev/null
  test_env_remove_mic e2e_list_cd 2>/dev/null
  test_env_remove_mic e2e_list_evil 2>/dev/null
  [ "$started_env" -eq 1 ] && test_env_stop_audio
  rm -rf "$work"
}
trap cleanup EXIT

write_selection() {  # write_selection CONFIG_HOME JSON
  mkdir -p "$1/Corvella/Sonobridge"
  printf '%s' "$2" >"$1/Corvella/Sonobridge/device_selection.json"
}

# ---- no audio server: an empty inventory, the saved selection, exit 0
cfg="$work/none"
write_selection "$cfg" '{"version": 4, "active": "Desk", "arrays": {"Desk": [{"name": "Gone Mic", "channel": 1}]}}'
out=$(PULSE_SERVER="unix:$work/no-such-socket" XDG_CONFIG_HOME="$cfg" CVSB_LOG=off "$bin" --list-devices 2>&1)
rc=$?
check "no server: exit status" $([ $rc -eq 0 ]; echo $?)
expected=$'Detected input devices (0):\nSaved mic-array selection (1 slot(s)):\n  slot 0: Gone Mic  ch 1  [no stable id yet — re-save the array]'
check "no server: output" $([ "$out" = "$expected" ]; echo $?)
[ "$out" = "$expected" ] || printf 'got:\n%s\n' "$out"

# ---- no saved selection
out=$(PULSE_SERVER="unix:$work/no-such-socket" XDG_CONFIG_HOME="$work/empty" CVSB_LOG=off "$bin" --list-devices 2>&1)
check "auto mode line" $(has_line "$out" "Saved mic-array selection: none (auto — all compatible devices join the array)"; echo $?)

# ---- virtual mics
if ! test_env_pulse_ok; then
  test_env_start_audio
  test_env_pulse_ok && started_env=1
fi
if test_env_pulse_ok; then
  test_env_add_mic e2e_list_a "E2E Mic A" 1 >/dev/null
  test_env_add_mic e2e_list_q "E2E Quad" 4 >/dev/null
  test_env_add_mic e2e_list_cd "E2E CD Mic" 1 44100 >/dev/null  # only the server's resampler would make 48 kHz
  cfg="$work/mics"
  write_selection "$cfg" '{
  "version": 4,
  "active": "Studio",
  "arrays": {
    "Studio": [
      {"name": "E2E Mic A", "mic_id": "mic-00112233445566778899aabbccddeeff"},
      {"name": "E2E Quad", "channel": 2},
      {"name": "e2e mic a"}
    ]
  }
}'
  out=$(XDG_CONFIG_HOME="$cfg" CVSB_LOG=off "$bin" --list-devices 2>&1)
  rc=$?
  check "mics: exit status" $([ $rc -eq 0 ]; echo $?)
  check "mics: heading" $(has_regex "$out" 'Detected input devices \([0-9]+\):'; echo $?)
  check "mics: mono mic marked" $(has_regex "$out" '  [0-9]+\. E2E Mic A — compatible  \[in saved array\]'; echo $?)
  check "mics: quad with inputs, marked" \
    $(has_regex "$out" '  [0-9]+\. E2E Quad — compatible \[4 inputs\]  \[in saved array\]'; echo $?)
  # It says the rate it runs at and how this server is set to 48000 Hz.
  if [ "${CVSB_AUDIO_SERVER:-pulse}" = pipewire ]; then
    fix="put context\\.properties = \\{ default\\.clock\\.rate = 48000 \\} in a file in ~/\\.config/pipewire/pipewire\\.conf\\.d/"
  else
    fix="set default-sample-rate = 48000 in ~/\\.config/pulse/daemon\\.conf"
  fi
  check "mics: 44.1 kHz source listed, not usable, with its rate and how to set it" \
    $(has_regex "$out" "  [0-9]+\\. E2E CD Mic — INCOMPATIBLE \\(device E2E CD Mic doesn't support 1ch @ 48000 Hz F32 — it runs at 44100 Hz; if it can run at 48000 Hz, $fix and restart .*\\)"; echo $?)
  check "mics: slot heading" $(has_line "$out" "Saved mic-array selection (3 slot(s)):"; echo $?)
  check "mics: slot 0" $(has_line "$out" "  slot 0: E2E Mic A  [mic-00112233445566778899aabbccddeeff]"; echo $?)
  check "mics: slot 1" $(has_line "$out" "  slot 1: E2E Quad  ch 2  [no stable id yet — re-save the array]"; echo $?)
  check "mics: slot 2" $(has_line "$out" "  slot 2: e2e mic a  [no stable id yet — re-save the array]"; echo $?)
  [ $failures -eq 0 ] || printf 'got:\n%s\n' "$out"

  # A device that arrives later shows up in the next listing.
  before=$(grep -c ' — ' <<<"$out")
  test_env_add_mic e2e_list_late "E2E Late Mic" 2 >/dev/null
  out=$(XDG_CONFIG_HOME="$cfg" CVSB_LOG=off "$bin" --list-devices 2>&1)
  test_env_remove_mic e2e_list_late
  check "late device listed" $(has_regex "$out" '  [0-9]+\. E2E Late Mic — compatible \[2 inputs\]'; echo $?)
  check "late device counted" $([ "$(grep -c ' — ' <<<"$out")" -eq $((before + 1)) ]; echo $?)

  # A source whose description holds a line break, escape sequences (colour,
  # window title) and a direction override is listed on one line, escaped as
  # the log writes it: nothing reaches the terminal raw.
  test_env_add_mic e2e_list_evil $'Evil\nMic \e[31mred\e]0;title\a \u202ecod.exe' 1 >/dev/null
  out=$(XDG_CONFIG_HOME="$cfg" CVSB_LOG=off "$bin" --list-devices 2>&1)
  test_env_remove_mic e2e_list_evil
  check "hostile name: escaped, on its line" \
    $(has_regex "$out" '  [0-9]+\. Evil\\nMic \\u\{1b\}\[31mred\\u\{1b\}\]0;title\\u\{7\} \\u\{202e\}cod\.exe — compatible'; echo $?)
  check "hostile name: no control character printed" \
    $(! LC_ALL=C grep -q $'[\x01-\x09\x0b-\x1f\x7f]' <<<"$out" && ! grep -qF $'\u202e' <<<"$out"; echo $?)
  [ $failures -eq 0 ] || printf 'got:\n%s\n' "$out"
else
  echo "SKIP: no test PulseAudio daemon; virtual-mic listing not checked"
fi

echo "$pass passed, $failures failed"
[ $failures -eq 0 ]
