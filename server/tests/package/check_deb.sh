#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the session service's Debian package from the standalone server build and checks
# what an operator gets: the files and their modes, the conffile, the dependencies, the
# maintainer scripts, Debian's checker (lintian), the licence files, the changelog and the
# manual page, the systemd unit (offline), an install into an empty folder, the
# installed program serving plainly, with TLS and behind Caddy, and the package installed,
# run, backed up, restored, upgraded and removed under systemd in a throwaway container:
# the commands of docs/service.md.
#
# Usage: server/tests/package/check_deb.sh [BUILD_DIR]
#   BUILD_DIR defaults to build-deb at the top of the checkout. JOBS (default 2) sets the
#   build's parallel jobs.
# Needs cmake, dpkg-dev (dpkg-shlibdeps, dpkg-parsechangelog), binutils, curl, jq, openssl,
# sqlite3, iproute2 and man-db; lintian is installed with apt-get when missing. systemd-analyze,
# caddy and systemd-nspawn (with root) are used when present; a check that cannot run here
# says so and why.
# Exit status: 0 when every check that ran passed, 1 otherwise.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../../.." && pwd)
source_dir="$repo/server"
build=${1:-$repo/build-deb}
jobs=${JOBS:-2}
package=vantrel-session-service

failures=0
skips=0
ok() { printf 'ok   - %s\n' "$*"; }
fail() { printf 'FAIL - %s\n' "$*"; failures=$((failures + 1)); }
skip() { printf 'skip - %s\n' "$*"; skips=$((skips + 1)); }
section() { printf '\n== %s\n' "$*"; }
check() { # check DESCRIPTION COMMAND...: ok when the command succeeds
	local what=$1
	shift
	if "$@"; then ok "$what"; else fail "$what"; fi
}
not() { ! "$@"; }
quietly() { "$@" >/dev/null 2>&1; }

work=$(mktemp -d /tmp/vantrel-package-check.XXXXXX)
# Processes this script started and has not yet seen end, by process id.
pids=()
forget() { # forget PID: it has ended
	local kept=() pid
	for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
	pids=("${kept[@]}")
}
cleanup() {
	local pid
	if [ -n "${container_pid:-}" ] && declare -F stop_container >/dev/null; then stop_container; fi
	for pid in "${pids[@]}"; do
		kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
	done
	rm -rf "$work"
}
trap cleanup EXIT

# wait_until SECONDS COMMAND...: polls the command until it succeeds or time runs out.
wait_until() {
	local deadline=$((SECONDS + $1))
	shift
	until "$@"; do
		((SECONDS < deadline)) || return 1
		sleep 0.1
	done
}

# A port nobody listens on, below the range the kernel hands out for port 0 (where the
# service's own port comes from).
free_port() {
	local port _ low
	read -r low _ </proc/sys/net/ipv4/ip_local_port_range
	for _ in $(seq 100); do
		port=$((10000 + RANDOM % (low - 10000)))
		if [ -z "$(ss -Htuln "sport = :$port")" ]; then
			echo "$port"
			return 0
		fi
	done
	return 1
}

missing=()
for program in cmake cpack dpkg dpkg-deb dpkg-shlibdeps dpkg-parsechangelog readelf curl jq openssl sqlite3 ss man; do
	command -v "$program" >/dev/null || missing+=("$program")
done
if ((${#missing[@]})); then
	echo "missing programs: ${missing[*]} (Debian: cmake dpkg-dev binutils curl jq openssl sqlite3 iproute2 man-db)" >&2
	exit 1
fi
# Debian's own checker, which an operator's tools and reviewers run on the package.
if ! command -v lintian >/dev/null; then
	echo "installing lintian (apt-get)"
	if ! DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends lintian >"$work/apt-lintian.log" 2>&1; then
		cat "$work/apt-lintian.log" >&2
		echo "lintian is missing and could not be installed (Debian: apt-get install lintian)" >&2
		exit 1
	fi
fi

# ---------------------------------------------------------------------------------------
section "build (docs/service.md, \"Build the package\")"
version=$(sed -nE 's/^[[:space:]]*project\(vantrel_session_service VERSION ([0-9.]+).*/\1/p' "$source_dir/CMakeLists.txt")
if [ -z "$version" ]; then
	fail "the project's version is read from server/CMakeLists.txt"
	exit 1
fi
rm -f "$build"/${package}_*.deb
if ! cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF >"$work/configure.log" 2>&1; then
	cat "$work/configure.log"
	fail "cmake configures the standalone server build"
	exit 1
fi
if ! cmake --build "$build" -j"$jobs" >"$work/build.log" 2>&1; then
	tail -n 40 "$work/build.log"
	fail "the service builds"
	exit 1
fi
if ! (cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1; then
	cat "$work/cpack.log"
	fail "cpack -G DEB makes the package"
	exit 1
fi
arch=$(dpkg --print-architecture)
deb="$build/${package}_${version}_${arch}.deb"
if [ -f "$deb" ]; then ok "package built: ${deb#"$repo"/}"; else
	fail "cpack wrote $deb"
	ls "$build"/*.deb 2>/dev/null
	exit 1
fi

# ---------------------------------------------------------------------------------------
section "control fields"
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is $package" test "$(field Package)" = "$package"
check "Version is the project's ($version)" test "$(field Version)" = "$version"
check "Architecture is $arch" test "$(field Architecture)" = "$arch"
check "Section is net" test "$(field Section)" = net
check "Maintainer is a name and an address" grep -qE '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' <<<"$(field Maintainer)"
check "Description has a summary and a long text" test "$(field Description | wc -l)" -ge 3
depends=$(field Depends)
echo "     Depends: $depends"
for library in libssl3 libsqlite3-0 libpq5 libutf8proc2 libc6; do
	check "Depends names $library" grep -qE "(^|, )$library( |,|$)" <<<"$depends"
done
check "Depends names no Qt and no Boost runtime library" not grep -qiE 'libqt|libboost' <<<"$depends"

# ---------------------------------------------------------------------------------------
section "files and modes"
dpkg-deb -c "$deb" >"$work/contents"
# "mode owner path" for each regular file, in a fixed order.
awk '$1 ~ /^-/ {print $1, $2, $6}' "$work/contents" | sort -k3 >"$work/files"
cat >"$work/files.expected" <<EOF
-rw-r--r-- root/root ./etc/default/$package
-rw-r--r-- root/root ./lib/systemd/system/$package.service
-rwxr-xr-x root/root ./usr/bin/$package
-rw-r--r-- root/root ./usr/share/doc/$package/examples/Caddyfile.example
-rw-r--r-- root/root ./usr/share/doc/$package/examples/tls-credentials.conf
-rw-r--r-- root/root ./usr/share/doc/$package/service.md
-rw-r--r-- root/root ./usr/share/doc/$package/copyright
-rw-r--r-- root/root ./usr/share/doc/$package/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/$package/THIRD-PARTY
-rw-r--r-- root/root ./usr/share/man/man8/$package.8.gz
EOF
sort -k3 -o "$work/files.expected" "$work/files.expected"
if diff -u "$work/files.expected" "$work/files" >"$work/files.diff"; then
	ok "exactly the expected files, with the expected modes and owners"
else
	fail "the package's files differ from the expected list:"
	cat "$work/files.diff"
fi
check "every directory is drwxr-xr-x root/root" \
	not grep -q . < <(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")' "$work/contents")
check "nothing else (links, devices) in the package" not grep -q . < <(awk '$1 !~ /^[-d]/' "$work/contents")

# ---------------------------------------------------------------------------------------
section "control archive"
dpkg-deb -e "$deb" "$work/control"
check "conffiles lists /etc/default/$package and nothing else" \
	test "$(cat "$work/control/conffiles" 2>/dev/null)" = "/etc/default/$package"
for script in postinst prerm postrm; do
	if [ -f "$work/control/$script" ]; then
		check "$script is mode 0755" test "$(stat -c %a "$work/control/$script")" = 755
		check "$script parses (sh -n)" sh -n "$work/control/$script"
		if command -v shellcheck >/dev/null; then
			check "$script passes shellcheck" shellcheck -s sh "$work/control/$script"
		fi
	else
		fail "$script is in the control archive"
	fi
done
# As debhelper writes them: systemctl for daemon-reload alone, the service stopped through
# deb-systemd-invoke (which asks the local policy), never started or restarted; whether it is
# enabled is left to the operator (the installs below show it).
scripts=("$work/control/postinst" "$work/control/prerm" "$work/control/postrm")
code_lines() { grep -hvE '^[[:space:]]*(#|$)' "$@"; }
check "systemctl is called for daemon-reload only" \
	not grep -E 'systemctl' < <(code_lines "${scripts[@]}" | grep -v 'systemctl --system daemon-reload >/dev/null || true')
check "deb-systemd-invoke only stops the service, in prerm, on removal" \
	test "$(code_lines "${scripts[@]}" | grep -c 'deb-systemd-invoke')" = 1 -a \
	"$(grep -c "^[[:space:]]*deb-systemd-invoke stop '$package.service' >/dev/null || true$" "$work/control/prerm")" = 1
check "deb-systemd-helper tracks the enable state (postinst) and purges its links (postrm)" \
	test "$(grep -c 'deb-systemd-helper update-state' "$work/control/postinst")" = 1 -a \
	"$(grep -c 'deb-systemd-helper purge' "$work/control/postrm")" = 1
# Each call into a running systemd sits under the guard: not in a chroot, nor into another root.
unguarded=$(awk '/^[[:space:]]*if / { guard = $0 } /^[[:space:]]*fi$/ { guard = "" }
	/^[[:space:]]*(systemctl|deb-systemd-invoke) / && guard !~ /-d \/run\/systemd\/system/ { print FILENAME ":" FNR ": " $0 }' "${scripts[@]}")
check "every systemctl and deb-systemd-invoke is under [ -d /run/systemd/system ]" test -z "$unguarded"
[ -z "$unguarded" ] || echo "$unguarded"

# ---------------------------------------------------------------------------------------
section "lintian (Debian's checker)"
# Errors and warnings fail; an override in the package is allowed only with its reason on
# the comment line above it. Informational tags are printed, not judged.
lintian_version=$(lintian --version 2>/dev/null)
if lintian --fail-on error,warning --display-info --show-overrides "$deb" >"$work/lintian.log" 2>&1; then
	ok "$lintian_version: no error, no warning"
else
	fail "$lintian_version reports errors or warnings:"
fi
grep -E '^[EWIPNXO]: ' "$work/lintian.log" | sed 's/^/     /'
overrides="$work/extracted-control-overrides"
dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/lintian/overrides/$package" >"$overrides" 2>/dev/null || : >"$overrides"
unexplained=$(awk '/^[[:space:]]*#/ { reason = 1; next } /^[[:space:]]*$/ { reason = 0; next } !reason { print } { reason = 0 }' "$overrides")
check "every lintian override has its reason above it ($(grep -cvE '^[[:space:]]*(#|$)' "$overrides") overrides)" test -z "$unexplained"
[ -z "$unexplained" ] || echo "$unexplained"

# ---------------------------------------------------------------------------------------
section "licence, changelog and manual page"
doc="$work/extracted/usr/share/doc/$package"
# Extracted here already for the later sections; the doc files are read from it.
dpkg-deb -x "$deb" "$work/extracted"
check "copyright is in Debian's machine-readable format" \
	grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright"
check "copyright puts the whole work under Apache-2.0, its text in common-licenses" \
	bash -c 'grep -A2 -x "Files: \*" "$1" | grep -qx "License: Apache-2.0" && grep -q "/usr/share/common-licenses/Apache-2.0" "$1"' _ "$doc/copyright"
check "THIRD-PARTY is the source tree's" cmp -s "$doc/THIRD-PARTY" "$repo/THIRD-PARTY"
check "changelog.gz is gzip without a name or time in its header" \
	test "$(od -An -tx1 -j3 -N5 "$doc/changelog.gz" | tr -d ' ')" = 0000000000
changelog_version=$(zcat "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version 2>/dev/null)
check "the changelog's latest entry is this version ($changelog_version)" test "$changelog_version" = "$version"
man_page="$work/extracted/usr/share/man/man8/$package.8.gz"
man_warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$man_page" 2>&1 >/dev/null)
check "man renders the page without a warning" test -z "$man_warnings"
[ -z "$man_warnings" ] || echo "$man_warnings"

# ---------------------------------------------------------------------------------------
section "program in the package"
binary="$work/extracted/usr/bin/$package"
if readelf -d "$binary" | grep -qE 'RPATH|RUNPATH'; then
	fail "the program carries no RPATH/RUNPATH into the build tree"
	readelf -d "$binary" | grep -E 'RPATH|RUNPATH'
else
	ok "the program carries no RPATH/RUNPATH"
fi
check "the program is stripped of debug sections" not grep -q '\.debug_' < <(readelf -S "$binary")

# ---------------------------------------------------------------------------------------
section "cmake --install (always into a scratch folder, DESTDIR)"
staged="$work/staged"
if DESTDIR="$staged" cmake --install "$build" >"$work/install.log" 2>&1; then
	(cd "$staged" && find . -type f | sort) >"$work/staged.files"
	check "the default install gives the package's files" diff -u <(awk '{print $3}' "$work/files.expected" | sort) "$work/staged.files"
else
	fail "cmake --install with the default prefix:"
	cat "$work/install.log"
fi
if DESTDIR="$work/refused" cmake --install "$build" --prefix /opt/vantrel >"$work/install-refused.log" 2>&1; then
	fail "an install with --prefix /opt/vantrel is refused"
else
	check "an install with --prefix /opt/vantrel is refused, naming the way out" grep -q -- '--component program' "$work/install-refused.log"
	check "the refused install wrote nothing" test ! -e "$work/refused"
fi
if DESTDIR="$work/program-only" cmake --install "$build" --prefix /opt/vantrel --component program >"$work/install-program.log" 2>&1; then
	check "--component program installs the program alone" \
		test "$(cd "$work/program-only" && find . -type f)" = "./opt/vantrel/bin/$package"
else
	fail "cmake --install --component program:"
	cat "$work/install-program.log"
fi

# ---------------------------------------------------------------------------------------
section "systemd unit (offline)"
unit="$work/extracted/lib/systemd/system/$package.service"
if ! command -v systemd-analyze >/dev/null; then
	skip "systemd-analyze is not installed (Debian: systemd): the unit was not verified"
else
	# A unit known to be right first: if even that fails, systemd-analyze cannot work here
	# (some versions need a running systemd) and its verdict on ours means nothing.
	mkdir -p "$work/units/control" "$work/units/ours/$package.service.d"
	printf '[Service]\nExecStart=/bin/true\n' >"$work/units/control/package-check-control.service"
	if ! systemd-analyze verify "$work/units/control/package-check-control.service" >"$work/units/control.log" 2>&1 ||
		[ -s "$work/units/control.log" ]; then
		skip "systemd-analyze verify fails on a minimal correct unit here, so the unit was not verified:"
		sed 's/^/     /' "$work/units/control.log"
	else
		# The program is not installed on this machine: the copies name the extracted one.
		sed "s|/usr/bin/$package|$binary|g" "$unit" >"$work/units/ours/$package.service"
		sed "s|/usr/bin/$package|$binary|g" "$work/extracted/usr/share/doc/$package/examples/tls-credentials.conf" \
			>"$work/units/ours/$package.service.d/tls.conf"
		check "ExecStart was the only line the copy changed" \
			test "$(diff "$unit" "$work/units/ours/$package.service" | grep -c '^>')" = 1
		# Warnings (an unknown key, a bad value) leave the exit status 0: any output fails.
		if systemd-analyze verify "$work/units/ours/$package.service" >"$work/units/verify.log" 2>&1 &&
			[ ! -s "$work/units/verify.log" ]; then
			ok "systemd-analyze verify: the unit and the TLS drop-in example, no warnings"
		else
			fail "systemd-analyze verify on the unit and the TLS drop-in example:"
			sed 's/^/     /' "$work/units/verify.log"
		fi
		rm "$work/units/ours/$package.service.d/tls.conf"
		if systemd-analyze security --offline=yes --threshold=20 --no-pager \
			"$work/units/ours/$package.service" >"$work/units/security.log" 2>&1; then
			ok "systemd-analyze security: $(grep -oE 'exposure level for [^:]+: [0-9.]+ [A-Z]+' "$work/units/security.log")"
		elif grep -qiE 'unrecognized option|unknown option' "$work/units/security.log"; then
			skip "this systemd-analyze has no offline security check (systemd 250 or later)"
		else
			fail "systemd-analyze security: exposure above 2.0:"
			grep -E '^✗|exposure' "$work/units/security.log" | sed 's/^/     /'
		fi
	fi
fi

# The settings the service depends on, as written (not only accepted).
# shellcheck disable=SC2016 # ${STATE_DIRECTORY} is the unit's, not ours
for line in 'DynamicUser=yes' 'StateDirectory=vantrel-session-service' 'StateDirectoryMode=0700' \
	'ExecStart=/usr/bin/vantrel-session-service --data ${STATE_DIRECTORY}' \
	'EnvironmentFile=-/etc/default/vantrel-session-service' 'CapabilityBoundingSet=' 'UMask=0077' \
	'LimitNOFILE=1048576' 'KillSignal=SIGTERM' 'TimeoutStopSec=15' 'Restart=always' \
	'RestartPreventExitStatus=2' 'Type=notify' 'NotifyAccess=main' 'WatchdogSec=30s'; do
	check "unit says $line" grep -qxF "$line" "$unit"
done

# ---------------------------------------------------------------------------------------
section "install into a throwaway root (dpkg --root)"
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
# The maintainer scripts run outside a chroot with DPKG_ROOT set: they touch nothing of
# this machine. The libraries come from this machine, so dependencies are not checked.
dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root "$@"; }
if dpkg_root -i "$deb" >"$work/dpkg-install.log" 2>&1; then
	ok "dpkg -i into the throwaway root"
else
	fail "dpkg -i into the throwaway root:"
	cat "$work/dpkg-install.log"
fi
check "dpkg reports it installed" grep -qx 'Status: install ok installed' <(dpkg --root="$root" -s "$package" 2>/dev/null)
check "installing enabled nothing" test -z "$(find "$root/etc/systemd" -name "$package.service" 2>/dev/null)"
check "dpkg registered the conffile" grep -qE "^ /etc/default/$package [0-9a-f]{32}$" <(dpkg --root="$root" -s "$package" 2>/dev/null)
installed="$root/usr/bin/$package"
if "$installed" --help >"$work/help.txt" 2>&1; then
	ok "the installed program runs: --help exits 0"
	for flag in --listen --data --tls-cert --tls-key --trusted-proxy --request-expiry --code-lifetime --version; do
		check "--help names $flag" grep -qF -- "$flag" "$work/help.txt"
	done
	# The manual page is written by hand: its OPTIONS must name the options and variables
	# --help names, no more and no fewer.
	zcat "$man_page" | sed 's/\\-/-/g' | sed -n '/^\.SH OPTIONS/,/^\.SH /p' >"$work/man.txt"
	for kind in "options:--[a-z][a-z-]*" "variables:VANTREL_[A-Z_]*"; do
		pattern=${kind#*:}
		if diff -u <(grep -oE -- "$pattern" "$work/help.txt" | sort -u) <(grep -oE -- "$pattern" "$work/man.txt" | sort -u) \
			>"$work/man.diff"; then
			ok "the manual page names the same ${kind%%:*} as --help ($(grep -oE -- "$pattern" "$work/help.txt" | sort -u | wc -l))"
		else
			fail "the manual page and --help differ (- only in --help, + only in the page):"
			sed 's/^/     /' "$work/man.diff"
		fi
	done
else
	fail "the installed program runs --help:"
	cat "$work/help.txt"
fi
check "--version names the package's version ($version)" grep -qF "$version" <("$installed" --version 2>&1)
"$installed" --listen nowhere --data "$work/never" >"$work/bad-setting.log" 2>&1
rc=$?
check "a bad setting stops it with exit status 2 (got $rc)" test "$rc" = 2
check "... with a message naming the setting" grep -qF -- --listen "$work/bad-setting.log"
check "... and makes no data folder" test ! -e "$work/never"

# ---------------------------------------------------------------------------------------
section "the installed program serving (plain HTTP, backup, logs, SIGTERM)"
# start_service NAME ARGS...: starts the installed program, its stderr in $work/NAME.log;
# sets service_pid and service_url once it says where it listens.
start_service() {
	local name=$1
	shift
	"$installed" "$@" 2>"$work/$name.log" &
	service_pid=$!
	pids+=("$service_pid")
	if ! wait_until 20 grep -qE '^listening on https?://' "$work/$name.log"; then
		service_url=
		return 1
	fi
	service_url=$(grep -oE '^listening on https?://[^ ]+' "$work/$name.log" | head -n1 | sed 's/^listening on //')
}
# stop_service: SIGTERM, then the exit status within the unit's TimeoutStopSec.
stop_service() {
	kill -TERM "$service_pid"
	local rc=0
	if ! wait_until 15 not kill -0 "$service_pid" 2>/dev/null; then
		kill -KILL "$service_pid"
		wait "$service_pid" 2>/dev/null
		rc=124
	else
		wait "$service_pid" || rc=$?
	fi
	forget "$service_pid"
	return "$rc"
}
json_post() { # json_post URL BODY [curl options...]
	local url=$1 body=$2
	shift 2
	curl -sS --max-time 10 -H 'Content-Type: application/json' --data-binary "$body" "$@" "$url"
}

marker="packagecheck-$RANDOM$RANDOM"
data="$work/data"
secrets=()
if start_service plain --listen 127.0.0.1:0 --data "$data" --trusted-proxy 127.0.0.1,::1; then
	ok "it says where it listens: $service_url"
	health=$(curl -sS --max-time 10 -w ' %{http_code}' "$service_url/healthz")
	check "GET /healthz answers 200 {\"status\":\"ok\"}" test "$health" = '{"status":"ok"} 200'
	check "sessions.db is in the data folder" test -f "$data/sessions.db"

	created=$(json_post "$service_url/shutdown/session/create" "{\"streamer_name\":\"$marker\",\"shutdown_delay_sec\":5}")
	token=$(jq -r '.streamer_token // empty' <<<"$created")
	code=$(jq -r '.manager_code // empty' <<<"$created")
	check "a session is created" test -n "$token" -a -n "$code"
	# The status call carries the token in its query; a forwarded address from this
	# (trusted) peer is the client's.
	status=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -H 'X-Forwarded-For: 198.51.100.23' \
		"$service_url/shutdown/session/status?streamer_token=$token")
	check "the status call answers 200" test "$status" = 200
	joined=$(json_post "$service_url/api/manager/join" "{\"manager_code\":\"$code\",\"manager_name\":\"pkg\"}")
	manager_token=$(jq -r '.manager_token // empty' <<<"$joined")
	check "a manager joins with the code" test -n "$manager_token"
	secrets+=("$token" "$code" "${code//-/}" "$manager_token")

	# Backups while it runs, the command of docs/service.md.
	mkdir -p "$work/backup"
	if (umask 077 && sqlite3 "$data/sessions.db" ".backup '$work/backup/sessions.db'") 2>"$work/backup.log"; then
		check "the backup file is mode 0600" test "$(stat -c %a "$work/backup/sessions.db")" = 600
		check "the backup passes PRAGMA integrity_check" test "$(sqlite3 "$work/backup/sessions.db" 'PRAGMA integrity_check;')" = ok
		check "the backup holds the session just created" grep -qF "$marker" <(sqlite3 "$work/backup/sessions.db" .dump)
	else
		fail "sqlite3 .backup of the running database:"
		cat "$work/backup.log"
	fi
	health=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "$service_url/healthz")
	check "the service still answers after the backup" test "$health" = 200

	stop_service
	rc=$?
	check "SIGTERM: it exits 0 within 15 s (exit status $rc)" test "$rc" = 0
	grep -vE '^(listening on|stopping|no --public-url|no --client-installer)' "$work/plain.log" >"$work/plain.requests"
	check "one log line per request (5 requests)" test "$(wc -l <"$work/plain.requests")" = 5
	check "a log line holds the client's address and no query: GET /shutdown/session/status" \
		grep -qE ' 198\.51\.100\.23 GET /shutdown/session/status 200 ' "$work/plain.requests"
else
	fail "the installed program starts and says where it listens:"
	cat "$work/plain.log"
fi

# ---------------------------------------------------------------------------------------
section "built-in TLS with a self-signed certificate (docs/service.md)"
tls="$work/tls"
mkdir -p "$tls"
# The command of docs/service.md, in a folder of its own.
if (cd "$tls" && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
	-subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
	-keyout key.pem -out cert.pem) >"$work/openssl.log" 2>&1; then
	ok "openssl made a self-signed certificate"
	check "the key is readable by its owner only" test "$(stat -c %a "$tls/key.pem")" = 600
	if start_service tls --listen 127.0.0.1:0 --data "$work/data-tls" --tls-cert "$tls/cert.pem" --tls-key "$tls/key.pem"; then
		check "it says https: $service_url" grep -q '^https://' <<<"$service_url"
		port=${service_url##*:}
		health=$(curl -sS --max-time 10 --cacert "$tls/cert.pem" -w ' %{http_code}' "https://localhost:$port/healthz")
		check "GET https://localhost:$port/healthz answers 200 with the certificate trusted" test "$health" = '{"status":"ok"} 200'
		check "plain HTTP on the TLS port gets no answer" not curl -s --max-time 5 -o /dev/null "http://127.0.0.1:$port/healthz"
		check "TLS 1.2 is served" grep -q 'Protocol *: TLSv1.2' \
			< <(openssl s_client -connect "127.0.0.1:$port" -servername localhost -tls1_2 </dev/null 2>/dev/null)
		stop_service
		check "SIGTERM: it exits 0" test $? = 0
	else
		fail "the program starts with --tls-cert and --tls-key:"
		cat "$work/tls.log"
	fi
else
	fail "openssl req makes the self-signed certificate:"
	cat "$work/openssl.log"
fi

# ---------------------------------------------------------------------------------------
section "Caddy in front (packaging/Caddyfile.example)"
example="$work/extracted/usr/share/doc/$package/examples/Caddyfile.example"
if ! command -v caddy >/dev/null; then
	skip "caddy is not installed (Debian: apt-get install caddy): the Caddyfile example was not checked"
else
	echo "     $(caddy version)"
	caddy_env=(env HOME="$work/caddy-home" XDG_DATA_HOME="$work/caddy-home/data" XDG_CONFIG_HOME="$work/caddy-home/config")
	mkdir -p "$work/caddy-home"
	if "${caddy_env[@]}" caddy validate --adapter caddyfile --config "$example" >"$work/caddy-validate.log" 2>&1; then
		ok "caddy validate accepts the example"
	else
		fail "caddy validate on the example:"
		tail -n 5 "$work/caddy-validate.log"
	fi
	if "${caddy_env[@]}" caddy adapt --adapter caddyfile --config "$example" >"$work/caddy.json" 2>"$work/caddy-adapt.log"; then
		ok "caddy adapt turns the example into JSON"
		# Both loggers: the access log and Caddy's own, where a failed proxy attempt lands.
		for logger in default log0; do
			check "logger $logger drops the query of request>uri" test "$(jq -r --arg l "$logger" \
				'.logging.logs[$l].encoder | select(.format == "filter") | .fields["request>uri"] | "\(.filter) \(.regexp) \(.value)"' "$work/caddy.json")" = 'regexp \?.*$ ?REDACTED'
			check "logger $logger drops the Referer header" test "$(jq -r --arg l "$logger" \
				'.logging.logs[$l].encoder.fields["request>headers>Referer"].filter' "$work/caddy.json")" = delete
		done
		check "the site proxies to 127.0.0.1:8787" test "$(jq -r '[.. | .upstreams? // empty | .[].dial] | join(",")' "$work/caddy.json")" = 127.0.0.1:8787
	else
		fail "caddy adapt on the example:"
		cat "$work/caddy-adapt.log"
	fi

	# The example run for real on this machine: its log settings as written; the site name
	# becomes localhost with Caddy's own local CA, the ports free ones, the admin API off.
	https_port=$(free_port)
	http_port=$(free_port)
	while [ "$http_port" = "$https_port" ]; do http_port=$(free_port); done
	if start_service behind-caddy --listen 127.0.0.1:0 --data "$work/data-caddy" --trusted-proxy 127.0.0.1,::1; then
		upstream=${service_url#http://}
		awk -v https="$https_port" -v http="$http_port" -v upstream="$upstream" '
			$0 == "{" { print; print "\tadmin off"; print "\tlocal_certs"; print "\tskip_install_trust";
				print "\thttps_port " https; print "\thttp_port " http; print "\tauto_https disable_redirects"; next }
			$0 == "example.org {" { print "localhost {"; print "\tbind 127.0.0.1"; next }
			{ sub(/reverse_proxy 127\.0\.0\.1:8787/, "reverse_proxy " upstream); print }' "$example" >"$work/Caddyfile.local"
		check "the local variant differs from the example only in the site, ports and upstream" \
			test "$(diff "$example" "$work/Caddyfile.local" | grep -c '^[<>]')" = 11
		"${caddy_env[@]}" caddy run --adapter caddyfile --config "$work/Caddyfile.local" >"$work/caddy.out" 2>"$work/caddy.err" &
		caddy_pid=$!
		pids+=("$caddy_pid")
		site="https://localhost:$https_port"
		ca="$work/caddy-home/data/caddy/pki/authorities/local/root.crt"
		caddy_curl() { curl -sS --max-time 10 --cacert "$ca" "$@"; }
		caddy_ready() { test -f "$ca" && curl -s --max-time 2 --cacert "$ca" -o /dev/null "$site/healthz"; }
		if wait_until 30 caddy_ready; then
			ok "caddy serves $site with its local CA"
			created=$(caddy_curl -H 'Content-Type: application/json' \
				--data-binary "{\"streamer_name\":\"$marker\",\"shutdown_delay_sec\":5}" "$site/shutdown/session/create")
			token=$(jq -r '.streamer_token // empty' <<<"$created")
			code=$(jq -r '.manager_code // empty' <<<"$created")
			check "a session is created through Caddy" test -n "$token" -a -n "$code"
			# A client that claims an address: Caddy replaces the header it was sent.
			status=$(caddy_curl -o /dev/null -w '%{http_code}' -H 'X-Forwarded-For: 203.0.113.77' \
				-H "Referer: $site/?streamer_token=$token" "$site/shutdown/session/status?streamer_token=$token")
			check "the status call through Caddy answers 200" test "$status" = 200
			# The page's way in: the cookie, Secure because Caddy says https.
			caddy_curl -D "$work/join.headers" -o "$work/join.body" -H 'Content-Type: application/json' -H "Origin: $site" \
				--data-binary "{\"manager_code\":\"$code\",\"manager_name\":\"pkg\",\"use_cookie\":true}" "$site/api/manager/join"
			cookie=$(grep -i '^set-cookie: vantrel_manager=' "$work/join.headers" | head -n1 | tr -d '\r')
			check "the join through Caddy sets the manager cookie" test -n "$cookie"
			for attribute in Secure HttpOnly SameSite=Strict; do
				check "the cookie is $attribute" grep -qiE "; *$attribute(;|$)" <<<"$cookie"
			done
			cookie_value=$(sed -E 's/^[^=]*=([^;]*).*/\1/' <<<"${cookie#*: }")
			foreign=$(caddy_curl -o /dev/null -w '%{http_code}' -X POST -H "Origin: https://attacker.example" \
				-H "Cookie: vantrel_manager=$cookie_value" "$site/api/manager/leave")
			check "a cookie POST from another origin is refused (403)" test "$foreign" = 403
			same=$(caddy_curl -o /dev/null -w '%{http_code}' -X POST -H "Origin: $site" \
				-H "Cookie: vantrel_manager=$cookie_value" "$site/api/manager/leave")
			check "a cookie POST from the page's own origin passes (200)" test "$same" = 200
			secrets+=("$token" "$code" "${code//-/}" "$cookie_value")

			# The service gone: Caddy logs the failed attempt in its own log, with the URI.
			stop_service
			check "SIGTERM: the service exits 0" test $? = 0
			status=$(caddy_curl -o /dev/null -w '%{http_code}' "$site/shutdown/session/status?streamer_token=$token")
			check "with the service stopped Caddy answers 502" test "$status" = 502
			wait_until 10 grep -q '"http.log.error' "$work/caddy.err"
			check "Caddy's access log has the requests, each query replaced" \
				test "$(grep '"http.log.access' "$work/caddy.err" | grep -c '"uri":"/shutdown/session/status?REDACTED"')" = 2
			check "Caddy's own log has the failed attempt, its query replaced" \
				grep -q '"logger":"http.log.error[^"]*".*"uri":"/shutdown/session/status?REDACTED"' "$work/caddy.err"
			check "Caddy logged no Referer" not grep -q '"Referer"' "$work/caddy.err"
			grep -vE '^(listening on|stopping)' "$work/behind-caddy.log" >"$work/behind-caddy.requests"
			check "the service logged the client Caddy saw for the status call" \
				grep -qE ' 127\.0\.0\.1 GET /shutdown/session/status 200 ' "$work/behind-caddy.requests"
			check "the service logged no address the client claimed" not grep -qF 203.0.113.77 "$work/behind-caddy.requests"
		else
			fail "caddy starts with the local variant of the example:"
			tail -n 20 "$work/caddy.err"
			stop_service
		fi
		kill -TERM "$caddy_pid" 2>/dev/null
		wait "$caddy_pid" 2>/dev/null
		forget "$caddy_pid"
	else
		fail "the service starts for the Caddy check:"
		cat "$work/behind-caddy.log"
	fi
fi

# ---------------------------------------------------------------------------------------
section "no secret in any log"
if ((${#secrets[@]})); then
	logs=("$work"/plain.log "$work"/tls.log "$work"/behind-caddy.log "$work"/caddy.err "$work"/caddy.out)
	leaked=0
	for secret in "${secrets[@]}"; do
		[ -n "$secret" ] || continue
		if grep -lF -- "$secret" "${logs[@]}" 2>/dev/null; then leaked=1; fi
	done
	check "no token, manager code or cookie value in the service's or Caddy's logs (${#secrets[@]} values)" test "$leaked" = 0
	check "no query string in the service's logs" not grep -qE ' [A-Z]+ [^ ]*\?' "$work"/plain.log "$work"/behind-caddy.log
else
	fail "no secrets were collected: the serving checks above did not run"
fi

# ---------------------------------------------------------------------------------------
section "purge from the throwaway root"
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -s "/lib/systemd/system/$package.service" "$root/etc/systemd/system/multi-user.target.wants/$package.service"
if dpkg_root --purge "$package" >"$work/dpkg-purge.log" 2>&1; then
	ok "dpkg --purge"
else
	fail "dpkg --purge:"
	cat "$work/dpkg-purge.log"
fi
for path in "/usr/bin/$package" "/lib/systemd/system/$package.service" "/etc/default/$package"; do
	check "$path is gone" test ! -e "$root$path"
done
check "the enable link (from systemctl enable) is gone" test ! -L "$root/etc/systemd/system/multi-user.target.wants/$package.service"
check "no state of deb-systemd-helper is left" test -z "$(find "$root/var/lib/systemd/deb-systemd-helper-enabled" -name "*$package*" 2>/dev/null)"

# ---------------------------------------------------------------------------------------
section "under systemd, in a throwaway container (the systemd commands of docs/service.md)"
# systemd boots in a container whose root is an overlay of this machine's root, the changes
# held in memory and gone with it, on a network of its own with nothing but loopback. There
# the package is installed with apt, and the guide's systemd commands are run as written.
container="$work/container"
boot_container() { # the container's supervisor: its process id in container_pid
	mkdir -p "$container/top"
	cat >"$container/boot.sh" <<'BOOT'
#!/bin/bash
# In a mount namespace of its own: the overlay, a minimal boot target, then systemd.
set -e
top=$1 package=$2
mount -t tmpfs -o mode=0755 tmpfs "$top"
mkdir "$top/upper" "$top/work" "$top/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
printf '[Unit]\nDescription=Package check\nRequires=basic.target\nAfter=basic.target\n' \
	>"$top/root/etc/systemd/system/package-check.target"
exec systemd-nspawn -D "$top/root" --register=no --keep-unit --link-journal=no --private-network \
	--console=pipe -M vantrel-package-check --bind-ro="$package:/root/package.deb" \
	--bind-ro="$package.next:/root/package-next.deb" -b -- --unit=package-check.target
BOOT
	unshare --mount --propagation private bash "$container/boot.sh" "$container/top" "$deb" \
		>"$container/boot.log" 2>&1 &
	container_pid=$!
	pids+=("$container_pid")
}
container_init() { pgrep -P "$container_pid" -x systemd; }
ct() { nsenter -t "$init" -a -- "$@"; }
ct_curl() { ct curl -sS --max-time 10 "$@"; }
journal_has() { ct journalctl -u "$package" --no-pager -o cat | grep -qxF -- "$1"; }
# A main process other than $1 runs the service (systemd started it again).
main_pid_other_than() {
	local now
	now=$(ct systemctl show -p MainPID --value "$package")
	[ -n "$now" ] && [ "$now" != 0 ] && [ "$now" != "$1" ]
}
run_in_container() {
	mkdir -p "$container"
	# The same package with a higher version, for the upgrade.
	dpkg-deb -R "$deb" "$container/next"
	sed -i "s/^Version: .*/Version: $version+check1/" "$container/next/DEBIAN/control"
	dpkg-deb --root-owner-group -b "$container/next" "$deb.next" >/dev/null

	find /sys/fs/cgroup -type d 2>/dev/null | sort >"$container/cgroups.before"
	nspawn_dir_existed=0
	[ -e /run/systemd/nspawn ] && nspawn_dir_existed=1
	boot_container
	if ! wait_until 60 container_init >/dev/null; then
		skip "systemd did not boot in a container here, so nothing ran under systemd:"
		sed 's/^/     /' "$container/boot.log"
		return
	fi
	init=$(container_init)
	wait_until 60 ct test -S /run/systemd/private
	state=$(timeout 90 nsenter -t "$init" -a -- systemctl is-system-running --wait 2>&1)
	if [ "$state" != running ] && [ "$state" != degraded ]; then
		skip "systemd in the container did not finish starting ($state), so nothing ran under systemd"
		return
	fi
	ok "systemd $(ct systemctl --version | head -n1 | cut -d' ' -f2) booted in the container ($state)"
	# A container image's policy-rc.d (exit 101: no service may be started or stopped) came
	# with this machine's root; a server has none, and deb-systemd-invoke obeys it.
	if ct test -e /usr/sbin/policy-rc.d; then
		ct rm /usr/sbin/policy-rc.d
		echo "     removed this machine's /usr/sbin/policy-rc.d inside the container, as a server has none"
	fi

	if ct apt-get install -y /root/package.deb >"$container/apt.log" 2>&1; then
		ok "apt-get install ./package.deb"
	else
		fail "apt-get install of the package in the container:"
		tail -n 20 "$container/apt.log"
		return
	fi
	check "installing did not start the service" not ct systemctl is-active --quiet "$package"
	check "nor enable it ($(ct systemctl is-enabled "$package" 2>&1))" test "$(ct systemctl is-enabled "$package" 2>&1)" = disabled
	check "systemctl enable --now $package" ct systemctl enable --now "$package" --quiet
	check "systemctl status $package (exit 0: running)" quietly ct systemctl status "$package" --no-pager
	wait_until 20 journal_has 'listening on http://127.0.0.1:8787'
	check "the journal has 'listening on http://127.0.0.1:8787'" journal_has 'listening on http://127.0.0.1:8787'
	check "curl -fsS http://127.0.0.1:8787/healthz" test "$(ct_curl -f http://127.0.0.1:8787/healthz)" = '{"status":"ok"}'

	# A manager's whole request, so that the sandbox meets every kind of work the service does.
	local url=http://127.0.0.1:8787 created token code manager request_id
	created=$(ct_curl -H 'Content-Type: application/json' --data-binary "{\"streamer_name\":\"$marker\",\"shutdown_delay_sec\":5}" "$url/shutdown/session/create")
	token=$(jq -r '.streamer_token // empty' <<<"$created")
	code=$(jq -r '.manager_code // empty' <<<"$created")
	ct_curl -o /dev/null -H 'Content-Type: application/json' --data-binary "{\"streamer_token\":\"$token\",\"allow_shutdown\":true}" "$url/shutdown/session/toggle"
	manager=$(ct_curl -H 'Content-Type: application/json' --data-binary "{\"manager_code\":\"$code\",\"manager_name\":\"pkg\"}" "$url/api/manager/join" | jq -r '.manager_token // empty')
	ct_curl -o /dev/null -X POST -H "Authorization: Bearer $manager" "$url/api/manager/shutdown"
	request_id=$(ct_curl "$url/shutdown/session/status?streamer_token=$token" | jq -r '.shutdown_request_id // empty')
	check "a manager's shutdown request reaches the streamer's status call" test -n "$request_id"
	check "the streamer's client reports it executed" test "$(ct_curl -H 'Content-Type: application/json' \
		--data-binary "{\"streamer_token\":\"$token\",\"request_id\":$request_id,\"result\":\"executed\"}" "$url/shutdown/consume" | jq -r .result)" = executed
	check "the manager sees it executed" test "$(ct_curl -H "Authorization: Bearer $manager" "$url/api/manager/session" | jq -r .request.state)" = executed
	check "the service is still running under its sandbox" ct systemctl is-active --quiet "$package"

	local user uid
	read -r user uid < <(ct ps -o user=,uid= -C "$package")
	check "it runs as a user of its own ($user, uid $uid), not root" test -n "$uid" -a "$uid" != 0
	check "the state folder is mode 0700 and belongs to that user" \
		test "$(ct stat -c '%a %u' /var/lib/private/$package)" = "700 $uid"
	check "every file in it is mode 0600 and belongs to that user" \
		not grep -vx "600 $uid" < <(ct find /var/lib/private/$package -type f -printf '%m %U\n')
	check "the state folder holds code.key, lock, sessions.db, -shm, -wal" test \
		"$(ct find /var/lib/private/$package -mindepth 1 -printf '%f\n' | sort | tr '\n' ' ')" = \
		"code.key lock sessions.db sessions.db-shm sessions.db-wal "
	if ct systemd-analyze security "$package" --no-pager --threshold=20 >"$container/security.log" 2>&1; then
		ok "systemd-analyze security on the running unit: $(grep -oE '[0-9.]+ [A-Z]+ ' "$container/security.log" | tail -n1)"
	else
		fail "systemd-analyze security on the running unit:"
		tail -n 3 "$container/security.log"
	fi

	# Backup and restore, as the guide says: the database alone; the code key stays where it
	# is, so a session whose code nobody has used yet still admits its manager.
	local unused unused_code
	unused=$(ct_curl -H 'Content-Type: application/json' --data-binary '{"streamer_name":"unused code","shutdown_delay_sec":5}' "$url/shutdown/session/create")
	unused_code=$(jq -r '.manager_code // empty' <<<"$unused")
	ct mkdir -p /backup
	check "the backup commands, as root, while it runs" ct bash -c \
		"(umask 077 && sqlite3 /var/lib/$package/sessions.db \".backup '/backup/sessions.db'\")"
	check "sqlite3 /backup/sessions.db \"PRAGMA integrity_check;\" says ok" \
		test "$(ct sqlite3 /backup/sessions.db 'PRAGMA integrity_check;')" = ok
	local later
	later=$(ct_curl -H 'Content-Type: application/json' --data-binary '{"streamer_name":"after the backup","shutdown_delay_sec":5}' "$url/shutdown/session/create" | jq -r '.streamer_token // empty')
	check "the restore commands" ct bash -c "set -e
		systemctl stop $package
		cd /var/lib/private/$package
		rm -f sessions.db-wal sessions.db-shm
		install -m 0600 -o \"\$(stat -c %u .)\" -g \"\$(stat -c %g .)\" /backup/sessions.db .
		systemctl start $package"
	wait_until 20 ct curl -sf -o /dev/null "$url/healthz"
	check "after the restore the session from before the backup is known (200)" \
		test "$(ct_curl -o /dev/null -w '%{http_code}' "$url/shutdown/session/status?streamer_token=$token")" = 200
	check "and the one from after it is not (404)" \
		test "$(ct_curl -o /dev/null -w '%{http_code}' "$url/shutdown/session/status?streamer_token=$later")" = 404
	check "a manager joins with a code issued before the backup (the code key stayed)" \
		test "$(ct_curl -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
			--data-binary "{\"manager_code\":\"$unused_code\",\"manager_name\":\"pkg\"}" "$url/api/manager/join")" = 200

	# Built-in TLS through credentials: the drop-in example, the certificate where it looks.
	ct mkdir -p /etc/$package/tls
	(cd "$container" && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
		-subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
		-keyout privkey.pem -out fullchain.pem) >/dev/null 2>&1
	ct install -m 0644 /dev/stdin /etc/$package/tls/fullchain.pem <"$container/fullchain.pem"
	ct install -m 0600 /dev/stdin /etc/$package/tls/privkey.pem <"$container/privkey.pem"
	ct install -D -m 0644 /usr/share/doc/$package/examples/tls-credentials.conf /etc/systemd/system/$package.service.d/tls.conf
	ct bash -c "echo VANTREL_LISTEN=127.0.0.1:8443 >>/etc/default/$package"
	ct systemctl daemon-reload
	check "systemctl restart with the TLS drop-in" ct systemctl restart "$package"
	wait_until 20 ct curl -sf --cacert /etc/$package/tls/fullchain.pem -o /dev/null https://localhost:8443/healthz
	check "https://localhost:8443/healthz answers with the certificate from the credentials" \
		test "$(ct_curl --cacert /etc/$package/tls/fullchain.pem https://localhost:8443/healthz)" = '{"status":"ok"}'
	check "the credentials are readable by the service's user only" test \
		"$(ct stat -c '%a %U' /run/credentials/$package.service/tls.key)" = "400 $package"
	ct rm /etc/systemd/system/$package.service.d/tls.conf
	ct sed -i '/^VANTREL_LISTEN=127.0.0.1:8443$/d' /etc/default/$package
	ct systemctl daemon-reload
	ct systemctl restart "$package"

	# A setting from /etc/default, as the Caddy recipe sets it: the forwarded address of a
	# request from loopback is believed, and the journal says so.
	ct bash -c "echo VANTREL_TRUSTED_PROXY=127.0.0.1,::1 >>/etc/default/$package"
	ct systemctl restart "$package"
	wait_until 20 ct curl -sf -o /dev/null "$url/healthz"
	ct_curl -o /dev/null -H 'X-Forwarded-For: 192.0.2.44' "$url/healthz"
	check "VANTREL_TRUSTED_PROXY in /etc/default/$package takes effect" \
		grep -q ' 192\.0\.2\.44 GET /healthz 200 ' < <(ct journalctl -u "$package" --no-pager -o cat)

	# SIGTERM from systemctl stop: exit 0, in time.
	check "systemctl stop" ct systemctl stop "$package"
	check "it stopped by itself with exit status 0" \
		test "$(ct systemctl show "$package" -p Result -p ExecMainStatus --value | tr '\n' ' ')" = "success 0 "
	# journald may take the last line a moment after the unit has stopped.
	wait_until 10 journal_has 'stopping (SIGTERM)'
	check "the journal has 'stopping (SIGTERM)'" journal_has 'stopping (SIGTERM)'
	journal_has 'stopping (SIGTERM)' ||
		ct journalctl -u "$package" --no-pager -o short-monotonic -n 12 | sed 's/^/     /'
	ct systemctl start "$package"
	# systemctl start returns once the service said READY=1: it answers at once.
	check "started (Type=notify): /healthz answers at once" ct_curl -f -o /dev/null "$url/healthz"

	# A stray SIGHUP ends it cleanly, and Restart=always brings it back.
	local hup_before
	hup_before=$(ct systemctl show -p MainPID --value "$package")
	ct systemctl kill -s HUP --kill-who=main "$package"
	wait_until 20 main_pid_other_than "$hup_before"
	check "after a stray SIGHUP, systemd starts it again" main_pid_other_than "$hup_before"
	wait_until 20 ct curl -sf -o /dev/null "$url/healthz"
	check "and it answers again" ct_curl -f -o /dev/null "$url/healthz"

	# The upgrade: the settings file as the operator left it, no restart behind their back.
	ct bash -c "echo '# kept across upgrades' >>/etc/default/$package"
	local before after
	before=$(ct systemctl show -p MainPID --value "$package")
	if ct apt-get install -y -o Dpkg::Options::=--force-confold /root/package-next.deb >"$container/upgrade.log" 2>&1; then
		ok "apt-get install of a newer package ($version+check1)"
	else
		fail "the upgrade:"
		tail -n 20 "$container/upgrade.log"
	fi
	after=$(ct systemctl show -p MainPID --value "$package")
	check "the upgrade did not restart the service (main process $before, then $after)" test "$before" = "$after" -a "$before" != 0
	check "the operator's edit of /etc/default/$package survived" ct grep -qx '# kept across upgrades' /etc/default/$package
	check "systemctl restart after the upgrade" ct systemctl restart "$package"
	check "the session is still there after the upgrade" \
		test "$(ct_curl -o /dev/null -w '%{http_code}' "$url/shutdown/session/status?streamer_token=$token")" = 200

	local journal
	journal=$(ct journalctl -u "$package" --no-pager -o cat)
	check "the journal has no token, code or manager token" \
		not grep -qF -e "$token" -e "$code" -e "${code//-/}" -e "$manager" -e "$later" -e "$unused_code" <<<"$journal"

	# Removal stops it; purge leaves the database.
	check "apt-get remove" quietly ct apt-get remove -y "$package"
	check "removal stopped the service" not ct systemctl is-active --quiet "$package"
	check "systemd forgot the unit" not quietly ct systemctl cat "$package"
	check "apt-get purge" quietly ct apt-get purge -y "$package"
	check "purge removed /etc/default/$package and the enable link" \
		not ct test -e /etc/default/$package -o -L /etc/systemd/system/multi-user.target.wants/$package.service
	check "purge left the database" ct test -f /var/lib/private/$package/sessions.db
}
stop_container() {
	[ -n "${container_pid:-}" ] || return 0
	local init_pid
	init_pid=$(container_init)
	# The container's init and with it everything in the container; the supervisor follows.
	[ -n "$init_pid" ] && kill -KILL "$init_pid"
	wait_until 20 not kill -0 "$container_pid" 2>/dev/null || kill -KILL "$container_pid"
	wait "$container_pid" 2>/dev/null
	forget "$container_pid"
	# What the supervisor left on this machine: control groups and its run folder.
	find /sys/fs/cgroup -type d 2>/dev/null | sort >"$container/cgroups.after"
	comm -13 "$container/cgroups.before" "$container/cgroups.after" | sort -r | xargs -r rmdir 2>/dev/null
	((nspawn_dir_existed)) || rm -rf /run/systemd/nspawn
	container_pid=
}
if [ "$(id -u)" != 0 ]; then
	skip "the container needs root: nothing ran under systemd"
elif ! command -v systemd-nspawn >/dev/null || ! command -v nsenter >/dev/null || ! command -v unshare >/dev/null; then
	skip "systemd-nspawn is not installed (Debian: systemd-container): nothing ran under systemd"
else
	run_in_container
	stop_container
fi

# ---------------------------------------------------------------------------------------
printf '\n%d failed, %d skipped\n' "$failures" "$skips"
((failures == 0))
