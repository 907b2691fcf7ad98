#!/usr/bin/env bash
# Usage: layout_documented_test.sh SOURCE_DIR
#
# Every file of the library (src/) and of the command (tools/) but the
# build's own and the manual page is named in docs/layout.md, as `name.ext`
# or its path, or as `name.*` for a source and its header, so that the page
# stays a map of the whole tree.
set -euo pipefail
source_dir=$1
layout=$source_dir/docs/layout.md
[ -r "$layout" ] || { echo "no $layout" >&2; exit 1; }

mapfile -t files < <(cd "$source_dir" && find src tools -type f ! -name CMakeLists.txt ! -name '*.1' | sort)
[ "${#files[@]}" -gt 0 ] || { echo "no files found under $source_dir/src and $source_dir/tools" >&2; exit 1; }

missing=0
for file in "${files[@]}"; do
  name=${file##*/}
  stem=${name%.*}
  if ! grep -qF -e "\`$name\`" -e "\`$file\`" -e "\`$stem.*\`" "$layout"; then
    echo "$file is not named in docs/layout.md" >&2
    missing=1
  fi
done
exit "$missing"
