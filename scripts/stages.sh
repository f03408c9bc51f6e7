# Shared by the test scripts (sourced, not run): time limits for test stages, and the check
# that the extension modules a stage imports are the ones its build folder just produced.

# limited SECONDS COMMAND...: runs one test stage; a hang fails the run instead of stalling it.
# --foreground keeps the command in the terminal's process group, so Ctrl-C still reaches it.
limited() {
  local limit=$1 rc=0
  shift
  timeout --foreground --kill-after=30 "$limit" "$@" || rc=$?
  case $rc in
    0) ;;
    124 | 137) echo "error: stopped after ${limit} s, the time limit of: $*" >&2 ;;
  esac
  return "$rc"
}

# pytest_stage SECONDS PYTHON_COMMAND... -m pytest ARGS...: a pytest run that collects nothing
# (exit status 5) is a failure like any other, with a message saying why.
pytest_stage() {
  local rc=0
  limited "$@" || rc=$?
  if [ "$rc" = 5 ]; then echo "error: pytest collected no tests" >&2; fi
  return "$rc"
}

# built_modules BUILD_DIR "MODULE..." PYTHON_COMMAND...: imports each module with the command
# the tests run under (interpreter, environment, search path) and fails unless the file
# imported is one that BUILD_DIR, as configured now, builds. A module left behind by an earlier
# configuration (a test probe after a build without tests), one from another build folder, or
# one from another checkout on the search path fails here instead of being tested in place of
# the current code.
built_modules() {
  local build=$1 modules=$2 module file
  shift 2
  for module in $modules; do
    file=$("$@" -c 'import importlib, sys; print(importlib.import_module(sys.argv[1]).__file__)' "$module") || {
      echo "error: $module cannot be imported" >&2
      return 1
    }
    # Ninja names an output inside the build folder by its path relative to that folder.
    if ! ninja -C "$build" -t query "$file" >/dev/null 2>&1 &&
      ! ninja -C "$build" -t query "$(realpath --relative-to="$build" "$file")" >/dev/null 2>&1; then
      echo "error: $module was imported from $file, which $build does not build as configured now" >&2
      return 1
    fi
    echo "   $module: $file"
  done
}
