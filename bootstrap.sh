#!/usr/bin/env bash
# One-command set-up of vexo_lanthor, then one job:
#   ./bootstrap.sh demo   set up, then run the main job on the bundled sample data
#   ./bootstrap.sh test   set up, then run the whole test suite in parallel (extra args go to pytest)
#   ./bootstrap.sh setup  set up only
# Set-up: find Python 3.13, create .venv, install the pinned dependencies from
# constraints.txt (only when they changed), then build the native core and
# install the package (CMake's build folder is kept, so this is incremental).
set -euo pipefail
cd "$(dirname "$0")"

log() { printf '[bootstrap] %s\n' "$*" >&2; }

is_py313() { "$1" -c 'import sys, venv; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; }

find_python() {
    local cand
    for cand in "${VEXO_PYTHON:-}" python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13 \
                $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13 2>/dev/null | sort -rV); do
        [ -n "$cand" ] || continue
        if is_py313 "$cand"; then command -v "$cand" || echo "$cand"; return 0; fi
    done
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        log "Python 3.13 not found; trying the system packages"
        apt-get update -qq >/dev/null && apt-get install -y -qq python3.13 python3.13-venv python3.13-dev >/dev/null 2>&1 || true
        if is_py313 /usr/bin/python3.13; then echo /usr/bin/python3.13; return 0; fi
    fi
    return 1
}

ensure_java() {
    # PySpark needs a Java runtime (17 or later).
    command -v java >/dev/null && return 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        log "installing a Java runtime for PySpark"
        apt-get update -qq >/dev/null && apt-get install -y -qq openjdk-17-jre-headless >/dev/null 2>&1 \
            || apt-get install -y -qq default-jre-headless >/dev/null 2>&1 || log "no Java runtime: Spark tests will be skipped"
    fi
}

ensure_postgres() {
    # The store tests also run on PostgreSQL; they need the server programs.
    command -v initdb >/dev/null && return 0
    ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 && return 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        log "installing PostgreSQL for the store tests"
        apt-get update -qq >/dev/null && apt-get install -y -qq postgresql >/dev/null 2>&1 \
            || log "no PostgreSQL: its store tests will be skipped"
    fi
}

setup() {
    local py venv_py=.venv/bin/python
    if ! { [ -x "$venv_py" ] && is_py313 "$venv_py"; }; then
        py=$(find_python) || { log "Python 3.13 is required and was not found (set VEXO_PYTHON)"; exit 1; }
        log "creating .venv with $py"
        rm -rf .venv
        "$py" -m venv .venv
    fi
    ensure_java
    ensure_postgres

    # Dependencies: reinstalled only when the pins or the declared requirements change.
    local stamp
    stamp=$(cat constraints.txt pyproject.toml | sha256sum | cut -d' ' -f1)
    if [ "$(cat .venv/.deps-stamp 2>/dev/null)" != "$stamp" ]; then
        log "installing pinned dependencies"
        "$venv_py" -m pip install -q --disable-pip-version-check -c constraints.txt pip
        "$venv_py" - > .venv/.requirements.txt <<'PY'
import tomllib
meta = tomllib.load(open("pyproject.toml", "rb"))
reqs = meta["build-system"]["requires"] + meta["project"]["dependencies"]
reqs += meta["project"]["optional-dependencies"]["test"] + ["ninja", "cmake"]
print("\n".join(reqs))
PY
        "$venv_py" -m pip install -q --disable-pip-version-check -c constraints.txt -r .venv/.requirements.txt
        echo "$stamp" > .venv/.deps-stamp
    fi

    log "building and installing vexo_lanthor"
    "$venv_py" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
        -c constraints.txt . >/dev/null
}

# xdist workers, sized by the memory they reach: a quarter of the machine's memory is left free, the
# Spark JVMs of the run (one per worker that runs Spark tests, at most SPARK_GROUPS of tests/conftest.py)
# are set aside, and each worker gets WORKER_GIB with the daemons, pools and scripts its tests start; at
# most one worker per core this process may run on, at least one. A JVM of the tests' Spark session (1 GiB
# of heap, Spark's default, which they do not raise) reaches about 2.2 GB, a worker 2-3 GB near the end of
# the run: one worker per core and per 3 GiB (7 on a 15-core, 23 GiB machine) left under 1 GB available
# beside three JVMs, one step from the kernel's out-of-memory killer.
WORKER_GIB=2.25
JVM_GIB=2.25
test_workers() {
    local cores mem_kib spark_groups
    cores=$(nproc 2>/dev/null || echo 1)
    mem_kib=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo 2>/dev/null)
    spark_groups=$(awk -F'= *' '/^SPARK_GROUPS *=/ {print $2 + 0}' tests/conftest.py 2>/dev/null)
    awk -v cores="$cores" -v mem_kib="${mem_kib:-0}" -v jvms="${spark_groups:-3}" \
        -v worker="$WORKER_GIB" -v jvm="$JVM_GIB" 'BEGIN {
        gib = mem_kib / 1048576
        if (gib <= 0) { print cores; exit }
        budget = gib * 3 / 4
        # Fewer workers than Spark groups start fewer JVMs: the largest count that fits with its JVMs.
        for (n = cores; n > 1; n--) {
            if (n * worker + (n < jvms ? n : jvms) * jvm <= budget) break
        }
        print n
    }'
}

cmd=${1:-setup}
[ $# -gt 0 ] && shift
case "$cmd" in
    setup) setup ;;
    # -P keeps the working folder off sys.path: run from the repository root,
    # the source tree (which has no compiled core) would shadow the installed
    # package.
    demo) setup; exec .venv/bin/python -P -m vexo_lanthor "$@" ;;
    # pytest's own launcher (not "python -m") keeps the source folder off
    # sys.path, so the tests import the installed package.  The xdist workers
    # are sized by memory (test_workers above); each xdist group on one
    # worker (tests/conftest.py groups each test file, a long table's cases in
    # several groups, and the Spark tests onto three workers, so module
    # fixtures and JVMs are made once a group); the 15 slowest tests are
    # listed.  Later arguments win (-n 0: serial; -m "not slow": the quick
    # loop).
    test) setup; exec .venv/bin/pytest -n "$(test_workers)" --dist loadgroup --durations=15 "$@" ;;
    *) echo "usage: $0 [setup|demo|test [pytest args]]" >&2; exit 2 ;;
esac
