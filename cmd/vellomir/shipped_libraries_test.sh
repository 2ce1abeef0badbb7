#!/usr/bin/env bash
# The shipped executable loads only the C library, the math library and OpenSSL: every other
# library is linked in (cmake/dependencies.cmake). A new shared dependency costs every node
# resident memory, and some bring long chains of their own (GnuTLS, LDAP, Kerberos), so one
# that appears fails here until it is linked statically or this list is changed on purpose.
#
# Usage: shipped_libraries_test.sh EXECUTABLE
set -euo pipefail
readonly allowed=(libc.so.6 libm.so.6 libssl.so.3 libcrypto.so.3)
executable=$1
# What the loader maps: the executable's own needs and theirs.
loaded=$(ldd "$executable" | awk '$1 != "linux-vdso.so.1" && $1 !~ /ld-linux/ { print $1 }')
[ -n "$loaded" ] || { echo "ldd listed no library for $executable" >&2; exit 1; }
status=0
for lib in $loaded; do
  [[ " ${allowed[*]} " == *" $lib "* ]] || { echo "$executable loads $lib" >&2; status=1; }
done
[ $status -eq 0 ] && echo "$executable loads only: $(echo $loaded)"
exit $status
