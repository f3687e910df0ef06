# Shared by the scripts: installing what the build needs and running a
# throwaway redis-server on loopback.

QUARN_PACKAGES=(g++ cmake make pkg-config libhiredis-dev nlohmann-json3-dev libgtest-dev libgmock-dev liblzf-dev redis-server redis-tools)

# Installs the Debian packages the build and the tests need, when missing.
ensure_packages() {
  local missing=()
  for p in "${QUARN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Configures and builds into build/; arguments go to the configure step.
build_quarn() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build build -j "$(nproc)" ${QUARN_TARGET:+--target "$QUARN_TARGET"}
}

# Starts redis-server on a free loopback port with no persistence and DEBUG
# allowed; sets REDIS_PORT and REDIS_PID. Extra arguments go to the server.
start_redis() {
  local dir
  dir=$(mktemp -d /tmp/quarn-redis-XXXXXX)
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    REDIS_PORT=$((20000 + RANDOM % 40000))
    redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no \
      --dir "$dir" --enable-debug-command yes "$@" >"$dir/log" 2>&1 &
    REDIS_PID=$!
    for _ in $(seq 1 100); do
      if ! kill -0 "$REDIS_PID" 2>/dev/null; then break; fi  # the port was taken
      if [ "$(redis-cli -p "$REDIS_PORT" ping 2>/dev/null)" = PONG ]; then return 0; fi
      sleep 0.05
    done
    kill "$REDIS_PID" 2>/dev/null || true
    wait "$REDIS_PID" 2>/dev/null || true
  done
  echo "redis-server did not start:" >&2
  cat "$dir/log" >&2
  return 1
}

stop_redis() {
  if [ -n "${REDIS_PID:-}" ]; then
    kill "$REDIS_PID" 2>/dev/null || true
    wait "$REDIS_PID" 2>/dev/null || true
    REDIS_PID=
  fi
}
