#!/usr/bin/env bash
# Checks what a user gets from a configured build directory:
#   1. `cmake --install BUILD --prefix TMP` installs bin/freshtree, the
#      manual page, the shell completions and the documents, and the
#      installed program works on a small tree made here (text mode, JSON
#      mode, help, a bad date); the uninstall target removes the files and
#      the directories the install made;
#   2. `cpack` run in BUILD makes freshtree_VERSION_ARCH.deb with the same
#      files (the program stripped, the manual page compressed) and the
#      control fields it should have;
#   3. the manual page passes `groff -man -ww -z` without a warning and
#      renders with `man -l`;
#   4. as root, where no freshtree package is installed yet: after an
#      install into a prefix, cpack, and `dpkg -i` of the package, the
#      uninstall target leaves the prefix as it was before the install and
#      the package's files untouched (`dpkg --verify`); the package is then
#      removed again.
# Usage: bash .ci/install-check.sh BUILD_DIR
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/check-lib.sh"

# --- tools ------------------------------------------------------------------
# groff-base provides groff, man-db provides man, dpkg-dev provides the
# dpkg-shlibdeps that computes Depends, file lets cpack find the binaries.
install_missing groff-base man-db dpkg-dev file gzip

work=$(mktemp -d)
# Set once section 4 has installed the package on this machine, which is
# then removed however the script ends.
package_installed=0
cleanup() {
    ((package_installed)) && dpkg -r freshtree >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

cmake --build "$build_dir" --target freshtree >/dev/null

# Runs a command, keeping its standard output, standard error and status in
# $work/out, $work/err and $status.
run() {
    status=0
    "$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
}

# expect NAME FILE EXPECTED-CONTENT: FILE must hold exactly EXPECTED-CONTENT.
expect() {
    local name=$1 file=$2
    if printf '%s' "$3" | cmp -s - "$file"; then
        pass "$name"
    else
        fail "$name"
        printf '%s' "$3" >"$work/expected"
        diff -u --label expected --label actual "$work/expected" "$file" | sed 's/^/      /' || true
    fi
}

expect_status() {
    if [[ $status -eq $2 ]]; then pass "$1"; else fail "$1 (status $status, not $2)"; fi
}

# --- 1. install into a scratch prefix ---------------------------------------
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -type f -o -type l | sort)
expect "install: exactly the program, manual page, completions and documents" \
    <(printf '%s\n' "$installed") \
    "./bin/freshtree
./share/bash-completion/completions/freshtree
./share/doc/freshtree/README.md
./share/doc/freshtree/changelog.gz
./share/doc/freshtree/copyright
./share/doc/freshtree/output-file.md
./share/fish/vendor_completions.d/freshtree.fish
./share/man/man1/freshtree.1
./share/zsh/site-functions/_freshtree
"
check "install: bin/freshtree is executable" test -x "$prefix/bin/freshtree"

# Each completion lands where its shell looks: below /usr/local as a user
# installs it, and below /usr as the package does (staged with DESTDIR).
# shell_paths SHELL: the directories that shell reads completions from.
shell_paths() {
    case $1 in
    bash) # bash-completion: XDG_DATA_DIRS, by default /usr/local/share:/usr/share
        local d dirs
        IFS=: read -ra dirs <<<"${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
        for d in "${dirs[@]}"; do echo "$d/bash-completion/completions"; done ;;
    zsh) zsh -fc 'print -l $fpath' ;;
    # fish reads PREFIX/share/fish/vendor_completions.d when XDG_DATA_DIRS
    # names PREFIX/share, as a desktop session's does for /usr/local.
    fish) env XDG_DATA_DIRS=/usr/local/share:/usr/share HOME=$work fish -c 'string join \n $fish_complete_path' ;;
    esac
}
for shell_prefix in /usr/local /usr; do
    staged=$work/staged$shell_prefix
    DESTDIR=$work/staged cmake --install "$build_dir" --prefix "$shell_prefix" >/dev/null
    for shell in bash zsh fish; do
        case $shell in
            bash) file=freshtree ;;
            zsh) file=_freshtree ;;
            fish) file=freshtree.fish ;;
        esac
        command -v "$shell" >/dev/null || { pass "install $shell_prefix: $shell is not installed, not checked"; continue; }
        found=
        while read -r dir; do
            [[ -n $dir && -f $work/staged$dir/$file ]] && { found=$dir; break; }
        done < <(shell_paths "$shell")
        if [[ -n $found ]]; then
            pass "install $shell_prefix: the $shell completion is in $found, which $shell reads"
        else
            fail "install $shell_prefix: the $shell completion is in none of the directories $shell reads"
            (cd "$work/staged" && find . -name "$file") | sed 's/^/      installed: /'
        fi
    done
    rm -rf "$work/staged"
done

# On a console or SSH login XDG_DATA_DIRS is unset and fish does not read
# /usr/local/share; the line doc/packaging.md gives for config.fish makes
# it read the completion installed there.
if command -v fish >/dev/null; then
    fish_line=$(grep -m1 '^ *set -p fish_complete_path ' "$source_dir/doc/packaging.md" | sed 's/^ *//')
    fish_dir=/usr/local/share/fish/vendor_completions.d
    mkdir -p "$work/fish-home/.config/fish"
    without=$(env -u XDG_DATA_DIRS HOME="$work/fish-home" fish -c 'string join \n $fish_complete_path')
    printf '%s\n' "$fish_line" >"$work/fish-home/.config/fish/config.fish"
    with=$(env -u XDG_DATA_DIRS HOME="$work/fish-home" fish -c 'string join \n $fish_complete_path')
    if [[ -n $fish_line ]] && ! grep -qxF "$fish_dir" <<<"$without" && grep -qxF "$fish_dir" <<<"$with"; then
        pass "install /usr/local: without XDG_DATA_DIRS fish reads $fish_dir only with doc/packaging.md's line"
    else
        fail "install /usr/local: without XDG_DATA_DIRS, fish and doc/packaging.md's line ('$fish_line')"
    fi
fi

# Uninstalling, as the README says: every installed file goes, and every
# directory the installs made, even after a second install over the first;
# a directory that was there before stays, and so does what it holds. (The
# staged installs above are recorded too, with DESTDIR in front: their
# files are gone already.)
before=$work/uninstall-prefix
mkdir -p "$before/bin" "$before/share/man"
touch "$before/bin/other"
cmake --install "$build_dir" --prefix "$before" >/dev/null
cmake --install "$build_dir" --prefix "$before" >/dev/null
run cmake --build "$build_dir" --target uninstall
expect_status "uninstall: the uninstall target" 0
expect "uninstall: the files and the directories the install made are gone, the others stay" \
    <(cd "$before" && find . | sort) ".
./bin
./bin/other
./share
./share/man
"
check "uninstall: its records of the files installed and the directories made are gone" \
    test ! -e "$build_dir/install_files.txt" -a ! -e "$build_dir/install_directories.txt"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
check "install: the manual page is the configured doc/freshtree.1" \
    cmp -s "$build_dir/doc/freshtree.1" "$prefix/share/man/man1/freshtree.1"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
check "install: the manual page's header carries version $version and a date" \
    grep -Eq "^\.TH FRESHTREE 1 [0-9]{4}-[0-9]{2}-[0-9]{2} \"freshtree $version\" " \
    "$prefix/share/man/man1/freshtree.1"

program=$prefix/bin/freshtree

# A small tree. Sorted, the root holds .hidden, B.txt, a.txt, cut.txt, ns.txt,
# old.txt, sub and zzz; cut.txt is dated exactly at the 2021-01-01 cutoff,
# ns.txt one nanosecond before it, and the directory zzz is older than the
# cutoff although its file is newer.
tree=$work/tree
mkdir -p "$tree/sub" "$tree/zzz"
for f in .hidden B.txt a.txt cut.txt ns.txt old.txt sub/c.txt sub/x.txt zzz/new.txt; do
    echo "$f" >"$tree/$f"
done
new='2021-03-01 12:00:00 UTC'
touch -d "$new" "$tree/.hidden" "$tree/B.txt" "$tree/a.txt" "$tree/sub/c.txt" \
    "$tree/sub/x.txt" "$tree/zzz/new.txt" "$tree/sub"
touch -d '2021-01-01 00:00:00 UTC' "$tree/cut.txt"
touch -d '2020-12-31 23:59:59.999999999 UTC' "$tree/ns.txt"
touch -d '2019-05-05 00:00:00 UTC' "$tree/old.txt" "$tree/zzz"

text_tree='├── B.txt
├── a.txt
├── cut.txt
├── sub
│   ├── c.txt
│   └── x.txt
1 directories, 5 files
'
# The cutoff is a UTC day: hosts far ahead of and behind UTC see the same tree.
for zone in UTC UTC-14 UTC+12; do
    run env TZ="$zone" "$program" "$tree" 2021-01-01
    expect "installed program: text tree (TZ=$zone)" "$work/out" "${text_tree}"
    expect "installed program: text tree writes no error (TZ=$zone)" "$work/err" ""
    expect_status "installed program: text tree exit status (TZ=$zone)" 0
done

run "$program" -h
expect "installed program: -h usage text" "$work/err" "Usage of $program:
  -j	Output as JSON file
"
expect "installed program: -h writes nothing on standard output" "$work/out" ""
expect_status "installed program: -h exit status" 0

run "$program" "$tree" 2021-02-30
header='ERROR: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^/ ]+:[0-9]+: '
if [[ $(wc -l <"$work/err") -eq 2 ]] &&
   grep -Eqx "${header}Format:2006-01-02" <(sed -n 1p "$work/err") &&
   grep -Eqx "${header}parsing time \"2021-02-30\": day out of range" <(sed -n 2p "$work/err"); then
    pass "installed program: bad date error lines"
else
    fail "installed program: bad date error lines"
    sed 's/^/      /' "$work/err"
fi
expect "installed program: bad date writes nothing on standard output" "$work/out" ""
expect_status "installed program: bad date exit status" 2

mkdir "$work/empty"
(cd "$work/empty" && run "$program" -j)
expect "installed program: -j in an empty directory, summary" "$work/out" "0 directories, 0 files
"
expect "installed program: -j in an empty directory, output.json" "$work/empty/output.json" '{
    "Name": ".",
    "Files": [],
    "Folders": {}
}'
cd "$work"
run "$program" -j tree
cd - >/dev/null
expect "installed program: -j tree, summary" "$work/out" "2 directories, 8 files
"
expect "installed program: -j tree, no error" "$work/err" ""
expect_status "installed program: -j tree, exit status" 0
expect "installed program: -j tree, output.json" "$work/output.json" '{
    "Name": "tree",
    "Files": [
        {
            "Name": "B.txt"
        },
        {
            "Name": "a.txt"
        },
        {
            "Name": "cut.txt"
        },
        {
            "Name": "ns.txt"
        },
        {
            "Name": "old.txt"
        }
    ],
    "Folders": {
        "sub": {
            "Name": "sub",
            "Files": [
                {
                    "Name": "c.txt"
                },
                {
                    "Name": "x.txt"
                }
            ],
            "Folders": {}
        },
        "zzz": {
            "Name": "zzz",
            "Files": [
                {
                    "Name": "new.txt"
                }
            ],
            "Folders": {}
        }
    }
}'

# --- 2. the Debian package --------------------------------------------------
arch=$(dpkg --print-architecture)
deb=$build_dir/freshtree_${version}_${arch}.deb
# cpack copies the package out only when its bytes differ from the file
# already there, and a second package from one commit has the same bytes:
# the old one goes first, so that what is checked is this run's.
rm -f "$deb"
(umask 022 && cd "$build_dir" && cpack) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
if [[ -f $deb ]]; then
    pass "cpack: made $(basename "$deb")"

    dpkg-deb -c "$deb" >"$work/contents"
    echo "      dpkg-deb -c $(basename "$deb"):"
    sed 's/^/        /' "$work/contents"
    files=$(awk '$1 !~ /^d/ { print $6 }' "$work/contents" | sort)
    expect "package: holds exactly what is installed, the manual page compressed" \
        <(printf '%s\n' "$files") "./usr/bin/freshtree
./usr/share/bash-completion/completions/freshtree
./usr/share/doc/freshtree/README.md
./usr/share/doc/freshtree/changelog.gz
./usr/share/doc/freshtree/copyright
./usr/share/doc/freshtree/output-file.md
./usr/share/fish/vendor_completions.d/freshtree.fish
./usr/share/man/man1/freshtree.1.gz
./usr/share/zsh/vendor-completions/_freshtree
"
    check "package: usr/bin/freshtree is root's, mode 0755" \
        grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/freshtree$' "$work/contents"

    field() { dpkg-deb -f "$deb" "$1"; }
    check "package: Package '$(field Package)' is freshtree" test "$(field Package)" = freshtree
    check "package: Version '$(field Version)' is $version" test "$(field Version)" = "$version"
    check "package: Architecture '$(field Architecture)' is $arch" \
        test "$(field Architecture)" = "$arch"
    check "package: Section '$(field Section)' is utils" test "$(field Section)" = utils
    check "package: Maintainer '$(field Maintainer)'" test -n "$(field Maintainer)"
    check "package: Description has a synopsis and an extended part" \
        test "$(field Description | wc -l)" -ge 2
    depends=$(field Depends)
    check "package: Depends '$depends' names libc6" \
        grep -Eq '(^|, )libc6( |,|$)' <<<"$depends"

    dpkg-deb -x "$deb" "$work/unpacked"
    run "$work/unpacked/usr/bin/freshtree" "$tree" 2021-01-01
    expect "package: its program prints the text tree" "$work/out" "${text_tree}"
    check "package: its manual page is the configured doc/freshtree.1, compressed" \
        cmp -s <(zcat "$work/unpacked/usr/share/man/man1/freshtree.1.gz") "$build_dir/doc/freshtree.1"
else
    fail "cpack: no $deb"
    sed 's/^/      /' "$work/cpack.log"
fi

# --- 3. the manual page -----------------------------------------------------
page=$build_dir/doc/freshtree.1
# The default device, and the two that man uses on terminals.
for options in "-man -ww -z" "-man -ww -z -Tutf8" "-man -ww -z -Tascii"; do
    # shellcheck disable=SC2086 # the options are meant to split
    groff $options "$page" 2>"$work/groff.err" || true
    if [[ -s $work/groff.err ]]; then
        fail "man page: groff $options warns"
        sed 's/^/      /' "$work/groff.err"
    else
        pass "man page: groff $options prints no warning"
    fi
done

pages=("$page" "$prefix/share/man/man1/freshtree.1")
[[ -f $work/unpacked/usr/share/man/man1/freshtree.1.gz ]] &&
    pages+=("$work/unpacked/usr/share/man/man1/freshtree.1.gz")
for p in "${pages[@]}"; do
    label=${p#"$work"/}
    status=0
    LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat man --warnings -l "$p" \
        >"$work/man.out" 2>"$work/man.err" || status=$?
    if [[ $status -ne 0 || -s $work/man.err ]]; then
        fail "man page: man -l $label (status $status)"
        sed 's/^/      /' "$work/man.err"
        continue
    fi
    missing_sections=()
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES "EXIT STATUS" DIAGNOSTICS \
                   EXAMPLES NOTES BUGS; do
        grep -qx "$section" "$work/man.out" || missing_sections+=("$section")
    done
    if ((${#missing_sections[@]})); then
        fail "man page: man -l $label lacks ${missing_sections[*]}"
    elif ! grep -q '^FRESHTREE(1) ' "$work/man.out" || ! grep -q '├── README' "$work/man.out"; then
        fail "man page: man -l $label header or tree characters"
    else
        pass "man page: man -l $label renders ($(wc -l <"$work/man.out") lines, all sections)"
    fi
done

# --- 4. uninstall beside the package ----------------------------------------
# cpack installs into its staging tree with the same rules; what the
# uninstall target removes is still the install into the prefix, not the
# package's files, which dpkg owns.
if [[ $(id -u) -ne 0 ]]; then
    pass "uninstall beside the package: not checked, dpkg -i needs root"
elif dpkg-query -W -f '${Status}' freshtree 2>/dev/null | grep -q ' installed$'; then
    pass "uninstall beside the package: not checked, a freshtree package is installed already"
elif [[ ! -f $deb ]]; then
    fail "uninstall beside the package: no package to install"
else
    beside=$work/beside-prefix
    mkdir -p "$beside/bin"
    touch "$beside/bin/other"
    listing() { (cd "$beside" && find . -printf '%M %p\n' | sort); }
    listing >"$work/beside-before"
    cmake --install "$build_dir" --prefix "$beside" >/dev/null
    rm -f "$deb"
    (umask 022 && cd "$build_dir" && cpack) >"$work/cpack-beside.log" 2>&1 ||
        { cat "$work/cpack-beside.log"; fail "uninstall beside the package: cpack"; }
    package_installed=1
    run dpkg -i "$deb"
    expect_status "uninstall beside the package: dpkg -i" 0
    run cmake --build "$build_dir" --target uninstall
    expect_status "uninstall beside the package: the uninstall target" 0
    listing >"$work/beside-after"
    expect "uninstall beside the package: the prefix is as before the install" \
        "$work/beside-after" "$(cat "$work/beside-before")
"
    run dpkg --verify freshtree
    expect "uninstall beside the package: dpkg --verify freshtree finds every file as installed" \
        "$work/out" ""
    expect_status "uninstall beside the package: dpkg --verify exit status" 0
    run dpkg -r freshtree
    expect_status "uninstall beside the package: dpkg -r" 0
    package_installed=0
fi

if ((failures)); then
    echo "install check: $failures failed"
    exit 1
fi
echo "install check: all passed"
