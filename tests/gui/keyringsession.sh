#!/bin/sh
# Runs a test against a real Secret Service: a private gnome-keyring-daemon on the private session
# bus that dbus-run-session gives this script, with its keyrings in a throw-away home.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# --unlock creates the default "login" collection, unlocked with this password.
printf 'zel-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$@"
