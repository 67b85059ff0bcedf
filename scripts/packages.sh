# The Debian packages that the scripts of this repository use, in one
# place, and the one step that installs them.  Sourced, not run:
#
#   . scripts/packages.sh
#   need build test      # installs what is missing as root, or says what to run
#
# Each set is named for what it serves.
export DEBIAN_FRONTEND=noninteractive

packages_for() {
    case $1 in
    build) echo cmake ninja-build g++ ;;
    test) echo libgtest-dev ;;
    # What the suite's optional tests use: the manual page checks (man
    # shows the pages at every width), the format check, the Chinese
    # locale for the test of Chinese names, and the tools that make the
    # real file systems the room and identity tests run on: the kernel's,
    # and the FUSE ones that Windows users' drives are mounted with.
    test-extras) echo mandoc groff man-db clang-format locales e2fsprogs xfsprogs btrfs-progs \
        fuse3 ntfs-3g exfat-fuse exfatprogs fusefat dosfstools fuse2fs squashfs-tools fdisk \
        bindfs mergerfs fuse-overlayfs sshfs openssh-server ;;
    fuzz) echo clang libclang-rt-14-dev ;;
    # The Windows build and wine, the locales for its code pages,
    # script(1) for a console, and pandoc and Python for the zip's guides.
    windows) echo googletest g++-mingw-w64-x86-64-posix wine64 locales bsdutils pandoc python3 ;;
    bench) echo hyperfine time python3 libbenchmark-dev git ;;
    # What tests/packages builds and checks the release artifacts with.
    package) echo dpkg-dev file lintian man-db unzip git pandoc python3 ;;
    *) echo "scripts/packages.sh: no package set '$1'" >&2; return 1 ;;
    esac
}

# The packages of the sets named that are not installed.  Where dpkg is
# missing, nothing can be told and nothing is reported.
missing_packages() {
    local set package
    command -v dpkg-query >/dev/null 2>&1 || return 0
    for set; do
        for package in $(packages_for "$set"); do
            dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null |
                grep -q '^install ok installed$' || echo "$package"
        done
    done
}

# The missing packages of the sets named, on one line.
missing_line() {
    missing_packages "$@" | tr '\n' ' ' | sed 's/ $//'
}

# Installs what the sets named lack, with apt-get, when run as root; as
# another user, prints the command that would and fails.  Quiet when
# nothing is missing.
need() {
    local missing
    missing=$(missing_line "$@")
    [ -n "$missing" ] || return 0
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "installing: $missing" >&2
        apt-get update -qq &&
            apt-get install -y -qq --no-install-recommends $missing >/dev/null
    else
        echo "missing: $missing; install with: sudo apt-get install --no-install-recommends $missing" >&2
        return 1
    fi
}

# Whether the UTF-8 locale of each language named (zh_CN, en_US) is there;
# as root, generates those missing first when their sources are installed.
# Wine takes its ANSI code page from the locale (936 for zh_CN, 1252 for
# en_US) and decodes non-ASCII arguments only in a locale that is installed.
utf8_locales() {
    local language
    for language; do
        locale -a 2>/dev/null | grep -qix "$language.utf8" && continue
        [ "$(id -u)" -eq 0 ] && [ -f "/usr/share/i18n/locales/$language" ] || return 1
        localedef -i "$language" -f UTF-8 "$language.UTF-8" || return 1
    done
}

chinese_locale() {
    utf8_locales zh_CN
}
