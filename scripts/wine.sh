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
    trap 'stop_wine' EXIT
    /usr/lib/wine/wineserver -p
    $WINE wineboot --init </dev/null >/dev/null 2>&1
}

stop_wine() {
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    if [ -n "${OTHER_WINEPREFIX:-}" ]; then
        setpriv --reuid="$OTHER_WINE_USER" --regid="$OTHER_WINE_USER" --clear-groups \
            env WINEPREFIX="$OTHER_WINEPREFIX" /usr/lib/wine/wineserver -k 2>/dev/null || true
        rm -rf "$OTHER_WINEPREFIX"
    fi
}

# A prefix of its own for the user ID given, ready in $OTHER_WINEPREFIX, for
# a run of a Windows program as that user (root only).
other_wine_prefix() {
    OTHER_WINE_USER=$1
    OTHER_WINEPREFIX=$(mktemp -d)
    chown "$OTHER_WINE_USER:$OTHER_WINE_USER" "$OTHER_WINEPREFIX"
    setpriv --reuid="$OTHER_WINE_USER" --regid="$OTHER_WINE_USER" --clear-groups \
        env HOME="$OTHER_WINEPREFIX" WINEPREFIX="$OTHER_WINEPREFIX" \
        $WINE wineboot --init </dev/null >/dev/null 2>&1
}
