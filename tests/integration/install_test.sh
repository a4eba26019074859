#!/usr/bin/env bash
# make install and make uninstall into a staging root, as an administrator runs them.
# They run with umask 000 and nogroup as the group, so every mode and owner the tree
# shows is one the install sets itself. The agent, the plug-in headers, the unit and
# the example configuration land with the expected owners and modes; the installed
# agent accepts the installed configuration, and the unit names the agent's pid
# file and the status it exits with on a bad configuration; systemd-analyze accepts
# the unit without a word. The unit's stop, as systemd carries it out, leaves
# nothing of the agent behind. Uninstall removes everything, and a configuration the
# administrator changed survives both a second install and the uninstall.
. "$(dirname "$0")/lib.sh"

: "${VESK_SRC:?VESK_SRC must name the source tree}"
DEST="$WORK/stage root"
UNIT="$DEST/usr/local/lib/systemd/system/vesk.service"
mkdir "$DEST"

# make TARGET: into $DEST, from the sources and build under test, with the default
# prefix whatever make ran the suite.
make_as_admin() {
    (umask 000 && setpriv --regid=nogroup --clear-groups \
        env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u PREFIX \
        make -C "$VESK_SRC" "$1" DESTDIR="$DEST" BUILD="$VESK_BUILD") >>"$WORK/make.log" 2>&1
}
# The entries of the staging tree: type and mode, owner, path; paths alone.
tree() { (cd "$DEST" && find . -mindepth 1 -printf '%M %u:%g %P\n' | LC_ALL=C sort -k3); }
paths() { (cd "$DEST" && find . -mindepth 1 "$@" -printf '%P\n' | LC_ALL=C sort); }
# The directories above the installed ones, which the staging tree lacked.
PARENTS='usr usr/local usr/local/include usr/local/lib usr/local/lib/systemd usr/local/share'
unit_value() { sed -n "s/^$1=//p" "$UNIT"; }

check "make install" make_as_admin install
check_eq "the installed tree, its modes and owners" \
"drwxr-xr-x root:root etc
-rw-r--r-- root:root etc/vesk.conf
drwxr-xr-x root:root etc/vesk.d
drwxr-xr-x root:root usr/local/include/vesk
-rw-r--r-- root:root usr/local/include/vesk/module_common.h
-rw-r--r-- root:root usr/local/include/vesk/vesk_plugin_api.h
drwxr-xr-x root:root usr/local/lib/systemd/system
-rw-r--r-- root:root usr/local/lib/systemd/system/vesk.service
drwxr-xr-x root:root usr/local/sbin
-rwxr-xr-x root:root usr/local/sbin/vesk
drwxr-xr-x root:root usr/local/share/vesk
-rw-r--r-- root:root usr/local/share/vesk/vesk.conf" \
    "$(tree | grep -vE " (${PARENTS// /|})\$")"
check "a plug-in builds against the installed headers alone" \
    cc -fsyntax-only -Wall -Werror -DPLUGIN_NAME='"vtest"' -I "$DEST/usr/local/include/vesk" \
    "$VESK_SRC/tests/plugins/test_plugin.c"

# systemd-analyze verify wants the unit's ExecStart to exist: the staged agent is
# bound over the prefix's sbin, in this suite's own mount namespace.
mount --bind "$DEST/usr/local/sbin" /usr/local/sbin
check_eq "systemd-analyze verify accepts the unit without a word" "" \
    "$(systemd-analyze verify "$UNIT" 2>&1 || echo "status $?")"
umount /usr/local/sbin

# The installed agent, on the installed files, in the foreground: the unit's pid file
# names it, and the unit's stop signal ends it cleanly.
pid_file=$(unit_value PIDFile)
VESK_BIN="$DEST/usr/local/sbin/vesk" start_vesk --config "$DEST/etc/vesk.conf" \
    --conf-glob "$DEST/etc/vesk.d/*.conf"
check "the agent starts on the installed configuration" wait_for_file "$pid_file" 10
check_eq "the unit's pid file holds the agent's pid" "$VESK_PID" "$(cat "$pid_file" 2>/dev/null)"
kill "-$(unit_value KillSignal)" "$VESK_PID"
wait "$VESK_PID"
check_eq "the unit's stop signal ends the agent with status 0" 0 $?

# A bad configuration: the unit does not start the agent again and again.
bad=$(write_conf bad <<<'interval 5')
"$DEST/usr/local/sbin/vesk" --config "$bad" --conf-glob "$WORK/none/*" >"$WORK/bad.log" 2>&1
status=$?
check "a bad configuration's status ($status) is one the unit does not restart on" \
    grep -qxE "RestartPreventExitStatus=(.* )?$status( .*)?" "$UNIT"

# The unit's stop as systemd carries it out: SIGTERM to the parent alone, SIGKILL to
# every process left once it has gone. A script that runs meanwhile is killed by the
# customs child, which removes its shared memory before the parent goes.
check_eq "the unit signals the parent alone" mixed "$(unit_value KillMode)"
conf=$(write_conf customs <<EOF
id 4400
address 127.0.0.1
port 9
interval 2
custom r long interval=1 uid=0 gid=0 timeout=600 echo \$\$ >$WORK/script.pid; sleep 300; echo 1
EOF
)
# service_stop: the stop, once the script runs, with the child held for good; STOP_MS
# is the time until the parent was gone.
service_stop() {
    local child t0 watchdog
    check "the script runs" wait_for_text "$WORK/script.pid" "" 10
    child=$(pgrep -P "$VESK_PID")
    kill -STOP "$child"
    (sleep 10 && kill -KILL "$VESK_PID") 2>/dev/null &
    watchdog=$!
    t0=$(date +%s%N)
    kill -TERM "$VESK_PID"
    wait "$VESK_PID"
    STOP_MS=$((($(date +%s%N) - t0) / 1000000))
    kill -KILL "$child" "-$(cat "$WORK/script.pid")" 2>/dev/null
    kill "$watchdog" 2>/dev/null
    rm "$WORK/script.pid"
}
VESK_BIN="$DEST/usr/local/sbin/vesk" start_vesk --config "$conf" --conf-glob "$WORK/none/*"
service_stop
check "a child that cannot stop holds the parent up 2 s at most ($STOP_MS ms)" \
    test "$STOP_MS" -ge 1900 -a "$STOP_MS" -le 3500

check "make uninstall" make_as_admin uninstall
check_eq "uninstall leaves no file, and no directory of its own" \
    "$(printf '%s\n' etc $PARENTS usr/local/lib/systemd/system usr/local/sbin | LC_ALL=C sort)" "$(paths)"

# The administrator's changes: a configuration and a file of its own in vesk.d.
make_as_admin install
echo "interval 60" >>"$DEST/etc/vesk.conf"
echo "exclude_tmpfs 1" >"$DEST/etc/vesk.d/local.conf"
cp "$DEST/etc/vesk.conf" "$WORK/changed.conf"
check "a second make install" make_as_admin install
check_eq "a second install keeps the changed configuration" "" \
    "$(cmp "$WORK/changed.conf" "$DEST/etc/vesk.conf" 2>&1)"
check "make uninstall after the changes" make_as_admin uninstall
check_eq "uninstall leaves the administrator's files alone" "etc/vesk.conf
etc/vesk.d/local.conf" "$(paths -type f)"
check_eq "and the changed configuration as it was" "" "$(cmp "$WORK/changed.conf" "$DEST/etc/vesk.conf" 2>&1)"

finish
