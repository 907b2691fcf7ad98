#!/bin/sh
# Installs the project into a scratch prefix, moves the tree elsewhere, and
# checks that the installed command finds the installed library and that
# the man page is there.
# Usage: install_tree_test.sh CMAKE BUILD_DIR OUTCOME_HOST LIBDIR MANDIR
set -eu
cmake=$1 build=$2 host=$3 libdir=$4 mandir=$5
scratch=$(mktemp -d /tmp/tulve-install-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

"$cmake" --install "$build" --prefix "$scratch/first" >"$scratch/install.log" 2>&1 || {
  cat "$scratch/install.log"
  exit 1
}
# Relative lookup: the tree works wherever it is put.
mv "$scratch/first" "$scratch/moved"
prefix=$scratch/moved

library=$prefix/$libdir/pthreads-tulve/libpthreads-tulve.so
for file in "$prefix/bin/pthreads-tulve" "$library" "$prefix/$mandir/man1/pthreads-tulve.1.gz"; do
  [ -f "$file" ] || { echo "not installed: $file"; exit 1; }
done

got=$(env -u LD_PRELOAD "$prefix/bin/pthreads-tulve" "$host" print-preload)
[ "$got" = "LD_PRELOAD=$library" ] || { echo "installed command preloads: $got"; exit 1; }

for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' EXAMPLES BUGS; do
  gzip -dc "$prefix/$mandir/man1/pthreads-tulve.1.gz" | grep -q "^\.SH \"*$section\"*\$" ||
    { echo "man page lacks $section"; exit 1; }
done
echo "installed tree OK"
