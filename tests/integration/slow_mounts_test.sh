#!/usr/bin/env bash
# Many slow mounts: one FUSE file system whose statfs answers after 8 ms, bound on
# 60 directories. With a one-second interval (a 250-ms pass) every bind is in every
# report and none is named as not answering; they are asked side by side by a few
# threads that the agent keeps: after the first reports a thread asks for the first
# time only in place of one held in a call. Then a mount that answers at once,
# mounted after 150 binds of a file system that always answers just past the pass's
# deadline, more than the workers can pass by in one pass: it is in every report
# once all have been asked.
#
# The file systems log each call with its thread and time, and the verdicts rest on
# what they saw: a busy machine may hold a call longer than the agent allows it.
. "$(dirname "$0")/lib.sh"

B2J="$VESK_BUILD/tests/tools/bson2json"
MNT="$WORK/slow"
FSLOG="$WORK/fs.log" # its calls, with the calling thread
N=60

mkdir "$MNT"
/usr/bin/python3 "$VESK_SRC/tests/fakes/stalling_fs.py" "$MNT" "$WORK/no-flag" "$FSLOG" 8 >"$WORK/fs-out.log" 2>&1 &
wait_until 10 mountpoint -q "$MNT" || fail "the file system is not mounted"
for ((i = 0; i < N; i++)); do
    mkdir "$WORK/b$i" && mount --bind "$MNT" "$WORK/b$i" || fail "bind $i"
done

start_collector --count 5 --timeout 30
conf=$(printf 'id 4801\naddress 127.0.0.1\nport %s\ninterval 1\n' "$COLLECTOR_PORT" | write_conf)
start_vesk --config "$conf" --conf-glob "$WORK/none/*.conf" --no-oom

# The threads that asked, from line $1 of the log on.
askers() { tail -n +"${1:-1}" "$FSLOG" | awk '$2 == "begins" {print $3}' | sort -u; }
# From line $1 of the log on, as the file system saw it: how many threads asked for
# the first time beyond one for each call held by then, and how many calls were held.
# A call is held when the machine kept it half again as long as its 8 ms: the agent
# may then have seen it held past its allowance, as the file system cannot see the
# time a call waits in the kernel before it takes it and after it answers.
held_calls() {
    awk -v from="$1" -v held_ms=12 '
        $2 == "begins" {
            under_way = 0
            for (t in since) under_way += $4 - since[t] > held_ms
            if (NR >= from && !($3 in seen) && ++fresh > held + under_way) unexplained++
            seen[$3] = 1
            since[$3] = $4
        }
        $2 == "answers" {
            if ($4 - since[$3] > held_ms) { held++; held_later += NR >= from }
            delete since[$3]
        }
        END { print unexplained + 0, held_later + 0 }' "$FSLOG"
}
check "two reports" wait_for_file "$WORK/packet-2.bin" 8
later=$(($(wc -l <"$FSLOG") + 1))
check "five reports" wait_for_file "$WORK/packet-5.bin" 8
for k in 1 2 3 4 5; do
    check_eq "report $k: every bind" "$N" \
        "$("$B2J" --packet "$WORK/packet-$k.bin" | grep -c "^mounts\.$WORK/b[0-9]*\.free	int64	976$")"
done
check "no mount named as not answering" bash -c '! grep -q "does not answer" "$1"' _ "$WORK/out.log"
read -r unexplained held < <(held_calls "$later")
check_eq "after the first reports, no new thread asks but in place of a held one" 0 "$unexplained"
check "then side by side, by at most 8 threads besides the held ones" \
    bash -c '(( $1 > 1 && $1 <= 8 + $2 ))' _ "$(askers "$later" | wc -l)" "$held"

stop_vesk

for ((i = 0; i < N; i++)); do umount "$WORK/b$i"; done
mkdir "$WORK/first" "$WORK/late" "$WORK/fast" && mv "$WORK"/packet-*.bin "$WORK/first"
/usr/bin/python3 "$VESK_SRC/tests/fakes/stalling_fs.py" "$WORK/late" "$WORK/no-flag" "$WORK/late.log" 400 \
    >"$WORK/late-out.log" 2>&1 &
wait_until 10 mountpoint -q "$WORK/late" || fail "the late file system is not mounted"
for ((i = 0; i < 150; i++)); do
    mkdir "$WORK/l$i" && mount --bind "$WORK/late" "$WORK/l$i" || fail "late bind $i"
done
mount -t tmpfs tmpfs "$WORK/fast" || fail "tmpfs"
start_collector --count 8 --timeout 30
conf=$(printf 'id 4802\naddress 127.0.0.1\nport %s\ninterval 1\n' "$COLLECTOR_PORT" | write_conf)
start_vesk --config "$conf" --conf-glob "$WORK/none/*.conf" --no-oom
check "eight reports beside late mounts" wait_for_file "$WORK/packet-8.bin" 14
# At start the 150 never asked come first, one after the other: two passes ask them
# all on an idle machine, more on a busy one. Each pass begins after the report
# before it is out, so once a report arrived after the last of them was first asked,
# the fast mount is in every report that follows.
all_asked=$(awk '$2 == "begins" && ++n == 150 { print $4 }' "$WORK/late.log")
first=
for k in 1 2 3 4 5 6 7; do
    [ -n "$all_asked" ] && awk -v a="$all_asked" -v p="$(stat -c %.3Y "$WORK/packet-$k.bin")" 'BEGIN { exit !(a < p * 1000) }' &&
        first=$((k + 1)) && break
done
check "the late mounts are all asked by the seventh report" test -n "$first"
for ((k = ${first:-9}; k <= 8; k++)); do
    check "report $k: the mount that answers at once" \
        bash -c '"$1" --packet "$2" | grep -q "^mounts\.$3\.ok	"' _ "$B2J" "$WORK/packet-$k.bin" "$WORK/fast"
done
stop_vesk
finish
