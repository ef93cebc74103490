#!/usr/bin/env bash
# Runs scripts/demo as the README does, in a temporary directory, until the gateway has the
# agent's answer to its task; then stops it as Ctrl-C would and checks that it stopped cleanly.
set -uo pipefail
src=$1 build=$2
if ! unshare -n true 2>/dev/null && ! unshare -r -n true 2>/dev/null; then
  echo "SKIP: no network namespaces here"
  exit 77
fi
tmp=$(mktemp -d)
trap 'kill -KILL -- -"$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
VLM_DEMO_BUILD=$build VLM_DEMO_DIR=$tmp/demo setsid "$src/scripts/demo" >"$tmp/out" 2>&1 &
pid=$!
for _ in $(seq 300); do
  grep -q 'result of "demo-task-1"' "$tmp/out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -INT -- -"$pid"
for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
wait "$pid"
rc=$?
cat "$tmp/out"
fail() { echo "FAIL: $*"; exit 1; }
[ "$rc" = 0 ] || fail "exit status $rc, want 0"
# The executor admits the ping by name (no address family needed) and measures it: four echoes
# (the default count), each with its round trip to the peer namespace.
for want in 'registered a linux' 'signature of node "demo1" verified' \
  'sent task "demo-task-1" (ping ping.velmar-demo.net)' \
  'ack of "demo-task-1": accepted=true' \
  'result of "demo-task-1": status=ok code= message=""'; do
  grep -qF "$want" "$tmp/out" || fail "no line with: $want"
done
grep -qE 'result of "demo-task-1": status=ok .* rtts=[0-9.]+,[0-9.]+,[0-9.]+,[0-9.]+$' "$tmp/out" ||
  fail "the ping result has not four measured round trips"
grep -qF 'msg=capabilities caps=' "$tmp/out" || fail "the agent logged no capabilities"
# The agent's own namespace, without a default route: neither family, so no DNS-over-TCP test.
grep -F 'msg=capabilities' "$tmp/out" | grep -qE 'ipv4|ipv6|dns_tcp' &&
  fail "capabilities the demo's namespace cannot have"
grep -q '"phase": "stopped"' "$tmp/demo/run/status.json" || fail "status file not stopped"
echo PASS
