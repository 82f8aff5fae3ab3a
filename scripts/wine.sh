# Sourced by the scripts that run the Windows program: `start_wine PREFIX` points Wine at
# PREFIX (a folder of the build, so nothing in the home folder is touched), starts its server
# and stops it when the calling shell exits (an EXIT trap).
#
# The server is kept for the whole run: without it a program started after the server went
# idle starts a new one with Wine's background services (about 0.9 s here, against 0.02 s),
# and a pipe reading its output can stay open until they end.
start_wine() {
  export WINEPREFIX="$1"
  export WINEDEBUG=-all
  # No Mono or Gecko: console programs need neither, and fetching them is not possible here.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  # A server of this prefix left running elsewhere is ended first: the server makes the
  # program's sockets, so it must run in the caller's network namespace.
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w
  wineserver -p
  # wineboot leaves Wine's background services running with its output handles; detached,
  # they cannot hold the caller's output open.
  wine wineboot </dev/null >"$WINEPREFIX.wineboot.log" 2>&1
}
