# Sourced by the build scripts.
# CMake arguments that put ccache in front of the compilers when it is
# installed: repeated builds (CI on the same machine, say) become quick, and
# the result is the same without it.
ost_launcher=()
if command -v ccache >/dev/null 2>&1; then
  ost_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths inside the checkout are hashed relative to it, so a fresh clone in
  # another directory reuses what an earlier build compiled.
  if [[ -z "${CCACHE_BASEDIR:-}" ]]; then
    CCACHE_BASEDIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    export CCACHE_BASEDIR
    export CCACHE_NOHASHDIR=1
  fi
fi
