#!/usr/bin/env bash
# Prints a parallel job count that fits the machine: one job per core, but no
# more than one per 3 GiB of memory (the TLS/WebSocket sources are heavy).
cores=$(nproc)
mem_gib=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
by_mem=$(( mem_gib / 3 ))
(( by_mem < 1 )) && by_mem=1
echo $(( cores < by_mem ? cores : by_mem ))
