#!/usr/bin/env bash
# Checks the Debian package a configured Release build directory makes:
#   1. two cpack runs make byte-identical .deb files, although between them
#      an installed file's time stamp changes, and cpack refuses to package
#      under a umask other than 022;
#   2. lintian reports no error and no warning;
#   3. the packaged program is hardened and stripped as Debian builds it
#      (PIE, full RELRO with immediate binding, stack protector, fortified
#      calls, no symbol table, no .comment section), with the sizes shown;
#   4. dpkg -i into a scratch root (its own instdir and database, so the
#      machine is not touched) puts every file in place, and dpkg -r
#      removes them all;
#   5. a source tarball (git archive of the tracked files as they are) with
#      a packager's own maintainer and homepage packages too: its time
#      stamps are the newest CHANGELOG.md entry's date, the control fields
#      name the packager, and the copyright file still names the upstream.
# Usage: bash .ci/package-check.sh BUILD_DIR
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/check-lib.sh"

install_missing lintian dpkg-dev file binutils gzip git

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
if [[ $build_type != Release ]]; then
    echo "$build_dir is a $build_type build; the package is made from a Release build" >&2
    exit 2
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
deb=$build_dir/freshtree_${version}_$(dpkg --print-architecture).deb

# --- 1. reproducible ----------------------------------------------------------
# Packaging runs under umask 022 (cpack refuses any other); between the two
# runs an installed file's time stamp changes, which must not show.
cmake --build "$build_dir" >/dev/null
(umask 022 && cd "$build_dir" && cpack) >"$work/cpack1.log" 2>&1 || { cat "$work/cpack1.log"; exit 1; }
cp "$deb" "$work/first.deb"
touch -d '2001-02-03 04:05:06 UTC' "$build_dir/doc/copyright"
sleep 1
(umask 022 && cd "$build_dir" && cpack) >"$work/cpack2.log" 2>&1 || { cat "$work/cpack2.log"; exit 1; }
if cmp -s "$work/first.deb" "$deb"; then
    pass "reproducible: two cpack runs make the same $(basename "$deb") ($(sha256sum <"$deb" | cut -c1-16)...)"
else
    fail "reproducible: two cpack runs differ"
    cmp "$work/first.deb" "$deb" | sed 's/^/      /' || true
    (cd "$work" && mkdir a b && dpkg-deb -R first.deb a && dpkg-deb -R "$deb" b &&
        diff -r a b | sed 's/^/      /') || true
fi
status=0
(umask 077 && cd "$build_dir" && cpack) >"$work/cpack3.log" 2>&1 || status=$?
if [[ $status -ne 0 ]] && grep -q 'built with umask 022, not 0077' "$work/cpack3.log" &&
   cmp -s "$work/first.deb" "$deb"; then
    pass "reproducible: cpack under umask 077 refuses and leaves the package alone"
else
    fail "reproducible: cpack under umask 077 (status $status)"
    sed 's/^/      /' "$work/cpack3.log"
fi

# --- 2. lintian -----------------------------------------------------------------
# Errors and warnings fail; informational tags are shown but pass.
status=0
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.out" 2>"$work/lintian.err" ||
    status=$?
grep -v 'running with root privileges is not recommended' "$work/lintian.err" >&2 || true
if [[ $status -eq 0 && ! -s $work/lintian.out ]]; then
    pass "lintian: no tag at all"
elif [[ $status -eq 0 ]]; then
    pass "lintian: no error, no warning"
    sed 's/^/      /' "$work/lintian.out"
else
    fail "lintian (status $status)"
    sed 's/^/      /' "$work/lintian.out"
fi

# --- 3. hardening and size ------------------------------------------------------
dpkg-deb -x "$deb" "$work/unpacked"
program=$work/unpacked/usr/bin/freshtree
readelf -hW "$program" >"$work/header"
readelf -lW "$program" >"$work/segments"
readelf -dW "$program" >"$work/dynamic"
readelf -SW "$program" >"$work/sections"
readelf --dyn-syms -W "$program" >"$work/symbols"
check "hardening: position-independent executable" \
    grep -q 'Type:.*DYN' "$work/header"
check "hardening: PIE flag" grep -Eq 'FLAGS_1.*PIE' "$work/dynamic"
check "hardening: read-only relocations (GNU_RELRO)" grep -q GNU_RELRO "$work/segments"
check "hardening: immediate binding (BIND_NOW)" grep -Eq 'BIND_NOW|FLAGS_1.*NOW' "$work/dynamic"
check "hardening: stack protector (__stack_chk_fail)" grep -q '__stack_chk_fail' "$work/symbols"
check "hardening: fortified calls (__*_chk)" grep -Eq ' __[a-z_]+_chk(@|$)' "$work/symbols"
check "strip: no symbol table" bash -c "! grep -q '\.symtab' '$work/sections'"
check "strip: no .comment section" bash -c "! grep -q '\.comment' '$work/sections'"
check "strip: no debugging sections" bash -c "! grep -q '\.debug' '$work/sections'"
echo "      size: $(stat -c %s "$build_dir/freshtree") bytes built, $(stat -c %s "$program") bytes packaged"

# --- 4. dpkg -i and dpkg -r ---------------------------------------------------
root=$work/root
admin=$work/admin
mkdir -p "$root" "$admin/updates" "$admin/info"
touch "$admin/status" "$admin/available"
# The scratch database knows no libc6: the dependencies are known to be
# met on this machine, where the program was just built and run.
dpkg_scratch=(dpkg --instdir="$root" --admindir="$admin" --force-not-root --force-depends)
"${dpkg_scratch[@]}" -i "$deb" >"$work/dpkg-i.log" 2>&1 || { cat "$work/dpkg-i.log"; fail "dpkg -i"; }
(cd "$work/unpacked" && find . ! -type d | sort) >"$work/packaged"
(cd "$root" && find . ! -type d | sort) >"$work/installed"
if [[ -s $work/installed ]] && cmp -s "$work/packaged" "$work/installed"; then
    pass "dpkg -i: puts the $(wc -l <"$work/installed") files in place"
else
    fail "dpkg -i: installed files"
    diff "$work/packaged" "$work/installed" | sed 's/^/      /' || true
fi
for f in usr/bin/freshtree usr/share/man/man1/freshtree.1.gz \
         usr/share/bash-completion/completions/freshtree \
         usr/share/zsh/vendor-completions/_freshtree \
         usr/share/fish/vendor_completions.d/freshtree.fish \
         usr/share/doc/freshtree/copyright usr/share/doc/freshtree/changelog.gz \
         usr/share/doc/freshtree/README.md usr/share/doc/freshtree/output-file.md; do
    [[ -f $root/$f ]] || fail "dpkg -i: $f missing"
done
check "dpkg -i: the installed program runs" \
    bash -c "'$root/usr/bin/freshtree' -h 2>&1 | head -n 1 | grep -q '^Usage of '"
"${dpkg_scratch[@]}" -r freshtree >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log"; fail "dpkg -r"; }
left=$(cd "$root" && find . -mindepth 1 | sort)
if [[ -z $left ]]; then
    pass "dpkg -r: removes every file and directory it installed"
else
    fail "dpkg -r: left behind"
    printf '      %s\n' $left
fi

# --- 5. from a source tarball, by a packager -------------------------------------
tarball_src=$work/tarball/freshtree-$version
tarball_build=$work/tarball/build
mkdir -p "$tarball_src"
# The tracked files as they are now, changes not yet committed included.
snapshot=$(git -C "$source_dir" stash create 2>/dev/null || true)
git -C "$source_dir" archive --format=tar "${snapshot:-HEAD}" | tar -x -C "$tarball_src"
packager="Jane Packager <jane@packager.example>"
packager_home="https://packager.example/freshtree"
status=0
{
    cmake -S "$tarball_src" -B "$tarball_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DFRESHTREE_TESTS=OFF -DFRESHTREE_MAINTAINER="$packager" -DFRESHTREE_HOMEPAGE="$packager_home" &&
        cmake --build "$tarball_build" &&
        (umask 022 && cd "$tarball_build" && env -u SOURCE_DATE_EPOCH cpack)
} >"$work/tarball.log" 2>&1 || status=$?
tarball_deb=$tarball_build/freshtree_${version}_$(dpkg --print-architecture).deb
if [[ $status -eq 0 && -f $tarball_deb ]]; then
    pass "source tarball: cpack makes $(basename "$tarball_deb") without a git checkout"
    release_date=$(sed -n 's/^## [^ ]* - \([0-9-]*\)$/\1/p' "$source_dir/CHANGELOG.md" | head -n 1)
    want_time=$(date -u -d "$release_date" '+%Y-%m-%d %H:%M')
    times=$(dpkg-deb --fsys-tarfile "$tarball_deb" | tar -tv --utc | awk '{ print $4, $5 }' | sort -u)
    check "source tarball: every time stamp is $want_time, the CHANGELOG.md date" \
        test "$times" = "$want_time"
    check "source tarball: Maintainer is the packager" \
        test "$(dpkg-deb -f "$tarball_deb" Maintainer)" = "$packager"
    check "source tarball: Homepage is the packager's" \
        test "$(dpkg-deb -f "$tarball_deb" Homepage)" = "$packager_home"
    dpkg-deb --fsys-tarfile "$tarball_deb" | tar -xO ./usr/share/doc/freshtree/copyright >"$work/copyright"
    if grep -qx 'Upstream-Contact: freshtree maintainers <freshtree@example.org>' "$work/copyright" &&
       grep -qx 'Source: https://freshtree.example.org/' "$work/copyright" &&
       ! grep -q 'packager' "$work/copyright"; then
        pass "source tarball: the copyright file names the upstream, not the packager"
    else
        fail "source tarball: the copyright file names the upstream, not the packager"
        grep -E '^(Upstream-Contact|Source):' "$work/copyright" | sed 's/^/      /'
    fi
else
    fail "source tarball: cpack (status $status)"
    tail -n 20 "$work/tarball.log" | sed 's/^/      /'
fi

if ((failures)); then
    echo "package check: $failures failed"
    exit 1
fi
echo "package check: all passed"
