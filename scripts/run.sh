#!/usr/bin/env bash
# Installs what is missing, builds, starts the local service (port 8787, data in
# ~/.local/share/tovrin-service) and opens the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
bash scripts/build.sh
export PATH="$PWD/node_modules/.bin:$PATH"

port="${TQ_SERVICE_PORT:-8787}"
data="${TQ_SERVICE_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/tovrin-service}"
mkdir -p "$data"
if ! node -e "fetch('http://localhost:$port/api/auth/get-session').then(()=>process.exit(0),()=>process.exit(1))" 2>/dev/null; then
  echo "run: starting the service on port $port (log: $data/service.log)"
  nohup node service/src/main.ts --data "$data" --port "$port" >>"$data/service.log" 2>&1 &
  for _ in $(seq 1 50); do
    node -e "fetch('http://localhost:$port/api/auth/get-session').then(()=>process.exit(0),()=>process.exit(1))" 2>/dev/null && break
    sleep 0.2
  done
fi
exec build/desktop/tovrin "$@"
