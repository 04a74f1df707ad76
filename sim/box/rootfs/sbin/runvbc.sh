#!/bin/sh
# The boot client's start script: `runvbc.sh -- ARGUMENTS` runs vbc with the arguments after
# "--" in the current folder (the boot's working folder), as the box's start-up calls it.
[ "${1:-}" = "--" ] && shift
exec vbc "$@"
