#!/usr/bin/env bash
# Checks that the README's commands work as shown:
#   1. every script the README names is tracked as executable (mode 100755)
#      when it begins with "#!", and every one the README shows as a command
#      begins with "#!" and is executable;
#   2. the shell blocks marked runnable run as shown, in order, in one bash
#      in a scratch clone of the tracked files as they are now (changes not
#      yet committed included). A marker is an HTML comment on the line
#      before the block:
#         <!-- ci: run -->           run here;
#         <!-- ci: run as root -->   run here as root, in a private mount
#                                    namespace where /usr/local is a scratch
#                                    copy and /usr, /var/lib, /var/cache and
#                                    /var/log take their writes on overlays,
#                                    so installing there, with cmake or
#                                    dpkg, leaves the machine as it was;
#                                    skipped, saying so, when not root or
#                                    unshare or the overlays are refused;
#         <!-- ci: run release -->   run by the release stage of .ci/run in
#                                    the checkout itself (`.ci/readme-check.sh
#                                    --print release` prints it); not here;
#      and the switch paragraph's examples behave as it says;
#   3. the test suite registers the property test without python3, and
#      reports it skipped with its reason, on the console of the README's
#      ctest command;
#   4. a build tree reconfigured with -DFRESHTREE_TESTS=OFF lists no tests;
#   5. the README links every page in doc/ (links to pages not yet in the
#      tree are not checked);
#   6. the figures the documents give for the program's constants and
#      environment variables are the source's (.ci/facts-check.py);
#   7. the README's and the manual page's examples print what they show,
#      but for the date and time of an error line (.ci/examples-check.py,
#      with the program the README's block built).
# Usage: .ci/readme-check.sh             all checks
#        .ci/readme-check.sh --print KIND   prints the blocks marked KIND
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readme=$source_dir/README.md

# blocks KIND: the shell blocks of README.md marked "ci: KIND", one after the other.
blocks() {
    awk -v kind="$1" '
        $0 == "<!-- ci: " kind " -->" { armed = 1; next }
        armed && /^```sh$/ { inside = 1; armed = 0; next }
        inside && /^```$/ { inside = 0; print ""; next }
        inside { print; next }
        { armed = 0 }
    ' "$readme"
}

if [[ ${1:-} == --print ]]; then
    [[ $# -eq 2 ]] || { echo "usage: $0 --print run|'run as root'|'run release'" >&2; exit 2; }
    blocks "$2"
    exit 0
fi
[[ $# -eq 0 ]] || { echo "usage: $0 [--print KIND]" >&2; exit 2; }

failures=0
pass() { printf 'ok    %s\n' "$*"; }
fail() { printf 'FAIL  %s\n' "$*"; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- 1. scripts the README names ---------------------------------------------
cd "$source_dir"
mapfile -t named < <(grep -oE '(\./)?[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)+' "$readme" | sed 's:^\./::' | sort -u)
# Shown as a command: the first word of a line in a shell block, or of a
# code span that holds a command line (`.ci/install-check.sh build`).
mapfile -t commands < <(
    { awk '/^ *```sh$/ { inside = 1; next } /^ *```$/ { inside = 0 } inside' "$readme" |
          sed -E 's/^[ (]*//; s/^([A-Z_]+=[^ ]* )*//' | awk '{ print $1 }'
      grep -oE '`[^` ]+ [^`]+`' "$readme" | tr -d '`' | awk '{ print $1 }'
    } | grep -E '^(\./)?[A-Za-z0-9_.-]+/[A-Za-z0-9_./-]+$' | sed 's:^\./::' | sort -u)
checked=0
for path in "${named[@]}"; do
    git ls-files --error-unmatch -- "$path" >/dev/null 2>&1 || continue
    [[ -f $path ]] || continue
    shown=0
    printf '%s\n' "${commands[@]}" | grep -qxF -- "$path" && shown=1
    mode=$(git ls-files -s -- "$path" | cut -d' ' -f1)
    if [[ $(head -c 2 "$path") == '#!' ]]; then
        checked=$((checked + 1))
        if [[ $mode == 100755 && -x $path ]]; then
            pass "script $path is executable"
        else
            fail "script $path begins with #! but is mode $mode (git update-index --chmod=+x $path)"
        fi
    elif ((shown)); then
        fail "$path is shown as a command but does not begin with #!"
    fi
done
for path in "${commands[@]}"; do
    case $path in build/* | */freshtree_*) continue ;; esac
    [[ -e $path ]] || fail "the README runs $path, which does not exist"
done
((checked)) || fail "the README names no script at all (the path pattern is wrong)"

# --- 2. runnable blocks ---------------------------------------------------------
clone=$work/clone
git clone -q "$source_dir" "$clone"
git -C "$source_dir" diff --binary HEAD | git -C "$clone" apply --allow-empty
(cd "$source_dir" && git ls-files --others --exclude-standard -z) |
    (cd "$source_dir" && xargs -0r cp --parents -t "$clone")

# One script for all the blocks, in README order, each announced and stopping
# the run at its first failing command.
script=$work/readme-blocks.sh
# The directories a root block's installs write to, each put on an overlay
# inside the namespace (`bash -c "$overlays" _ LAYERS DIRECTORY...`), whose
# writes go below LAYERS.
overlaid=(/usr /var/lib /var/cache /var/log)
overlays='set -e
layers=$1
shift
for dir in "$@"; do
    layer=$layers/${dir//\//_}
    mkdir -p "$layer/upper" "$layer/work"
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
done'
as_root=0
if [[ $(id -u) -eq 0 ]] &&
   unshare --mount --propagation private bash -c "$overlays" _ "$work/probe" "${overlaid[@]}" 2>/dev/null; then
    as_root=1
fi
awk -v as_root="$as_root" '
    /^<!-- ci: run -->$/ { armed = "run"; next }
    /^<!-- ci: run as root -->$/ { armed = as_root ? "run as root" : "skip"; next }
    armed != "" && /^```sh$/ {
        inside = 1; n++
        if (armed == "skip") {
            printf "echo \"== README block %d: SKIPPED (runs as root, in a private mount namespace with overlays)\"\n", n
            skipping = 1
        } else {
            printf "echo \"== README block %d (%s)\"\n", n, armed
        }
        armed = ""; next
    }
    inside && /^```$/ { inside = 0; skipping = 0; next }
    inside && !skipping { print; next }
    { armed = "" }
' "$readme" >"$work/blocks"
{
    echo 'set -euo pipefail'
    echo 'export PAGER=cat MANPAGER=cat MANWIDTH=80 DEBIAN_FRONTEND=noninteractive'
    cat "$work/blocks"
} >"$script"
if ! grep -q '^echo "== README block' "$script"; then
    fail "no runnable block found in the README"
fi

status=0
cd "$clone"
if ((as_root)); then
    # /usr and /var take their writes on overlays, and /usr/local becomes a
    # copy of itself, seen only inside the namespace.
    mkdir "$work/usr-local"
    cp -a /usr/local/. "$work/usr-local/"
    usr_local=$work/usr-local blocks=$script unshare --mount --propagation private \
        bash -c "$overlays"'
mount --bind "$usr_local" /usr/local
exec bash "$blocks"' _ "$work/overlay" "${overlaid[@]}" \
        >"$work/blocks.log" 2>&1 </dev/null || status=$?
else
    bash "$script" >"$work/blocks.log" 2>&1 </dev/null || status=$?
fi
cd "$source_dir"
ran=$(grep -c '^== README block [0-9]* (' "$work/blocks.log" || true)
if [[ $status -eq 0 ]]; then
    pass "README blocks: $ran ran as shown in a scratch clone"
    grep '^== README block' "$work/blocks.log" | sed 's/^/      /'
else
    fail "README blocks: the last one started failed (status $status)"
    tail -n 40 "$work/blocks.log" | sed 's/^/      /'
fi

# The switch paragraph's examples do what it says: the operands are counted
# from the first argument, so a switch that leaves text mode on, or "--",
# takes the directory's place and the date is read from "src".
program=$clone/build/freshtree
for example in "-j=false src 2021-01-01" "-- src 2021-01-01"; do
    if ! grep -qF "\`freshtree $example\`" "$readme"; then
        fail "the README shows \`freshtree $example\` where it explains the switches"
        continue
    fi
    status=0
    # shellcheck disable=SC2086 # the example is split as a shell splits it
    (cd "$clone" && "$program" $example) >"$work/example.out" 2>"$work/example.err" || status=$?
    if [[ $status -eq 2 ]] && grep -q 'parsing time "src"' "$work/example.err"; then
        pass "freshtree $example: the date is read from src (status 2), as the README says"
    else
        fail "freshtree $example: status $status, not the README's account"
        sed 's/^/      /' "$work/example.err"
    fi
done

# --- 3. the property test without python3 --------------------------------------------
if cmake -S "$source_dir" -B "$work/no-python" -G Ninja -DPython3_EXECUTABLE=/nonexistent/python3 \
        >"$work/no-python.log" 2>&1 &&
   ctest --test-dir "$work/no-python" -R '^property_short$' -V >"$work/no-python-ctest.log" 2>&1 &&
   grep -q 'property_short .*Skipped' "$work/no-python-ctest.log" &&
   grep -q 'SKIPPED: the property test .* needs python3' "$work/no-python-ctest.log"; then
    pass "without python3 the property test is registered and skipped with its reason"
else
    fail "without python3 the property test is registered and skipped with its reason"
    tail -n 20 "$work/no-python-ctest.log" "$work/no-python.log" 2>/dev/null | sed 's/^/      /'
fi
# The README's options, without -V: the reason still shows.
ctest --test-dir "$work/no-python" -R '^property_short$' --output-on-failure \
    >"$work/no-python-console.log" 2>&1 || true
if grep -q '^ *property_short: the property test .* needs python3' "$work/no-python-console.log"; then
    pass "ctest --output-on-failure shows why the property test was skipped"
else
    fail "ctest --output-on-failure shows why the property test was skipped"
    sed 's/^/      /' "$work/no-python-console.log"
fi

# --- 4. a tree reconfigured without the tests lists none -----------------------
if cmake -S "$source_dir" -B "$work/tests-off" -G Ninja >"$work/tests-off.log" 2>&1 &&
   cmake -S "$source_dir" -B "$work/tests-off" -G Ninja -DFRESHTREE_TESTS=OFF >>"$work/tests-off.log" 2>&1 &&
   ctest --test-dir "$work/tests-off" -N >"$work/tests-off-ctest.log" 2>&1 &&
   grep -qx 'Total Tests: 0' "$work/tests-off-ctest.log"; then
    pass "a tree reconfigured with -DFRESHTREE_TESTS=OFF lists no tests to ctest"
else
    fail "a tree reconfigured with -DFRESHTREE_TESTS=OFF lists no tests to ctest"
    tail -n 20 "$work/tests-off-ctest.log" "$work/tests-off.log" 2>/dev/null | sed 's/^/      /'
fi

# --- 5. every page in doc/ is linked from the README ---------------------------
for page in "$source_dir"/doc/*.md; do
    [[ -e $page ]] || continue
    name=doc/$(basename "$page")
    if grep -qF "]($name" "$readme"; then
        pass "the README links $name"
    else
        fail "the README does not link $name"
    fi
done

# --- 6. the documents' figures are the source's ---------------------------------
if python3 "$source_dir/.ci/facts-check.py" --root "$source_dir" >"$work/facts.log" 2>&1; then
    pass "the documents' figures for the constants and variables are the source's"
    sed 's/^/      /' "$work/facts.log"
else
    fail "the documents' figures for the constants and variables are the source's"
    sed 's/^/      /' "$work/facts.log"
fi

# --- 7. the examples print what they show -----------------------------------------
if [[ ! -x $program ]]; then
    fail "the examples: $program was not built by the README's blocks"
elif python3 "$source_dir/.ci/examples-check.py" --program "$program" --root "$source_dir" \
        >"$work/examples.log" 2>&1; then
    pass "the README's and the manual page's examples print what they show"
    sed 's/^/      /' "$work/examples.log"
else
    fail "the README's and the manual page's examples print what they show"
    sed 's/^/      /' "$work/examples.log"
fi

if ((failures)); then
    echo "README check: $failures failed"
    exit 1
fi
echo "README check: all passed"
