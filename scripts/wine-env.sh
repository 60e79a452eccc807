# Sourced by scripts that run Windows programs: headless, quiet wine with a
# warm wineserver (a cold one lingers and can hang captured runs).
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine_start() {
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine wineboot </dev/null >/dev/null 2>&1 || true
}
wine_stop() { wineserver -k </dev/null >/dev/null 2>&1 || true; }
