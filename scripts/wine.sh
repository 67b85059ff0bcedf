# Starts wine for the Windows build's tests.  Sourced, not run: after
# start_wine, $WINE runs a Windows program, and the prefix and server go
# when the sourcing script exits.
WINE=/usr/lib/wine/wine64

# A fresh prefix, no debugger to turn a crash into success, no display,
# and one server kept up for the whole run so that each start is quick.
start_wine() {
    WINEPREFIX=$(mktemp -d)
    export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
    unset DISPLAY
    trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
    /usr/lib/wine/wineserver -p
    $WINE wineboot --init </dev/null >/dev/null 2>&1
}
