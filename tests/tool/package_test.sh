#!/bin/sh
# Builds the Debian package from the build tree into a scratch directory and
# checks what it holds, its control data, what lintian says of it, that the
# packaged command runs, and the dependencies derived without dpkg-shlibdeps.
# Usage: package_test.sh CPACK BUILD_DIR OUTCOME_HOST
set -eu
cpack=$1 build=$2 host=$3

missing=""
[ -x "$cpack" ] || missing="$missing cpack"
for tool in dpkg-deb lintian readelf gzip; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  if [ "${CI:-}" = true ]; then
    echo "missing:$missing, and CI=true requires them"
    exit 1
  fi
  echo "skipped: missing$missing"
  exit 77
fi

scratch=$(mktemp -d /tmp/tulve-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "$*"
  exit 1
}

# Into a directory of its own, so that nothing in the build tree changes.
make_package() {
  directory=$1
  shift
  "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$directory" "$@" >"$scratch/cpack.log" 2>&1 || {
    cat "$scratch/cpack.log"
    fail "cpack failed"
  }
  set -- "$directory"/*.deb
  [ -f "$1" ] || fail "cpack made no package in $directory"
  package=$1
}

make_package "$scratch/package"
deb=$package

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort >"$scratch/files"
cat >"$scratch/expected" <<'END'
./usr/bin/pthreads-tulve
./usr/lib/cmake/pthreads-tulve/pthreads-tulve-add-test.cmake
./usr/lib/cmake/pthreads-tulve/pthreads-tulve-config-version.cmake
./usr/lib/cmake/pthreads-tulve/pthreads-tulve-config.cmake
./usr/lib/pthreads-tulve/libpthreads-tulve-crash.so
./usr/lib/pthreads-tulve/libpthreads-tulve.so
./usr/share/doc/pthreads-tulve/changelog.gz
./usr/share/doc/pthreads-tulve/copyright
./usr/share/man/man1/pthreads-tulve.1.gz
END
diff -u "$scratch/expected" "$scratch/files" || fail "the package holds other files than expected"

# The library is in a private directory: ldconfig has nothing to do for it.
for script in postinst postrm preinst prerm triggers; do
  if dpkg-deb -I "$deb" "$script" >/dev/null 2>&1; then fail "the package has a $script"; fi
done

dpkg-deb -x "$deb" "$scratch/root"
for binary in usr/bin/pthreads-tulve usr/lib/pthreads-tulve/libpthreads-tulve.so usr/lib/pthreads-tulve/libpthreads-tulve-crash.so; do
  if readelf -S --wide "$scratch/root/$binary" | grep -Eq ' \.(symtab|debug_[a-z]+) '; then
    fail "$binary is not stripped"
  fi
done

# gzip -9n: no file name and no time stamp in the header, so that the same
# page always gives the same bytes.
for page in usr/share/man/man1/pthreads-tulve.1.gz usr/share/doc/pthreads-tulve/changelog.gz; do
  gzip -t "$scratch/root/$page" || fail "$page is not gzip data"
  header=$(od -An -tx1 -N8 "$scratch/root/$page" | tr -d ' \n')
  [ "$header" = 1f8b080000000000 ] || fail "$page has a gzip header with a name or a time: $header"
done

copyright=$scratch/root/usr/share/doc/pthreads-tulve/copyright
head -n1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
grep -qx 'License: MIT' "$copyright" || fail "copyright names no license"

dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "Depends lacks libc6: $(dpkg-deb -f "$deb" Depends)"

lintian --no-tag-display-limit "$deb" >"$scratch/lintian.log" 2>&1 || true
if grep -q '^E:' "$scratch/lintian.log"; then
  cat "$scratch/lintian.log"
  fail "lintian reports errors"
fi

# The packaged command finds the packaged library.
library=$scratch/root/usr/lib/pthreads-tulve/libpthreads-tulve.so
got=$(env -u LD_PRELOAD "$scratch/root/usr/bin/pthreads-tulve" "$host" print-preload)
[ "$got" = "LD_PRELOAD=$library" ] || fail "packaged command preloads: $got"

# Without dpkg-shlibdeps, libc6 must carry the newest GLIBC_ version the
# binaries import, no more and no less.
make_package "$scratch/fallback" -D CPACK_TULVE_NO_DPKG_SHLIBDEPS=ON
newest=$(for binary in usr/bin/pthreads-tulve usr/lib/pthreads-tulve/libpthreads-tulve.so usr/lib/pthreads-tulve/libpthreads-tulve-crash.so; do
  readelf --wide --version-info "$scratch/root/$binary"
done | sed -n 's/.*Name: GLIBC_\([0-9.]*\) .*/\1/p' | sort -V | tail -n1)
depends=$(dpkg-deb -f "$package" Depends)
echo "$depends" | tr ',' '\n' | grep -qx " *libc6 (>= $newest)" ||
  fail "without dpkg-shlibdeps Depends is '$depends', not libc6 (>= $newest)"
echo "package OK: $(dpkg-deb -f "$deb" Depends)"
