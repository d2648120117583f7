# Sourced by the scripts that make a Debian system with mmdebstrap and keep it as a tarball:
#
#     debian_root SUITE NAME PACKAGE...
#
# sets $tarball to ${XDG_CACHE_HOME:-$HOME/.cache}/talvexvoice/NAME-SUITE-KEY.tar, making it only when no
# tarball of that name is there; KEY is a hash of the suite, the packages and the archive this machine
# installs from (with its suite names swapped for SUITE), so a change of any of them makes a new one and
# the old ones of NAME-SUITE go. $apt_cache is a folder of fetched packages kept beside it (bind it over
# /var/cache/apt/archives when installing inside). Needs root or sudo ($SUDO).

debian_root_sources() {
  local suite=$1 sources=/etc/apt/sources.list.d/debian.sources host
  [ -f "$sources" ] || sources=/etc/apt/sources.list
  host=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [ -n "$host" ] && [ "$host" != "$suite" ]; then
    sed "s/\b$host\b/$suite/g" "$sources"
  else
    cat "$sources"
  fi
}

debian_root() {
  local suite=$1 name=$2
  shift 2
  local cache="${XDG_CACHE_HOME:-$HOME/.cache}/talvexvoice" key sources include
  mkdir -p "$cache"
  apt_cache="$cache/$name-$suite-debs"
  mkdir -p "$apt_cache/partial"
  sources=$(mktemp)
  debian_root_sources "$suite" > "$sources"
  key=$( { echo "$suite $*"; cat "$sources"; } | sha256sum | cut -c1-16)
  tarball="$cache/$name-$suite-$key.tar"
  if [ -f "$tarball" ]; then
    rm -f "$sources"
    echo "using $tarball"
    return
  fi
  rm -f "$cache/$name-$suite"-*.tar
  include=$(IFS=,; echo "$*")
  local started=$SECONDS
  # The sources file is read by mmdebstrap as the root's own sources; the archive's lists stay in the
  # tarball so that apt can install into it without fetching them again.
  if ! $SUDO mmdebstrap --quiet --variant=apt --format=tar ${include:+--include="$include"} \
    --skip=cleanup/apt/lists "$suite" "$tarball.part" "$sources"; then
    rm -f "$sources" "$tarball.part"
    return 1
  fi
  rm -f "$sources"
  mv "$tarball.part" "$tarball"
  echo "made $tarball in $((SECONDS - started)) s: $(du -m "$tarball" | cut -f1) MB"
}
