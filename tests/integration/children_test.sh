#!/usr/bin/env bash
# A child that dies without a word, as the OOM killer would kill it: the parent reaps
# it, says in one line how it ended, and starts a new one, so the script values come
# back in the reports without a person; the docker child alike.
. "$(dirname "$0")/lib.sh"

NOGLOB="$WORK/none/*.conf"

start_collector
# Each run prints a number one higher than the last.
printf 'id 4800\naddress 127.0.0.1\nport %s\ninterval 1\nmulticustom m interval=1 uid=0 gid=0 echo x >>%s; echo v $(wc -l <%s)\n' \
    "$COLLECTOR_PORT" "$WORK/runs" "$WORK/runs" >"$WORK/customs.conf"
start_vesk --config "$WORK/customs.conf" --conf-glob "$NOGLOB"
newest_value() { custom_values $(ls -v "$WORK"/packet-*.bin 2>/dev/null | tail -n 1) 2>/dev/null | awk '{ print $2 }'; }
value_seen() { [ -n "$(newest_value)" ]; }
check "the script's value is reported" wait_until 20 value_seen
child=$(pgrep -P "$VESK_PID")
kill -KILL "$child"
runs=$(wc -l <"$WORK/runs")
line="customs child $child ended: killed by signal 9 (Killed); a new one starts"
check "the parent says how its child ended" wait_for_text "$WORK/out.log" "$line" 10
check "and reaps it" wait_until 5 lib_ended "$child"
check_eq "in one line" 1 "$(grep -c "^customs child " "$WORK/out.log")"
value_back() { v=$(newest_value) && [ -n "$v" ] && [ "$v" -gt "$runs" ]; }
check "a new child's values reach the reports" wait_until 30 value_back
stop_vesk

# The docker child, killed: a new one, and the container table on.
printf 'id 4801\naddress 127.0.0.1\nport 9\ninterval 1\n' >"$WORK/docker.conf"
start_vesk --config "$WORK/docker.conf" --conf-glob "$NOGLOB"
check "the docker child runs" wait_for_text "$WORK/out.log" "[docker-child] shmat() succeeded key = 4802"
child=$(pgrep -P "$VESK_PID")
kill -KILL "$child"
check "the parent says how its docker child ended" \
    wait_for_text "$WORK/out.log" "docker child $child ended: killed by signal 9 (Killed); a new one starts" 10
second_child() { [ "$(grep -c 'shmat() succeeded key = 4802' "$WORK/out.log")" -eq 2 ]; }
check "a new docker child runs" wait_until 20 second_child
stop_vesk
check_eq "no zombie left behind, and the stop ends all" "" "$(pgrep -f "$VESK_BIN")"

finish
