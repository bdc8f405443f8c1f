#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Runs the client against the session service behind the chaos proxy for a while and judges
the run.

Started by scripts/soak on a private X display (DISPLAY set). The session service is its own
binary with a data folder in the run's folder; the proxy (vantrel-session-sim --chaos) sits
between it and the client. Nothing here shuts anything down: the client's shutdown program is
a small wrapper that notes the call and hands it to the rehearsal recorder.

What it watches, and how:
- the proxy's chaos log (one JSON object per status poll and consume report);
- the wrapper's log, one line per start of the shutdown program;
- /proc/<pid> of the client every 2 s: resident memory, threads, open descriptors;
- the X display: the client's viewable top-level windows every 0.25 s (windows besides
  the main one are dialogs; one open longer than --close-after is closed as a window
  manager would, with WM_DELETE_WINDOW);
- the window thread: a _NET_WM_PING to the main window every 50 ms, answered from the
  client's event loop; the longest wait for an answer is the longest stall.
"""

import argparse
import base64
import math
import json
import os
import re
import select
import signal
import subprocess
import sys
import threading
import time
import urllib.request

DEBIAN_PYTHON = "/usr/bin/python3"

try:
    from Xlib import X, Xatom, display as xdisplay, error as xerror
    from Xlib.protocol import event as xevent
except ModuleNotFoundError:
    # Debian's python3-xlib belongs to Debian's interpreter; a python3 that comes first in PATH
    # (pyenv, conda, a virtual environment) does not see it. Run again under Debian's, once.
    if sys.executable != DEBIAN_PYTHON and os.access(DEBIAN_PYTHON, os.X_OK):
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])
    raise

MIB = 1024 * 1024

# Bounds the run is judged by. Times come from the client's own limits, with room for a
# loaded machine; growth is taken from the run's second quarter, after start-up has loaded
# what it loads (fonts, libcurl, the first dialogs).
POLL_GAP_BOUND_S = 15.0          # the 3 s poll interval plus the 12 s wait for data
STALL_BOUND_S = 10.0             # outside an execution: below the 12 s wait for data
EXECUTION_STALL_BOUND_S = 38.0   # the command's 5 s, a report's whole 30 s, 3 s of room
DIALOGS_BOUND = 2                # one error dialog (never stacked) and one notice window
RSS_GROWTH_BOUND = (8 * MIB, 0.15)   # the larger of 8 MiB and 15 %
THREADS_GROWTH_BOUND = 1         # nothing should stay: workers end with their calls
FDS_GROWTH_BOUND = 2             # nothing should stay: sockets close with their calls
IN_FLIGHT_S = 10.0               # a request read this close to the end may be unfinished
DEFAULT_DELAY = 20               # the client's VANTREL_DEFAULT_DELAY in the run
MAX_COMMAND_DELAY = 315360000    # what shutdown /t accepts at most
MAX_COMMENT_UNITS = 511          # what shutdown /c accepts, in UTF-16 code units
COMMENT_END = " 요청으로 종료합니다."


def now():
    return time.time()


def log(message):
    print("soak: " + message, file=sys.stderr, flush=True)


# --- the processes ----------------------------------------------------------------------

def wait_for_url(path, process, seconds, what):
    """The URL a process says it listens on, in its log; exits when it does not."""
    deadline = now() + seconds
    while now() < deadline:
        with open(path, errors="replace") as f:
            m = re.search(r"listening on (http://127\.0\.0\.1:\d+)", f.read())
        if m:
            return m.group(1)
        if process.poll() is not None:
            break
        time.sleep(0.1)
    raise SystemExit("soak: %s did not start; see %s" % (what, path))


def start_service(args, work):
    data = os.path.join(work, "service-data")
    os.makedirs(data, exist_ok=True)
    log_path = os.path.join(work, "service.log")
    out = open(log_path, "w")
    service = subprocess.Popen(
        [args.service, "--listen", "127.0.0.1:0", "--data", data],
        stdout=out, stderr=subprocess.STDOUT, env=service_env(work))
    url = wait_for_url(log_path, service, 30, "the session service")
    deadline = now() + 30
    while now() < deadline:
        try:
            with urllib.request.urlopen(url + "/healthz", timeout=2) as response:
                if response.status == 200:
                    return service, url
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit("soak: the session service did not answer /healthz; see " + log_path)


def service_env(work):
    env = sanitizer_env(os.environ, work, "service")
    # The service reads its settings from these too; the command line says all of it.
    for name in list(env):
        if name.startswith("VANTREL_"):
            del env[name]
    return env


def start_proxy(args, work, upstream):
    out = open(os.path.join(work, "sim.log"), "w")
    chaos_log = os.path.join(work, "chaos.jsonl")
    weights = ["--chaos-weights", args.weights] if args.weights else []
    sim = subprocess.Popen(
        [args.sim, "--upstream", upstream, "--host", "127.0.0.1", "--port", "0", "--chaos", str(args.seed),
         "--chaos-log", chaos_log] + weights,
        stdout=out, stderr=subprocess.STDOUT, env=sanitizer_env(os.environ, work, "sim"))
    return sim, wait_for_url(os.path.join(work, "sim.log"), sim, 30, "the chaos proxy"), chaos_log


def sanitizer_env(env, work, name):
    env = dict(env)
    # Reports go to files of their own, so that none is lost in a long log.
    env["ASAN_OPTIONS"] = "log_path=%s/asan-%s:halt_on_error=1:detect_leaks=1" % (work, name)
    env["UBSAN_OPTIONS"] = "log_path=%s/ubsan-%s:print_stacktrace=1:halt_on_error=1" % (work, name)
    return env


def write_wrapper(args, work):
    # Notes each call, exactly, then hands it to the rehearsal recorder.
    path = os.path.join(work, "shutdown-program")
    with open(path, "w") as f:
        f.write("""#!/usr/bin/env bash
comment="$(printf '%%s' "${6:-}" | base64 -w0)"
printf '%%s\\t%%s\\t%%s\\n' "$(date +%%s.%%N)" "${4:-}" "$comment" >>'%s'
exec '%s' "$@"
""" % (os.path.join(work, "executions.log"), args.recorder))
    os.chmod(path, 0o755)
    return path


def start_client(args, work, url, program):
    env = sanitizer_env(os.environ, work, "client")
    # A home of its own: one running copy is allowed per user and home, and the copy of a
    # developer or another run on the same machine must not take this one's place.
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    env.update({
        "HOME": home,
        "VANTREL_SERVER_URL": url,
        "VANTREL_DEFAULT_DELAY": str(DEFAULT_DELAY),
        "VANTREL_SHUTDOWN_PROGRAM": program,
        "VANTREL_REHEARSAL_LOG": os.path.join(work, "rehearsal.log"),
        "VANTREL_OBS": "off",
    })
    out = open(os.path.join(work, "client.log"), "w")
    return subprocess.Popen([args.client], stdout=out, stderr=subprocess.STDOUT, env=env)


# --- the X display ----------------------------------------------------------------------

class Screen:
    """One connection to the display; each thread makes its own."""

    def __init__(self):
        self.d = xdisplay.Display()
        # Windows come and go while they are looked at; a gone one is no news.
        self.d.set_error_handler(lambda *args: None)
        self.root = self.d.screen().root
        self.pid_atom = self.d.intern_atom("_NET_WM_PID")
        self.protocols = self.d.intern_atom("WM_PROTOCOLS")
        self.delete = self.d.intern_atom("WM_DELETE_WINDOW")
        self.ping = self.d.intern_atom("_NET_WM_PING")

    def windows_of(self, pid):
        """The viewable top-level windows of the process, by id, with their names."""
        found = {}
        try:
            children = self.root.query_tree().children
        except xerror.XError:
            return found
        for w in children:
            try:
                attrs = w.get_attributes()
                if attrs.map_state != X.IsViewable or attrs.override_redirect:
                    continue
                prop = w.get_full_property(self.pid_atom, Xatom.CARDINAL)
                if not prop or prop.value[0] != pid:
                    continue
                found[w.id] = w
            except xerror.XError:
                continue  # gone meanwhile
        return found

    def close(self, window):
        message = xevent.ClientMessage(window=window, client_type=self.protocols,
                                       data=(32, [self.delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(message)
        self.d.flush()


def wait_main_window(pid, deadline):
    screen = Screen()
    while now() < deadline:
        windows = screen.windows_of(pid)
        if windows:
            return min(windows)  # the first the client made
        time.sleep(0.1)
    return None


class Pinger(threading.Thread):
    """Pings the main window's event loop every 50 ms; keeps every wait longer than 0.3 s."""

    def __init__(self, window_id):
        super().__init__(daemon=True)
        self.window_id = window_id
        self.stop = threading.Event()
        self.sent = {}
        self.stalls = []  # (sent at, waited s)
        self.longest = 0.0
        self.answered = 0
        # Times this observer itself was not run for a while (the whole machine held up):
        # whatever waited then says nothing about the client.
        self.pauses = []

    def run(self):
        screen = Screen()
        # Answers go to the root window for whoever listens to its structure.
        screen.root.change_attributes(event_mask=X.SubstructureNotifyMask | X.StructureNotifyMask)
        window = screen.d.create_resource_object("window", self.window_id)
        seq = 1
        fd = screen.d.fileno()
        next_ping = now()
        last_turn = now()
        while not self.stop.is_set():
            t = now()
            if t - last_turn > 1.0:
                self.pauses.append((last_turn, t))
            last_turn = t
            if t >= next_ping:
                message = xevent.ClientMessage(window=window, client_type=screen.protocols,
                                               data=(32, [screen.ping, seq, self.window_id, 0, 0]))
                try:
                    window.send_event(message)
                    screen.d.flush()
                except xerror.XError:
                    break
                self.sent[seq] = t
                seq = (seq + 1) % 0xFFFFFFFF or 1
                next_ping = t + 0.05
            select.select([fd], [], [], max(0.0, next_ping - now()))
            while screen.d.pending_events():
                e = screen.d.next_event()
                if e.type == X.ClientMessage and e.client_type == screen.protocols:
                    fmt, data = e.data
                    if data[0] == screen.ping and data[1] in self.sent:
                        self.record(self.sent.pop(data[1]), now())
        end = now()
        for sent in self.sent.values():
            self.record(sent, end)

    def record(self, sent, answered):
        waited = answered - sent
        self.answered += 1
        self.longest = max(self.longest, waited)
        if waited > 0.3:
            self.stalls.append((sent, waited))


class DialogWatcher(threading.Thread):
    """Counts the client's dialogs and closes those left open longer than close_after."""

    def __init__(self, pid, main_id, close_after):
        super().__init__(daemon=True)
        self.pid, self.main_id, self.close_after = pid, main_id, close_after
        self.stop = threading.Event()
        self.most = 0
        self.most_at = None
        self.first_seen = {}
        self.closed = 0
        self.seen = set()
        self.events = []

    def run(self):
        screen = Screen()
        while not self.stop.wait(0.25):
            windows = screen.windows_of(self.pid)
            dialogs = {wid: w for wid, w in windows.items() if wid != self.main_id}
            if len(dialogs) > self.most:
                self.most, self.most_at = len(dialogs), now()
            t = now()
            for wid in list(self.first_seen):
                if wid not in dialogs:
                    del self.first_seen[wid]
                    self.events.append("%.3f\tgone\t%d" % (t, wid))
            for wid, w in dialogs.items():
                self.seen.add(wid)
                if wid not in self.first_seen:
                    self.events.append("%.3f\topen\t%d\t%d" % (t, wid, len(dialogs)))
                opened = self.first_seen.setdefault(wid, t)
                if t - opened > self.close_after:
                    try:
                        screen.close(w)
                        self.closed += 1
                        self.events.append("%.3f\tclose\t%d" % (t, wid))
                    except xerror.XError:
                        pass
                    self.first_seen[wid] = t  # again only after another full wait


def close_client(client, main_id):
    """Closes the client as the streamer does: dialogs first (a window under a modal dialog
    refuses to close), then the main window. A report in flight may hold the window up to
    30 s, and a new dialog may open meanwhile, so it is asked again until the client ends.
    Returns the time of the last request to close and whether the client ended."""
    screen = Screen()
    main = screen.d.create_resource_object("window", main_id)
    deadline = now() + 90
    asked_at = now()
    while now() < deadline:
        for _ in range(20):
            dialogs = [w for wid, w in screen.windows_of(client.pid).items() if wid != main_id]
            if not dialogs:
                break
            for w in dialogs:
                screen.close(w)
            time.sleep(0.25)
        asked_at = now()
        screen.close(main)
        try:
            client.wait(5)
            return asked_at, True
        except subprocess.TimeoutExpired:
            continue
    return asked_at, False


def proc_sample(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            status = f.read()
        rss = int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1)) * 1024
        threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
        fds = len(os.listdir("/proc/%d/fd" % pid))
        return (now(), rss, threads, fds)
    except (OSError, AttributeError):
        return None


def xdotool(*args):
    subprocess.run(["xdotool"] + list(args), check=False, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=20)


def wait_for_line(path, pattern, seconds):
    deadline = now() + seconds
    while now() < deadline:
        with open(path) as f:
            if re.search(pattern, f.read(), re.M):
                return True
        time.sleep(0.1)
    return False


# --- the judgement ----------------------------------------------------------------------

def id_key(value):
    return json.dumps(value, sort_keys=True, ensure_ascii=True)


def read_chaos_log(path):
    records = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                records.append(json.loads(line))
    return records


def read_executions(path):
    executions = []
    if not os.path.exists(path):
        return executions
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 3:
                continue
            comment = base64.b64decode(parts[2]).decode("utf-8", "replace")
            m = re.match(r"c(\d+) ", comment)
            executions.append({"t": float(parts[0]), "delay": parts[1],
                               "tag": "c" + m.group(1) if m else "", "comment": comment})
    return executions


def delay_used(issued):
    """The delay the client must hand to the shutdown program for a request, by its rules: a
    number or integer text, truncated and brought into the command's range; anything else,
    or none, the default. None when the run's log does not say (older logs)."""
    kind = issued.get("delay_kind")
    if kind in ("absent", "null", "bool"):
        return DEFAULT_DELAY
    if "delay" not in issued:
        return None
    value = issued["delay"]
    if isinstance(value, str):
        try:
            value = int(value.strip())
        except ValueError:
            return DEFAULT_DELAY
    return max(0, min(MAX_COMMAND_DELAY, math.trunc(value)))


def covered(intervals, start, end):
    """Seconds of [start, end] inside the union of the intervals."""
    total, reach = 0.0, start
    for a, b in intervals:  # sorted by start
        a, b = max(a, reach), min(b, end)
        if b > a:
            total += b - a
            reach = b
    return total


def judge(records, executions, samples, pinger, watcher, started, closed_at, client_rc,
          sim_rc, service_rc, sanitizer_reports, close_clean, sanitizer_build):
    status = sorted((r for r in records if r["endpoint"] == "status"), key=lambda r: r["t1"])
    consumes = sorted((r for r in records if r["endpoint"] == "consume"), key=lambda r: r["t0"])
    tags, issued_by_key = {}, {}
    for r in records:
        if "issued" in r and "id" in r["issued"]:
            tags[id_key(r["issued"]["id"])] = r["issued"].get("tag", "")
            issued_by_key[id_key(r["issued"]["id"])] = r["issued"]

    # What the client must execute, by its own rule: a pending id it has not acted on since
    # its last successful poll without one. Failed polls change nothing.
    expected, current = [], None
    for r in status:
        # Once the window is asked to close, nothing may be acted on.
        if not r["read"] or r["t1"] > closed_at:
            continue
        if r["pending"] is None:
            current = None
            continue
        key = id_key(r["pending"])
        if key != current:
            expected.append({"key": key, "t": r["t1"], "tag": tags.get(key, "")})
            current = key
    settled = [e for e in expected if e["t"] <= closed_at - IN_FLIGHT_S]
    in_flight = len(expected) - len(settled)

    # Executions and the expected list follow each other in order; the tag in the comment
    # (when the actor carries one) names the request.
    matched, mismatch_at = 0, None
    for i, ex in enumerate(executions):
        if i >= len(expected) or ex["tag"] != expected[i]["tag"]:
            mismatch_at = i
            break
        matched += 1
    surplus = max(0, len(executions) - len(expected))
    missing = max(0, len(settled) - len(executions))
    per_tag_expected, per_tag_done = {}, {}
    for e in expected:
        per_tag_expected[e["tag"]] = per_tag_expected.get(e["tag"], 0) + 1
    for ex in executions:
        per_tag_done[ex["tag"]] = per_tag_done.get(ex["tag"], 0) + 1
    twice = sum(max(0, n - per_tag_expected.get(tag, 0)) for tag, n in per_tag_done.items())
    settled_by_tag = {}
    for e in settled:
        settled_by_tag[e["tag"]] = settled_by_tag.get(e["tag"], 0) + 1
    lost = sum(max(0, n - per_tag_done.get(tag, 0)) for tag, n in settled_by_tag.items())
    order_ok = mismatch_at is None and surplus == 0 and missing == 0
    # The delay handed to the program, for each execution matched to its request.
    delays_checked = delays_wrong = 0
    for e, ex in zip(expected, executions[:matched]):
        want = delay_used(issued_by_key.get(e["key"], {}))
        if want is None:
            continue
        delays_checked += 1
        if ex["delay"] != str(want):
            delays_wrong += 1
    issued_ids = {id_key(r["issued"]["id"]) for r in records
                  if "issued" in r and r.get("fault") == "new_request"}
    seen_ids = {e["key"] for e in expected}
    again = len(expected) - len(seen_ids)

    # Whatever the actor, the comment fits the command and ends whole.
    comments_wrong = sum(1 for ex in executions
                         if len(ex["comment"].encode("utf-16-le")) // 2 > MAX_COMMENT_UNITS
                         or not ex["comment"].endswith(COMMENT_END))

    # Every execution sends one report, carrying the executed id.
    report_keys = [id_key(r.get("request_id")) for r in consumes]
    reports_match = report_keys == [e["key"] for e in expected[:len(report_keys)]]
    reports_count_ok = len(executions) - 1 <= len(consumes) <= len(executions)
    recorded = sum(1 for r in consumes if r.get("recorded"))
    report_faults = sum(1 for r in consumes if not r["read"])

    # Polling goes on: the longest time between two completed polls with nothing but normal
    # answers between them (and from the last one to the end, when all was normal after it).
    # A failed answer counts over the whole time it took, from the request's arrival; so do
    # the times when the machine ran neither the client nor the observer.
    pauses = sorted(pinger.pauses)
    failed = sorted((r["t0"], r["t1"]) for r in records if not r["read"])
    bad = sorted(failed + pauses)
    read_times = [started] + [r["t1"] for r in status if r["read"]] + [closed_at]
    longest_gap = max(((b - a) - covered(pauses, a, b) for a, b in zip(read_times, read_times[1:])
                       if not any(t0 < b and t1 > a for t0, t1 in failed)), default=0.0)
    # And polling comes back after faults: the longest time between two polls (and from the
    # last to the end) less the time the service spent on failed answers, which a poll or a
    # report (whose wait holds the window) may have waited out.
    arrivals = [started] + sorted(r["t0"] for r in status) + [closed_at]
    longest_quiet = max((b - a) - covered(bad, a, b) for a, b in zip(arrivals, arrivals[1:]))

    # Stalls during an execution: from the program's start to the end of its report.
    windows = [(ex["t"] - 1.0, ex["t"] + 40.0) for ex in executions]
    for i, r in enumerate(consumes):
        if i < len(executions):
            windows[i] = (executions[i]["t"] - 6.0, r["t1"] + 0.5)
    outside, longest_stall = 0.0, min(pinger.longest, 0.3)
    for sent, waited in pinger.stalls:
        if sent > closed_at:
            continue  # the window is going; its last pings go unanswered
        waited -= covered(pauses, sent, sent + waited)
        longest_stall = max(longest_stall, waited)
        if not any(a <= sent + waited and sent <= b for a, b in windows):
            outside = max(outside, waited)

    # Memory, threads and descriptors: start, end, most; and growth, as the rise of the
    # lowest level from the run's second quarter to its last. A call or a program start in
    # flight lifts a single sample; what leaks lifts the floor.
    first, last = samples[0], samples[-1]
    span = last[0] - first[0]
    def floor(lo, hi):
        part = [s for s in samples if first[0] + lo * span <= s[0] <= first[0] + hi * span]
        return [min(s[i] for s in part) for i in (1, 2, 3)]
    early, late = floor(0.25, 0.5), floor(0.75, 1.0)
    growth = [b - a for a, b in zip(early, late)]
    most = [max(s[i] for s in samples) for i in (1, 2, 3)]
    rss_bound = max(RSS_GROWTH_BOUND[0], RSS_GROWTH_BOUND[1] * early[0])

    faults = {}
    by_endpoint = {}
    for r in records:
        faults[r["fault"]] = faults.get(r["fault"], 0) + 1
        key = (r["endpoint"], "read" if r["read"] else "failed")
        by_endpoint[key] = by_endpoint.get(key, 0) + 1

    checks = [
        ("each id executed once per pending run, in order", order_ok,
         "%d of %d" % (matched, len(expected))
         + (" (%d in flight at the end)" % in_flight if in_flight else "")
         + ("" if mismatch_at is None else
                                                   ", first difference at execution %d" % (mismatch_at + 1))),
        ("none executed twice", twice == 0, str(twice)),
        ("none lost", lost == 0, str(lost)),
        ("delay handed to the shutdown program as the client's rules give it", delays_wrong == 0,
         "%d of %d" % (delays_checked - delays_wrong, delays_checked)),
        ("shutdown comment within 511 UTF-16 units and ending whole", comments_wrong == 0,
         "%d of %d" % (len(executions) - comments_wrong, len(executions))),
        ("one report per execution, with its id", reports_count_ok and reports_match,
         "%d reports for %d executions" % (len(consumes), len(executions))),
        ("longest time without a completed poll while the service answered normally (s)",
         longest_gap <= POLL_GAP_BOUND_S, "%.1f (bound %.0f)" % (longest_gap, POLL_GAP_BOUND_S)),
        ("longest time without a poll, less the service's failed answers (s)",
         longest_quiet <= POLL_GAP_BOUND_S, "%.1f (bound %.0f)" % (longest_quiet, POLL_GAP_BOUND_S)),
        ("largest window-thread stall outside executions (s)", outside <= STALL_BOUND_S,
         "%.2f (bound %.0f)" % (outside, STALL_BOUND_S)),
        ("largest window-thread stall (s)", longest_stall <= EXECUTION_STALL_BOUND_S,
         "%.2f (bound %.0f)" % (longest_stall, EXECUTION_STALL_BOUND_S)),
        ("dialogs open at once, most", watcher.most <= DIALOGS_BOUND,
         "%d (bound %d)" % (watcher.most, DIALOGS_BOUND)),
        # AddressSanitizer keeps freed memory in quarantine (256 MiB by default) and its own
        # caches: resident memory grows by design there, so only a release build is judged.
        ("resident memory growth, second quarter to last, lowest level (MiB)",
         sanitizer_build or growth[0] <= rss_bound,
         "%.1f (%s)" % (growth[0] / MIB, "not judged on the sanitizer build" if sanitizer_build
                        else "bound %.1f" % (rss_bound / MIB))),
        ("threads growth, second quarter to last, lowest level", growth[1] <= THREADS_GROWTH_BOUND,
         "%d (bound %d)" % (growth[1], THREADS_GROWTH_BOUND)),
        ("open descriptors growth, second quarter to last, lowest level",
         growth[2] <= FDS_GROWTH_BOUND, "%d (bound %d)" % (growth[2], FDS_GROWTH_BOUND)),
        ("client closed cleanly (exit status)", close_clean and client_rc == 0, str(client_rc)),
        ("chaos proxy stopped cleanly (exit status)", sim_rc == 0, str(sim_rc)),
    ]
    if service_rc is not None:  # runs before the service had a binary of its own have none
        checks.append(("session service stopped cleanly (exit status)", service_rc == 0, str(service_rc)))
    checks.append(("sanitizer reports", not sanitizer_reports, str(len(sanitizer_reports))))

    rows = []
    rows.append(("requests: status polls read / failed", "%d / %d" % (
        by_endpoint.get(("status", "read"), 0), by_endpoint.get(("status", "failed"), 0))))
    rows.append(("requests: consume reports read / failed", "%d / %d" % (
        by_endpoint.get(("consume", "read"), 0), by_endpoint.get(("consume", "failed"), 0))))
    rows.append(("faults drawn", ", ".join("%s %d" % (k, v) for k, v in sorted(
        faults.items(), key=lambda kv: (-kv[1], kv[0])))))
    rows.append(("shutdown requests made up by the proxy (distinct ids)", str(len(issued_ids))))
    rows.append(("pending runs seen on successful polls (to execute)", "%d (%d in flight at the end)"
                 % (len(expected), in_flight)))
    rows.append(("executed again after a successful poll without it (by design)", str(again)))
    rows.append(("executed by the client (recorder lines)", str(len(executions))))
    rows.append(("reported as consumed / report failed", "%d / %d" % (recorded, report_faults)))
    rows.append(("resident memory start / end / most (MiB)", "%.1f / %.1f / %.1f" % (
        first[1] / MIB, last[1] / MIB, most[0] / MIB)))
    rows.append(("threads start / end / most", "%d / %d / %d" % (first[2], last[2], most[1])))
    rows.append(("open descriptors start / end / most", "%d / %d / %d" % (first[3], last[3], most[2])))
    rows.append(("dialogs seen / closed by the watcher after %ds" % watcher.close_after,
                 "%d / %d" % (len(watcher.seen), watcher.closed)))
    rows.append(("window-thread pings answered", str(pinger.answered)))
    rows.append(("times the machine held the observer itself for over 1 s (longest, s)",
                 "%d (%.1f)" % (len(pauses), max((b - a for a, b in pauses), default=0.0))))
    return rows, checks


def print_table(rows, checks, header):
    print()
    for line in header:
        print(line)
    print()
    print("| measure | value |")
    print("|---|---:|")
    for name, value in rows:
        print("| %s | %s |" % (name, value))
    print()
    print("| rule | result | value |")
    print("|---|---|---:|")
    for name, ok, value in checks:
        print("| %s | %s | %s |" % (name, "pass" if ok else "**FAIL**", value))
    print()


# --- the run ----------------------------------------------------------------------------

def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--judge":
        # Judges a finished run again from its folder.
        return report(sys.argv[2])
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--recorder", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--minutes", type=float, required=True)
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--close-after", type=int, default=20)
    parser.add_argument("--label", default="")
    parser.add_argument("--sanitizer-build", action="store_true")
    parser.add_argument("--weights", default="")
    args = parser.parse_args()
    work = args.work
    os.makedirs(work, exist_ok=True)

    wall_start = now()
    load_before = os.getloadavg()[0]
    service = sim = client = None
    pinger = watcher = None
    close_clean = False
    try:
        service, upstream = start_service(args, work)
        sim, url, chaos_log = start_proxy(args, work, upstream)
        program = write_wrapper(args, work)
        client = start_client(args, work, url, program)
        main_id = wait_main_window(client.pid, now() + 60)
        if main_id is None:
            raise SystemExit("soak: the client's window did not appear; see %s/client.log" % work)
        # A session and the allow box, as the streamer does it: name, Start, then the box.
        xdotool("windowfocus", "--sync", str(main_id))
        xdotool("type", "--delay", "40", "soak")
        xdotool("key", "Tab", "space")
        if not wait_for_line(os.path.join(work, "sim.log"), r"^POST /shutdown/session/create 200", 30):
            raise SystemExit("soak: no session was started")
        xdotool("key", "Tab", "Tab", "space")
        if not wait_for_line(os.path.join(work, "sim.log"), r"^POST /shutdown/session/toggle 200", 30):
            raise SystemExit("soak: the allow box did not reach the service")
        started = now()
        log("session started, allow box ticked; running %.1f minutes with seed %d"
            % (args.minutes, args.seed))

        pinger = Pinger(main_id)
        pinger.start()
        watcher = DialogWatcher(client.pid, main_id, args.close_after)
        watcher.start()
        samples = []
        end = started + args.minutes * 60
        next_note = started + 600
        while now() < end:
            if client.poll() is not None:
                log("the client ended early with status %s" % client.returncode)
                break
            sample = proc_sample(client.pid)
            if sample:
                samples.append(sample)
            if now() >= next_note:
                log("%d of %.0f minutes" % ((now() - started) / 60, args.minutes))
                next_note += 600
            time.sleep(min(2.0, max(0.0, end - now())))
        closed_at = now()
        if client.poll() is None:
            sample = proc_sample(client.pid)
            if sample:
                samples.append(sample)
            closed_at, close_clean = close_client(client, main_id)
            if not close_clean:
                client.kill()
                client.wait()
    finally:
        for t in (pinger, watcher):
            if t:
                t.stop.set()
        if client and client.poll() is None:
            client.kill()
            client.wait()
        # The proxy first: nothing may reach the service through it while it stops.
        for process in (sim, service):
            if process and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(60)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
    for t in (pinger, watcher):
        t.join(5)
    with open(os.path.join(work, "stalls.log"), "w") as f:
        for sent, waited in pinger.stalls:
            f.write("%.3f\t%.3f\n" % (sent, waited))
    with open(os.path.join(work, "pauses.log"), "w") as f:
        for a, b in pinger.pauses:
            f.write("%.3f\t%.3f\n" % (a, b))
    with open(os.path.join(work, "dialogs.log"), "w") as f:
        for line in watcher.events:
            f.write(line + "\n")
    with open(os.path.join(work, "samples.log"), "w") as f:
        for sample in samples:
            f.write("%.3f\t%d\t%d\t%d\n" % sample)
    summary = {
        "seed": args.seed, "label": args.label, "wall_start": wall_start, "wall_end": now(),
        "load_before": load_before, "load_after": os.getloadavg()[0], "started": started,
        "closed_at": closed_at, "client_rc": client.returncode, "sim_rc": sim.returncode,
        "service_rc": service.returncode,
        "close_clean": close_clean, "longest_stall": pinger.longest, "pings": pinger.answered,
        "dialogs_most": watcher.most, "dialogs_seen": len(watcher.seen),
        "dialogs_closed": watcher.closed, "close_after": args.close_after,
        "sanitizer_build": args.sanitizer_build, "weights": args.weights,
    }
    with open(os.path.join(work, "summary.json"), "w") as f:
        json.dump(summary, f)
    return report(work)


def report(work):
    """Judges a finished run from the files it left in its folder."""
    with open(os.path.join(work, "summary.json")) as f:
        summary = json.load(f)
    sanitizer_reports = [f for f in os.listdir(work) if f.startswith(("asan-", "ubsan-"))]
    for name in ("client.log", "sim.log", "service.log"):
        if not os.path.exists(os.path.join(work, name)):
            continue
        with open(os.path.join(work, name), errors="replace") as f:
            text = f.read()
        if "runtime error:" in text or "ERROR: AddressSanitizer" in text or "ERROR: LeakSanitizer" in text:
            sanitizer_reports.append(name)
    records = read_chaos_log(os.path.join(work, "chaos.jsonl"))
    executions = read_executions(os.path.join(work, "executions.log"))
    samples = []
    with open(os.path.join(work, "samples.log")) as f:
        for line in f:
            t, rss, threads, fds = line.split()
            samples.append((float(t), int(rss), int(threads), int(fds)))
    if len(samples) < 2:
        raise SystemExit("soak: the client was not measured (ended at once?); see %s/client.log" % work)
    stalls = []
    with open(os.path.join(work, "stalls.log")) as f:
        for line in f:
            sent, waited = line.split()
            stalls.append((float(sent), float(waited)))
    pauses = []
    if os.path.exists(os.path.join(work, "pauses.log")):
        with open(os.path.join(work, "pauses.log")) as f:
            for line in f:
                a, b = line.split()
                pauses.append((float(a), float(b)))
    pinger = argparse.Namespace(stalls=stalls, longest=summary["longest_stall"],
                                answered=summary["pings"], pauses=pauses)
    watcher = argparse.Namespace(most=summary["dialogs_most"], closed=summary["dialogs_closed"],
                                 seen=range(summary["dialogs_seen"]),
                                 close_after=summary["close_after"])
    rows, checks = judge(records, executions, samples, pinger, watcher, summary["started"],
                         summary["closed_at"], summary["client_rc"], summary["sim_rc"],
                         summary.get("service_rc"), sanitizer_reports, summary["close_clean"],
                         summary.get("sanitizer_build", "Sanitizer" in summary["label"]))
    label = summary["label"]
    header = [
        "Soak run%s: seed %d, %.1f minutes of chaos, wall time %.1f minutes, %s UTC"
        % (" (" + label + ")" if label else "", summary["seed"],
           (summary["closed_at"] - summary["started"]) / 60,
           (summary["wall_end"] - summary["wall_start"]) / 60,
           time.strftime("%Y-%m-%d %H:%M", time.gmtime(summary["wall_start"]))),
        "Load average (1 min) before %.2f, after %.2f; %d cores. Logs: %s"
        % (summary["load_before"], summary["load_after"], os.cpu_count(), work),
    ]
    if summary.get("weights"):
        header.append("Chaos weights changed: " + summary["weights"])
    print_table(rows, checks, header)
    failed = [name for name, ok, _ in checks if not ok]
    if failed:
        print("soak: FAILED: " + "; ".join(failed))
        return 1
    print("soak: passed")
    return 0

if __name__ == "__main__":
    sys.exit(main())
