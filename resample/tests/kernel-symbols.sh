#!/bin/sh
# Each kernel target's object defines its functions in its own namespace
# only and defines no weak function: the linker keeps one copy of a weak
# (inline) function for the whole program and could give the baseline
# kernel an AVX-512 one. (AddressSanitizer adds an indicator beside each
# global, __odr_asan.*, which is data.)
#   kernel-symbols.sh NM NAME=OBJECT...
set -eu
nm=$1
shift
status=0
for pair in "$@"; do
  name=${pair%%=*}
  object=${pair#*=}
  weak=$("$nm" -C --defined-only "$object" | awk '$2 ~ /^[Ww]$/')
  stray=$("$nm" -C --defined-only --extern-only "$object" | awk '$2 ~ /^[TDRB]$/' |
          cut -d' ' -f3- | grep -v -e "^kernel_${name}::" -e "^__odr_asan\." || true)
  if [ -n "$weak" ]; then
    echo "kernel $name defines weak functions:"; echo "$weak"; status=1
  fi
  if [ -n "$stray" ]; then
    echo "kernel $name defines symbols outside kernel_${name}::"; echo "$stray"; status=1
  fi
done
exit $status
