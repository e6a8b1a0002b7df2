#!/usr/bin/env bash
# A plan graded by a real Slurm: a single-node cluster on this machine (munged,
# slurmctld and slurmd from a minimal slurm.conf written here, on the loopback),
# a class of this project's programs and three mutants planned, submitted as one
# job array (grade.sbatch beside this script), waited for with a deadline,
# collected, and the matrix compared with a direct run's. Every daemon is
# stopped at the end, also when the test fails.
#
#   slurm_test.sh IXOLAB VARIANTS TIMEOUT_US
set -uo pipefail
case "${1:-}" in -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
[ $# -eq 3 ] || { echo "usage: slurm_test.sh IXOLAB VARIANTS TIMEOUT_US" >&2; exit 2; }
skip() { echo "slurm_test.sh: $*: skipped"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "Slurm's daemons need root here (they run jobs as their user)"
for p in munged mungekey slurmctld slurmd sbatch squeue scontrol; do
    command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] ||
        skip "no $p (Debian packages slurm-wlm and munge)"
done
unshare -n true 2>/dev/null || skip "no network namespace of its own here"
# The daemons' ports are this test's own: a network namespace for it alone. Its
# loopback also holds an address that is not a loopback one, without which
# Slurm's lookups (AI_ADDRCONFIG) resolve nothing.
if [ -z "${SLURM_TEST_OWN_NETNS:-}" ]; then
    exec unshare -n env SLURM_TEST_OWN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up && ip addr add 10.254.0.1/32 dev lo || { echo "slurm_test.sh: cannot set up the loopback"; exit 1; }
PATH=$PATH:/usr/sbin
ixolab=$(realpath "$1") variants=$(realpath "$2") timeout_us=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/conform-slurm-XXXXXX)
chmod 700 "$work"
pids=()
stop() {
    # The daemons this test started, by their ids, and whatever jobs they ran.
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap stop EXIT
fail() {
    echo "slurm_test.sh: $*"
    for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done
    exit 1
}

# The class: ours and three mutants, each caught by one of the three cases.
mkdir -p "$work/class"
for v in self bit-never-flips ack-wrong-number answers-stranger; do
    [ -x "$variants/$v/bin/client" ] || fail "no variant $v in $variants"
    mkdir "$work/class/$v"
    # Copies: a candidate's sandbox sees its own folder, and no link out of it.
    cp "$variants/$v/bin/client" "$variants/$v/bin/server" "$work/class/$v/"
done
cases=client-lines,server-lines,server-stranger

# munge, with a key and a socket of its own.
mungekey --create --keyfile="$work/munge.key" 2>"$work/mungekey.log" || fail "mungekey failed"
chmod 600 "$work/munge.key"
munged --foreground --key-file="$work/munge.key" --socket="$work/munge.socket" --pid-file="$work/munged.pid" \
    --log-file="$work/munged.log" --seed-file="$work/munge.seed" --force >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$work/munge.socket" ] && break; sleep 0.1; done
[ -S "$work/munge.socket" ] || fail "munged did not start"

# Slurm: one controller and one node, both this machine's loopback, in this namespace.
host=$(hostname -s)
mkdir -p "$work/state" "$work/spool" "$work/jobs"
cat > "$work/slurm.conf" <<CONF
ClusterName=ixolab
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=6817
SlurmdPort=6818
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge.socket
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MpiDefault=none
MailProg=/bin/true
JobCompType=jobcomp/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MinJobAge=600
NodeName=$host NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN
PartitionName=grade Nodes=$host Default=YES MaxTime=30 State=UP
CONF
export SLURM_CONF=$work/slurm.conf
slurmctld -D -c -f "$SLURM_CONF" >/dev/null 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" >/dev/null 2>&1 &
pids+=($!)
up=""
for _ in $(seq 100); do
    state=$(sinfo -h -N -o '%T' 2>/dev/null | head -1)
    case "$state" in idle*|mix*|alloc*) up=1; break ;; esac
    sleep 0.2
done
[ -n "$up" ] || fail "the node did not come up (state '${state:-none}')"

common=(--candidates "$work/class" --cases "$cases" --timeout-us "$timeout_us")
"$ixolab" conform "${common[@]}" --jobs 4 --out "$work/direct" --markdown "$work/direct.md" > "$work/direct.txt" 2>&1
[ $? -eq 1 ] || { cat "$work/direct.txt"; fail "the direct run's status is not 1"; }
"$ixolab" conform "${common[@]}" --out "$work/planned" --plan "$work/plan.txt" 2>"$work/plan.log" || fail "no plan"
n=$(wc -l < "$work/plan.txt")
[ "$n" -eq 12 ] || fail "the plan has $n lines, not 12"
job=$(sbatch --parsable --array="1-$n" --chdir="$work" --output="$work/jobs/%A_%a.out" \
      "$here/grade.sbatch" "$work/plan.txt" 2>"$work/sbatch.log") || fail "sbatch failed: $(cat "$work/sbatch.log")"
job=${job%%;*}
echo "slurm_test.sh: array job $job of $n tasks"
# Until no task of the array is queued or running, or the deadline.
deadline=$((SECONDS + 240))
while [ -n "$(squeue -h -j "$job" -o '%i' 2>/dev/null)" ]; do
    [ $SECONDS -lt $deadline ] || { squeue -j "$job"; scancel "$job"; fail "the array did not end within 240 s"; }
    sleep 1
done
# Each task's end, as the controller keeps it (sacct needs an accounting store, which this cluster has not).
states=$(scontrol -o show job "$job" | grep -o 'JobState=[A-Z_]*' | sort | uniq -c)
echo "$states"
# A task ends as its case did: exit 0 when it passed, 1 when it failed; none killed, none cut short.
ended=$(scontrol -o show job "$job" | grep -cE 'JobState=(COMPLETED .*ExitCode=0:0|FAILED .*ExitCode=1:0)')
[ "$ended" -eq "$n" ] || fail "$ended of $n tasks ended with their case's status: $states"
failed_tasks=$(scontrol -o show job "$job" | grep -c 'JobState=FAILED')
failed_cases=$(grep -c '^FAIL' "$work/direct.txt")
[ "$failed_tasks" -eq "$failed_cases" ] || fail "$failed_tasks tasks failed where the direct run failed $failed_cases cases"

"$ixolab" conform --collect "$work/planned" --markdown "$work/planned.md" > "$work/collect.txt" 2>&1
collected=$?
cat "$work/direct.txt" "$work/collect.txt"
[ $collected -eq 1 ] || fail "the collect's status is $collected, not 1"
table() { sed -n '1,/passed\.$/p' "$1"; }
diff <(table "$work/direct.md") <(table "$work/planned.md") || fail "the collected matrix differs from the direct one"
# Each mutant caught where its fault shows (ack-wrong-number answers every DATA wrong), ours passing.
for row in '| client-lines | PASS | PASS | FAIL | PASS |' '| server-lines | FAIL | PASS | PASS | PASS |' \
           '| server-stranger | FAIL | FAIL | PASS | PASS |'; do
    grep -qF "$row" "$work/planned.md" || fail "the matrix has no row $row"
done
echo "slurm_test.sh: the Slurm array's collected matrix is the direct run's"
