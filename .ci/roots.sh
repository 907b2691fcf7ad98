# shellcheck shell=bash
# Debian roots for the CI stages, made with debootstrap and entered with
# chroot. Sourced by the stages; `bash .ci/roots.sh SUITE...` makes (or
# confirms) the cached roots of those suites at once, so that their downloads
# overlap.
#
# Every root holds debootstrap's minbase and the packages named in
# root-packages beside this file, one a line.
# The pristine root is cached in $TULVE_ROOTS_DIR/SUITE (default
# /var/cache/pthreads-tulve) and made anew only when the suite, the mirror or
# the package list changes. A stage never works in it: every run gets a
# fresh copy, SUITE.run, removed when the run ends.
#
# The mirror is the first Debian archive in this machine's own apt sources,
# or $TULVE_DEBIAN_MIRROR.
#
# Only proc, tmpfs and a devpts instance of the root's own are ever mounted
# inside a root, never a host directory,
# so a root removed while something is still mounted in it cannot take host
# files with it.

roots_ci_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
roots_dir=${TULVE_ROOTS_DIR:-/var/cache/pthreads-tulve}
roots_keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# Marks a directory as one made here, and so one that may be removed.
roots_stamp_name=.tulve-root-stamp
# Changed whenever roots_make makes a root differently, so that cached roots
# are made again.
roots_recipe=2

roots_say() { printf '== %s: %s\n' "${roots_stage:-roots}" "$*"; }
roots_fail() {
  printf '== %s: %s\n' "${roots_stage:-roots}" "$*" >&2
  exit 1
}

roots_check_host() {
  [ "$(id -u)" -eq 0 ] || roots_fail "must run as root (debootstrap, mount and chroot need it)"
  command -v debootstrap >/dev/null || roots_fail "debootstrap is not installed (apt-get install debootstrap)"
  # Without the keyring debootstrap would install packages it could not check.
  [ -f "$roots_keyring" ] || roots_fail "$roots_keyring is missing (apt-get install debian-archive-keyring)"
  case $roots_dir in
    /*/*) ;;
    *) roots_fail "TULVE_ROOTS_DIR must be an absolute path below a directory, not '$roots_dir'" ;;
  esac
  roots_dir=${roots_dir%/}
}

# The first Debian archive URI (one whose path ends in /debian) in the
# one-line and the deb822 sources, in the order apt reads them.
roots_mirror() {
  if [ -n "${TULVE_DEBIAN_MIRROR:-}" ]; then
    printf '%s\n' "$TULVE_DEBIAN_MIRROR"
    return
  fi
  local file uri
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    uri=$(awk '
      /^[ \t]*#/ { next }
      /^[ \t]*deb[ \t]/ {
        for (i = 2; i <= NF; ++i) if ($i !~ /^\[/ && $i !~ /\]$/ && $i !~ /=/) { print $i; break }
        next
      }
      tolower($1) == "uris:" { for (i = 2; i <= NF; ++i) print $i }
    ' "$file" | grep -E -m1 '^[a-z+]+://[^ ]+/debian/?$' || true)
    if [ -n "$uri" ]; then
      printf '%s\n' "${uri%/}"
      return
    fi
  done
  roots_fail "no Debian archive found in this machine's apt sources; set TULVE_DEBIAN_MIRROR"
}

roots_unmount_all_under() {
  local prefix=$1 mount_point
  awk -v prefix="$prefix/" 'index($2, prefix) == 1 { print $2 }' /proc/mounts | sort -r |
    while read -r mount_point; do umount "$mount_point" || umount -l "$mount_point"; done
}

# Removes a directory only if it was made here.
roots_remove() {
  local directory=$1
  [ -e "$directory" ] || return 0
  [ -f "$directory/$roots_stamp_name" ] ||
    roots_fail "$directory exists but was not made by the CI stages; remove it or set TULVE_ROOTS_DIR"
  roots_unmount_all_under "$directory"
  rm -rf --one-file-system "$directory"
}

roots_packages() {
  local list=$roots_ci_dir/root-packages
  [ -f "$list" ] || roots_fail "no package list $list"
  grep -v '^#' "$list" | grep -v '^$' | paste -sd, -
}

roots_made_badly() {
  roots_unmount_all_under "$1"
  tail -n 30 "$1.log" >&2
  roots_fail "$2; log in $1.log"
}

# What programs inside a root expect of a running system.
roots_mount_system() {
  local root=$1 node
  mount -t proc proc "$root/proc"
  # Named semaphores live in /dev/shm.
  mkdir -p "$root/dev/shm"
  mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
  # Pseudo-terminals, for the tests whose output goes to one. A devpts of the
  # root's own: the host's /dev/ptmx would hand out terminals that the root's
  # /dev/pts does not show.
  mkdir -p "$root/dev/pts"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  rm -f "$root/dev/ptmx"
  ln -s pts/ptmx "$root/dev/ptmx"
  for node in null zero random urandom; do
    [ -c "$root/dev/$node" ] || roots_fail "$root/dev/$node is missing from the root"
  done
  # For apt inside the root, and for sudo, which looks its host name up.
  cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  grep -q "[[:space:]]$(hostname)\$" "$root/etc/hosts" 2>/dev/null ||
    printf '127.0.1.1 %s\n' "$(hostname)" >>"$root/etc/hosts"
}

# Makes the pristine root of a suite unless the cached one is current.
roots_make() {
  local suite=$1 mirror packages root partial wanted
  mirror=$(roots_mirror)
  packages=$(roots_packages)
  root=$roots_dir/$suite
  partial=$root.partial
  wanted=$(printf '%s\n%s\n%s\n%s\n' "$suite" "$mirror" "$packages" "$roots_recipe" | sha256sum | cut -d' ' -f1)
  mkdir -p "$roots_dir"
  (
    # One maker at a time per root; the lock is released with this subshell.
    exec 9>"$root.lock"
    flock 9
    if [ "$(cat "$root/$roots_stamp_name" 2>/dev/null)" = "$wanted" ]; then
      roots_say "reusing the cached $suite root in $root"
      exit 0
    fi
    # Refuse before the download rather than after it.
    [ ! -e "$root" ] || [ -f "$root/$roots_stamp_name" ] ||
      roots_fail "$root exists but was not made by the CI stages; remove it or set TULVE_ROOTS_DIR"
    roots_remove "$partial"
    mkdir -p "$partial"
    printf 'incomplete\n' >"$partial/$roots_stamp_name"
    roots_say "making the $suite root in $root from $mirror"
    debootstrap --variant=minbase --keyring="$roots_keyring" "$suite" "$partial" "$mirror" >"$partial.log" 2>&1 ||
      roots_made_badly "$partial" "debootstrap failed"
    # Not with debootstrap --include: its resolver knows no virtual packages
    # (gdb and lintian need some). apt inside the root checks the archive's
    # signature with the keyring debootstrap installed.
    roots_mount_system "$partial"
    # man-db would index every manual page that each later apt-get install
    # brings, half a minute of every README stage on two processors; as on
    # CI's container images, the index is left unbuilt (the pages are kept).
    chroot "$partial" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/sh -c "echo 'man-db man-db/auto-update boolean false' | debconf-set-selections" \
      >>"$partial.log" 2>&1 </dev/null || roots_made_badly "$partial" "preseeding debconf failed"
    chroot "$partial" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      /bin/sh -c "apt-get update && apt-get install -y --no-install-recommends $(printf '%s' "$packages" | tr , ' ')" \
      >>"$partial.log" 2>&1 </dev/null || roots_made_badly "$partial" "installing the packages failed"
    roots_unmount_all_under "$partial"
    # The archives are not needed once unpacked.
    rm -f "$partial"/var/cache/apt/archives/*.deb
    printf '%s\n' "$wanted" >"$partial/$roots_stamp_name"
    roots_remove "$root"
    mv "$partial" "$root"
    rm -f "$partial.log"
  )
}

roots_run_root=""

roots_release_run() {
  [ -n "$roots_run_root" ] || return 0
  roots_unmount_all_under "$roots_run_root"
  roots_remove "$roots_run_root"
  roots_run_root=""
}

# Makes a fresh copy of a suite's pristine root for this run, with its system
# mounts, and sets roots_run_root to it.
# The copy goes when the calling shell exits.
roots_start_run() {
  local suite=$1
  roots_make "$suite"
  roots_run_root=$roots_dir/$suite.run
  exec 8>"$roots_run_root.lock"
  flock 8 # one run at a time per suite
  roots_remove "$roots_run_root"
  trap roots_release_run EXIT
  cp -a "$roots_dir/$suite" "$roots_run_root"
  roots_mount_system "$roots_run_root"
}

# Runs a shell command inside the run's root with a clean environment (but
# CI and TULVE_SANITIZE_ELSEWHERE), as root or, with -u USER, as that user.
# Standard input is closed, as in CI.
roots_in_root() {
  local user=root home=/root ids=0:0
  if [ "$1" = -u ]; then
    user=$2
    shift 2
    # Looked up in the root's own user database, not this machine's.
    ids=$(awk -F: -v user="$user" '$1 == user { print $3 ":" $4 }' "$roots_run_root/etc/passwd")
    home=$(awk -F: -v user="$user" '$1 == user { print $6 }' "$roots_run_root/etc/passwd")
    [ -n "$ids" ] || roots_fail "no user $user in the root"
  fi
  chroot --userspec="$ids" "$roots_run_root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    HOME="$home" USER="$user" LOGNAME="$user" LANG=C.UTF-8 ${CI:+CI="$CI"} \
    ${TULVE_SANITIZE_ELSEWHERE:+TULVE_SANITIZE_ELSEWHERE="$TULVE_SANITIZE_ELSEWHERE"} /bin/bash -c "cd && $1" </dev/null
}

# The tools a root builds with, for the log.
roots_describe() {
  # shellcheck disable=SC2016 # expanded inside the root
  roots_in_root 'printf "%s; %s; %s\n" "$(ldd --version | head -n1)" "$(cmake --version | head -n1)" \
    "$(g++ --version | head -n1)"'
}

# Tracked files and untracked ones that are not ignored (no build
# directory), copied into a directory of the run's root.
roots_copy_source() {
  local source_dir=$1 target=$roots_run_root$2
  mkdir -p "$target"
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 -r tar -cf - --) | tar -xf - -C "$target"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  [ $# -gt 0 ] || roots_fail "usage: roots.sh SUITE..."
  roots_check_host
  pids=()
  for suite in "$@"; do
    roots_make "$suite" &
    pids+=($!)
  done
  status=0
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  exit "$status"
fi
