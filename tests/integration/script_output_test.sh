#!/usr/bin/env bash
# What a multicustom script prints is read whole but never floods the agent: bad
# lines without end give a few messages and a count, a line without end holds no
# more memory than one bounded line, and a line whose name is too long is skipped
# whole while the good lines beside it are reported.
. "$(dirname "$0")/lib.sh"

PACKETS=3
chmod 755 "$WORK"
A250=$(printf 'A%.0s' $(seq 250))
X300=$(printf 'x%.0s' $(seq 300))
cat >"$WORK/mix.sh" <<S
#!/bin/sh
echo '$X300 5'
echo '$A250 disk_used 7'
echo 'good 3'
# A name and a value, then more blanks than a line may hold: skipped whole.
printf 'cut 5%5000s 9\n' ''
# 2 MB of bad lines with escape bytes, then a value: all read, the value kept.
yes "\$(printf 'bad \\033]0;t\\007 line')" | head -c 2000000
echo 'tail 9'
# A megabyte without a newline, ended by the end of the output.
yes 'n 7' | head -c 1000000 | tr '\n' ' '
S
# Bad lines, then one line without end, until the time-out.
cat >"$WORK/flood.sh" <<'S'
#!/bin/sh
yes x | head -c 5000000
exec tr '\0' x </dev/zero
S
chmod 755 "$WORK/mix.sh" "$WORK/flood.sh"

start_collector --count $PACKETS --timeout 60
conf=$(write_conf <<C
id 4500
address 127.0.0.1
port $COLLECTOR_PORT
interval 4
multicustom mix interval=1 $WORK/mix.sh
multicustom flood interval=1 timeout=1 $WORK/flood.sh
C
)
start_vesk --config "$conf" --conf-glob "$WORK/none/*.conf" --no-oom
wait_for_file "$WORK/packet-$PACKETS.bin" 40 || fail "fewer than $PACKETS reports"
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$(pgrep -P "$VESK_PID")/status")
stop_vesk

out_bytes=$(($(stat -c %s "$WORK/out.log") + $(stat -c %s "$WORK/err.log")))
longest=$(cat "$WORK/out.log" "$WORK/err.log" | LC_ALL=C awk 'length($0) > m { m = length($0) } END { print m + 0 }')
check "the agent's output stays small ($out_bytes bytes, lines of at most $longest)" \
    [ "$out_bytes" -lt 100000 -a "$longest" -le 1100 ]
check "a bad line is shown printable" contains "$WORK/out.log" ">	bad \\x1b]0;t\\x07 line"
# Each run of the flood shows ten of its bad lines, then their count. A run that the
# stop cut short (a busy machine may still be in one when the third report is out)
# may end before its count.
read -r runs odd < <(awk -v f="[error] [multicustom] '$WORK/flood.sh' " '
    index($0, f) != 1 { next }
    substr($0, length(f) + 1) == "cannot parse line (no double number at the end):" { n++; next }
    substr($0, length(f) + 1) ~ /^… [0-9]+ more bad lines$/ { runs++; odd += n != 10; n = 0 }
    END { print runs + 0, odd + (n > 10) }' "$WORK/out.log")
check "ten bad lines shown in each run, then one line with their count ($runs runs, $odd otherwise)" \
    [ "$runs" -ge 1 -a "$odd" -eq 0 ]
check_eq "the long name is named, whole" ">	$X300 5" "$(grep -A1 -xF \
    "[error] [multicustom] '$WORK/mix.sh' counter name too long (255 bytes max):" "$WORK/out.log" | sed -n 2p)"
under_asan || check "a line without end holds little memory ($hwm kB)" [ "$hwm" -lt 40000 ]

# The reports hold the good values only: no piece of a long line is a value.
check_eq "the reports' values: those of the good lines" "mix_good 3
mix_tail 9" "$(custom_values "$WORK"/packet-*.bin | sort -u)"

finish
