# Makes the e2e Node.js packages (the pinned `ws`) available: installs them from
# the lock file with `npm ci` when node_modules is missing. Source it, then call
#   e2e_node_ready || { echo "FAIL: no node packages"; exit 1; }
# before entering a private network namespace (npm may need the network).
# Sets E2E_LIB to the folder of the Node helpers (portal.js, portal_cli.js).

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export E2E_LIB="$E2E_DIR/lib"

e2e_node_ready() {
  command -v node >/dev/null 2>&1 || { echo "node is not installed"; return 1; }
  if [ ! -f "$E2E_DIR/node_modules/ws/package.json" ]; then
    echo "e2e: installing the pinned Node packages (npm ci)"
    npm ci --prefix "$E2E_DIR" --no-audit --no-fund --loglevel=error >/dev/null ||
      { echo "npm ci failed in $E2E_DIR"; return 1; }
  fi
  return 0
}
