#!/bin/sh
# Runs a program on a private headless desktop: an X server (Xvfb), a window
# manager (openbox) and a session bus of its own. Exit status 77 (skipped)
# when the tools are not installed.
set -u
for tool in xvfb-run dbus-run-session openbox; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed" >&2; exit 77; }
done
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- sh -c '
  openbox >/dev/null 2>&1 &
  wm=$!
  sleep 0.5
  "$@"
  rc=$?
  kill "$wm" 2>/dev/null
  exit $rc
' desktop "$@"
