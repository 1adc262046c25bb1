#!/usr/bin/env bash
# Installs a build into a temporary prefix and runs from there what a user
# would, with the build folder moved aside so that nothing resolves into it:
# the installed documents and examples match the clone's, the installed
# headers compile on their own, the installed runner finds the installed
# module by itself and runs an installed example and a realm scenario from an
# unrelated folder.
#   scripts/check_install.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
tmp="$(mktemp -d)"
prefix="$tmp/prefix"
aside="$build.install-check"
restore() {
  if [ -d "$aside" ] && [ ! -e "$build" ]; then mv "$aside" "$build"; fi
  rm -rf "$tmp"
}
trap restore EXIT
fail() { echo "check_install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
docdir="$prefix/share/doc/quel_trelk"
for f in README.md docs/scripting.md docs/reference.md examples/*.lua; do
  [ -f "$docdir/$f" ] || fail "not installed: share/doc/quel_trelk/$f"
  cmp -s "$here/$f" "$docdir/$f" || fail "installed share/doc/quel_trelk/$f differs from $f"
done
printf '#include "tarvex_api.h"\n#include "vs_platform.h"\nVS_MODULEINITPROC init;\n' >"$tmp/host.cpp"
${CXX:-c++} -std=c++17 -fsyntax-only -I"$prefix/include/quel_trelk" "$tmp/host.cpp" ||
  fail "the installed headers do not compile on their own"

mv "$build" "$aside"
mkdir "$tmp/elsewhere"
cd "$tmp/elsewhere"
out="$("$prefix/bin/tarvex" "$docdir/examples/realm_run.lua" 2>&1)" ||
  fail "the installed runner failed on examples/realm_run.lua: $out"
[ "$out" = $'53.6 F is cold\n69.8 F is mild\n86.0 F is hot\nerrors in the run: 0' ] ||
  fail "examples/realm_run.lua from the install printed: $out"
out="$("$prefix/bin/tarvex" "$here/tests/realm/realm_lifecycle.lua" "$here/tests/realm" 2>&1)" ||
  fail "the installed runner failed on tests/realm/realm_lifecycle.lua: $out"
echo "check_install: installed into a temporary prefix; an example and a scenario ran from it"
