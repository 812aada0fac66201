# The portal tests' start: the Node client (lib/portal_cli.js), a private
# network, the audio server and the program streaming from virtual mics. Source
# it after program.sh.

# shellcheck source=node_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/node_env.sh"

# The common start of the portal tests: the Node client's packages (fetched before
# entering the private namespace, where npm has no network), a private network,
# the test folders and the audio daemon. Exits 77 (a skip for ctest) without audio.
svc_portal_test_init() {
  e2e_node_ready || { echo "FAIL: no Node.js packages for the portal client"; exit 1; }
  test_env_private_net "$@"
  svc_init "$1"
  svc_audio_env || exit 77
  CLI="$E2E_LIB/portal_cli.js"
}

# svc_start_portal_program TAG COUNT [portal-json options...]: COUNT virtual mics
# fed a 1 kHz sine at -12 dBFS and saved as the array "Desk", a key pair made
# here (its public half in portal.json), the program started and listening on
# 7866. Exports PRIVATE_PEM and INSTALL_TOKEN for the portal client.
svc_start_portal_program() {
  local tag=$1 count=$2 i fifo
  local names=()
  shift 2
  for ((i = 0; i < count; i++)); do
    fifo=$(test_env_add_mic "${tag}_$i" "Portal Mic $i $tag" 1) || svc_fail "cannot add a mic"
    SVC_MICS+=("${tag}_$i")
    svc_feed "$fifo" 1 --signal sine --freq 1000 --dbfs -12
    names+=("Portal Mic $i $tag")
  done
  svc_save_array Desk "${names[@]}"
  node "$CLI" keypair "$SVC_TMP/keys" >/dev/null || svc_fail "cannot make a key pair"
  node "$CLI" portal-json "$SVC_DIR" "$SVC_TMP/keys/public.pem" "$@" >/dev/null || svc_fail "cannot write portal.json"
  svc_start
  svc_wait_log "ws server listening port=7866" 30
  PRIVATE_PEM="$SVC_TMP/keys/private.pem"
  INSTALL_TOKEN=$(tr -d '[:space:]' <"$SVC_DIR/install_token")
  [ -n "$INSTALL_TOKEN" ] || svc_fail "no install token"
  export PRIVATE_PEM INSTALL_TOKEN
}
