#!/usr/bin/env bash
# No shared-memory segment outlives the agent, and one agent never touches another's.
# The suite's IPC namespace is its own: `ipcs -m` lists only what the agents left.
. "$(dirname "$0")/lib.sh"

NOGLOB="$WORK/none/*.conf"
UUID=0d9f3a1c-5b2e-4c8d-9a7f-112233445566
IDENT="uuid $UUID
server_name s
project_name p"
NET="address 127.0.0.1
port 9
interval 1"

# The segments left: "key nattch" a line.
segments() { ipcs -m | awk '$1 ~ /^0x/ { print $1, $6 }'; }
# "shmid lpid" of the segment with key $1: which one it is and who attached it last.
holder() { ipcs -m -p | awk -v i="$(ipcs -m | awk -v k="$(printf '0x%08x' "$1")" '$1 == k { print $2 }')" '$1 == i { print $1, $4 }'; }
attached() { wait_for_text "$WORK/out.log" "[docker-child] shmat() succeeded key = $1"; }

# 10,000 identity lines, a uuid among them: one table at a time, none after the stop.
{
    seq -f 'id %g' 1 5000
    echo "$IDENT"
    seq -f 'id %g' 5001 10000
    echo "$NET"
} >"$WORK/many.conf"
start_vesk --config "$WORK/many.conf" --conf-glob "$NOGLOB"
check "the docker child attaches the last identity's table" attached 10001
check_eq "only that table exists, no segment refused" "0x00002711" "$(segments | cut -d' ' -f1; grep -F shmget "$WORK/err.log")"
stop_vesk
check_eq "no segment after the stop" "" "$(segments)"

# --showconfig and a bad configuration, after identity lines.
printf 'id 5\n%s\nid 0\nid 7\n' "$IDENT" >"$WORK/ids.conf"
"$VESK_BIN" --config "$WORK/ids.conf" --conf-glob "$NOGLOB" --showconfig >/dev/null
check_eq "no segment after --showconfig" "" "$(segments)"
echo "interval 0" >>"$WORK/ids.conf"
check_eq "a bad configuration" "ERROR: bad config!" "$("$VESK_BIN" --config "$WORK/ids.conf" --conf-glob "$NOGLOB" | tail -n1)"
check_eq "no segment after a bad configuration" "" "$(segments)"

# "id 0" after a uuid leaves the uuid's keys: two segments over the cycles. Only the
# parent is stopped, as a service manager does, while the customs child waits on a
# script: neither segment is left.
ukey=$((0x0d9f3a1c ^ 0x5b2e ^ 0x4c8d ^ 0x9a7f ^ 0x33445566))
printf '%s\nid 0\n%s\ncustom g c uid=0 gid=0 interval=1 echo 1\ncustom g s uid=0 gid=0 interval=1 timeout=60 touch %s; sleep 30\n' \
    "$IDENT" "$NET" "$WORK/waits" >"$WORK/uuid.conf"
start_vesk --config "$WORK/uuid.conf" --conf-glob "$NOGLOB"
check "the customs segment is made" wait_until 10 bash -c "ipcs -m | grep -q '^$(printf '0x%08x' $ukey) '"
check "the script runs" wait_until 10 test -e "$WORK/waits"
check_eq "the uuid's two segments, no more" "$(printf '0x%08x\n0x%08x' $ukey $((ukey + 1)))" "$(segments | cut -d' ' -f1 | sort)"
child=$(pgrep -P "$VESK_PID")
kill -TERM "$VESK_PID"
wait_gone "$VESK_PID"
check "the customs child stops" wait_gone "$child"
check_eq "no segment after the stop (uuid)" "" "$(segments)"

# One agent runs; a second reads the same identity: with --showconfig, with a bad
# configuration, and running a while (these two under a pid file of their own). The
# first one's table is still the same segment, and nobody else attached it.
printf 'id 4500\n%s\n' "$NET" >"$WORK/live.conf"
start_vesk --config "$WORK/live.conf" --conf-glob "$NOGLOB"
check "the first agent runs" attached 4501
first=$(holder 4501)
"$VESK_BIN" --config "$WORK/live.conf" --conf-glob "$NOGLOB" --showconfig >/dev/null 2>"$WORK/show.err"
check "the second agent says why it has no table" contains "$WORK/show.err" "held by another running process"
own_run() { unshare --mount sh -c 'mount -t tmpfs tmpfs /run && "$@"' sh "$@"; }
printf 'id 4500\ninterval 0\n' >"$WORK/bad.conf"
check_eq "a bad configuration beside it" "ERROR: bad config!" \
    "$(own_run "$VESK_BIN" --config "$WORK/bad.conf" --conf-glob "$NOGLOB" 2>/dev/null | tail -n1)"
own_run sh -c '"$0" --config "$1" --conf-glob "$2" & sleep 2.5; kill -TERM $!; wait $!' \
    "$VESK_BIN" "$WORK/live.conf" "$NOGLOB" >"$WORK/second.log" 2>&1
check "a second agent ran beside it" contains "$WORK/second.log" "Killing child..."
check_eq "the first agent's table is untouched" "$first" "$(holder 4501)"

# The parent killed: its docker child stops with it and removes the table.
child=$(pgrep -P "$VESK_PID")
kill -KILL "$VESK_PID"
check "the docker child ends with its parent" wait_gone "$child" 5
check_eq "no segment after the parent was killed" "" "$(segments)"
# Both killed: the table stays, held by nobody; the next start takes the key over.
start_vesk --config "$WORK/live.conf" --conf-glob "$NOGLOB"
attached 4501
kill -KILL $(pgrep -P "$VESK_PID") "$VESK_PID"
wait_gone "$VESK_PID"
check_eq "a killed agent's table stays, held by nobody" "0x00001195 0" "$(segments)"
start_vesk --config "$WORK/live.conf" --conf-glob "$NOGLOB"
check "the next agent takes the key over" attached 4501
check_eq "without a word about the key" "" "$(grep -F shmget "$WORK/err.log")"
stop_vesk
check_eq "no segment after its stop" "" "$(segments)"

# Whether file $1 has at least $2 lines.
lines_ge() { [ "$(cat "$1" 2>/dev/null | wc -l)" -ge "$2" ]; }
# "key owner mode" of the segments that hold a key.
owners() { ipcs -m | awk '$1 ~ /^0x/ && $1 != "0x00000000" { print $1, $3, $4 }' | sort; }

# An unprivileged user makes segments at both keys of an identity, mode 0666, and
# keeps them attached: they are no agent's, and the agent replaces them.
hostile() {
    setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '
import ctypes, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
i = libc.shmget(int(sys.argv[1]), 4096, 0o1666)
if i < 0 or libc.shmat(i, None, 0) in (None, ctypes.c_void_p(-1).value): sys.exit(1)
print("held", flush=True)
time.sleep(600)' "$1" >>"$WORK/hostile.log" 2>&1 &
    HOSTILE="${HOSTILE:-} $!"
}
hostile 4600
hostile 4601
check "an unprivileged process holds both keys" wait_until 10 lines_ge "$WORK/hostile.log" 2
start_collector
printf 'id 4600\naddress 127.0.0.1\nport %s\ninterval 1\nmulticustom h interval=1 printf "v 5\\n"\n' \
    "$COLLECTOR_PORT" >"$WORK/hostile.conf"
start_vesk --config "$WORK/hostile.conf" --conf-glob "$NOGLOB"
# The value reaches a report once the script has run: judged by the reports, not by
# how many came first.
value_reported() { custom_values "$WORK"/packet-*.bin 2>/dev/null | grep -qx "$1"; }
check "the script's value is reported" wait_until 20 value_reported "h_v 5"
check_eq "both keys hold the agent's own segments" "0x000011f8 root 600
0x000011f9 root 600" "$(owners)"
check_eq "without a word about a held key" "" "$(grep -F 'held by another' "$WORK/err.log")"
check_eq "and no other value" "h_v 5" "$(custom_values "$WORK"/packet-*.bin | sort -u)"
stop_vesk
kill $HOSTILE
wait $HOSTILE 2>/dev/null
check_eq "no segment after its stop (hostile keys)" "" "$(segments)"

# Two agents with one identity, each with its own /run: the second one says that the
# first holds the keys, reads none of its results and writes none, and its stop
# leaves the first one's segments. Both send to one collector; their values tell
# them apart.
start_collector
for a in 1 2; do
    printf 'id 4700\naddress 127.0.0.1\nport %s\ninterval 1\nmulticustom a%s interval=1 uid=0 gid=0 echo x >>%s; echo v %s\n' \
        "$COLLECTOR_PORT" "$a" "$WORK/runs$a" "$a" >"$WORK/agent$a.conf"
done
start_vesk --config "$WORK/agent1.conf" --conf-glob "$NOGLOB"
check "the first agent reports" wait_for_file "$WORK/packet-2.bin" 20
first=$(ipcs -m | awk '$1 == "0x0000125c" || $1 == "0x0000125d" { print $1, $2 }')
unshare --mount sh -c 'mount -t tmpfs tmpfs /run && exec "$@"' sh \
    "$VESK_BIN" --config "$WORK/agent2.conf" --conf-glob "$NOGLOB" >"$WORK/agent2.log" 2>&1 </dev/null &
second=$!
check "the second agent's script runs four times" wait_until 20 lines_ge "$WORK/runs2" 4
kill -TERM "$second"
check "the second agent stops" wait_gone "$second"
check "it says the customs key is held" contains "$WORK/agent2.log" \
    "key 4700 is held by another running process (an agent with the same identity?); going on without the scripts' results"
check_eq "the first agent's segments are still there" "$first" \
    "$(ipcs -m | awk '$1 == "0x0000125c" || $1 == "0x0000125d" { print $1, $2 }')"
n=$(ls "$WORK"/packet-*.bin | wc -l)
check "the first agent reports on" wait_for_file "$WORK/packet-$((n + 2)).bin" 20
check_eq "every report holds the first agent's value alone" "a1_v 1" \
    "$(custom_values "$WORK"/packet-*.bin | sort -u)"
stop_vesk
check_eq "no segment after its stop (one identity)" "" "$(segments)"

finish
