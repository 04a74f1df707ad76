#!/bin/sh
# The flash update that wardend's "flashcfg" runs: the simulated box has no second flash bank,
# so the update is recorded (what was asked, when, and the software it would write) in
# /var/flash-updates and logged, for the operator to see.
R=${VELA_ROOT:-}
when=$(date '+%F %T')
files=$(cd "$R/var/vbc" 2>/dev/null && ls -p | grep -v / | grep -v -e '\.sdp$' -e '^pdata.vbc$' | tr '\n' ' ')
echo "$when flash update: software ${files:-none}" >> "$R/var/flash-updates"
echo "$when updateflash.sh: flash update recorded in /var/flash-updates" >> "${BOX_LOGS:-/tmp}/updateflash.log"
