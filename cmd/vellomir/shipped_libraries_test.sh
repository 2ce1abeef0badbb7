#!/usr/bin/env bash
# The shipped executable loads only the C library, the math library and OpenSSL: every other
# library is linked in (cmake/dependencies.cmake). A new shared dependency costs every node
# resident memory, and some bring long chains of their own (GnuTLS, LDAP, Kerberos), so one
# that appears fails here until it is linked statically or this list is changed on purpose.
#
# Usage: shipped_libraries_test.sh EXECUTABLE
set -euo pipefail
readonly allowed=(libc.so.6 libm.so.6 libssl.so.3 libcrypto.so.3 ld-linux-x86-64.so.2)
executable=$1
needed=$(readelf -d "$executable" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || { echo "no NEEDED entries read from $executable" >&2; exit 1; }
status=0
for lib in $needed; do
  if [[ " ${allowed[*]} " != *" $lib "* ]]; then
    echo "$executable needs $lib, which is not linked statically" >&2
    status=1
  fi
done
# What the loader actually maps, the dependencies' own dependencies included.
for lib in $(ldd "$executable" | awk '{print $1}'); do
  case $lib in
    linux-vdso.so.1 | /lib64/ld-linux-x86-64.so.2) ;;
    *) [[ " ${allowed[*]} " == *" $lib "* ]] || { echo "$executable loads $lib" >&2; status=1; } ;;
  esac
done
[ $status -eq 0 ] && echo "$executable loads only: $needed"
exit $status
