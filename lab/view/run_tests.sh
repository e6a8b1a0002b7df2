#!/usr/bin/env bash
# The viewer's tests: makes the pages (the fixture's, those of three short lab
# runs and of a big one), then runs the node tests on them: the schema on real
# logs (ajv) and the pages in headless Chromium. Skips (status 77) with a message where Chromium,
# node or the npm packages cannot be had.
#   run_tests.sh IXOLAB WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ixolab=$1
work=$2

skip() { echo "skipped: $*"; exit 77; }
command -v node >/dev/null || skip "node is missing (scripts/deps.sh installs nodejs and npm)"
modules=$here/node_modules
if [ ! -d "$modules/playwright-core" ] || [ ! -d "$modules/ajv" ]; then
    # A fresh clone that scripts/deps.sh has not set up: the packages go into the
    # build tree, from the committed lock.
    modules=$work/npm/node_modules
    if [ ! -d "$modules/playwright-core" ] || [ ! -d "$modules/ajv" ]; then
        command -v npm >/dev/null || skip "npm is missing (scripts/deps.sh installs it)"
        mkdir -p "$work/npm"
        cp "$here/package.json" "$here/package-lock.json" "$work/npm/"
        # Quick to give up: inside a network namespace of its own there is no registry.
        (cd "$work/npm" && npm ci --no-audit --no-fund --loglevel=error --fetch-retries=0 --fetch-timeout=15000) \
            >"$work/npm-ci.log" 2>&1 ||
            skip "npm ci failed (see $work/npm-ci.log): the npm packages cannot be had here"
    fi
fi

rm -rf "$work/runs"
mkdir -p "$work/runs"
cases=()
"$ixolab" view "$here/fixture.qlog" --out "$work/runs/fixture.html"
cp "$here/fixture.qlog" "$work/runs/fixture.qlog"
cases+=("$work/runs/fixture")
# Short runs: level 4 with losses given up and refused, traced (the PDU
# blocks in both traces), level 5 with gaps, and level 7's window in both modes. Level 4 waits 20 ms: at 2 ms a
# busy machine makes replies late, and a late SYN-ACK fails a level-4 run.
# Level 5 waits 5 ms: on a busy machine, late replies at 2 ms once made a
# 40-message run put out 477 datagrams, too many to draw the whole run's arrows.
for run in "l4 --level 4 --loss 25 --seed 11 --count 40 --timeout 20000 --trace" \
    "l5 --level 5 --loss 30 --seed 4 --count 40 --timeout 5000" \
    "l7g --level 7 --window 4 --mode gbn --loss 20 --seed 3 --count 30 --timeout 5000" \
    "l7s --level 7 --window 4 --mode sr --loss 20 --seed 3 --count 30 --timeout 5000"; do
    set -- $run
    name=$1
    shift
    "$ixolab" run "$@" --keep "$work/runs/$name.dir" --qlog "$work/runs/$name.qlog" --html "$work/runs/$name.html" \
        >"$work/runs/$name.out" 2>&1 || { cat "$work/runs/$name.out"; echo "ixolab run failed"; exit 1; }
    cases+=("$work/runs/$name")
done

# A graded case's page: the fixture with a verdict in its summary, naming event 5.
node -e '
const fs = require("fs");
const [from, to] = process.argv.slice(1);
const records = fs.readFileSync(from, "utf8").split("\x1e").slice(1).map((r) => JSON.parse(r));
records[0].trace["ixotcp:summary"] = { rows: [], title: "gina, client-lines: FAIL <b>",
  verdict: { outcome: "failed", event: 5, lines: ["FAIL: gina, case client-lines", "expected <i>this</i>; seen that (frame 3)"] } };
fs.writeFileSync(to, records.map((r) => "\x1e" + JSON.stringify(r) + "\n").join(""));
' "$here/fixture.qlog" "$work/runs/verdict.qlog"
"$ixolab" view "$work/runs/verdict.qlog" --out "$work/runs/verdict.html"
export IXOTCP_VIEW_VERDICT=$work/runs/verdict

# A datagram held back 125 ms, past its message's give-up, and delivered (a
# scenario: the channel's steps), and a big run that opens at a zoom of its own.
printf 'level 4\ntimeout 50000\nmessages 14\nclient delay 11 DATA 125000\nexpect given_up_delivered 1\n' \
    >"$work/runs/delayed.scn"
"$ixolab" scenario "$work/runs/delayed.scn" --qlog "$work/runs/delayed.qlog" --html "$work/runs/delayed.html" \
    >"$work/runs/delayed.out" 2>&1 || { cat "$work/runs/delayed.out"; echo "ixolab scenario failed"; exit 1; }
cases+=("$work/runs/delayed")
"$ixolab" run --level 6 --loss 10 --count 2000 --qlog "$work/runs/big.qlog" --html "$work/runs/big.html" \
    >"$work/runs/big.out" 2>&1 || { cat "$work/runs/big.out"; echo "ixolab run failed"; exit 1; }
export IXOTCP_VIEW_BIG=$work/runs/big

export IXOTCP_VIEW_CASES
IXOTCP_VIEW_CASES=$(IFS=:; echo "${cases[*]}")
export IXOTCP_VIEW_SIDE_LOGS="$work/runs/l4.dir/client.ev:$work/runs/l4.dir/server.ev"
export IXOTCP_VIEW_SOURCE=$here
# A test file finds its packages in the node_modules beside it: in a fresh clone
# the tests are run from a copy beside the packages in the build tree.
tests=$here
if [ "$modules" != "$here/node_modules" ]; then
    tests=$work/npm
    cp "$here"/*.mjs "$tests/"
fi
cd "$work/runs"
exec node --test --test-concurrency=1 "$tests/schema.test.mjs" "$tests/browser.test.mjs" "$tests/verdict.test.mjs"
