#!/usr/bin/env bash
# The agent's processes share memory that no other process can name, take or use up.
# Another user holds System V segments under the keys that identities 4242 and 4243
# once gave (id, id + 1) and fills the suite's table of segments; two agents with
# those identities then run side by side, and each reports its own script values and
# its own container table.
. "$(dirname "$0")/lib.sh"

NOGLOB="$WORK/none/*.conf"
SOCK="$WORK/docker.sock"

# The suite's IPC namespace has a table of its own; a small one fills at once.
sysctl -qw kernel.shmmni=32 || fail "cannot size the segment table"
setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '
import ctypes, sys, time
libc = ctypes.CDLL(None, use_errno=True)
for key in (4242, 4243, 4244):
    if libc.shmget(key, 4096, 0o1600) < 0:
        sys.exit("shmget(%d): errno %d" % (key, ctypes.get_errno()))
while libc.shmget(0, 1, 0o600) >= 0:
    pass
print("full", ctypes.get_errno(), flush=True)
time.sleep(600)' >"$WORK/hostile.log" 2>&1 &
HOSTILE=$!
at_exit 'kill $HOSTILE 2>/dev/null'
check "another user holds the keys and fills the table (ENOSPC)" wait_for_text "$WORK/hostile.log" "full 28"

printf '{"containers":{"web":{"state":"running","ip":"127.0.0.2"},"db":{"state":"paused","ip":"127.0.0.3"}},"stall":[]}' \
    >"$WORK/engine.json"
/usr/bin/python3 "$VESK_SRC/tests/fakes/fake_engine.py" --socket "$SOCK" --state "$WORK/engine.json" \
    >"$WORK/engine.log" 2>&1 &
at_exit "kill $! 2>/dev/null"
wait_for_text "$WORK/engine.log" listening || fail "the fake Engine did not start"

start_collector
for a in 1 2; do
    name=$([ $a = 1 ] && echo web || echo db)
    printf 'id %s\naddress 127.0.0.1\nport %s\ninterval 1\ndocker_sock %s\nmemcache [%s]:11211\nmulticustom a%s interval=1 echo v %s\n' \
        $((4241 + a)) "$COLLECTOR_PORT" "$SOCK" "$name" $a $a >"$WORK/agent$a.conf"
done
start_vesk --config "$WORK/agent1.conf" --conf-glob "$NOGLOB"
# The second agent has a /run of its own for its pid file.
unshare --mount sh -c 'mount -t tmpfs tmpfs /run && exec "$@"' sh \
    "$VESK_BIN" --config "$WORK/agent2.conf" --conf-glob "$NOGLOB" >"$WORK/agent2.log" 2>&1 </dev/null &
SECOND=$!
at_exit "kill $SECOND 2>/dev/null"

# "agent value container state" of every report that carries a script value.
reported() {
    local p
    for p in "$WORK"/packet-*.bin; do
        [ -e "$p" ] || continue
        "$VESK_BUILD/tests/tools/bson2json" --packet "$p" | awk -F'\t' '
            $1 ~ /^custom\.a[0-9]_v\.value$/ { split($1, n, "[._]"); v = n[2] " " $3 }
            $1 ~ /^docker\.[^.]*\.state$/ { split($1, n, "."); d = d " " n[2] " " $3 }
            END { if (v != "") print v d }'
    done | sort -u
}
both_reported() { [ "$(reported | cut -d' ' -f1 | sort -u | tr '\n' ' ')" = "a1 a2 " ]; }
check "each agent reports its script value" wait_until 30 both_reported
check_eq "each with its own value and container, and nothing else" "a1 1 web running
a2 2 db paused" "$(reported)"
check_eq "no segment of the agents'" "" "$(ipcs -m -c | awk '$1 ~ /^[0-9]+$/ && $3 != "nobody"')"
check_eq "not a word about shared memory" "" "$(grep -hiE 'shm|mmap' "$WORK/err.log" "$WORK/agent2.log")"
stop_vesk
kill -TERM "$SECOND"
check "the second agent stops" wait_gone "$SECOND"

finish
