# The whole service here, for scripts/demo and scripts/soak (sourced by both): the test cloud serving a
# blocklist, the stand-in service manager, the driver host registered as the driver's service
# "QVWarden", and QVSkyAPI registered from a module folder of its own, its cloud host pointed at the
# test cloud. Everything lives in one folder of the run; nothing listens beyond loopback.
#
#   whole_service_start BUILD WORK BLOCKLIST [PROGRAM]
#                                             starts all of it (BUILD: a build tree holding the programs;
#                                             WORK: an empty folder; BLOCKLIST: the cloud's list;
#                                             PROGRAM: the service program installed, the build's when
#                                             not given) and waits until the service has synced and
#                                             reads "Protected" (BLOCKLIST: lines "NAME [COUNTRY]", see
#                                             QVSkyTestCloud)
#   whole_service_stop                        stops the service and the rest; safe to call twice
#   ws_manager ARGS...                        the stand-in manager's command line
#   ws_client ARGS...                         agent_pipe_client on the service's pipes
#   ws_event_log ARGS...                      QVSkyEventLog on the service's event log
#   ws_inject ARGS...                         QVWardenInjectDns at the driver host
#   ws_pid                                    the service's process id
#
# The test cloud's CAs: when QVSKY_TEST_PKI_DIR names a PKI the system already trusts (scripts/test,
# an engineer's test environment) that one serves; otherwise a fresh one is made in WORK and trusted by
# the system under names of this run until whole_service_stop.

ws_build="" ws_work="" ws_cloud_pid="" ws_manager_pid="" ws_trusted_cas=()
# The client credential the test cloud is started with and the service's configuration names.
ws_credential=test-credential

ws_manager() { "$ws_build/tools/service_manager/QVSkyServiceManager" "$@"; }
ws_client() { "$ws_build/tools/agent_pipe_client/agent_pipe_client" "$@"; }
ws_event_log() { "$ws_build/tools/event_log/QVSkyEventLog" "$@"; }
ws_inject() { "$ws_build/driver/host/QVWardenInjectDns" "$@"; }
ws_pid() { ws_manager query QVSkyAPI | sed -n 's/.* pid \([0-9]*\) .*/\1/p'; }

# ws_await SECONDS COMMAND...: runs the command every tenth of a second until it succeeds; fails after
# the seconds.
ws_await() {
  local until=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.1
  done
}

ws_trust_pki() {
  if [ -n "${QVSKY_TEST_PKI_DIR:-}" ] && [ -f "$QVSKY_TEST_PKI_DIR/server.pem" ]; then
    ws_pki=$QVSKY_TEST_PKI_DIR
    return 0
  fi
  ws_pki="$ws_work/pki"
  local root sudo="" ca
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  "$root/tools/test_cloud/make_test_pki" "$ws_pki" >/dev/null
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  for ca in ca-main ca-revoking; do
    ws_trusted_cas+=("/usr/local/share/ca-certificates/qvsky-run-$$-$ca.crt")
    $sudo cp "$ws_pki/$ca.pem" "${ws_trusted_cas[-1]}"
  done
  $sudo update-ca-certificates >/dev/null 2>&1
}

# The test cloud takes port 443 on loopback, which a test run of someone else may hold for a while.
ws_start_cloud() {
  local blocklist=$1
  for _ in $(seq 30); do
    "$ws_build/tools/test_cloud/QVSkyTestCloud" --cert "$ws_pki/server.pem" --key "$ws_pki/server.key" \
      --crl-dir "$ws_pki" --credential "$ws_credential" --blocklist "$blocklist" 2>"$ws_work/cloud.log" &
    ws_cloud_pid=$!
    for _ in $(seq 100); do
      grep -q serving "$ws_work/cloud.log" && return 0
      kill -0 "$ws_cloud_pid" 2>/dev/null || break
      sleep 0.05
    done
    wait "$ws_cloud_pid" 2>/dev/null
    ws_cloud_pid=""
    grep -q "cannot listen" "$ws_work/cloud.log" || break
    sleep 2
  done
  echo "the test cloud did not start:" >&2
  cat "$ws_work/cloud.log" >&2
  return 1
}

whole_service_start() {
  ws_build=$1 ws_work=$2
  local blocklist=$3 program=${4:-$1/service/core/QVSkyAPI}
  export QVSKY_RUNTIME_DIR="$ws_work/run" QVSKY_STATE_DIR="$ws_work/state"
  export QVSKY_CLOUD_HOST=${QVSKY_TEST_CLOUD:-localhost}
  mkdir -p "$QVSKY_RUNTIME_DIR" "$QVSKY_STATE_DIR" "$ws_work/api"
  ws_trust_pki || return 1
  ws_start_cloud "$blocklist" || return 1

  # The program itself in the background (not a function's subshell), so that its id is the one to end.
  "$ws_build/tools/service_manager/QVSkyServiceManager" serve >"$ws_work/manager.log" 2>&1 &
  ws_manager_pid=$!
  ws_await 10 test -S "$QVSKY_RUNTIME_DIR/service_manager.sock" || { echo "the service manager did not start" >&2; return 1; }
  # The service keeps its configuration, cache and history beside its program; the configuration
  # starts with the credential the test cloud takes.
  cp "$program" "$ws_work/api/QVSkyAPI"
  (umask 077 && printf '{"clientCredential":"%s"}\n' "$ws_credential" >"$ws_work/api/qvskyapi_config.json")
  ws_manager create QVWarden driver demand "$ws_build/driver/host/QVWardenHost" &&
    ws_manager create QVSkyAPI own demand "$ws_work/api/QVSkyAPI" &&
    ws_manager start QVSkyAPI || return 1
  if ! ws_await 60 ws_client status; then
    echo "the service did not answer on its control pipe" >&2
    ws_manager query QVSkyAPI >&2
    return 1
  fi
  # The first pass syncs the blocklist into the driver; the statistics are fetched after a successful
  # sync, and their count is the cloud's list.
  if ! ws_await 60 bash -c '"$1" statistics | grep -q "^knownThreatCount=[1-9]" &&
      "$1" status | grep -qx "statusText=Protected"' _ "$ws_build/tools/agent_pipe_client/agent_pipe_client"; then
    echo "the service did not come to \"Protected\" with its blocklist synced:" >&2
    ws_client status >&2
    return 1
  fi
}

# Answers false when the service did not end STOPPED with exit code 0.
whole_service_stop() {
  local stopped=0
  if [ -n "$ws_manager_pid" ]; then
    ws_manager stop QVSkyAPI >/dev/null 2>&1
    ws_await 30 bash -c '"$1" query QVSkyAPI | grep -q "^STOPPED"' _ "$ws_build/tools/service_manager/QVSkyServiceManager"
    ws_manager query QVSkyAPI | grep -q "^STOPPED .* exit 0 " || stopped=1
    kill -TERM "$ws_manager_pid" 2>/dev/null && wait "$ws_manager_pid" 2>/dev/null
    ws_manager_pid=""
  fi
  if [ -n "$ws_cloud_pid" ]; then
    kill -TERM "$ws_cloud_pid" 2>/dev/null && wait "$ws_cloud_pid" 2>/dev/null
    ws_cloud_pid=""
  fi
  if [ ${#ws_trusted_cas[@]} -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo rm -f "${ws_trusted_cas[@]}" && $sudo update-ca-certificates >/dev/null 2>&1
    ws_trusted_cas=()
  fi
  return "$stopped"
}
