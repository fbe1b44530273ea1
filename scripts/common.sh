# Sourced by the build scripts.
# CMake arguments that put ccache in front of the compilers when it is
# installed: repeated builds (CI on the same machine, say) become quick, and
# the result is the same without it.
ost_launcher=()
if command -v ccache >/dev/null 2>&1; then
  ost_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
