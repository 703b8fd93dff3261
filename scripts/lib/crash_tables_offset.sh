# The offset of the crash-point tables' bounded run (sourced by scripts/test and scripts/crash-tables):
# the run takes one case in three from it, so that successive commits meet every crash point. It is
# QVSKY_CRASH_TABLES_OFFSET when that is set (to run a failed selection again), else derived from the
# commit under test; exported, and printed with the commit so that a failure can be run again.
#
#   crash_tables_offset ROOT

crash_tables_offset() {
  local commit
  commit=$(git -C "$1" rev-parse HEAD 2>/dev/null) || commit=0000000000000000
  : "${QVSKY_CRASH_TABLES_OFFSET:=$(( 0x${commit:0:8} % 3 ))}"
  export QVSKY_CRASH_TABLES_OFFSET
  echo "crash tables: bounded run from offset $QVSKY_CRASH_TABLES_OFFSET (commit ${commit:0:12};" \
    "QVSKY_CRASH_TABLES_OFFSET=$QVSKY_CRASH_TABLES_OFFSET runs the same cases)"
}
