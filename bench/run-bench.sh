#!/usr/bin/env bash
# Side-by-side benchmark of Zelt, squid and tinyproxy against a direct
# connection to the origin, all on this machine over loopback.
#
#   bench/run-bench.sh [--duration SECONDS] [--skip-fill] [--targets "direct squid tinyproxy zelt"]
#                      [--profile perf] [--no-install] [--no-browser] [--page-loads N]
#                      [--no-tunnels] [--rounds N]
# (KEEP_WORK=1 keeps the temporary directory: configurations, logs, perf data;
# ZELT_BIN=<path> measures that zelt binary instead of ./build's, for instance
# one built from an earlier commit, to set its figures beside today's;
# ZELT_BEFORE=<path> starts that binary beside ./build's zelt and takes its
# hit, miss, latency, download and keep-alive figures right after Zelt's, each
# figure in turn, so that "now ÷ before" is a ratio of one run; --rounds N
# takes their hit and miss figures N times, in turns, the earlier build first
# in every second round, and compares the medians, and gives the median of
# the rounds' own quotients beside them (the two rates of a round are taken
# seconds apart, so drift of the machine's speed between rounds cancels out
# there); TMPDIR=<directory> puts
# the temporary directory, and so the proxies' cache directories, there:
# on a tmpfs, the figures of two binaries no longer depend on what the
# disk is still writing from the run before; each round stores about a
# gigabyte per proxy there, and a round is not taken while less than
# ROUND_ROOM_KB, 4 GB, stays free there or in memory)
#
# Installs what is missing (nginx, squid, tinyproxy, chromium; needs root),
# builds the load generator, the page-load driver and zelt into ./build,
# starts nginx as the origin (one server closing after every answer, one
# keeping its connections open as nginx does by default; Cache-Control:
# max-age=3600 so that caching proxies cache) and every proxy with a private
# configuration in a temporary directory, takes each figure for one target
# after the other (HTTPS-style CONNECT tunnels to the origin among them,
# unless --no-tunnels), stops them, then times page loads by headless Chromium
# straight from the origin and through a new instance of each proxy that
# refuses every host but loopback, and prints one table; the same table goes
# to bench/results/<date>.md. Every measured process is started here and
# stopped here; the whole run stays well under thirteen and a half minutes
# (about eight with the default 5-second runs; the tunnels take about one).
#
# The load generator, the origin and the proxy share the machine's cores, as
# in the figures we compare against: numbers from a busy machine are low and
# noisy, so check the load averages printed at the top.

set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
DURATION=5
FILL=1
INSTALL=1
PROFILE=""
TARGETS="direct squid tinyproxy zelt"
FILL_PAGES=200000
TIME_BUDGET=680  # seconds; later measurements are skipped past it
BROWSER=1        # the page loads by headless Chromium
PAGE_LOADS=5     # loads per page figure; the figure is their median
TUNNELS=1        # the CONNECT tunnel figures
ROUNDS=1         # rounds of the hit and miss figures beside the earlier build
ROUND_TAG=""     # part of the unique URLs' tag: each round asks for new ones
CHROMIUM=${CHROMIUM:-/usr/bin/chromium}

while (($#)); do
  case "$1" in
    --duration) DURATION=$2; shift ;;
    --skip-fill) FILL=0 ;;
    --no-install) INSTALL=0 ;;
    --targets) TARGETS=$2; shift ;;
    --profile) PROFILE=$2; shift ;;
    --no-browser) BROWSER=0 ;;
    --page-loads) PAGE_LOADS=$2; shift ;;
    --no-tunnels) TUNNELS=0 ;;
    --rounds) ROUNDS=$2; shift ;;
    -h|--help) sed -n '2,/^$/p' "$0" | sed '$d'; exit 0 ;;
    *) echo "run-bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
# The tunnel figures come before the keep-alive misses and the page loads:
# they get the time they take, so that those are not cut for want of it.
((TUNNELS)) && TIME_BUDGET=$((TIME_BUDGET + 90))
# The earlier build's figures, one after each of Zelt's.
[[ -n ${ZELT_BEFORE:-} ]] && TIME_BUDGET=$((TIME_BUDGET + 120))
[[ -n ${ZELT_BEFORE:-} ]] && ((ROUNDS > 1)) && TIME_BUDGET=$((TIME_BUDGET + (ROUNDS - 1) * 8 * (DURATION + 2)))

log() { printf '[%4ds] %s\n' "$SECONDS" "$*" >&2; }

# --- what the run needs -----------------------------------------------------

if ((INSTALL)); then
  missing=()
  command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx)
  command -v squid >/dev/null || [[ -x /usr/sbin/squid ]] || missing+=(squid)
  command -v tinyproxy >/dev/null || [[ -x /usr/bin/tinyproxy ]] || missing+=(tinyproxy)
  [[ $PROFILE == perf ]] && ! command -v perf >/dev/null && missing+=(linux-perf)
  ((BROWSER)) && ! [[ -x $CHROMIUM ]] && missing+=(chromium)
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    # Package scripts may try to start the system services; ours run apart
    # from them, on ports of their own.
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
fi
PATH=$PATH:/usr/sbin:/sbin

log "building loadgen, fill_cache and zelt in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null || exit 1
ninja -C "$BUILD" -j2 loadgen fill_cache >/dev/null || { echo "cannot build the load generator" >&2; exit 1; }
LOADGEN=$BUILD/bench/loadgen
ZELT_BUILT=0
ninja -C "$BUILD" -j2 zelt >/dev/null && [[ -x $BUILD/zelt ]] && ZELT_BUILT=1
PAGE_LOAD=$BUILD/bench/page_load
BROWSER_WHY=""  # why the page figures are not taken, when they are not
if ((BROWSER)); then
  if ! ninja -C "$BUILD" -j2 page_load >/dev/null; then
    BROWSER_WHY="failed: page_load does not build"
  elif ! [[ -x $CHROMIUM ]]; then
    BROWSER_WHY="skipped: no $CHROMIUM"
  fi
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zelt-bench.XXXXXX")
chmod 755 "$WORK"  # nginx workers, squid and tinyproxy drop root and read from here
ulimit -n "$(ulimit -Hn)" 2>/dev/null
PIDS=()

stop_pid() {
  local pid=$1 waited=0
  kill -TERM "$pid" 2>/dev/null || return 0
  while kill -0 "$pid" 2>/dev/null && ((waited < 200)); do sleep 0.1; ((waited++)); done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}
cleanup() {
  for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
  if [[ -n ${KEEP_WORK:-} ]]; then
    echo "kept $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 12000))  # below the ephemeral range
    port_open "$port" || { echo "$port"; return; }
  done
  echo "no free port" >&2
  exit 1
}
wait_port() {  # port pid seconds
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    port_open "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

RUN_ID=$(date +%s)
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
if awk -v l="${LOAD_BEFORE%% *}" -v n="$(nproc)" 'BEGIN { exit !(l > n / 2) }'; then
  log "warning: load average ${LOAD_BEFORE%% *} on $(nproc) cores: the figures will be low and noisy"
fi

# --- origin -----------------------------------------------------------------

ORIGIN_PORT=$(free_port)
KA_PORT=$(free_port)
while [[ $KA_PORT == "$ORIGIN_PORT" ]]; do KA_PORT=$(free_port); done
mkdir -p "$WORK/www" "$WORK/nginx"
head -c 10240 /dev/urandom >"$WORK/www/file10k"
head -c 100000000 /dev/urandom >"$WORK/www/file100m"
# The page the browser loads: index.html, 30 images, 5 scripts.
if ((BROWSER)) && [[ -z $BROWSER_WHY ]]; then
  "$PAGE_LOAD" --make-site "$WORK/www/site" --images 30 --scripts 5 >/dev/null ||
    BROWSER_WHY="failed: cannot write the page"
fi
chmod -R a+rX "$WORK/www"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes 1;
worker_rlimit_nofile 20000;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$ORIGIN_PORT backlog=4096;
    root $WORK/www;
    location / { add_header Cache-Control "max-age=3600"; }
  }
  # The same files from an origin that keeps its connections open after an
  # answer (nginx's default time-out), as most origins on the web do: a
  # proxy has to see the answer's end by its framing. /page/<tag>/... is the
  # test page under a name of the run's choosing, so that every cold load
  # asks for URLs no cache has seen.
  server {
    listen 127.0.0.1:$KA_PORT backlog=4096;
    keepalive_timeout 75s;
    root $WORK/www;
    types { text/html html; application/javascript js; image/bmp bmp; }
    rewrite ^/page/[^/]+/(.*)\$ /site/\$1 break;
    location / { add_header Cache-Control "max-age=3600"; }
  }
}
EOF
nginx -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" 2>"$WORK/nginx/stderr" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
wait_port "$ORIGIN_PORT" "$NGINX_PID" 10 && wait_port "$KA_PORT" "$NGINX_PID" 10 ||
  { cat "$WORK/nginx/stderr" >&2; echo "nginx did not start" >&2; exit 1; }
log "origin nginx on 127.0.0.1:$ORIGIN_PORT, keeping connections open on 127.0.0.1:$KA_PORT"

PAGE_URL="http://127.0.0.1:$ORIGIN_PORT/file10k"
BIG_URL="http://127.0.0.1:$ORIGIN_PORT/file100m"
KA_PAGE_URL="http://127.0.0.1:$KA_PORT/file10k"
SITE_URL="http://127.0.0.1:$KA_PORT/page"

# --- measuring ----------------------------------------------------------------

declare -A R  # R[target.figure] = loadgen summary line, or "skipped"/"failed: why"
RAW_LOG=$WORK/raw.txt

# lg TARGET FIGURE loadgen-args...: runs one measurement, keeps its line.
lg() {
  local target=$1 figure=$2 line
  shift 2
  if ((SECONDS > TIME_BUDGET)); then
    R[$target.$figure]="skipped: time"
    return
  fi
  sleep 1  # the server lets go of the last run's connections
  local perf_pid=""
  if [[ $PROFILE == perf && $target == zelt &&
        " hit16 miss16 lat1 download tunnel16 tunneldl " == *" $figure "* ]]; then
    perf record --call-graph dwarf,16384 -F 499 -p "$ZELT_PID" -o "$WORK/perf-$figure.data" \
      >/dev/null 2>&1 &
    perf_pid=$!
    sleep 0.5
  fi
  line=$("$LOADGEN" "$@" 2>>"$WORK/loadgen.err" | tail -1)
  if [[ -n $perf_pid ]]; then
    kill -INT "$perf_pid" 2>/dev/null
    wait "$perf_pid" 2>/dev/null
    profile_report "$figure"
  fi
  [[ -n $line ]] || line="failed: loadgen gave nothing"
  R[$target.$figure]=$line
  printf '%s %s: %s\n' "$target" "$figure" "$line" >>"$RAW_LOG"
  log "$target $figure: $line"
}

# Where Zelt's time went during one figure: its functions with everything
# they call (the kernel's work included), then the hottest code on its own.
profile_report() {
  local data=$WORK/perf-$1.data out=$ROOT/bench/results/profile-$1.txt
  [[ -s $data ]] || return
  {
    echo "# perf, Zelt during the $1 run: time including callees, Zelt's own functions"
    perf report -i "$data" --children -g none --sort symbol --stdio 2>/dev/null |
      grep -E '^ +[0-9]' | grep -E 'zelt::|readdir|getdents|lll_lock' | head -30
    echo
    echo "# self time by symbol"
    perf report -i "$data" --no-children -g none --sort dso,symbol --stdio 2>/dev/null |
      grep -E '^ +[0-9]' | head -25
  } | cut -c1-160 | sed 's/  *$//' >"$out"
  log "profile of $1 in ${out#"$ROOT"/}"
}

# figure TARGET NAME: one figure of one target (PROXY_OF and PID_OF say where
# it listens and which process it is; both empty for the direct connection).
figure() {
  local target=$1 name=$2 proxy=${PROXY_OF[$1]} pid=${PID_OF[$1]}
  local via=()
  [[ -n $proxy ]] && via=(--proxy "$proxy")
  local page=(--url "$PAGE_URL" "${via[@]}" --body-len 10240 --timeout-ms 10000 --threads 2)
  case $name in
    warm) lg "$target" warm "${page[@]}" --clients 4 --requests 400 ;;
    hit16) lg "$target" hit16 "${page[@]}" --clients 16 --duration "$DURATION" ;;
    hit128) lg "$target" hit128 "${page[@]}" --clients 128 --duration "$DURATION" ;;
    miss16)
      lg "$target" miss16 "${page[@]}" --unique --tag "$target-$RUN_ID-a$ROUND_TAG" --clients 16 \
        --duration "$DURATION" ;;
    miss128)
      lg "$target" miss128 "${page[@]}" --unique --tag "$target-$RUN_ID-b$ROUND_TAG" --clients 128 \
        --duration "$DURATION" ;;
    lat1)
      lg "$target" lat1 "${page[@]}" --unique --tag "$target-$RUN_ID-c" --clients 1 --threads 1 \
        --duration "$DURATION" ;;
    ka16)
      # Misses as a browser sends them, to the origin that keeps its
      # connections open; the client closes once the answer is whole. A
      # proxy that waits for the origin's close may pass the answer on at
      # once, yet hold a thread and the origin's connection for its upstream
      # time-out every time: over a few seconds they pile up into errors and
      # a low rate. (A browser, which keeps its connection, waits too: the
      # page rows.)
      lg "$target" ka16 --url "$KA_PAGE_URL" "${via[@]}" --http11 --body-len 10240 --timeout-ms 10000 \
        --threads 2 --unique --tag "$target-$RUN_ID-d" --clients 16 --duration "$DURATION" ;;
    download)
      # Ten in a row: two took a fifth of a second and moved by a third from
      # one run to the next.
      lg "$target" download --url "$BIG_URL" "${via[@]}" --body-len 100000000 --timeout-ms 60000 \
        --clients 1 --threads 1 --requests 10 ;;
    tunnel16|tunnel128|tunneldl)
      # What a browser does for every HTTPS connection: CONNECT to the
      # origin, a 2xx, then its own bytes through the tunnel (plain HTTP
      # here: the proxy moves them whatever they are). DIRECT sends the
      # same GET straight to the origin.
      local tunnel=()
      [[ -n $proxy ]] && tunnel=(--tunnel)
      if [[ $name == tunneldl ]]; then
        lg "$target" tunneldl --url "$BIG_URL" "${via[@]}" "${tunnel[@]}" --body-len 100000000 \
          --timeout-ms 60000 --clients 1 --threads 1 --requests 10
      else
        lg "$target" "$name" "${page[@]}" "${tunnel[@]}" --clients "${name#tunnel}" \
          --duration "$DURATION"
      fi
      ;;
    idle1000|idle5000)
      [[ -n $pid ]] || return 0
      # Zelt drops a connection that has sent nothing for 10 s: loadgen
      # measures soon after the last connect and opens dropped ones again.
      # The pause lets the server let go of the previous run's connections.
      sleep 2
      lg "$target" "$name" --idle "${name#idle}" --connect "$proxy" --pid "$pid" --settle-ms 3000 \
        --connect-timeout-ms 20000 ;;
  esac
}

fail_target() {  # target why
  local figure
  for figure in warm hit16 hit128 miss16 miss128 lat1 download idle1000 idle5000 tunnel16 \
    tunnel128 tunneldl ka16 page_cold page_warm; do
    R[$1.$figure]="failed: $2"
  done
}

# start_squid|start_tinyproxy|start_zelt PORT [NAME [loopback]]: NAME is its
# directory under $WORK (default: the proxy's name); "loopback" makes it
# refuse every host but 127.0.0.1, for the browser, which may ask for others.
start_squid() {
  local port=$1 dir=$WORK/${2:-squid}
  # Tunnels only to the ports that squid's shipped configuration allows
  # (443) and the origin's, as an operator who wants them would set it.
  local access="acl SSL_ports port 443 $ORIGIN_PORT
acl CONNECT method CONNECT
http_access deny CONNECT !SSL_ports
http_access allow all"
  [[ ${3:-} == loopback ]] && access='acl to_loopback url_regex ^http://127\.0\.0\.1(:[0-9]+)?/
http_access allow to_loopback
http_access deny all'
  mkdir -p "$dir"
  cat >"$dir/squid.conf" <<EOF
http_port 127.0.0.1:$port
$access
pid_filename $dir/squid.pid
cache_effective_user proxy
coredump_dir $dir
cache_log $dir/cache.log
access_log none
cache_store_log none
logfile_rotate 0
netdb_filename none
pinger_enable off
max_filedescriptors 20000
workers 1
# A memory cache only; the 10 KB pages fit, the 100 MB file passes through.
cache_mem 512 MB
maximum_object_size_in_memory 1 MB
memory_replacement_policy lru
shutdown_lifetime 1 seconds
via off
forwarded_for delete
EOF
  chown -R proxy "$dir"
  squid -N -f "$dir/squid.conf" >"$dir/stderr" 2>&1 &
  SERVER_PID=$!
}

start_tinyproxy() {
  local port=$1 dir=$WORK/${2:-tinyproxy}
  mkdir -p "$dir"
  if [[ ${3:-} == loopback ]]; then
    echo '^127\.0\.0\.1$' >"$dir/filter"
    printf 'Filter "%s"\nFilterType ere\nFilterDefaultDeny Yes\n' "$dir/filter" >"$dir/access.conf"
  else
    # Without a ConnectPort line tinyproxy tunnels to any port; with one,
    # only to those named, as for the other proxies.
    printf 'ConnectPort %s\n' "$ORIGIN_PORT" >"$dir/access.conf"
  fi
  cat >"$dir/tinyproxy.conf" <<EOF
User nobody
Group nogroup
Port $port
Listen 127.0.0.1
Timeout 600
MaxClients 8000
LogLevel Critical
LogFile "$dir/tinyproxy.log"
PidFile "$dir/tinyproxy.pid"
DisableViaHeader Yes
EOF
  [[ -f $dir/access.conf ]] && cat "$dir/access.conf" >>"$dir/tinyproxy.conf"
  chown -R nobody "$dir"
  tinyproxy -d -c "$dir/tinyproxy.conf" >"$dir/stderr" 2>&1 &
  SERVER_PID=$!
}

start_zelt() {
  local port=$1 dir=$WORK/${2:-zelt}
  mkdir -p "$dir/config" "$dir/run"
  # BaseSocketIdle short and ThreadSocketIdle small: the origin closes after
  # each answer, and the download should not wait long on a stall.
  # TunnelPorts: tunnels to the origin's port only (the browser's instance
  # keeps the default, 443, and refuses by its access rules).
  {
    printf '[Options]\nPort=%s\nCaching=1\nSaveDir=SaveData\n' "$port"
    [[ ${3:-} == loopback ]] || printf 'TunnelPorts=%s\n' "$ORIGIN_PORT"
    printf '[General]\nProxyMode=1\nShowTimer=0\nBaseSocketIdle=2000\nThreadSocketIdle=10\n'
    [[ ${3:-} == loopback ]] && printf '[Access]\nDefault=0\nOpen=*&127.0.0.1#\n'
  } >"$dir/config/Zelt.Ini"
  local binary=${ZELT_BIN:-$BUILD/zelt}
  [[ ${2:-} == before ]] && binary=$ZELT_BEFORE
  (cd "$dir/run" && ZELT_CONFIG_DIR="$dir/config" exec "$binary" --headless) \
    >"$dir/stdout" 2>"$dir/stderr" &
  SERVER_PID=$!
}

# Every server is started first, and then each figure is taken for one
# target after the other: the machine's speed drifts by a fifth within
# minutes, and a ratio is only as good as its two figures are close in time.
declare -A PROXY_OF PID_OF
LIVE=()
for target in $TARGETS; do
  case "$target" in
    direct)
      PROXY_OF[direct]=""
      PID_OF[direct]=""
      LIVE+=(direct)
      ;;
    squid|tinyproxy|zelt)
      if [[ $target == zelt ]] && ((!ZELT_BUILT)); then
        fail_target zelt "does not build"
        continue
      fi
      port=$(free_port)
      SERVER_PID=""
      "start_$target" "$port"
      PIDS+=("$SERVER_PID")
      if ! wait_port "$port" "$SERVER_PID" 30; then
        fail_target "$target" "did not start"
        log "$target did not start"
        continue
      fi
      log "$target on 127.0.0.1:$port (pid $SERVER_PID)"
      PROXY_OF[$target]="127.0.0.1:$port"
      PID_OF[$target]=$SERVER_PID
      LIVE+=("$target")
      [[ $target == zelt ]] && ZELT_PID=$SERVER_PID
      ;;
    *) echo "unknown target $target" >&2 ;;
  esac
done

# A second Zelt whose cache directory holds FILL_PAGES pages (named like its
# own files, linked to a page it stored), measured right after the first one
# in the hit and miss rounds: "full ÷ empty" is then a ratio of two figures
# taken side by side too.
start_full_zelt() {
  local port save source_page
  port=$(free_port)
  SERVER_PID=""
  start_zelt "$port" zelt_full
  PIDS+=("$SERVER_PID")
  if ! wait_port "$port" "$SERVER_PID" 30; then
    R[zelt.fill]="failed: the second proxy did not start"
    return
  fi
  "$LOADGEN" --url "$PAGE_URL" --proxy "127.0.0.1:$port" --body-len 10240 --clients 1 \
    --requests 2 >/dev/null 2>&1
  save=$WORK/zelt_full/run/SaveData
  source_page=$(find "$save" -maxdepth 1 -type f ! -name '.*' 2>/dev/null | head -1)
  if [[ -z $source_page ]]; then
    R[zelt.fill]="failed: the proxy stored no page to copy"
    return
  fi
  R[zelt.fill]=$("$BUILD/bench/fill_cache" "$save" "$source_page" "$FILL_PAGES" 2>&1 | tail -1)
  log "zelt with a full cache on 127.0.0.1:$port (pid $SERVER_PID); filled $save: ${R[zelt.fill]}"
  sleep 2  # let the proxy take notice of the new files
  PROXY_OF[zelt_full]="127.0.0.1:$port"
  PID_OF[zelt_full]=$SERVER_PID
}
[[ -n ${PID_OF[zelt]:-} ]] && ((FILL)) && start_full_zelt

# The earlier build, when ZELT_BEFORE names one: started like Zelt, measured
# right after it.
BEFORE_FIGURES=" warm hit16 hit128 miss16 miss128 lat1 download ka16 "
start_before_zelt() {
  local port
  port=$(free_port)
  SERVER_PID=""
  start_zelt "$port" before
  PIDS+=("$SERVER_PID")
  if ! wait_port "$port" "$SERVER_PID" 30; then
    fail_target before "did not start"
    return
  fi
  log "earlier zelt ($ZELT_BEFORE) on 127.0.0.1:$port (pid $SERVER_PID)"
  PROXY_OF[before]="127.0.0.1:$port"
  PID_OF[before]=$SERVER_PID
}
[[ -n ${PID_OF[zelt]:-} && -n ${ZELT_BEFORE:-} ]] && start_before_zelt

# The keep-alive misses come last, so that the figures before them are taken
# as they always were, whatever a proxy that cannot end those answers leaves
# behind.
# The tunnels come after the idle connections, so that every figure before
# them is taken as it was before there were tunnels.
FIGURES=(warm hit16 hit128 miss16 miss128 lat1 download idle1000 idle5000)
((TUNNELS)) && FIGURES+=(tunnel16 tunnel128 tunneldl)
FIGURES+=(ka16)
for name in "${FIGURES[@]}"; do
  for target in "${LIVE[@]}"; do
    # What the one before left to the disk (a cache's new files, files
    # deleted) is written out first, so that it does not slow this one.
    sync
    figure "$target" "$name"
    if [[ $target == zelt && -n ${PID_OF[zelt_full]:-} && " hit16 hit128 miss16 miss128 " == *" $name "* ]]; then
      sync
      figure zelt_full "$name"
    fi
    if [[ $target == zelt && -n ${PID_OF[before]:-} && $BEFORE_FIGURES == *" $name "* ]]; then
      sync
      figure before "$name"
    fi
  done
done

# More rounds of the hit and miss figures of Zelt and the earlier build, in
# turns; each round's lines are kept as R[target.figure#round] (round 1 is
# the one above).
# Every round's misses store about a gigabyte of pages for each of the two
# proxies; on a tmpfs that is memory, and a round that runs out of it has a
# proxy killed and measures nothing. Rounds stop, said so, while less than
# ROUND_ROOM_KB stays free where the cache directories are, or in memory
# (a tmpfs may promise more room than the memory left).
ROUND_ROOM_KB=${ROUND_ROOM_KB:-4000000}
room_for_a_round() {
  local free_kb memory_kb
  free_kb=$(df -Pk "$WORK" | awk 'NR == 2 { print $4 }')
  memory_kb=$(awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo)
  ((${free_kb:-0} >= ROUND_ROOM_KB && ${memory_kb:-0} >= ROUND_ROOM_KB)) && return 0
  log "round $round not taken: ${free_kb:-?} KB free in $WORK, ${memory_kb:-?} KB of memory available, $ROUND_ROOM_KB wanted"
  return 1
}
if [[ -n ${PID_OF[before]:-} ]] && ((ROUNDS > 1)); then
  for ((round = 2; round <= ROUNDS; round++)); do
    room_for_a_round || { ROUNDS=$((round - 1)); break; }
    ROUND_TAG="r$round"
    order=(zelt before)
    ((round % 2 == 0)) && order=(before zelt)
    for name in hit16 hit128 miss16 miss128; do
      for target in "${order[@]}"; do
        first=${R[$target.$name]:-}
        sync
        figure "$target" "$name"
        R[$target.$name#$round]=${R[$target.$name]:-}
        R[$target.$name]=$first
      done
    done
  done
  ROUND_TAG=""
fi

[[ -n ${PID_OF[zelt]:-} ]] && cp "$WORK/zelt/stderr" "$WORK/zelt-stderr.txt" 2>/dev/null
for target in "${LIVE[@]}" zelt_full before; do
  [[ -n ${PID_OF[$target]:-} ]] && stop_pid "${PID_OF[$target]}"
done

# --- page loads by headless Chromium ------------------------------------------
#
# The test page (30 images, 5 scripts) from the origin that keeps its
# connections open, each load in a new browser with an empty profile: first
# straight from the origin, then through a new instance of each proxy (so
# that its cache is empty) that refuses every host but 127.0.0.1. Cold: each
# load asks for URLs no cache has seen. Warm: one load through the proxy
# first, then the measured ones ask for the same URLs, from browsers whose
# own caches are empty. The browser's name resolver knows only 127.0.0.1.

# pl TARGET FIGURE page_load-args...: one page figure, kept like lg's.
pl() {
  local target=$1 figure=$2 line
  shift 2
  if ((SECONDS > TIME_BUDGET)); then
    R[$target.$figure]="skipped: time"
    return
  fi
  line=$("$PAGE_LOAD" --chromium "$CHROMIUM" --loads "$PAGE_LOADS" --timeout-ms 20000 --max-seconds 60 \
    --images 30 --scripts 5 --log "$WORK/chromium-$target.log" "$@" 2>>"$WORK/page_load.err" | tail -1)
  [[ -n $line ]] || line="failed: page_load gave nothing"
  R[$target.$figure]=$line
  printf '%s %s: %s\n' "$target" "$figure" "$line" >>"$RAW_LOG"
  log "$target $figure: $line"
}

page_figures() {  # target
  local target=$1 port
  if [[ $target == direct ]]; then
    pl direct page_cold --url "$SITE_URL/direct-$RUN_ID-{load}/index.html"
    R[direct.page_warm]=${R[direct.page_cold]}  # no cache on the way: the same loads
    return
  fi
  if [[ $target == zelt ]] && ((!ZELT_BUILT)); then
    return  # fail_target has said so
  fi
  port=$(free_port)
  SERVER_PID=""
  "start_$target" "$port" "$target-page" loopback
  PIDS+=("$SERVER_PID")
  if ! wait_port "$port" "$SERVER_PID" 30; then
    R[$target.page_cold]="failed: did not start"
    R[$target.page_warm]="failed: did not start"
    return
  fi
  log "$target for the browser on 127.0.0.1:$port (pid $SERVER_PID)"
  pl "$target" page_cold --proxy "127.0.0.1:$port" \
    --url "$SITE_URL/$target-$RUN_ID-cold-{load}/index.html"
  pl "$target" page_warm --proxy "127.0.0.1:$port" --warmup 1 \
    --url "$SITE_URL/$target-$RUN_ID-warm/index.html"
  stop_pid "$SERVER_PID"
}

if ((BROWSER)); then
  for target in $TARGETS; do
    case $target in
      direct|squid|tinyproxy|zelt)
        if [[ -n $BROWSER_WHY ]]; then
          R[$target.page_cold]=$BROWSER_WHY
          R[$target.page_warm]=$BROWSER_WHY
        else
          page_figures "$target"
        fi
        ;;
    esac
  done
fi

# --- the table --------------------------------------------------------------

field() {  # line key
  local line=" $1 "
  [[ $line == *" $2="* ]] || return 1
  line=${line#* $2=}
  echo "${line%% *}"
}
grouped() {  # 45123.4 -> 45,123
  awk -v v="$1" 'BEGIN { s = sprintf("%d", v + 0.5); r = "";
    while (length(s) > 3) { r = "," substr(s, length(s) - 2) r; s = substr(s, 1, length(s) - 3) }
    print s r }'
}
# The figure of one measurement, or why there is none. kind: rps | lat | mbs
cell() {
  local line=${R[$1.$2]:-} kind=$3 ok errors value
  [[ -z $line ]] && { echo "—"; return; }
  [[ $line == failed* || $line == skipped* ]] && { echo "$line"; return; }
  ok=$(field "$line" ok); errors=$(field "$line" errors)
  if [[ ${ok:-0} == 0 && $kind == page ]]; then echo "failed: $(field "$line" error)"; return; fi
  if [[ ${ok:-0} == 0 ]]; then echo "failed ($errors errors)"; return; fi
  case "$kind" in
    rps) value=$(grouped "$(field "$line" rps)") ;;
    page) value="$(grouped "$(field "$line" median_ms)") ms" ;;
    lat) value="$(field "$line" mean_ms) ms" ;;
    mbs) value=$(grouped "$(field "$line" mb_per_s)") ;;
  esac
  ((errors > 0)) && value="$value ($errors err)"
  echo "$value"
}
number() {  # the bare figure of one measurement, or empty
  local line=${R[$1.$2]:-}
  [[ -z $line || $line == failed* || $line == skipped* ]] && return
  [[ $line == *" ok=0 "* || $line == "ok=0 "* ]] && return
  field "$line" "$3"
}
idle_cell() {
  local line=${R[$1.$2]:-} want=$3
  [[ -z $line ]] && { echo "—"; return; }
  [[ $line == failed* || $line == skipped* ]] && { echo "$line"; return; }
  if [[ $want == memory ]]; then
    local per before after
    per=$(field "$line" bytes_per_conn); before=$(field "$line" rss_before_kib); after=$(field "$line" rss_after_kib)
    awk -v p="$per" -v b="$before" -v a="$after" -v h="$(field "$line" held)" -v e="$(field "$line" errors)" \
      'BEGIN { s = sprintf("+%.1f MiB (%.1f KiB each)", (a - b) / 1024, p / 1024);
               if (h + 0 < 1000) s = s sprintf(", %d held", h); if (e > 0) s = s sprintf(", %d err", e);
               print s }'
  else
    local held errors
    held=$(field "$line" held); errors=$(field "$line" errors)
    if ((held == 5000 && errors == 0)); then echo "yes"; else echo "no: $held held, $errors err"; fi
  fi
}
ratio() {  # a b [decimals] -> a/b with two decimals, or as many as asked
  [[ -n $1 && -n $2 ]] || { echo "—"; return; }
  awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN { if (b == 0) print "—"; else printf "%.*f", d, a / b }'
}
meets() {  # a b ge|le limit -> whether a/b itself, not its two decimals, meets the limit
  [[ -n $1 && -n $2 ]] || { echo "—"; return; }
  awk -v a="$1" -v b="$2" -v op="$3" -v limit="$4" 'BEGIN {
    if (b == 0) { print "—"; exit }
    q = a / b; print ((op == "ge" ? q >= limit : q <= limit) ? "yes" : "no") }'
}

table() {
  local figures=(
    "cache hit, 16 clients, req/s|hit16|rps|rps|≥ 0.7 × DIRECT|ge|0.7"
    "cache hit, 128 clients, req/s|hit128|rps|rps|≥ 0.7 × DIRECT|ge|0.7"
    "miss (unique URLs), 16 clients, req/s|miss16|rps|rps|≥ 0.35 × DIRECT|ge|0.35"
    "miss (unique URLs), 128 clients, req/s|miss128|rps|rps|≥ 0.35 × DIRECT|ge|0.35"
    "miss, 1 client, mean latency|lat1|lat|mean_ms|≤ 2 × DIRECT|le|2"
    "one 100 MB download, MB/s|download|mbs|mb_per_s|≥ 0.6 × DIRECT|ge|0.6"
    "keep-alive origin: miss as a browser sends it, 16 clients, req/s|ka16|rps|rps|≥ 0.3 × DIRECT|ge|0.3"
  )
  if ((TUNNELS)); then
    # "peer": against the best of the other caching proxies (squid; ATS
    # when there is one), not against DIRECT, which opens no tunnel.
    figures+=(
      "short tunnels (CONNECT, then a 10 KB GET inside), 16 clients, per s|tunnel16|rps|rps|≥ best of squid, ATS|peer|1"
      "short tunnels, 128 clients, per s|tunnel128|rps|rps|≥ best of squid, ATS|peer|1"
      "one 100 MB download through a tunnel, MB/s|tunneldl|mbs|mb_per_s|≥ 0.6 × DIRECT|ge|0.6"
    )
  fi
  if ((BROWSER)); then
    figures+=(
      "page load (30 images, 5 scripts), cold proxy cache, median ms|page_cold|page|median_ms|≤ 1.3 × DIRECT|le|1.3"
      "page load, warm proxy cache, median ms|page_warm|page|median_ms|≤ 1.1 × DIRECT|le|1.1"
    )
  fi
  echo "| figure | DIRECT (no proxy) | squid | ATS | tinyproxy | Zelt | Zelt ÷ DIRECT | Zelt ÷ squid | goal | met |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  local row name figure kind key goal op limit zd zs met tp
  for row in "${figures[@]}"; do
    IFS='|' read -r name figure kind key goal op limit <<<"$row"
    zd=$(ratio "$(number zelt "$figure" "$key")" "$(number direct "$figure" "$key")")
    zs=$(ratio "$(number zelt "$figure" "$key")" "$(number squid "$figure" "$key")")
    met="—"
    if [[ $op == peer ]]; then
      # squid is the best peer measured (ATS is n/a): Zelt ÷ squid is the test.
      [[ $zs != "—" ]] && met=$(awk -v r="$zs" -v l="$limit" 'BEGIN { print (r >= l ? "yes" : "no") }')
    elif [[ $zd != "—" ]]; then
      met=$(awk -v r="$zd" -v l="$limit" -v op="$op" \
        'BEGIN { ok = (op == "ge") ? (r >= l) : (r <= l); print (ok ? "yes" : "no") }')
    fi
    # A rate with failed requests in it meets nothing.
    [[ $met == yes && $(number zelt "$figure" errors) != 0 ]] && met="no (errors)"
    tp=$(cell tinyproxy "$figure" "$kind")
    [[ ($figure == hit* || $figure == page_warm) && $tp != failed* && $tp != skipped* && $tp != —* ]] &&
      tp="$tp (no cache)"
    echo "| $name | $(cell direct "$figure" "$kind") | $(cell squid "$figure" "$kind") | n/a | $tp | $(cell zelt "$figure" "$kind") | $zd | $zs | $goal | $met |"
  done
  local zmem met_mem="—" zper
  zmem=$(idle_cell zelt idle1000 memory)
  zper=$(number zelt idle1000 bytes_per_conn)
  [[ -n $zper ]] && met_mem=$(awk -v p="$zper" -v h="$(number zelt idle1000 held)" \
    -v e="$(number zelt idle1000 errors)" 'BEGIN { print ((p <= 16384 && h == 1000 && e == 0) ? "yes" : "no") }')
  echo "| memory for 1000 idle client connections | — | $(idle_cell squid idle1000 memory) | n/a | $(idle_cell tinyproxy idle1000 memory) | $zmem | | | ≤ 16 KiB each | $met_mem |"
  local z5
  z5=$(idle_cell zelt idle5000 held)
  echo "| 5000 idle connections held without error | — | $(idle_cell squid idle5000 held) | n/a | $(idle_cell tinyproxy idle5000 held) | $z5 | | | yes | $([[ $z5 == yes ]] && echo yes || echo no) |"
}

full_table() {
  echo "| figure (Zelt) | empty cache | $FILL_PAGES pages in SaveData | full ÷ empty | goal | met |"
  echo "|---|---|---|---|---|---|"
  local figure label r
  for figure in hit16 hit128 miss16 miss128; do
    case $figure in
      hit16) label="cache hit, 16 clients, req/s" ;;
      hit128) label="cache hit, 128 clients, req/s" ;;
      miss16) label="miss, 16 clients, req/s" ;;
      miss128) label="miss, 128 clients, req/s" ;;
    esac
    r=$(ratio "$(number zelt_full "$figure" rps)" "$(number zelt "$figure" rps)")
    echo "| $label | $(cell zelt "$figure" rps) | $(cell zelt_full "$figure" rps) | $r | ≥ 0.90 | $(
      [[ $r == "—" ]] && echo "—" || awk -v r="$r" -v e="$(number zelt_full "$figure" errors)" \
        'BEGIN { print (r >= 0.9 ? (e > 0 ? "no (errors)" : "yes") : "no") }') |"
  done
}

# TARGET's rate for FIGURE in ROUND (round 1's lines are kept without a tag).
round_rps() {
  if (($3 == 1)); then number "$1" "$2" rps; else number "$1" "$2#$3" rps; fi
}
# The median of the numbers on standard input, with DECIMALS decimals, or
# nothing for none.
median_of() {
  sort -n | awk -v d="$1" '{ v[NR] = $1 } END {
    if (NR) printf "%.*f", d, (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# The median rate of TARGET's FIGURE over the rounds, or empty.
median_rps() {
  local round value
  for ((round = 1; round <= ROUNDS; round++)); do
    value=$(round_rps "$1" "$2" "$round")
    [[ -n $value ]] && echo "$value"
  done | median_of 0
}
# The median over the rounds of Zelt's rate ÷ the earlier build's in the
# same round, four decimals, or empty. The two rates of a round are taken
# seconds apart, so a machine whose speed drifts from round to round (other
# guests of the host taking its cores) moves both alike; the medians of the
# rates, taken apart, may come from different rounds.
median_round_ratio() {
  local round now earlier
  for ((round = 1; round <= ROUNDS; round++)); do
    now=$(round_rps zelt "$1" "$round"); earlier=$(round_rps before "$1" "$round")
    [[ -n $now && -n $earlier && $earlier != 0 ]] && ratio "$now" "$earlier" 4 && echo
  done | median_of 4
}
rounds_cell() {  # target figure: every round's rate
  local out="" round
  for ((round = 1; round <= ROUNDS; round++)); do
    out+="${out:+, }$(grouped "$(round_rps "$1" "$2" "$round")")"
  done
  echo "$out"
}

before_table() {
  echo "| figure | Zelt now | earlier build | now ÷ earlier | goal | met |"
  echo "|---|---|---|---|---|---|"
  local row label figure kind key r
  if ((ROUNDS > 1)); then
    for row in "cache hit, 16 clients, req/s|hit16" "cache hit, 128 clients, req/s|hit128" \
      "miss, 16 clients, req/s|miss16" "miss, 128 clients, req/s|miss128"; do
      IFS='|' read -r label figure <<<"$row"
      local now earlier paired
      now=$(median_rps zelt "$figure"); earlier=$(median_rps before "$figure")
      r=$(ratio "$now" "$earlier" 3)
      echo "| $label, median of $ROUNDS rounds ($(rounds_cell zelt "$figure") against $(rounds_cell before "$figure")) | $(grouped "${now:-0}") | $(grouped "${earlier:-0}") | $r | ≥ 0.95 | $(
        meets "$now" "$earlier" ge 0.95) |"
      paired=$(median_round_ratio "$figure")
      echo "| $label, median of the $ROUNDS rounds' own quotients | | | $(ratio "${paired:-}" 1 3) | ≥ 0.95 | $(
        meets "${paired:-}" 1 ge 0.95) |"
    done
  fi
  for row in "cache hit, 16 clients, req/s|hit16|rps|rps" "cache hit, 128 clients, req/s|hit128|rps|rps" \
    "miss, 16 clients, req/s|miss16|rps|rps" "miss, 128 clients, req/s|miss128|rps|rps" \
    "miss, 1 client, mean latency|lat1|lat|mean_ms" "one 100 MB download, MB/s|download|mbs|mb_per_s" \
    "keep-alive origin, 16 clients, req/s|ka16|rps|rps"; do
    IFS='|' read -r label figure kind key <<<"$row"
    local now earlier
    now=$(number zelt "$figure" "$key"); earlier=$(number before "$figure" "$key")
    r=$(ratio "$now" "$earlier" 3)
    case $figure in
      lat1) echo "| $label | $(cell zelt "$figure" "$kind") | $(cell before "$figure" "$kind") | $r | ≤ 1.05 | $(
        meets "$now" "$earlier" le 1.05) |" ;;
      ka16|download) echo "| $label | $(cell zelt "$figure" "$kind") | $(cell before "$figure" "$kind") | $r | — | — |" ;;
      *) echo "| $label | $(cell zelt "$figure" "$kind") | $(cell before "$figure" "$kind") | $r | ≥ 0.95 | $(
        meets "$now" "$earlier" ge 0.95) |" ;;
    esac
  done
}

LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
DATE=$(date +%Y-%m-%d)
report() {
  echo "## Benchmark run $(date '+%Y-%m-%d %H:%M')"
  echo
  echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), load averages $LOAD_BEFORE at the start, $LOAD_AFTER at the end."
  echo "Zelt: $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null) ($(git -C "$ROOT" log -1 --format=%s 2>/dev/null | cut -c1-70))."
  echo "Peers: $(nginx -v 2>&1 | sed 's/.*: //') (origin, keepalive_timeout 0; the keep-alive origin 75s), squid $(squid -v 2>/dev/null | head -1 | sed 's/.*Version //'), tinyproxy $(tinyproxy -v 2>/dev/null | sed 's/tinyproxy //'); ATS is not packaged for Debian 12 (n/a)."
  echo "Each rate: ${DURATION} s of HTTP/1.0 GETs, a new connection per request, 10 KB pages, every status and body length checked; \"err\" counts failed requests."
  if ((TUNNELS)); then
    echo "Tunnels: a new connection to the proxy each, \"CONNECT 127.0.0.1:<origin port> HTTP/1.1\" with Host, a 2xx required, then the HTTP/1.0 GET of the 10 KB page (${DURATION} s per rate) or of the 100 MB file (ten in a row) through the tunnel, read to the close and checked; DIRECT sends the same GET straight to the origin. Tunnels allowed to the origin's port: squid \"http_access deny CONNECT !SSL_ports\" (443 and that port), tinyproxy ConnectPort, Zelt TunnelPorts. The tunnel-rate goal is squid's figure, the best peer measured."
  fi
  echo "Keep-alive origin: HTTP/1.1 GETs with Proxy-Connection: keep-alive (direct: Connection: keep-alive), one per connection, each answer read by its Content-Length or chunked framing, then closed by the client; 10 s time-out per request."
  if ((BROWSER)); then
    local browser="no Chromium ($CHROMIUM)"
    [[ -x $CHROMIUM ]] && browser="$($CHROMIUM --version 2>/dev/null | head -1 | cut -d' ' -f1-2)"
    echo "Page loads: $browser headless, a new profile per load, navigation start to load event end, median of $PAGE_LOADS (fewer past a minute: \"loads=\" below); the page from the keep-alive origin; each proxy a new instance that refuses every host but loopback; cold: new URLs every load; warm: after one load through the proxy. DIRECT has no cache on the way: both page rows compare with the same direct loads."
  fi
  echo
  table
  echo
  if [[ $TARGETS == *zelt* ]] && ((FILL)); then
    echo "Zelt with a full cache directory (${R[zelt.fill]:-not filled}):"
    echo
    full_table
    echo
  fi
  if [[ -n ${ZELT_BEFORE:-} ]]; then
    echo "Zelt beside an earlier build ($ZELT_BEFORE, $("$ZELT_BEFORE" --version 2>/dev/null | head -1)), each figure taken right after Zelt's:"
    echo
    before_table
    echo
  fi
  echo "<details><summary>load generator output</summary>"
  echo
  echo '```'
  cat "$RAW_LOG" 2>/dev/null
  echo '```'
  echo "</details>"
}

mkdir -p "$ROOT/bench/results"
RESULT=$ROOT/bench/results/$DATE.md
report | tee "$RESULT.new"
mv "$RESULT.new" "$RESULT"
if [[ -s $WORK/zelt-stderr.txt ]]; then
  echo >&2
  echo "Zelt's stderr (last lines):" >&2
  tail -5 "$WORK/zelt-stderr.txt" >&2
fi
log "results in ${RESULT#"$ROOT"/}"
