# Sourced by the scripts that build. build_jobs prints how many jobs a build (and ctest) runs at
# once: VEXIL_JOBS when it is set, else the number of processors, which on a shared machine may
# be far more than one person's share. A VEXIL_JOBS that is not a whole number above 0 stops
# the script.
build_jobs() {
  local jobs=${VEXIL_JOBS:-$(nproc)}
  if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "$(basename "$0"): VEXIL_JOBS must be a whole number above 0, not '$jobs'" >&2
    exit 2
  fi
  printf '%s\n' "$jobs"
}
