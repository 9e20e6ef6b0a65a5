# Sourced by the test scripts (not run): `skip REASON` ends a script that cannot run here, because a tool it
# needs is missing or the machine does not allow it. Outside CI it exits 77, which CTest and .ci/run count as
# a skip. In CI (CI=true in the environment) a test that does not run proves nothing, so a skip is a
# failure: it exits 1, with a line saying why.
skip() {  # skip REASON
  if [ "${CI:-}" = true ]; then
    echo "FAIL $1: in CI (CI=true) a skipped test is a failure" >&2
    exit 1
  fi
  echo "skipped: $1" >&2
  exit 77
}
