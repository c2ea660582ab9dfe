# Sourced by test.sh: `stage NAME` starts a stage (and ends the one before),
# `stage_table` ends the last one and prints each stage's wall time and CPU
# time, user+system of everything it ran. The CPU time comes from this
# shell's own times and its waited-for children's, which the kernel keeps.
tick=$(getconf CLK_TCK)
cpu_now() { awk -v t="$tick" '{ printf "%.1f", ($14 + $15 + $16 + $17) / t }' "/proc/$$/stat"; }
stage_names=() stage_walls=() stage_cpus=()
stage_name= stage_wall0= stage_cpu0=

stage_close() {
  [[ -z $stage_name ]] && return 0
  local cpu=$(cpu_now)
  stage_names+=("$stage_name")
  stage_walls+=("$(awk -v a="$stage_wall0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')")
  stage_cpus+=("$(awk -v a="$stage_cpu0" -v b="$cpu" 'BEGIN { printf "%.0f", b - a }')")
  stage_name=
}

stage() {
  stage_close
  echo "== $1 (at ${SECONDS}s)"
  stage_name=$1 stage_wall0=$EPOCHREALTIME stage_cpu0=$(cpu_now)
}

stage_table() {
  stage_close
  local i
  echo "== time per stage: wall, CPU (user+system)"
  for i in "${!stage_names[@]}"; do
    printf '%7ss %7ss  %s\n' "${stage_walls[$i]}" "${stage_cpus[$i]}" "${stage_names[$i]}"
  done
  printf '%7ss %7ss  %s\n' "$SECONDS" "$(cpu_now | awk '{ printf "%.0f", $1 }')" "whole run"
}
