#!/bin/bash
# One job of a conformance plan: array task N runs line N of the plan.
#   sbatch --array=1-$(wc -l < plan.txt) grade.sbatch plan.txt
#SBATCH --job-name=ixolab-conform
#SBATCH --ntasks=1
#SBATCH --time=00:10:00
set -euo pipefail
plan=$1
line=$(sed -n "${SLURM_ARRAY_TASK_ID}p" "$plan")
[ -n "$line" ] || { echo "grade.sbatch: no line ${SLURM_ARRAY_TASK_ID} in $plan" >&2; exit 2; }
exec bash -c "$line"
