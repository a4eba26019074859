# The real agent against the real Docker Engine (Debian's docker.io), which the suite
# starts and stops itself inside its own namespaces: the bridge and the containers'
# addresses never leave them. The image is Debian's static busybox; servers in
# containers run the host's binaries, mounted read-only. The Engine's own figures
# (its statistics, read on a stream of the suite's own) are the oracle.
. "$(dirname "$0")/lib.sh"

TOOLS="$VESK_BUILD/tests/tools"
FIGURES="$(dirname "$0")/engine_figures.py"
ID=4343
ENGINE="$WORK/engine"
SOCK="$ENGINE/d.sock"
# The containers' cgroups: one parent of this run's own, removed at the end.
CGROUP=$(basename "$WORK")
HOST_BINARIES=(-v /usr:/usr:ro -v /lib:/lib:ro -v /lib64:/lib64:ro)
DOCKERD_PID=

# The client keeps its settings with the run, never in the caller's home.
export DOCKER_CONFIG="$ENGINE/cli"
dk() { /usr/bin/docker -H "unix://$SOCK" "$@"; }
engine_up() { dk version >/dev/null 2>&1; }

start_engine() {
    dockerd --config-file "$ENGINE/daemon.json" --live-restore --iptables=false --ip-masq=false \
        --storage-driver=vfs --cgroup-parent "/$CGROUP" --log-level warn --host "unix://$SOCK" \
        --data-root "$ENGINE/root" --exec-root "$ENGINE/x" --pidfile "$ENGINE/d.pid" \
        >>"$WORK/dockerd.log" 2>&1 </dev/null &
    DOCKERD_PID=$!
    wait_until 60 engine_up
}
stop_engine() {
    local pid=$DOCKERD_PID
    [ -n "$pid" ] || return 0
    DOCKERD_PID=
    kill "$pid" 2>/dev/null
    wait_gone "$pid" 30 || return 1
    wait "$pid" 2>/dev/null
    return 0
}
# What a container runs, by the cgroups of this run.
leftover_pids() { find /sys/fs/cgroup/*/"$CGROUP" -name cgroup.procs -exec cat {} + 2>/dev/null; }
no_leftover() { [ -z "$(leftover_pids)" ]; }
# Containers go first: one that ignores SIGTERM would hold dockerd's stop for 10 s.
# Live restore keeps a container that was not removed running past dockerd's stop:
# its processes are ended here (thawed first, if paused), and the cgroups go.
engine_cleanup() {
    local ids d
    engine_up && ids=$(dk ps -aq) && [ -n "$ids" ] && dk rm -f $ids >/dev/null 2>&1
    stop_engine
    for d in /sys/fs/cgroup/freezer/"$CGROUP"/*/freezer.state; do
        [ -e "$d" ] && echo THAWED >"$d"
    done
    leftover_pids | xargs -r kill -KILL 2>/dev/null
    wait_until 10 no_leftover
    for d in /sys/fs/cgroup/*/"$CGROUP"; do
        [ -d "$d" ] && find "$d" -depth -type d -exec rmdir {} + 2>/dev/null
    done
}
at_exit engine_cleanup

mkdir -p "$ENGINE/img/bin"
# The Engine keeps its key beside its data, never in the machine's /etc/docker.
printf '{"deprecated-key-path": "%s/key.json"}\n' "$ENGINE" >"$ENGINE/daemon.json"
cp /bin/busybox "$ENGINE/img/bin/"
for a in sh sleep true; do ln -s busybox "$ENGINE/img/bin/$a"; done
tar -C "$ENGINE/img" -cf "$ENGINE/bb.tar" .

start_engine || { fail "dockerd did not start"; finish; }
dk import "$ENGINE/bb.tar" bb:1 >/dev/null || { fail "the image was not imported"; finish; }

ip_of() { dk inspect -f '{{.NetworkSettings.IPAddress}}' "$1"; }
redis_up() { redis-cli -h "$(ip_of rc)" ping >/dev/null 2>&1; }
run_redis() {
    dk run -d --name rc "${HOST_BINARIES[@]}" bb:1 /usr/bin/redis-server --bind 0.0.0.0 --protected-mode no \
        --save '' --appendonly no >/dev/null && wait_until 20 redis_up && return 0
    dk ps -a >&2
    dk logs rc >&2
    return 1
}
# Each state on demand.
check "redis runs in a container" run_redis
dk run -d --name busy bb:1 sh -c 'while :; do :; done' >/dev/null
# Idle, not dead still: a few wakes a second.
dk run -d --name idle bb:1 sh -c 'while :; do sleep 0.2; done' >/dev/null
dk run -d --name held bb:1 sleep 100000 >/dev/null && dk pause held >/dev/null
# Without an address: one that comes and goes at every restart could be handed out twice.
dk run -d --name boot --network none --restart always bb:1 true >/dev/null
# The Engine can take the exit before the kernel's OOM event and then says the
# container was not killed for its memory (more often on a busy machine): such a run
# is not the state wanted, so the container is made again.
run_oom() {
    local try
    for try in 1 2 3 4 5; do
        dk rm -f oom >/dev/null 2>&1
        dk run -d --name oom -m 16m --memory-swap 16m "${HOST_BINARIES[@]}" bb:1 \
            /usr/bin/python3 -c 'x = bytearray(200 << 20)' >/dev/null && dk wait oom >/dev/null &&
            [ "$(dk inspect -f '{{.State.OOMKilled}}' oom)" = true ] && return 0
    done
    return 1
}
check "the Engine says oom was killed for its memory" run_oom
dk run -d --name down bb:1 true >/dev/null
redis-cli -h "$(ip_of rc)" mset a 1 b 2 c 3 >/dev/null

start_collector --timeout 600
# Every container enters the table through a service line that names it.
conf=$(write_conf <<EOF
id $ID
address 127.0.0.1
port $COLLECTOR_PORT
interval 1
docker_sock $SOCK
redis_rc :@[rc]:6379
memcache [busy]:11211
memcache [idle]:11211
memcache [held]:11211
memcache [boot]:11211
memcache [oom]:11211
memcache [down]:11211
EOF
)
start_vesk --config "$conf" --conf-glob "$WORK/none/*.conf"

# The number of the newest report, or nothing before the first.
newest() { ls "$WORK" | sed -n 's/^packet-\([0-9]*\)\.bin$/\1/p' | sort -n | tail -n 1; }
# field K PATH: the value at PATH in report K.
field() { "$TOOLS/bson2json" --packet "$WORK/packet-$1.bin" | awk -F'\t' -v p="$2" '$1 == p { print $3 }'; }
# latest_is PATH VALUE: the newest report holds VALUE at PATH.
latest_is() {
    local k
    k=$(newest)
    [ -n "$k" ] && [ "$(field "$k" "$1")" = "$2" ]
}
# wait_field SECONDS PATH VALUE: waits for a report that holds VALUE at PATH.
wait_field() {
    wait_until "$1" latest_is "$2" "$3" && return 0
    echo "newest report: $2 = $(field "$(newest)" "$2")" >&2
    return 1
}

# ---- a service in a container, and the states as the Engine tells them ----
check "redis in [rc] is read through its container's address" wait_field 30 redises.rc.keys 3
for s in rc:running busy:running idle:running held:paused boot:restarting oom:oomkilled down:exited; do
    check "${s%%:*} is reported ${s#*:}" wait_field 20 "docker.${s%%:*}.state" "${s#*:}"
done

# ---- CPU usage: every figure reported is one the Engine gives on its own stream ----
# known FIGURE FILE: FIGURE is one of the Engine's figures in FILE.
known() {
    awk -v f="$1" 'function abs(x) { return x < 0 ? -x : x }
        abs($1 - f) <= 1e-9 * (abs(f) > 1 ? abs(f) : 1) { found = 1 } END { exit !found }' "$2"
}
start_figures() {
    local c
    for c in busy idle; do
        : >"$WORK/figures-$c-$1"
        python3 "$FIGURES" "$SOCK" "$c" "$WORK/figures-$c-$1" 2>>"$WORK/figures.log" &
    done
}
lines() { [ "$(wc -l <"$1")" -ge "$2" ]; }
# report_figures FROM TO NAME ROUND: each report's figure for NAME is the Engine's.
# The Engine's stream to the suite may run a moment behind the agent's: it waits.
unknown_figures() {
    local k v
    for ((k = $1; k <= $2; k++)); do
        v=$(field "$k" "docker.$3.cpu_usage")
        known "$v" "$WORK/figures-$3-$4" || echo " report $k: $v"
    done
}
figures_known() { [ -z "$(unknown_figures "$@")" ]; }
report_figures() {
    wait_until 10 figures_known "$@" && return 0
    echo "$3 figures not the Engine's:" $(unknown_figures "$@") >&2
    return 1
}
# reports_between FROM TO PATH: the value at PATH in each report FROM..TO, one a line.
reports_between() {
    local k
    for ((k = $1; k <= $2; k++)); do field "$k" "$3"; done
}

start_figures 1
wait_until 20 lines "$WORK/figures-busy-1" 2
wait_until 20 lines "$WORK/figures-idle-1" 2
reports_from() { [ "$(newest)" -ge "$1" ]; }
n0=$(newest)
wait_until 20 reports_from $((n0 + 4))
n1=$(newest)
check "busy is reported at the Engine's figures" report_figures $((n0 + 1)) "$n1" busy 1
check "idle is reported at the Engine's figures" report_figures $((n0 + 1)) "$n1" idle 1
# The Engine's figure passes 100 % now and then (its container and host counters are
# read a moment apart, the host's idle time lags on a tickless machine), more so on a
# busy one; the exact figures are checked above, this tells one core from none or all.
mean_cpu() { reports_between $((n0 + 1)) "$n1" "docker.$1.cpu_usage" | awk '{ s += $1 } END { if (NR) print s / NR }'; }
busy_mean=$(mean_cpu busy)
idle_mean=$(mean_cpu idle)
check "busy keeps a core busy ($busy_mean % over reports $((n0 + 1))-$n1)" \
    awk -v v="$busy_mean" 'BEGIN { exit !(v >= 30 && v <= 150) }'
check "idle is idle ($idle_mean %)" awk -v v="$idle_mean" 'BEGIN { exit !(v < 5) }'

# ---- dockerd restarts while the agent runs; the containers live on ----
n0=$(newest)
t0=$(date +%s.%N)
check "dockerd stops while the agent runs" stop_engine
sleep 3 # an Engine that takes its time to come back, as with many containers
check "dockerd starts again" start_engine
start_figures 2
latest_fresh() { known "$(field "$(newest)" docker.busy.cpu_usage)" "$WORK/figures-busy-2"; }
check "fresh figures follow the restart" wait_until 30 latest_fresh
n1=$(newest)
t1=$(date +%s.%N)
# The longest wait between two reports over the restart, in milliseconds: at most the
# interval and one inspection deadline (a starting Engine accepts before it answers),
# with a second to spare on a busy machine.
gaps=$(for ((k = n0; k <= n1; k++)); do stat -c %.3Y "$WORK/packet-$k.bin"; done |
    awk 'NR > 1 && ($1 - p) * 1000 > m { m = ($1 - p) * 1000 } { p = $1 } END { printf "%d\n", m }')
check "reports keep pace over the restart ($((n1 - n0)) reports in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s, the longest gap ${gaps} ms)" \
    test "$gaps" -le 3000
check_eq "no 0 between the busy container's figures" "" \
    "$(reports_between "$n0" "$n1" docker.busy.cpu_usage | awk -v n="$n0" '!($1 > 0) { print "report " NR - 1 + n ": " $0 }')"
check_eq "its state stays running" "" "$(reports_between "$n0" "$n1" docker.busy.state | grep -vx running)"

# ---- removed and recreated at another address ----
old_ip=$(ip_of rc)
dk rm -f rc >/dev/null
# Another container takes the old address, so reading there would find no Redis.
dk run -d --name filler bb:1 sleep 100000 >/dev/null
check "rc is recreated" run_redis
new_ip=$(ip_of rc)
check "rc has another address ($old_ip, then $new_ip)" test "$new_ip" != "$old_ip"
redis-cli -h "$new_ip" mset a 1 b 2 c 3 d 4 e 5 >/dev/null
check "the recreated Redis is read at its new address" wait_field 30 redises.rc.keys 5
check "and rc runs" wait_field 10 docker.rc.state running

# ---- the stop: within a second, with every stream open, no docker child left ----
child=$(pgrep -P "$VESK_PID")
streams_open() { [ "$(ls -l "/proc/$child/fd" 2>/dev/null | grep -c 'socket:')" -ge 7 ]; }
# rc's stream, ended by the removal, is opened again within seconds.
check "the docker child holds a stream open for each container" wait_until 10 streams_open
t0=$(date +%s%N)
kill -TERM "$VESK_PID"
wait_until 5 lib_ended "$VESK_PID"
wait_until 5 lib_ended "$child"
ms=$((($(date +%s%N) - t0) / 1000000))
wait "$VESK_PID"
rc=$?
check "the agent ends within a second (${ms} ms)" test "$ms" -le 1000
check_eq "and exits with status 0" 0 "$rc"
check_eq "no docker child is left behind" "" "$(pgrep -f "$VESK_BIN")"

# ---- dockerd stops once the containers are gone ----
remove_all() { dk rm -f $(dk ps -aq) >/dev/null; }
check "every container is removed" remove_all
t0=$(date +%s%N)
check "dockerd stops" stop_engine
ms=$((($(date +%s%N) - t0) / 1000000))
check "within seconds (${ms} ms)" test "$ms" -le 10000
check "nothing of the containers runs on" no_leftover
engine_cleanup
kill "$COLLECTOR_PID" 2>/dev/null
wait "$COLLECTOR_PID" 2>/dev/null
finish
