#!/bin/sh
# Runs a Windows program under Wine for ctest and the build (the emulator of
# the mingw-w64 toolchain). WINEPREFIX, when set, chooses the Wine prefix;
# Wine's own diagnostics stay silent unless WINEDEBUG is set.
: "${WINEDEBUG:=-all}"
export WINEDEBUG
for w in "${QV_WINE:-}" /usr/lib/wine/wine64 wine64 wine; do
  [ -n "$w" ] || continue
  if command -v "$w" >/dev/null 2>&1; then
    exec "$w" "$@"
  fi
done
echo "wine-run.sh: no Wine found (wine64)" >&2
exit 127
