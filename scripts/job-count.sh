# Sourced by scripts/demo.sh and scripts/test.sh: the check of their job-count
# settings (AN_JOBS, AN_SCENARIO_JOBS), made before they install, build or
# write anything.

# check_job_count SCRIPT NAME: ends the script with status 2, in one line
# that names the variable, when the variable NAME is set to anything but a
# whole number of at least 1 (an empty value included); unset, the script
# takes its default. SCRIPT begins the line, as in the script's other
# messages.
check_job_count() {
  local script="$1" name="$2"
  [ -n "${!name+set}" ] || return 0
  local value="${!name}"
  if [[ "$value" =~ ^[0123456789]+$ ]] && [[ ! "$value" =~ ^0+$ ]]; then return 0; fi
  echo "$script: $name must be a whole number of at least 1 (or unset), not ${value@Q}" >&2
  exit 2
}
