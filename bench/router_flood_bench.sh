#!/usr/bin/env bash
# qova-router under hostile load: how long a real password change through
# pwd_changer takes while a flood runs, how many TLS handshakes (each with
# its Hello) the router completes a second, how many changes a second it
# serves at the default hash cost with one and with several clients, how
# fast one address can have wrong local passwords refused, and how another
# host (127.0.0.2) fares guessing the account's password: how many guesses
# it gets checked, whether the owner on 127.0.0.1 can still change the
# password, and the router's peak memory meanwhile.  Every router serves an
# identity made for the run, which the clients trust.  Not a test: run it by
# hand; every run is bounded in time and talks to loopback addresses only.
#
#   bench/router_flood_bench.sh [BUILD_DIR] [OTHER_ROUTER]
#   ROUTER_BENCH_ONLY=guessing bench/router_flood_bench.sh ...   # that part alone
#
# BUILD_DIR (default build) must hold pwd_changer, qova-router and
# router_flood (PWD_BUILD_BENCH=ON); they are built there first.
# OTHER_ROUTER is a second qova-router binary to measure the same way (it
# must take --tls-cert and --tls-key), for instance one built from an older
# commit:
#   git worktree add /tmp/base df1454d && cmake -S /tmp/base -B /tmp/base/build -G Ninja &&
#   cmake --build /tmp/base/build --target qova-router
# Every figure is one run; the load of the machine shows in them.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
other_router=${2:-}

cmake --build "$build_dir" -j2 --target pwd_changer qova-router router_flood >/dev/null

tool="$build_dir/tool/pwd_changer"
flood="$build_dir/bench/router_flood"
this_router="$build_dir/sim/router/qova-router"
router=$this_router

source scripts/lib/router.sh  # sets $scratch and the EXIT trap

flood_pid=
stop_flood() {
  if [[ -n $flood_pid ]]; then
    kill "$flood_pid" 2>/dev/null || true
    wait "$flood_pid" 2>/dev/null || true
    flood_pid=
  fi
}
trap 'stop_flood; router_stop_all; rm -rf "$scratch"' EXIT

printf 'bench-a\n' >"$scratch/password"
"$router" --make-tls --tls-cert "$scratch/router.crt" --tls-key "$scratch/router.key" >/dev/null
export QOVA_TLS_CA_FILE=$scratch/router.crt

# One change through pwd_changer from $1 to $2 against $port; prints
# "SECONDS STATUS".  Bounded by `timeout`.
timed_change() {
  local start end status=0
  start=$(date +%s%N)
  printf '%s\n' "$1" "$2" "$2" |
    timeout 60 "$tool" --host 127.0.0.1 --port "$port" >"$scratch/tool.out" 2>&1 || status=$?
  end=$(date +%s%N)
  awk -v s="$start" -v e="$end" -v st="$status" 'BEGIN { printf "%.2f %d\n", (e - s) / 1e9, st }'
}

# Starts the router under test with the given options; sets $port.
start_router() {
  router_start "$scratch/router.out" "$scratch/router.log" --listen 127.0.0.1:0 \
    --tls-cert "$scratch/router.crt" --tls-key "$scratch/router.key" "$@" <"$scratch/password"
  port=$router_port
}

new_database() {
  rm -f "$scratch"/account.db*
  "$router" --db "$scratch/account.db" --init-password <"$scratch/password" 2>/dev/null
}

# flood_row LABEL FLOOD_ARGS... -- ROUTER_ARGS...: a real change while the
# flood runs, after it has had a few seconds to take its place.
flood_row() {
  local label=$1
  shift
  local flood_args=() router_args=()
  while [[ $1 != -- ]]; do
    flood_args+=("$1")
    shift
  done
  shift
  router_args=("$@")
  start_router "${router_args[@]}"
  "$flood" --port "$port" --seconds 40 "${flood_args[@]}" >"$scratch/flood.out" &
  flood_pid=$!
  sleep 5
  local result
  result=$(timed_change bench-a bench-b)
  stop_flood
  router_stop_all
  printf '%-24s %-40s %8s %6s  %s | flood: %s\n' "$router_name" "$label" ${result} \
    "$(tail -n 1 "$scratch/tool.out" | cut -c1-60)" "$(cat "$scratch/flood.out")"
}

# Sequential changes for one client: COUNT changes, alternating passwords.
changes_one_client() {
  local count=$1 start end i from=bench-a to=bench-b
  start=$(date +%s%N)
  for ((i = 0; i < count; i++)); do
    printf '%s\n' "$from" "$to" "$to" | timeout 60 "$tool" --host 127.0.0.1 --port "$port" \
      >/dev/null 2>&1 || { echo "change $i failed" >&2; exit 1; }
    local t=$from
    from=$to
    to=$t
  done
  end=$(date +%s%N)
  awk -v s="$start" -v e="$end" -v n="$count" \
    'BEGIN { printf "%d changes in %.2f s: %.2f changes/s\n", n, (e - s) / 1e9, n / ((e - s) / 1e9) }'
}

# CLIENTS clients at once for SECONDS, each trying again and again to change
# the password from the one it believes current to the other (after a
# refusal it believes the other); counts the changes made and the attempts.
changes_several_clients() {
  local clients=$1 seconds=$2 c pids=()
  rm -f "$scratch"/client.*
  for ((c = 0; c < clients; c++)); do
    (
      local from=bench-a to=bench-b ok=0 tries=0 t
      local end=$((SECONDS + seconds))
      while ((SECONDS < end)); do
        tries=$((tries + 1))
        if printf '%s\n' "$from" "$to" "$to" |
          timeout 60 "$tool" --host 127.0.0.1 --port "$port" >/dev/null 2>&1; then
          ok=$((ok + 1))
        fi
        t=$from
        from=$to
        to=$t
      done
      echo "$ok $tries" >"$scratch/client.$c"
    ) &
    pids+=($!)
  done
  wait "${pids[@]}"
  cat "$scratch"/client.* | awk -v s="$seconds" -v c="$clients" \
    '{ ok += $1; tries += $2 } END { printf "%d clients, %d s: %d changes (%.2f/s), %d answers (%.2f/s)\n", c, s, ok, ok / s, tries, tries / s }'
}

# guess_row LABEL SECONDS CHANGE_AT FLOOD_ARGS...: a fresh database at the
# default hash cost; the flood from 127.0.0.2 for SECONDS; a real change
# from 127.0.0.1 CHANGE_AT seconds in; then the flood's own count (wrong:
# guesses checked and answered "Wrong old password"; held: reply 99), the
# router's peak resident memory (VmHWM) and whether any connection was
# refused because the router was full.  $guess_router_args go to the
# router.
guess_router_args=()
guess_row() {
  local label=$1 seconds=$2 change_at=$3
  shift 3
  new_database
  start_router --db "$scratch/account.db" "${guess_router_args[@]}"
  local pid=${router_pids[-1]}
  "$flood" --port "$port" --seconds "$seconds" --from 127.0.0.2 "$@" >"$scratch/flood.out" &
  flood_pid=$!
  sleep "$change_at"
  local result
  result=$(timed_change bench-a bench-b)
  wait "$flood_pid" || true
  flood_pid=
  local peak refused
  peak=$(awk '/^VmHWM/ { printf "%d MiB", $2 / 1024 }' "/proc/$pid/status")
  refused=$(grep -c 'refused a connection' "$scratch/router.log" || true)
  router_stop_all
  printf '%-24s %-34s change %8s %6s  peak %s  full-refusals %s  tool: %s | flood: %s\n' \
    "$router_name" "$label" ${result} "$peak" "$refused" \
    "$(tail -n 1 "$scratch/tool.out" | cut -c1-60)" "$(cat "$scratch/flood.out")"
}

measure_guessing() {
  router=$1
  router_name=$2
  echo "== $router_name: another host guesses, default hash cost (change: seconds, pwd_changer status)"
  guess_router_args=()
  guess_row "8 guessers, fresh connections, 60 s" 60 5 --mode fresh --connections 8
  guess_row "100 conn/s Hello+guess+close, 30 s" 30 10 --mode burst --rate 100
  # The most memory: 1,000 connections, each with wrong guesses queued,
  # every one of them hashed (no guessing throttle where there is one).
  if "$router" --help | grep -q -- --guess-delay-ms; then
    guess_router_args=(--guess-delay-ms 0)
  fi
  guess_row "1000 x 10 queued guesses, unthrottled" 30 10 --mode guess --connections 1000 \
    --guesses 10
  guess_router_args=()
}

measure_router() {
  router=$1
  router_name=$2
  if [[ ${ROUTER_BENCH_ONLY:-} == guessing ]]; then
    measure_guessing "$router" "$router_name"
    return
  fi
  echo "== $router_name: a real change while a flood runs (seconds, pwd_changer status)"
  flood_row "1000 bare TCP, no handshake" --mode bare --connections 1000 --
  flood_row "1000 idle after Hello" --mode idle --connections 1000 --
  flood_row "1000 trickling a frame" --mode trickle --connections 1000 --
  flood_row "1000 subscribing every s" --mode subscribe --connections 1000 --
  # The guessers on an address of their own: from the owner's address the
  # guessing throttle would hold the owner back too (the price of any
  # lockout; see docs/router.md, "Guessing").
  new_database
  flood_row "30 x 10 wrong guesses, --db" --mode guess --connections 30 --guesses 10 \
    --from 127.0.0.2 -- --db "$scratch/account.db"

  echo "== $router_name: TLS handshakes and Hellos completed (10 s, each connection anew)"
  for conns in 1 20; do
    start_router
    "$flood" --port "$port" --seconds 10 --mode hello --connections "$conns" >"$scratch/flood.out"
    router_stop_all
    awk -v c="$conns" '{ printf "%d at a time: %d welcomed, %.0f handshakes/s, %d TLS failures\n", c, $8, $8 / 10, $22 }' \
      "$scratch/flood.out"
  done

  # Throughput of the hashes, not of the guessing throttle: the clients
  # that believe the other password send wrong old ones from 127.0.0.1, and
  # beyond the count per address the ceiling across all addresses would
  # answer them with reply 99 unhashed, so the whole throttle is off.
  local unthrottled=()
  if "$router" --help | grep -q -- --guess-delay-ms; then
    unthrottled=(--guess-delay-ms 0)
  fi
  echo "== $router_name: changes at the default hash cost (--db, --rate-limit 0 ${unthrottled[*]})"
  new_database
  start_router --db "$scratch/account.db" --rate-limit 0 "${unthrottled[@]}"
  changes_one_client 20
  router_stop_all
  new_database
  start_router --db "$scratch/account.db" --rate-limit 0 "${unthrottled[@]}"
  changes_several_clients 4 20
  router_stop_all

  echo "== $router_name: wrong local passwords refused (10 s)"
  for conns in 1 50; do
    start_router --local-pass right-local-pass
    "$flood" --port "$port" --seconds 10 --mode localpass --connections "$conns" \
      >"$scratch/flood.out"
    router_stop_all
    awk -v c="$conns" '{ printf "%d connections: %d refused, %.1f/s\n", c, $10, $10 / 10 }' \
      "$scratch/flood.out"
  done
  measure_guessing "$router" "$router_name"
}

measure_router "$this_router" "this qova-router"
if [[ -n $other_router ]]; then
  measure_router "$other_router" "$other_router"
fi
