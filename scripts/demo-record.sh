# Sourced by scripts/demo.sh: the record of the files that the demo writes in
# its folder, and the end of a run, whatever ends it.
#
# The demo sets DEMO (its folder) and MANIFEST (the record there), and
# defines demo_files, which lists every file that a run may write in $DEMO
# (relative to it), outside an-host's output folders. The record holds one
# line per file, as sha256sum writes them: the file's SHA-256, two spaces and
# its path relative to $DEMO.

# A record line: a digest, two spaces and a relative path of plain names
# (none of them hidden, "." or "..").
RECORD_LINE='^[0-9a-f]{64}  ([A-Za-z0-9_-][A-Za-z0-9._-]*/)*[A-Za-z0-9_-][A-Za-z0-9._-]*$'

# Prints the SHA-256 of the file $1; fails, printing nothing, when it cannot
# be had whole (an interrupt that stops sha256sum included).
sha256_of() {
  local line
  line="$(sha256sum <"$1")" || return 1
  [[ "$line" =~ ^([0-9a-f]{64})\ \ -$ ]] || return 1
  echo "${BASH_REMATCH[1]}"
}

# Adds files of this run (paths relative to $DEMO), complete, to the record.
# Each line is written whole, with one write, once its digest is known, so
# that the scenario clips running side by side may record theirs too; a
# digest that cannot be had writes no line and fails.
record() {
  local path digest
  for path in "$@"; do
    digest="$(sha256_of "$DEMO/$path")" || return 1
    printf '%s  %s\n' "$digest" "$path" >>"$MANIFEST"
  done
}

# Reads the record into RECORDED (path: digest). A line that it cannot take,
# one of another form or the last one cut short (without its newline), it
# skips, and puts its number in BAD_LINES.
declare -A RECORDED=()
BAD_LINES=()
read_record() {
  local LC_ALL=C line number=0 whole
  RECORDED=()
  BAD_LINES=()
  while :; do
    whole=1
    IFS= read -r line || { [ -n "$line" ] || break; whole=0; }
    number=$((number + 1))
    if [ "$whole" = 1 ] && [[ "$line" =~ $RECORD_LINE ]]; then
      RECORDED[${line:66}]="${line:0:64}"
    else
      BAD_LINES+=("$number")
    fi
  done <"$MANIFEST"
}

# The files that the earlier run recorded and that are still the ones it
# wrote (a regular file, reached without a symbolic link, of the recorded
# digest), as keys of EARLIER_FILES. A line of the record that cannot be read
# is named and proves nothing; a record of which no line can be read is none
# that the demo wrote, and stops the run.
declare -A EARLIER_FILES=()
find_earlier_run() {
  EARLIER_FILES=()
  [ -e "$MANIFEST" ] || [ -L "$MANIFEST" ] || return 0
  if [ ! -L "$MANIFEST" ] && [ -f "$MANIFEST" ]; then read_record; fi
  if [ -L "$MANIFEST" ] || [ ! -f "$MANIFEST" ] || { [ "${#RECORDED[@]}" -eq 0 ] && [ "${#BAD_LINES[@]}" -gt 0 ]; }; then
    echo "demo: $MANIFEST is no record of an earlier demo run; move it away, then run the demo again" >&2
    exit 1
  fi
  local number path demo_real
  for number in "${BAD_LINES[@]}"; do
    echo "demo: line $number of $MANIFEST is no whole record of a file (a SHA-256, two spaces, a path):" \
      "skipped, so no file is removed by it; should the demo name a file in its way below, move that file away" >&2
  done
  demo_real="$(cd "$DEMO" && pwd -P)"
  for path in "${!RECORDED[@]}"; do
    if [ -f "$DEMO/$path" ] && [ ! -L "$DEMO/$path" ] &&
      [ "$(realpath -e "$DEMO/$path")" = "$demo_real/$path" ] &&
      [ "$(sha256_of "$DEMO/$path")" = "${RECORDED[$path]}" ]; then
      EARLIER_FILES[$path]=1
    fi
  done
}

# Stops, naming them, when files (or folders, links) that the earlier run did
# not write lie where this run writes, or on the way there; before anything
# is removed or written.
check_nothing_in_the_way() {
  local path dir in_the_way=()
  declare -A folders=()
  while read -r path; do
    if [ -z "${EARLIER_FILES[$path]:-}" ] && { [ -e "$DEMO/$path" ] || [ -L "$DEMO/$path" ]; }; then
      in_the_way+=("$DEMO/$path")
    fi
    dir="$(dirname "$path")"
    while [ "$dir" != . ]; do folders[$dir]=1; dir="$(dirname "$dir")"; done
  done < <(demo_files)
  for dir in "${!folders[@]}"; do
    if [ -L "$DEMO/$dir" ] || { [ -e "$DEMO/$dir" ] && [ ! -d "$DEMO/$dir" ]; }; then
      in_the_way+=("$DEMO/$dir")
    fi
  done
  [ "${#in_the_way[@]}" -eq 0 ] && return 0
  echo "demo: these are where the demo writes, and no earlier demo run recorded them as its own" >&2
  echo "demo: (in $MANIFEST), or they changed since:" >&2
  printf '%s\n' "${in_the_way[@]}" | sort | sed 's/^/demo:   /' >&2
  echo "demo: the demo never writes over what it did not make: move them away, then run the demo again" >&2
  exit 1
}

# Removes the earlier run's files found above, then its record.
remove_earlier_run() {
  local path
  for path in "${!EARLIER_FILES[@]}"; do rm -f -- "$DEMO/$path"; done
  rm -f -- "$MANIFEST"
}

# As the run ends, whatever ends it: records the files it wrote that are not
# recorded yet (none of them was there when it started). A last line cut
# short (a scenario clip stopped outright while it wrote it) goes first; the
# file it named is then recorded here, whole.
record_the_rest() {
  local path
  if [ -s "$MANIFEST" ] && [ "$(tail -c 1 "$MANIFEST" | wc -l)" -eq 0 ]; then
    truncate -s "-$(tail -n 1 "$MANIFEST" | wc -c)" "$MANIFEST"
  fi
  RECORDED=()
  if [ -f "$MANIFEST" ]; then read_record; fi
  while read -r path; do
    if [ -z "${RECORDED[$path]:-}" ] && [ -f "$DEMO/$path" ] && [ ! -L "$DEMO/$path" ]; then record "$path"; fi
  done < <(demo_files)
}

# The end of the run. An interrupt (Ctrl-C, a closed terminal, SIGTERM) at
# any moment ends it with status 130, anything else with its own status.
# Either way the scenario clips are stopped first (each an-host writes the
# outputs of the frames it pushed; a further interrupt stops them at once),
# then what the run wrote is recorded; meanwhile interrupts are ignored, so
# that the record is whole. The demo sets RECORDING once the earlier run's
# files are gone and it writes its own.
RECORDING=""
INTERRUPTED=""
ENDED=""
on_interrupt() {
  trap '' INT TERM HUP
  INTERRUPTED=1
  end_the_run
  exit 130
}
on_exit() {
  local status=$?
  trap '' INT TERM HUP
  end_the_run
  exit "$status"
}
end_the_run() {
  [ -z "$ENDED" ] || return 0
  set +e
  stop_scenarios
  if [ -n "$RECORDING" ]; then record_the_rest; fi
  if [ -n "$INTERRUPTED" ] && [ -n "$RECORDING" ]; then
    echo "demo: interrupted; what it wrote in $DEMO is recorded ($MANIFEST), and the next run replaces it" >&2
  elif [ -n "$INTERRUPTED" ]; then
    echo "demo: interrupted before it wrote anything in $DEMO" >&2
  fi
  ENDED=1
}

# The scenario clips run in a process group of their own, the demo's only
# job that runs in the background: asked for here, so that an interrupt that
# comes as the job starts stops it too. (The job list also holds the
# foreground command that the interrupt ended, until the script goes on.)
SCENARIO_GROUPS=()
stop_scenarios() {
  local jobs_running
  jobs_running="$(jobs -rp)"
  read -r -d '' -a SCENARIO_GROUPS <<<"$jobs_running" || true
  [ "${#SCENARIO_GROUPS[@]}" -gt 0 ] || return 0
  SCENARIO_GROUPS=("${SCENARIO_GROUPS[@]/#/-}")
  trap 'kill -KILL -- "${SCENARIO_GROUPS[@]}" 2>/dev/null' INT TERM HUP
  kill -TERM -- "${SCENARIO_GROUPS[@]}" 2>/dev/null
  while kill -0 -- "${SCENARIO_GROUPS[@]}" 2>/dev/null; do sleep 0.2; done
  trap '' INT TERM HUP
}
