# The checks tavimo-many's test scripts share, sourced by each after it has
# set $many and moved into its scratch directory.

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# Runs tavimo-many with the given arguments; its exit status lands in
# $status, its standard output in out.txt and its standard error in err.txt.
run() {
  "$many" "$@" >out.txt 2>err.txt
  status=$?
}
expect_status() {
  ((status == $1)) || { fail "$2: exit status $status, expected $1"; cat err.txt; }
}
expect_report() {
  grep -qF -- "$1" err.txt || { fail "no report line holding: $1"; cat err.txt; }
}
expect_same() {
  cmp -s -- "$1" "$2" || fail "$1 does not hold the bytes of $2"
}
