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
    built_by "$build" "$module" "$file" || return 1
  done
}

# built_by BUILD_DIR MODULE FILE: fails unless FILE (where MODULE was imported from) is an
# output of BUILD_DIR as configured now.
built_by() {
  local build=$1 module=$2 file=$3
  # Ninja names an output inside the build folder by its path relative to that folder.
  if ! ninja -C "$build" -t query "$file" >/dev/null 2>&1 &&
    ! ninja -C "$build" -t query "$(realpath --relative-to="$build" "$file")" >/dev/null 2>&1; then
    echo "error: $module was imported from $file, which $build does not build as configured now" >&2
    return 1
  fi
  echo "   $module: $file"
}

# fresh_venv_with_wheel VENV_DIR PYTHON WHEEL: makes VENV_DIR anew from PYTHON's interpreter,
# installs WHEEL into it offline and without dependencies, and prints its site-packages folder.
# The environment sees PYTHON's own site-packages (numpy, pytest, the oracles) through a .pth
# line, after its own, and nothing else: not the source tree.
fresh_venv_with_wheel() {
  local venv=$1 python=$2 wheel=$3 site
  rm -rf "$venv"
  "$python" -m venv "$venv"
  site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
  "$python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))' >"$site/project-environment.pth"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-deps --no-index "$wheel" >&2
  echo "$site"
}

# installed_modules SITE PYTHON_COMMAND...: fails unless the command imports quorix_engine and
# its extension module from SITE (the installed wheel), and the frame's test extension from
# what build/ builds as configured now.
installed_modules() {
  local site=$1 file
  shift
  file=$("$@" -c 'import quorix_engine._core as m; print(m.__file__)') || {
    echo "error: quorix_engine._core cannot be imported" >&2
    return 1
  }
  case $file in
    "$site"/quorix_engine/*) echo "   quorix_engine._core: $file" ;;
    *)
      echo "error: quorix_engine._core was imported from $file, not from the installed wheel in $site" >&2
      return 1
      ;;
  esac
  # The suite's conftest puts the probe's folder on the path; so does this check.
  file=$("$@" -c 'import sys; sys.path.insert(0, sys.argv[1]); import _frame_probe; print(_frame_probe.__file__)' \
    "$root/tests/python/probe") || {
    echo "error: _frame_probe cannot be imported" >&2
    return 1
  }
  built_by build _frame_probe "$file"
}
