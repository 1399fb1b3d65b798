# shellcheck shell=bash
# Pieces of a throw-away Linux guest built from Debian packages: fetch a kernel, busybox and the
# like for any Debian architecture into a cache outside the tree, unpack them there, pick
# modules with their dependencies, and pack a directory into an initramfs. Nothing is installed
# on the build machine: packages are only downloaded (apt-get download) and unpacked
# (dpkg-deb -x). It lives with the kernel guest's tests (run-guest.sh); .ci/kernel.sh,
# .ci/board-emu.sh and .ci/board-trees.sh source it too, after .ci/common.sh. It defines
# functions and GUEST_CACHE only.
# guest_modules needs depmod and guest_initramfs cpio (install_packages kmod cpio).
#
#   guest_fetch ARCH PKG...           download the packages (a kernel meta package such as
#                                     linux-image-armmp resolves to its versioned image)
#   guest_deb ARCH PKG                print the path of a fetched package's .deb
#   guest_unpack ARCH PKG             unpack a fetched package once; prints the tree's path
#   guest_kernel_version TREE         the kernel release under TREE/lib/modules
#   guest_modules TREE KVER DEST MOD...  copy modules and what they depend on into DEST with
#                                     an index of its own; prints their paths relative to
#                                     DEST in load order, one a line
#   guest_initramfs DIR OUT           pack DIR as a gzip-compressed newc cpio archive
#
# Cache layout: $GUEST_CACHE/ARCH/NAME_VERSION_ARCH.deb, a file ARCH/PKG.pkg naming the .deb a
# requested package resolved to, and ARCH/NAME_VERSION_ARCH/ for its unpacked tree. A package
# fetched once is not looked up again, so a cached run needs no network.

GUEST_CACHE=${SPIFEED_GUEST_CACHE:-/var/cache/spifeed-guest}

# Makes apt know ARCH's packages: adds the architecture to dpkg, and reads the package lists
# when one of the packages is unknown. Only the lists change; nothing is installed.
guest_apt_ready() {
  local arch=$1
  shift
  if [ "$arch" != "$(dpkg --print-architecture)" ] &&
      ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "adding the $arch architecture to dpkg (package lists only)" >&2
    dpkg --add-architecture "$arch"
    apt-get update -qq
  elif ! apt-cache show --no-all-versions "${@/%/:$arch}" >/dev/null 2>&1; then
    apt-get update -qq
  fi
}

# The package that holds the files: a linux-image meta package depends on the versioned image
# (linux-image-armmp -> linux-image-6.1.0-37-armmp); anything else is itself.
guest_resolve() {
  local arch=$1 pkg=$2 dep
  while [[ $pkg == linux-image-* ]]; do
    dep=$(apt-cache show --no-all-versions "$pkg:$arch" |
      sed -n 's/^Depends: //p' | tr ',|' '\n' | sed 's/^ *//; s/[ :].*//' |
      grep -m 1 '^linux-image-[0-9]' || true)
    if [ -z "$dep" ] || [ "$dep" = "$pkg" ]; then
      break
    fi
    pkg=$dep
  done
  echo "$pkg"
}

guest_fetch() {
  local arch=$1 pkg dir=$GUEST_CACHE/$1
  shift
  local missing=() real=() tmp i deb
  for pkg in "$@"; do
    if ! [ -f "$dir/$pkg.pkg" ] || ! [ -f "$dir/$(cat "$dir/$pkg.pkg")" ]; then
      missing+=("$pkg")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return
  mkdir -p "$dir"
  guest_apt_ready "$arch" "${missing[@]}"
  for pkg in "${missing[@]}"; do
    real+=("$(guest_resolve "$arch" "$pkg")")
  done
  echo "fetching for $arch: ${real[*]}" >&2
  # apt-get download writes into the current directory, as its own user where it can; a fresh
  # directory keeps partial files out of the cache.
  tmp=$(mktemp -d "$dir/.fetch.XXXXXX")
  if id _apt >/dev/null 2>&1; then chown _apt "$tmp"; fi
  (cd "$tmp" && apt-get download -qq "${real[@]/%/:$arch}") || { rm -rf "$tmp"; return 1; }
  for i in "${!missing[@]}"; do
    deb=$(cd "$tmp" && ls -- "${real[$i]}"_*.deb)
    mv "$tmp/$deb" "$dir/$deb"
    echo "$deb" > "$dir/${missing[$i]}.pkg"
  done
  rm -rf "$tmp"
}

guest_deb() {
  local arch=$1 pkg=$2 file=$GUEST_CACHE/$1/$2.pkg
  if [ ! -f "$file" ]; then
    echo "guest: $pkg:$arch was not fetched" >&2
    return 1
  fi
  echo "$GUEST_CACHE/$arch/$(cat "$file")"
}

guest_unpack() {
  local arch=$1 pkg=$2 deb tree
  deb=$(guest_deb "$arch" "$pkg") || return 1
  tree=${deb%.deb}
  if [ ! -f "$tree/.unpacked" ]; then
    rm -rf "$tree"
    mkdir -p "$tree"
    dpkg-deb -x "$deb" "$tree"
    touch "$tree/.unpacked"
  fi
  echo "$tree"
}

guest_kernel_version() {
  local versions
  versions=$(ls "$1/lib/modules")
  if [ "$(wc -w <<< "$versions")" -ne 1 ]; then
    echo "guest: expected one kernel under $1/lib/modules, found: $versions" >&2
    return 1
  fi
  echo "$versions"
}

# Modules are named as modprobe does (spi-imx or spi_imx). Dependencies come from modules.dep,
# first, so insmod in the printed order succeeds. A name that is not a module prints nothing:
# the kernel has it built in (modules.builtin) or the caller made a mistake, which is reported.
guest_modules() {
  local tree=$1 kver=$2 dest=$3 mod
  shift 3
  local base=$tree/lib/modules/$kver
  # A kernel package leaves modules.dep to be made on the machine it is installed on.
  if [ ! -f "$base/modules.dep" ]; then
    depmod -b "$tree" "$kver"
  fi
  local -A seen=()
  local order=()
  _guest_module_add() {
    local path=$1 line dep
    [ -n "${seen[$path]:-}" ] && return
    seen[$path]=1
    line=$(grep -m 1 "^$path:" "$base/modules.dep")
    for dep in ${line#*:}; do
      _guest_module_add "$dep"
    done
    order+=("$path")
  }
  for mod in "$@"; do
    local name=${mod//-/_} path
    path=$(awk -F: -v n="$name" '{ f = $1; sub(/.*\//, "", f); sub(/\.ko(\.[a-z]+)?$/, "", f);
      gsub(/-/, "_", f); if (f == n) { print $1; exit } }' "$base/modules.dep")
    if [ -n "$path" ]; then
      _guest_module_add "$path"
    elif ! sed 's/.*\///; s/\.ko$//; s/-/_/g' "$base/modules.builtin" | grep -qx "$name"; then
      echo "guest: no module $mod in $kver, and not built in" >&2
      return 1
    fi
  done
  for mod in "${order[@]}"; do
    mkdir -p "$dest/lib/modules/$kver/$(dirname "$mod")"
    cp "$base/$mod" "$dest/lib/modules/$kver/$mod"
    echo "lib/modules/$kver/$mod"
  done
  unset -f _guest_module_add
  # The guest's own index of what it has, so that its modprobe (and udev's kmod) finds modules
  # by name and knows the built-in ones.
  mkdir -p "$dest/lib/modules/$kver"
  cp "$base/modules.builtin" "$base/modules.builtin.modinfo" "$base/modules.order" \
    "$dest/lib/modules/$kver/"
  depmod -b "$dest" "$kver"
}

guest_initramfs() {
  local dir=$1 out=$2
  (cd "$dir" && find . -mindepth 1 | LC_ALL=C sort |
    cpio --quiet -o -H newc -R 0:0) | gzip -1 -n > "$out"
}
