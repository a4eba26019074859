#!/usr/bin/env bash
# What an agent started from root's terminal lets its scripts reach, and one agent at
# a time: a second start with the same settings is refused before it touches
# anything of the first one's, and no other user can keep a later start from running.
. "$(dirname "$0")/lib.sh"

PIDFILE=/run/vesk.pid
LOCKFILE=/run/vesk.lock
ID=4400

# The scripts run as nobody: let them reach their directory.
chmod 755 "$WORK"
mkdir -m 1777 "$WORK/seen"
cat >"$WORK/look.sh" <<'S'
#!/bin/sh
# What the script can reach: its descriptors, directory, input and terminal.
fds=$(ls /proc/self/fd | tr '\n' ' ')
tty=$(sh -c ': </dev/tty' 2>&1 | grep -o 'No such device or address')
printf '%s\n' "$fds" "$(pwd)" "$(readlink /proc/self/fd/0)" "$tty" >"$1/seen.tmp"
mv "$1/seen.tmp" "$1/seen"
echo 1
S
chmod 755 "$WORK/look.sh"

start_collector --count 1000 --timeout 120
conf=$(write_conf <<C
id $ID
address 127.0.0.1
port $COLLECTOR_PORT
interval 1
custom r look interval=1 $WORK/look.sh $WORK/seen
C
)
NOGLOB="$WORK/none/*.conf"

# The agent on a pseudo-terminal, as from an interactive root shell, in a directory
# of its own and holding descriptors that whatever started it left open.
script -qec "exec 7<'$conf' 8>'$WORK/stray'; cd '$WORK/seen'; exec '$VESK_BIN' --config '$conf' \
    --conf-glob '$NOGLOB' --no-oom >'$WORK/out.log' 2>'$WORK/err.log'" /dev/null >/dev/null &
SCRIPT_PID=$!
wait_until 10 test -s $PIDFILE
VESK_PID=$(cat $PIDFILE)
check "pid file written" [ -n "$VESK_PID" ]
check "the agent runs on the terminal" [ "$(readlink /proc/"$VESK_PID"/fd/0)" != /dev/null ]

wait_for_file "$WORK/seen/seen" 20 || fail "the script never ran"
check_eq "a script gets /dev/null, no terminal, no descriptor of the agent's, and /" "0 1 2 3 
/
/dev/null
No such device or address" "$(cat "$WORK/seen/seen")"

# A second agent with the same settings.
start=$SECONDS
out=$(timeout 10 "$VESK_BIN" --config "$conf" --conf-glob "$NOGLOB" --no-oom </dev/null 2>"$WORK/second.err")
rc=$?
check_eq "a second start is refused" "ERROR: already running" "$(tail -n1 <<<"$out")"
check "it exits 1 at once" [ $rc -eq 1 -a $((SECONDS - start)) -le 2 ]
check_eq "the first keeps its pid file" "$VESK_PID" "$(cat $PIDFILE)"
sent=$(ls "$WORK"/packet-*.bin 2>/dev/null | wc -l)
wait_for_file "$WORK/packet-$((sent + 2)).bin" 10
check "the first goes on reporting" [ -e "$WORK/packet-$((sent + 2)).bin" ]
child=$(pgrep -P "$VESK_PID")
check "the customs child does not hold the lock file" \
    bash -c "! ls -l /proc/$child/fd | grep -qF $LOCKFILE"
check "the parent does" bash -c "ls -l /proc/$VESK_PID/fd | grep -qF $LOCKFILE"
check_eq "the lock file is root's alone" "600 root" "$(stat -c '%a %U' $LOCKFILE)"

# Killed outright, with another user waiting on every lock it can take on the files
# left behind: the pid file, and a lock file that was made readable by hand. The
# next start runs all the same.
kill -KILL "$VESK_PID" "$child"
wait_gone "$VESK_PID"
chmod 644 $LOCKFILE
setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '
import fcntl, os, sys, time
held = 0
for path in sys.argv[1:]:
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        continue
    fcntl.flock(fd, fcntl.LOCK_EX)
    fcntl.lockf(fd, fcntl.LOCK_SH)
    held += 1
print("held", held, flush=True)
time.sleep(600)' $PIDFILE $LOCKFILE >"$WORK/locker.log" 2>&1 &
LOCKER_PID=$!
at_exit 'kill $LOCKER_PID 2>/dev/null'
check "another user holds locks on both files" wait_for_text "$WORK/locker.log" "held 2"
start_vesk --config "$conf" --conf-glob "$NOGLOB" --no-oom
check "the next start runs" wait_for_text "$WORK/out.log" "[$VESK_PID] MAIN process"
check "its pid file holds its pid" wait_until 10 cmp -s $PIDFILE <(printf '%s' "$VESK_PID")
check_eq "the lock file is root's alone again" "600 root" "$(stat -c '%a %U' $LOCKFILE)"
kill "$LOCKER_PID"

kill -TERM "$VESK_PID"
check "agent stops" wait_gone "$VESK_PID" 5
check "pid file removed" [ ! -e $PIDFILE ]
wait_gone "$SCRIPT_PID" 5
kill "$COLLECTOR_PID" 2>/dev/null

finish
