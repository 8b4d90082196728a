#!/usr/bin/env bash
# Runs the C++ tests under ThreadSanitizer. Debian's libtbb is not instrumented, so TSan would take
# TBB's own synchronisation for races; this builds oneTBB with TSan from Debian's source package of
# the installed libtbb-dev and links the tests against it. Slow: a developer tool, not part of CI.
#
#   bash scripts/tsan.sh [WORK_DIR] [test-binary arguments...]
#
# WORK_DIR (default build-tsan/) holds the oneTBB source, its build and install prefix, and the
# project's TSan build. A second run skips what is done. Exits non-zero on any TSan report.
# TSAN_OPTIONS from the environment is appended to the defaults, so it can override them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$root/build-tsan}
shift || true
mkdir -p "$work"
work=$(cd "$work" && pwd)

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"

bash "$root/scripts/setup.sh"
# dpkg-source unpacks the source package.
if ! dpkg-query -W -f='${Status}' dpkg-dev 2>/dev/null | grep -q "install ok installed"; then
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq dpkg-dev >/dev/null
fi

pkg_version=$(dpkg-query -W -f='${Version}' libtbb-dev)
src_pkg=$(dpkg-query -W -f='${source:Package}' libtbb-dev)
upstream=${pkg_version#*:}
upstream=${upstream%-*}
tbb_src_parent=$work/src/$pkg_version
tbb_src=$tbb_src_parent/$src_pkg-$upstream
tbb_build=$work/tbb-build
tbb_prefix=$work/tbb-install
stamp=$tbb_prefix/.installed-$pkg_version

has_source() {
    apt-cache showsrc "$src_pkg" 2>/dev/null | grep -qx "Version: $pkg_version"
}

# The deb-src entry copies the deb entry that libtbb-dev comes from (its Signed-By included: apt
# refuses two entries for one archive that disagree on it).
add_deb_src() {
    local line uri suite
    line=$(apt-cache madison libtbb-dev | awk -F' [|] ' -v v="$pkg_version" '$2 == v && $3 ~ /^https?:/ {print $3; exit}')
    [ -n "$line" ] || { echo "tsan.sh: no archive in use offers libtbb-dev $pkg_version" >&2; exit 1; }
    uri=${line%% *}
    suite=${line#* }
    suite=${suite%%/*}
    echo "Adding deb-src for $uri $suite"
    $sudo_cmd /usr/bin/python3 - "$uri" "$suite" <<'EOF'
import glob, re, sys
uri, suite = sys.argv[1].rstrip("/"), sys.argv[2]
target = "/etc/apt/sources.list.d/tarnwick-tsan-src"
stanzas, lines = [], []
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    if path.startswith(target):
        continue
    for para in re.split(r"\n\s*\n", open(path).read()):
        fields = dict(re.findall(r"^([A-Za-z-]+):[ \t]*(.*)$", para, re.M))
        if ("deb" in fields.get("Types", "").split() and fields.get("Enabled", "yes") != "no"
                and uri in [u.rstrip("/") for u in fields.get("URIs", "").split()]
                and suite in fields.get("Suites", "").split()):
            stanzas.append(re.sub(r"^Types:.*$", "Types: deb-src", para.strip("\n"), count=1, flags=re.M))
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    if path.startswith(target):
        continue
    try:
        text = open(path).read()
    except OSError:
        continue
    for line in text.splitlines():
        m = re.match(r"^deb(\s+\[[^\]]*\])?\s+(\S+)\s+(\S+)\s", line)
        if m and m.group(2).rstrip("/") == uri and m.group(3) == suite:
            lines.append("deb-src" + line[3:])
if not stanzas and not lines:
    sys.exit(f"tsan.sh: no deb entry for {uri} {suite} found under /etc/apt")
if stanzas:
    open(target + ".sources", "w").write("\n\n".join(stanzas) + "\n")
if lines:
    open(target + ".list", "w").write("\n".join(lines) + "\n")
EOF
    $sudo_cmd apt-get update -qq
}

if [ ! -f "$stamp" ]; then
    if [ ! -f "$tbb_src/CMakeLists.txt" ]; then
        has_source || add_deb_src
        has_source || { echo "tsan.sh: source package $src_pkg $pkg_version not found after apt-get update" >&2; exit 1; }
        rm -rf "$tbb_src_parent"
        mkdir -p "$tbb_src_parent"
        (cd "$tbb_src_parent" && apt-get source -qq --only-source "$src_pkg=$pkg_version")
    fi
    start=$SECONDS
    rm -rf "$tbb_build" "$tbb_prefix"
    # tbbmalloc stays out: TSan must see every allocation through its own malloc. -Wno-tsan: TBB's
    # fences warn in every file that includes them.
    cmake -S "$tbb_src" -B "$tbb_build" -G Ninja -DCMAKE_CXX_COMPILER=g++-12 -DCMAKE_CXX_FLAGS=-Wno-tsan \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$tbb_prefix" -DCMAKE_INSTALL_LIBDIR=lib \
        -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBB_STRICT=OFF \
        -DTBBMALLOC_BUILD=OFF -DTBB_DISABLE_HWLOC_AUTOMATIC_SEARCH=ON >/dev/null
    nice cmake --build "$tbb_build" -j"$(nproc)"
    cmake --install "$tbb_build" >/dev/null
    touch "$stamp"
    echo "oneTBB $pkg_version with TSan built in $((SECONDS - start)) s"
fi

# One instrumented oneTBB serves several checkouts; each gets its own build of the tests.
build=$work/build-$(printf '%s' "$root" | md5sum | cut -c1-8)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=g++-12 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWICK_TSAN=ON -DTBB_DIR="$tbb_prefix/lib/cmake/TBB" >/dev/null
nice cmake --build "$build" -j"$(nproc)"

tests=$build/tarnwick_tests
# A test binary that picked up Debian's libtbb would drown real reports in false ones.
if ! ldd "$tests" | grep -q "libtbb.*=> $tbb_prefix/lib/"; then
    echo "tsan.sh: $tests does not load libtbb from $tbb_prefix/lib:" >&2
    ldd "$tests" | grep tbb >&2 || true
    exit 1
fi

# Tests look for testdata/ from the working directory upwards.
cd "$root"
start=$SECONDS
status=0
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 ${TSAN_OPTIONS:-}" "$tests" "$@" || status=$?
echo "Tests under ThreadSanitizer ran in $((SECONDS - start)) s; exit status $status"
exit "$status"
