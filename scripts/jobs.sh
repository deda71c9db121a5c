# jobs.sh - the number of parallel jobs for every script's builds and test
# runs; sourced, not run. IRCAM_JOBS=n sets it, else every processor.
jobs=${IRCAM_JOBS:-$(nproc)}
if ! [[ ${jobs} =~ ^[1-9][0-9]*$ ]]; then
  echo "IRCAM_JOBS must be a whole number of jobs above 0, not '${jobs}'" >&2
  exit 2
fi
