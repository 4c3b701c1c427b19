#!/usr/bin/env bash
# Every test suite, the independent ones at the same time: C++ (ctest, under a virtual display for
# the host's window tests), the host's self-update run, the interface's unit tests, the service's
# black-box tests on SQLite, the PostgreSQL chain (its cluster starts meanwhile; then the C++
# database tests and the black-box tests on it) and the end-to-end tests in Chromium. Each suite
# writes its own log; when all have ended the logs are printed whole, one after another, then one
# summary line per suite and the verdict as the last line. Fails if any suite failed.
#
#   scripts/test.sh                     every suite
#   ORV_TEST_SUITES="unit service"      only these (names below); make test-quick uses this
#   ORV_TEST_AREA=catalog               one area: its C++ tests (ctest label area_<area>), its unit
#                                       tests under ui/<area>, tests/service/<area>*.test.ts and
#                                       e2e/<area>/, on SQLite (make test AREA=<area>)
#   ORV_LINT=0                          a full run without the formatting and lint check
#                                       (scripts/lint.sh; part of every full run otherwise)
#   ORV_TEST_E2E_AFTER=1|0              run the end-to-end suite after the others (default 1: the
#                                       windows and pages time their input, and a machine busy
#                                       compiling and testing makes them flaky)
#
# Suites: cxx updater unit service postgresql e2e lint
set -uo pipefail
cd "$(dirname "$0")/.."

cores=$(nproc)
area=${ORV_TEST_AREA:-}
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"

# Workers per suite from the machine's cores: the suites share them.
half=$(((cores + 1) / 2))
quarter=$(((cores + 3) / 4))
((quarter < 2)) && quarter=2
export ORV_TEST_WORKERS=$quarter

if [[ -n ${ORV_TEST_SUITES:-} ]]; then
  suites=" $ORV_TEST_SUITES "
elif [[ -n $area ]]; then
  suites=" cxx unit service e2e "
else
  suites=" cxx updater unit service postgresql e2e "
  [[ ${ORV_LINT:-1} == 1 ]] && suites+="lint "
fi
wanted() { [[ $suites == *" $1 "* ]]; }

# What one area selects in each runner.
cxx_filter=()
unit_paths=()
service_paths=()
e2e_paths=()
if [[ -n $area ]]; then
  if [[ ! -d ui/$area && ! -d service/$area && ! -d e2e/$area ]] && ! compgen -G "tests/service/$area*.test.ts" >/dev/null; then
    echo "test.sh: no area named '$area' (no ui/$area, service/$area, e2e/$area or tests/service/$area*.test.ts)" >&2
    exit 2
  fi
  cxx_filter=(-L "area_$area")
  unit_paths=("ui/$area/")
  service_paths=("$area")
  e2e_paths=("e2e/$area/")
fi

# A runner that would select nothing in this area is left out (and said so in its log).
has_unit() { [[ -z $area ]] || find "ui/$area" -name '*.test.ts' 2>/dev/null | grep -q .; }
has_service() { compgen -G "tests/service/$area*.test.ts" >/dev/null; }
has_e2e() { [[ -z $area ]] || find "e2e/$area" -name '*.e2e.ts' 2>/dev/null | grep -q .; }

cxx() {
  xvfb-run -a -s "-screen 0 1920x1080x24" \
    ctest --test-dir build --output-on-failure -j "$half" --timeout 300 --no-tests=ignore "${cxx_filter[@]}"
}

unit() {
  has_unit || { echo "no unit tests under ui/$area"; return 0; }
  # half the cores beside the C++ suites; without them (make test-quick) all but a quarter
  local workers=$half
  wanted cxx || workers=$((cores - quarter > 2 ? cores - quarter : 2))
  npx vitest run --maxWorkers="$workers" "${unit_paths[@]}"
}

service() {
  has_service || { echo "no black-box tests for $area"; return 0; }
  npx vitest run --config tests/service/vitest.config.ts "${service_paths[@]}"
}

# The PostgreSQL chain: the cluster was started when the run began.
postgresql() {
  local url
  url=$(cat "$pgdir/url" 2>/dev/null) || { echo "PostgreSQL did not start:"; cat "$pgdir/start.log" "$pgdir/cluster/"*.log 2>/dev/null; return 1; }
  export ORV_TEST_DATABASE=$url
  local rc=0
  echo "--- C++ database tests on PostgreSQL (ctest -L db)"
  ctest --test-dir build --output-on-failure -L db -j "$half" --no-tests=ignore || rc=1
  echo "--- service tests on PostgreSQL (vitest)"
  npx vitest run --config tests/service/vitest.config.ts || rc=1
  return $rc
}

e2e() {
  has_e2e || { echo "no end-to-end tests in e2e/$area"; return 0; }
  npx vitest run --config e2e/vitest.config.ts "${e2e_paths[@]}"
}

updater() { scripts/updater-e2e.sh; }
lint() { scripts/lint.sh; }

declare -A pid_of start_of
order=()
launch() {
  local name=$1
  wanted "$name" || return 0
  order+=("$name")
  start_of[$name]=$(date +%s)
  ( "$name" >"$logs/$name.log" 2>&1; echo $? >"$logs/$name.rc"; date +%s >"$logs/$name.end" ) &
  pid_of[$name]=$!
}

pgdir=""
if wanted postgresql; then
  pgdir=$(mktemp -d /tmp/orv-pg.XXXXXX)
  chmod 755 "$pgdir" # the cluster's folder inside belongs to the postgres user
  # The cluster starts while the other suites run; its chain waits for it.
  ( scripts/pg-temp.sh start "$pgdir/cluster" >"$pgdir/url.tmp" 2>"$pgdir/start.log" && mv "$pgdir/url.tmp" "$pgdir/url" ) &
  pg_start=$!
fi

e2e_after=${ORV_TEST_E2E_AFTER:-1}
started=$(date +%s)
launch cxx
launch updater
launch unit
launch service
launch lint
[[ $e2e_after == 1 ]] || launch e2e
if wanted postgresql; then
  wait "$pg_start"
  launch postgresql
fi
for name in "${order[@]}"; do wait "${pid_of[$name]}"; done
if [[ $e2e_after == 1 ]]; then
  launch e2e
  wait "${pid_of[e2e]:-0}" 2>/dev/null
fi
[[ -n $pgdir ]] && { scripts/pg-temp.sh stop "$pgdir/cluster"; rm -rf "$pgdir"; }

declare -A title=(
  [cxx]="C++ tests (ctest)"
  [updater]="updater end-to-end run (ctest)"
  [unit]="interface unit tests (vitest)"
  [service]="service tests on SQLite (vitest)"
  [postgresql]="C++ database tests and service tests on PostgreSQL (ctest -L db, vitest)"
  [e2e]="end-to-end tests in Chromium (vitest + playwright)"
  [lint]="formatting and lint (clang-format, npm run lint)"
)
passed=0
failed=0
summary=()
for name in "${order[@]}"; do
  rc=$(cat "$logs/$name.rc" 2>/dev/null || echo 1)
  secs=$(($(cat "$logs/$name.end" 2>/dev/null || date +%s) - ${start_of[$name]}))
  echo
  echo "==> ${title[$name]}"
  cat "$logs/$name.log"
  if [[ $rc == 0 ]]; then
    passed=$((passed + 1))
    summary+=("$(printf '  %-11s passed  %4ss' "$name" "$secs")")
  else
    failed=$((failed + 1))
    summary+=("$(printf '  %-11s FAILED  %4ss  (log: %s)' "$name" "$secs" "$logs/$name.log")")
  fi
done
# What failed, again right above the summary, so that the end of a long log says it.
for name in "${order[@]}"; do
  [[ $(cat "$logs/$name.rc" 2>/dev/null || echo 1) == 0 ]] && continue
  echo
  echo "==> what failed in $name"
  grep -E 'FAIL|×|Failed|failed|Error|error:' "$logs/$name.log" | grep -v -E '✓|^\s*$' | head -40
done
echo
echo "==> summary (${cores} cores, $(($(date +%s) - started)) s in all)"
printf '%s\n' "${summary[@]}"
echo "suites: $passed passed, $failed failed"
((failed == 0))
