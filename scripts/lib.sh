# Shared by the scripts: paths and the interpreters the project supports.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build"
VENVS="$ROOT/.venv"
PY_VERSIONS=(3.10 3.11 3.12 3.13)
# The interpreter whose headers build the module (the oldest supported one).
MODULE_PY=3.10
JOBS=${QUON_JOBS:-$(nproc)}

# Prints the path of the CPython X.Y interpreter, or nothing.
find_python() {
  local v=$1 root cand
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  for cand in "$root"/versions/"$v".*/bin/python"$v" /usr/bin/python"$v" /usr/local/bin/python"$v"; do
    if [ -x "$cand" ]; then echo "$cand"; return 0; fi
  done
  return 1
}

venv_python() { echo "$VENVS/py$1/bin/python"; }
