#!/usr/bin/env bash
# Installs the programs, the library and their files into a scratch prefix,
# moves the installed tree elsewhere, checks that nothing installed points
# back into the build tree, then changes a password with the installed
# pwd_changer against the installed qova-router on loopback, in a clean
# environment whose PATH holds the installed programs and the system's only.
#   install_test.sh BUILD_DIR WORK_DIR LIBDIR
# Under a cross build PWD_TEST_EMULATOR holds the emulator's command, put
# before each installed program; it carries what the emulator needs on its
# command line, out of reach of env -i.
set -euo pipefail
build=$(cd "$1" && pwd) work=$2 libdir=$3
read -r -a emulator <<<"${PWD_TEST_EMULATOR:-}"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work"
installed=$work/installed
# One component at a time: each writes a manifest of its own, so this test
# never races the qovautils install test for install_manifest.txt.
for component in tool libqova libqova_dev router; do
    cmake --install "$build" --prefix "$work/prefix" --component "$component" >/dev/null
done
# Nothing may rely on where it was installed.
mv "$work/prefix" "$installed"

for file in bin/pwd_changer bin/qova-router "$libdir/libqova.so.5" include/qova.h \
    share/man/man1/pwd_changer.1.gz share/man/man8/qova-router.8.gz share/man/man5/qova.ini.5.gz \
    share/bash-completion/completions/pwd_changer share/bash-completion/completions/qova-router \
    lib/systemd/system/qova-router.service share/doc/libqova5/examples/qova.ini \
    share/doc/pwd-changer/copyright share/doc/qova-router/changelog.Debian.gz; do
    [[ -f $installed/$file ]] || fail "not installed: $file"
done
[[ $(readlink "$installed/$libdir/libqova.so") == libqova.so.5 ]] || fail "libqova.so does not link to libqova.so.5"

# No RUNPATH or RPATH but one relative to the program itself.
while IFS= read -r -d '' file; do
    readelf -h "$file" >/dev/null 2>&1 || continue
    paths=$(readelf -d "$file" | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]/\1/p')
    for path in ${paths//:/ }; do
        [[ $path == '$ORIGIN'* ]] || fail "$file searches $path"
    done
done < <(find "$installed" -type f -print0)
runpath=$(readelf -d "$installed/bin/pwd_changer" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[[ $runpath == "\$ORIGIN/../$libdir" ]] || fail "pwd_changer's RUNPATH is '$runpath'"

# The build tree out of reach: no variable of this environment, a PATH of the
# installed programs and the system's.
run=(env -i HOME="$work" PATH="$installed/bin:/usr/bin:/bin")
for program in pwd_changer qova-router; do
    [[ $("${run[@]}" sh -c "command -v $program") == "$installed/bin/$program" ]] || fail "$program not found in PATH"
done
tool=("${emulator[@]}" "$installed/bin/pwd_changer")
router=("${emulator[@]}" "$installed/bin/qova-router")
# The libraries as the program's own dynamic loader finds them (what ldd
# shows, for a program of any architecture).
loaded=$("${run[@]}" LD_TRACE_LOADED_OBJECTS=1 "${tool[@]}" | sed -n 's/.*libqova\.so\.5 => \([^ ]*\).*/\1/p')
[[ $(realpath "$loaded") == $(realpath "$installed/$libdir/libqova.so.5") ]] || fail "pwd_changer loads libqova.so.5 from '$loaded'"

# The router's identity, made by the installed router; the client trusts
# its certificate through QOVA_TLS_CA_FILE, passed through env -i.
"${run[@]}" "${router[@]}" --make-tls --tls-cert "$work/router.crt" --tls-key "$work/router.key" >"$work/tls.out" ||
    fail "--make-tls failed"
grep -q "clients must trust $work/router.crt" "$work/tls.out" || fail "--make-tls said: $(cat "$work/tls.out")"

db=$work/account.db
printf 'old-secret\n' | "${run[@]}" "${router[@]}" --db "$db" --init-password --hash-cost min 2>"$work/init.log" ||
    fail "--init-password: $(cat "$work/init.log")"

# There before the router's shell opens it: the first look must not fail.
: >"$work/router.out"
"${run[@]}" "${router[@]}" --db "$db" --hash-cost min --listen 127.0.0.1:0 \
    --tls-cert "$work/router.crt" --tls-key "$work/router.key" >"$work/router.out" 2>"$work/router.log" </dev/null &
router_pid=$!
trap 'kill "$router_pid" 2>/dev/null || true' EXIT
port=
for _ in $(seq 200); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/router.out")
    [[ -n $port ]] && break
    kill -0 "$router_pid" 2>/dev/null || break
    sleep 0.05
done
[[ -n $port ]] || fail "qova-router did not start: $(cat "$work/router.log")"

status=0
printf '%s\n' old-secret new-secret new-secret |
    "${run[@]}" QOVA_TLS_CA_FILE="$work/router.crt" "${tool[@]}" --host 127.0.0.1 --port "$port" >"$work/tool.out" 2>"$work/tool.err" || status=$?
[[ $status == 0 ]] || fail "pwd_changer exited with $status: $(cat "$work/tool.out" "$work/tool.err")"
grep -qx 'Successful results; Result code: 0; message: Password changed' "$work/tool.out" ||
    fail "no result line: $(cat "$work/tool.out")"

kill "$router_pid"
status=0
wait "$router_pid" || status=$?
[[ $status == 0 ]] || fail "qova-router stopped with $status: $(cat "$work/router.log")"
trap - EXIT

# The change is in the audit trail, after the account's creation.
"${run[@]}" "${router[@]}" --db "$db" --audit >"$work/audit.out" || fail "--audit failed"
# Fields: time, where from, application name, outcome.
[[ $(sed -n 's/^[^ ]* //; s/^127\.0\.0\.1:[0-9]* /LOCAL /p; s/^this-host /HOST /p' "$work/audit.out") == \
    $'HOST "qova-router --init-password" 0\nLOCAL "pwd_changer" 0' ]] ||
    fail "audit trail: $(cat "$work/audit.out")"
echo "installed programs changed the password"
