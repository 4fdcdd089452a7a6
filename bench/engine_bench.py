#!/usr/bin/env python3
"""KorvaneEngine at scale: real passes over a throw-away installation.

    build/bench/korvane_engine_bench [--mode mix|host|webhost|folders|waits] [--monitors 1000,10000]
                                     [--period-ms 10000] [--steady-passes 3]
                                     [--nofile-soft 1024] [--nofile-hard 1024]

--mode mix (the default): for each number of monitors it makes an
installation with its own registry store: a mix of file, directory, process,
web-site and service monitors whose tests are local and cheap (a tenth of them
fetch from a port that never answers and wait for their time-out), then runs
KorvaneEngine and prints, for the steady state (no status changes) and a storm
(every monitor fails at once, then comes back): the engine's CPU per pass, the
wall time from a pass's start until its last check ended, the bytes of ini
files written per pass, resident memory per monitor above an engine with no
monitors, how many monitors each pass checked (in the steady passes and in
the two passes of the storm), the monitors that failed in the steady state
though nothing was wrong, and whether every status, counter, log line and
database row of the storm is there. Exits with 1 when a check fails. Not run
by CI.

--mode host: N TCP host monitors (host type "Other" over TCP) against 15
listening ports and one closed port on 127.0.0.1, no alerts, and Monit beside
the engine in the same time window with the same checks per cycle on a set of
servers of its own (15 listening ports and a closed one, alike; its daemon
interval is the pass period): CPU seconds per check of both and the ratio
Korvane/Monit (Korvane's checks from Temp.ini's Checks counter, Monit's from
the connections its servers accepted, scaled by 16/15 for the closed port).
Its memory: the engine's largest resident size in the steady passes, and
Monit's. `--db-logging off` runs the engine without the database log (the
default is on, a row per check), so what the rows cost shows beside it.
Then a storm for the engine alone: the 15 ports close until every host on them
is Offline (at least two passes), then open again. Use a period of 10 to 20 s (--period-ms 20000); Monit is left out when
it is not installed (apt-get install monit) or with --no-monit.

--mode webhost: N web-site monitors and N FTP host monitors, interleaved,
against a server that takes every connection and never answers (TimeOut 4 s):
when the first and the last status of each kind is written after the
engine's start, e.g. `--mode webhost --monitors 200 --nofile-hard 256`.

--mode folders: N directory monitors on --folders F folders of --files K
empty files each ("report-000123.dat", a name too long for a string's own
room), monitor i on folder i mod F, each with the sub-tests --tests (count,
age or count,age: the count test passes at K files, the age test finds no file
older than 100,000 minutes). It runs the engine twice on the same folders:
once as they are (their listings may be kept), and once as the control, with
each folder's modification time set a year ahead so that no listing is ever
kept (every check reads its folder). For each it prints the engine's largest
resident size in the steady passes and its size after the last of them (no
check running), and the kept run's excess over the control, e.g.
`--mode folders --monitors 1000 --folders 1 --files 4000` (goal: at most 8 MB
over the control, however many monitors and folders). With `--build
DIR1,DIR2` both runs are made with the engine of each build folder in turn.

--mode waits: what another monitor sees beside monitors that wait, in five
cases, each run once with the waits and once as the control (the same
installation without the waiting monitors), on installations of their own
(registry store, built-in service supervisor, PassPeriod --period-ms, default
2000). Three cases wait in notices:
  actions: 20 file monitors that fail, each with an action that waits
    (WaitFor) for a program that runs --program-s (60) s;
  dns: 30 that fail with a mail to a server named mail.korvane.test, whose
    only name server never answers (a UDP socket of the bench on port 53 of a
    loopback address, named by a resolv.conf bind-mounted over
    /etc/resolv.conf in a mount namespace of the engine's own: `unshare -m`,
    so it needs root);
  smtp: 30 that fail with a mail to an SMTP server of the bench that accepts
    and never greets.
In each, another failing monitor, last in the file (a SCRIPT monitor whose
script returns false), has an action that writes the time and an SMS
recipient: the mode prints when its action started and when its SMS request
came after its failure, waiting --notice-wait-s (70) s for them at most. Its
failure is the moment its script host opened its script (inotify); its
action's start is the time its program wrote; its SMS request's is the
request file's modification time. Two cases wait in checks:
  scripts: 40 SCRIPT monitors whose script loops until its ScriptTimeLimit
    (--script-limit-s, 60) ends it;
  sql: 40 SQL monitors on a SQLite data source of unixODBC (a DSN file of the
    run's own, named by ODBCINI) whose database a process of the bench holds
    in an exclusive transaction, so that the driver's connect waits out its
    busy time (the DSN's Timeout, --busy-s, 60 s).
In each, 5 SERVICE monitors (services of the built-in supervisor) and 5
quick SCRIPT monitors, last in the file, are watched for --window-s (75) s
from the engine's start: how often each was checked, the longest gap between
two checks of one and the longest time without a check (the watch's ends
counted). A quick script's check is its script host's open of its script; a
SERVICE monitor's is the supervisor's read of its service's state file,
which the bench touches a moment after each read so that the engine reads it
again at the next check (inotify, both). Without their waits the two check
cases are one installation, so they share one control run. Each run also
prints the engine's largest number of threads and of open files and what
shows that its waits were under way (programs, queries, connections, script
runs, connects begun); a table of all cases ends the report. The goals: the
other monitor's action and SMS request within its pause + 3 s (5.5 s) of its
failure; every quick monitor checked at least once every 2 pass periods + 1.5
s; at most 256 threads. The mode exits with 1 when a run misses one. `--cases
actions,sql` runs some of the cases; a whole run takes about 8 minutes, e.g.
`--mode waits --build /work/build-base,build` for a baseline's engine and
this one's, each through every case.

In host and folders modes, with `--build DIR1,DIR2` each number of monitors runs once
with the engine of each build folder in turn (e.g. a baseline's and this one's), so their
figures come from the same run, side by side.

In every mode the report has the largest number of threads and of open files
of the engine in each phase (start, steady, storm), sampled from /proc.

With --nofile-soft the engine runs under that soft limit of open files (the
hard limit stays, and the engine raises its soft limit to it), e.g.
`--monitors 10000 --nofile-soft 1024`; `--nofile-hard 1024` holds the engine
to 1,024 descriptors (its soft limit is the same unless --nofile-soft says
less). With `--monitors 100000 --period-ms 60000` the report says whether
every monitor was checked at least once in every two passes.

The bytes of ini files come from the console line "Pass <n> checks ended
after <ms> ms (<k> checks, <b> bytes of ini files written so far)"; an engine
that leaves the bytes out is reported as "not reported".

The servers listen on ports below the range Linux hands to outgoing
connections, so the engine's own connections never take them; the process
the process monitors count has a name of this run alone, so two runs at once
never count each other's.
"""
import argparse, asyncio, ctypes, itertools, os, random, re, resource, select, shutil, signal, socket, sqlite3, struct
import subprocess, sys, tempfile, threading, time

BUILD = "@KORVANE_BUILD_DIR@"
SOURCE = "@KORVANE_SOURCE_DIR@"
TICK = os.sysconf("SC_CLK_TCK")
NOFILE_HARD = 0  # --nofile-hard
DB_LOGGING = True  # --db-logging
BACKLOG = 4096
SLEEPER_SERIAL = itertools.count(1)
# "Pass <n> checks ended after <ms> ms (<k> checks, <b> bytes of ini files
# written so far)": the part in brackets is optional, so an engine that
# leaves it (or its bytes) out still has its passes counted.
PASS_LINE = re.compile(rb"^Pass (\d+) checks ended after (\d+) ms(?: \((\d+) checks(?:, (\d+) bytes)?)?")


class Web:
    """The web server's answer: 200, or 500 while the storm lasts."""
    failing = False


class Answer(asyncio.Protocol):
    """Reads a request's head, answers with an empty page and closes."""

    def connection_made(self, transport):
        self.transport = transport
        self.head = b""

    def data_received(self, data):
        self.head += data
        if b"\r\n\r\n" in self.head:
            status = b"500 Internal Server Error" if Web.failing else b"200 OK"
            self.transport.write(b"HTTP/1.1 " + status + b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            self.transport.close()


class Hold(asyncio.Protocol):
    """Takes the connection and never answers: the fetch waits for its
    time-out. The connection closes when the client gives up (its end of
    file), at the latest after a minute."""

    def connection_made(self, transport):
        self.timer = asyncio.get_running_loop().call_later(60, transport.close)

    def connection_lost(self, exc):
        self.timer.cancel()


class Mute(asyncio.Protocol):
    """Takes the connection and never says a word, as an SMTP server that
    never greets: the connection closes when the client gives up. Counts
    the connections it took."""
    accepted = 0

    def connection_made(self, transport):
        Mute.accepted += 1


def low_port_socket(reuse=False):
    """A socket bound (not yet listening) to a free loopback port below the
    range of /proc/sys/net/ipv4/ip_local_port_range, so no outgoing connection
    of the engine ever has it as its own port. With `reuse` the port can be
    listened on again after its server closed, beside its closed
    connections."""
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    first, last = (20000, min(32000, low - 1)) if low > 20000 else (1024, low - 1)
    ports = list(range(first, last + 1))
    start = random.randrange(len(ports))
    for port in ports[start:] + ports[:start]:
        s = socket.socket()
        if reuse:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return s
        except OSError:
            s.close()
    raise RuntimeError(f"no free port in {first}-{last}")


def serve(protocol):
    """Runs an asyncio server of `protocol` with a listen queue of BACKLOG
    (set by its first listen) in a thread and event loop of its own; returns
    its port."""
    sock = low_port_socket()
    loop = asyncio.new_event_loop()
    started = threading.Event()

    def run():
        asyncio.set_event_loop(loop)
        loop.run_until_complete(loop.create_server(protocol, sock=sock, backlog=BACKLOG))
        started.set()
        loop.run_forever()

    threading.Thread(target=run, daemon=True).start()
    started.wait()
    return sock.getsockname()[1]


class Accept(asyncio.Protocol):
    """Counts the connection and closes it at once (a TCP check needs no
    more); the server's end closes first, so the checker's ports do not
    linger."""

    def __init__(self, listeners):
        self.listeners = listeners

    def connection_made(self, transport):
        self.listeners.accepted += 1
        transport.close()


class Listeners:
    """TCP host targets: 15 listening ports and one closed (bound, never
    listening) on 127.0.0.1, served by an event loop in a thread of its own.
    The listening ports can be closed and opened again on the same numbers."""

    def __init__(self, count=15):
        self.accepted = 0
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()
        self.servers = {}
        self.ports = [self._listen(low_port_socket(reuse=True)) for _ in range(count)]
        self.closed_socket = low_port_socket()
        self.closed = self.closed_socket.getsockname()[1]

    def _listen(self, sock):
        async def start():
            return await self.loop.create_server(lambda: Accept(self), sock=sock, backlog=BACKLOG)
        server = asyncio.run_coroutine_threadsafe(start(), self.loop).result()
        port = sock.getsockname()[1]
        self.servers[port] = server
        return port

    def targets(self):
        """The 16 ports, the closed one last."""
        return self.ports + [self.closed]

    def close_all(self):
        async def close():
            for server in self.servers.values():
                server.close()
        asyncio.run_coroutine_threadsafe(close(), self.loop).result()

    def open_all(self):
        for port in self.ports:
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind(("127.0.0.1", port))
            self._listen(sock)


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def status_field(pid, name):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith(name + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kb(pid):
    return status_field(pid, "VmRSS")


def ini_sections(path):
    """Section -> {key: value} of an ini file (first of duplicates wins)."""
    out, cur = {}, None
    for line in open(path, "rb").read().decode("cp1252").split("\r\n"):
        if line.startswith("["):
            cur = out.setdefault(line.strip()[1:-1].lower(), {})
        elif cur is not None and "=" in line:
            k, v = line.split("=", 1)
            cur.setdefault(k.strip().lower(), v.strip())
    return out


def kinds_of(mode, n):
    """The kind of each monitor: the mix of local checks and fetches, TCP
    hosts (every 16th on the closed port), or web sites and FTP hosts that
    wait on the silent server, one of each in turn."""
    if mode == "host":
        return ["CLOSED" if i % 16 == 15 else "HOST" for i in range(n)]
    if mode == "webhost":
        return ["WEBWAIT" if i % 2 == 0 else "FTPWAIT" for i in range(n)]
    if mode == "folders":
        return ["FOLDER"] * n
    return [("FILE", "FILE", "DIRECTORY", "PROCESS", "WEBSITE", "WEBSITE", "FILE", "SERVICE", "DIRECTORY",
             "SILENT")[i % 10] for i in range(n)]


# The type word of each kind in the monitor file.
TYPE_WORD = {"FOLDER": "DIRECTORY", "SILENT": "WEBSITE", "WEBWAIT": "WEBSITE", "HOST": "HOST", "CLOSED": "HOST", "FTPWAIT": "HOST"}


class Install:
    def __init__(self, n, period_ms, web_port, silent_port, mode="mix", host_ports=None, build=BUILD, folders=None,
                 folder_keys=""):
        self.n = n
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="korvane-scale.")
        d = self.dir
        for sub in ("Log", "Localization", "services", "files", "spool"):
            os.makedirs(f"{d}/{sub}")
        for lang in ("en", "de"):
            shutil.copy(f"{SOURCE}/common/localization/Language_{lang}.txt", f"{d}/Localization/")
        shutil.copy(f"{BUILD}/common/log_template.db", f"{d}/Log/log.db")
        self.env = dict(os.environ, KORVANE_REGISTRY=f"{d}/registry.ini")
        with open(f"{d}/registry.ini", "w") as f:
            f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\Korvane]\n"
                    f"AppPath={d}/\nMonFile={d}/monitors.ini\nLanguage=english\nServiceManager=builtin\n"
                    f"ServiceFolder={d}/services\nPassPeriod={period_ms}\n")
        with open(f"{d}/Korvane.ini", "wb") as f:
            f.write(b"[General]\r\nUseLog=1\r\nLogFileSize=10000000\r\nEnableDBLogging="
                    + (b"1" if DB_LOGGING else b"0") + b"\r\n")
        # A process of our own to count, under a name nothing else has: not
        # even another run of this benchmark.
        self.sleeper_name = f"korvbench{os.getpid()}s{next(SLEEPER_SERIAL)}"
        self.sleeper = f"{d}/{self.sleeper_name}"
        shutil.copy("/bin/sleep", self.sleeper)
        self.proc = None
        self.services = [f"Bench Service {i}" for i in range(5)]
        for i, name in enumerate(self.services):
            with open(f"{d}/services/bench{i}.service", "w") as f:
                f.write(f"[Service]\nName=bench{i}\nDisplayName={name}\nProgram=/bin/sleep\nStartType=3\n"
                        "[Arguments]\n1=3600\n")
        self.kinds = kinds_of(mode, n)
        lines = []
        for i, kind in enumerate(self.kinds):
            word = TYPE_WORD.get(kind, kind)
            lines.append(f"[{i}Schedule]\r\n0=7, 00:00 - 23:59\r\n")
            lines.append(f"[{i}]\r\nMonitoryType={word}\r\nCheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n"
                         "NotifiyBackups=0\r\nStatus=\r\n")
            if kind == "FILE":
                open(f"{d}/files/f{i}", "w").close()
                lines.append(f"Filename={d}/files/f{i}\r\nNotifyFileNotExists=1\r\n")
            elif kind == "DIRECTORY":
                lines.append(f"Directory={d}/spool\r\nAlertFileCount=1\r\nFileFilter=*.job\r\nFileCount=2\r\n")
            elif kind == "PROCESS":
                lines.append(f"Filename={self.sleeper_name}\r\nInstances=1\r\nLessThan=1\r\n")
            elif kind == "WEBSITE":
                lines.append(f"URL=http://127.0.0.1:{web_port}/\r\nTimeOut=10\r\n")
            elif kind == "SILENT":
                lines.append(f"URL=http://127.0.0.1:{silent_port}/\r\nTimeOut=2\r\n")
            elif kind == "SERVICE":
                lines.append(f"DisplayName={self.services[i % 5]}\r\n")
            elif kind in ("HOST", "CLOSED"):
                lines.append(f"HostType=Other\r\nTCPConnection=1\r\nHost=127.0.0.1\r\nPort={host_ports[i % 16]}\r\n"
                             "TimeOut=5\r\n")
            elif kind == "WEBWAIT":
                lines.append(f"URL=http://127.0.0.1:{silent_port}/\r\nTimeOut=4\r\n")
            elif kind == "FTPWAIT":
                lines.append(f"HostType=FTP\r\nHost=127.0.0.1\r\nPort={silent_port}\r\nTimeOut=4\r\n")
            elif kind == "FOLDER":
                lines.append(f"Directory={folders[i % len(folders)]}\r\n{folder_keys}")
        with open(f"{d}/monitors.ini", "wb") as f:
            f.write("".join(lines).encode("cp1252"))

    def service(self, verb):
        for name in self.services:
            subprocess.run([f"{BUILD}/engine/korvane_demo_service", verb, name], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def healthy(self):
        self.proc = subprocess.Popen([self.sleeper, "3600"])
        self.service("start")
        for f in os.listdir(f"{self.dir}/spool"):
            os.unlink(f"{self.dir}/spool/{f}")
        for i, kind in enumerate(self.kinds):
            if kind == "FILE":
                open(f"{self.dir}/files/f{i}", "w").close()
        Web.failing = False

    def storm(self):
        self.proc.kill()
        self.proc.wait()
        self.service("stop")
        for j in range(3):
            open(f"{self.dir}/spool/{j}.job", "w").close()
        for i, kind in enumerate(self.kinds):
            if kind == "FILE":
                os.unlink(f"{self.dir}/files/f{i}")
        Web.failing = True

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.service("stop")
        shutil.rmtree(self.dir, ignore_errors=True)


class Engine:
    def __init__(self, install, nofile_soft=None, resolv_conf=None):
        self.install = install
        self.out = open(f"{install.dir}/console.txt", "wb+")
        command = [f"{install.build}/engine/KorvaneEngine"]
        if resolv_conf:
            # A mount namespace of the engine's own, in which `resolv_conf`
            # is /etc/resolv.conf; sh then runs the engine in its place.
            command = ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/resolv.conf && exec "$0"', command[0],
                       resolv_conf]
        if nofile_soft or NOFILE_HARD:
            # prlimit sets the limits and then runs the engine in its own
            # place, so the process below is the engine itself.
            command = ["prlimit", f"--nofile={nofile_soft or NOFILE_HARD}:{NOFILE_HARD or ''}", "--"] + command
        self.started = time.time()
        self.p = subprocess.Popen(command, env=install.env, stdout=self.out, stderr=subprocess.STDOUT)
        self.offset = 0
        self.partial = b""
        self.seen = []
        self.peak_fds = 0
        self.peak_threads = 0
        self.peak_rss = 0
        # A process beside the engine (Monit) whose resident size is sampled
        # with the engine's.
        self.peer = None
        self.peer_rss = 0

    def passes(self):
        """[(pass, ms until its last check ended, ini bytes so far, checks
        started by the pass)] of the console (None for what the line leaves
        out); reads only what the engine wrote since the last call."""
        with open(self.out.name, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        for raw in lines:
            m = PASS_LINE.match(raw)
            if m:
                number = lambda g: int(g) if g is not None else None
                self.seen.append((int(m[1]), int(m[2]), number(m[4]), number(m[3])))
        return self.seen

    def open_files(self):
        try:
            return len(os.listdir(f"/proc/{self.p.pid}/fd"))
        except OSError:
            return 0

    def nofile_limits(self):
        """(soft, hard) limit of open files of the engine, as text."""
        try:
            for line in open(f"/proc/{self.p.pid}/limits"):
                if line.startswith("Max open files"):
                    return tuple(line.split()[3:5])
        except OSError:
            pass
        return ("?", "?")

    def sample(self):
        """Takes the open files and threads of the engine now into the
        peaks of the phase."""
        self.peak_fds = max(self.peak_fds, self.open_files())
        self.peak_threads = max(self.peak_threads, status_field(self.p.pid, "Threads"))
        self.peak_rss = max(self.peak_rss, rss_kb(self.p.pid))
        if self.peer:
            self.peer_rss = max(self.peer_rss, rss_kb(self.peer))

    def rss_peaks(self):
        """The largest resident KB of the engine and of its peer sampled
        since the last call."""
        peaks = (self.peak_rss, self.peer_rss)
        self.peak_rss = self.peer_rss = 0
        return peaks

    def phase_peaks(self):
        """(open files, threads) at most since the last call."""
        peaks = (self.peak_fds, self.peak_threads)
        self.peak_fds = self.peak_threads = 0
        return peaks

    def wait_pass(self, n, timeout=600):
        end = time.time() + timeout
        while time.time() < end:
            p = self.passes()
            if p and p[-1][0] >= n:
                return p[-1]
            if self.p.poll() is not None:
                raise RuntimeError(f"the engine ended with {self.p.returncode} before pass {n}")
            self.sample()
            time.sleep(0.05)
        raise RuntimeError(f"pass {n} did not end")

    def wait_lines(self, numbers, timeout=600):
        """The lines of the passes `numbers`, once all of them came."""
        end = time.time() + timeout
        while True:
            lines = [p for p in self.passes() if p[0] in numbers]
            if {p[0] for p in lines} >= set(numbers) or time.time() > end:
                return sorted(lines)
            self.sample()
            time.sleep(0.05)

    def pause(self, seconds):
        """Sleeps, sampling the engine meanwhile."""
        end = time.time() + seconds
        while time.time() < end:
            self.sample()
            time.sleep(min(0.05, max(0, end - time.time())))

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(timeout=120)

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


def statuses(install):
    secs = ini_sections(f"{install.dir}/monitors.ini")
    return [secs.get(str(i), {}).get("status", "") for i in range(install.n)]


def not_ok(install):
    """Monitors (but the silent ones) whose status is not OK."""
    return [i for i, s in enumerate(statuses(install)) if install.kinds[i] != "SILENT" and s not in ("OK", "Running")]


def alert_counts(install):
    """The Alerts counter of each monitor."""
    secs = ini_sections(f"{install.dir}/monitors.ini")
    return [int(secs.get(str(i), {}).get("alerts", "0") or 0) for i in range(install.n)]


def temp_checks(install):
    """The Checks counter of Temp.ini (checks that ran their test)."""
    return int(ini_sections(f"{install.dir}/Temp.ini").get("temp", {}).get("checks", "0") or 0)


def baseline_rss(period_ms, ports, nofile_soft):
    inst = Install(0, period_ms, *ports)
    e = None
    try:
        e = Engine(inst, nofile_soft)
        e.wait_pass(3)
        rss = rss_kb(e.p.pid)
        e.stop()
        return rss
    finally:
        if e:
            e.kill()
        inst.cleanup()


def mb_per_pass(first, last):
    """MB of ini files written per pass between two pass lines, as text."""
    if first[2] is None or last[2] is None or last[0] == first[0]:
        return "not reported"
    return f"{(last[2] - first[2]) / (last[0] - first[0]) / 1e6:.2f} MB"


def peaks_text(phases):
    """'start 12 threads, 40 open files; steady ...' of [(phase, (files, threads))]."""
    return ("; ".join(f"{name} {threads} threads, {fds} open files" for name, (fds, threads) in phases)
            + f" (goal for threads < 64 + one per core = {64 + os.cpu_count()})")


def run(n, period_ms, ports, base_rss, steady_passes, nofile_soft):
    """One installation of `n` monitors; True when every check passed."""
    inst = Install(n, period_ms, *ports)
    inst.healthy()
    print(f"\n== {n} monitors, pass period {period_ms} ms, folder {inst.dir}", flush=True)
    e = None
    timeout = max(600, 10 * period_ms / 1000)
    # Counters and statuses are read a moment after a pass's checks ended, so
    # the engine's grouped writes are on disk.
    settle = min(1.5, period_ms / 4000)
    try:
        e = Engine(inst, nofile_soft)
        # Warm up until every monitor has its status (the first pass, and the
        # silent ones' time-outs).
        e.wait_pass(3, timeout)
        start = e.wait_pass(e.passes()[-1][0] + 1, timeout)
        start_peaks = e.phase_peaks()
        cpu0 = cpu_seconds(e.p.pid)
        e.pause(settle)
        checks = [(start[0], temp_checks(inst))]
        steady = []
        falsely_failed = set()
        peak_rss = 0
        limits = e.nofile_limits()
        for k in range(steady_passes):
            steady.append(e.wait_pass(checks[-1][0] + 1, timeout))
            peak_rss = max(peak_rss, rss_kb(e.p.pid))
            e.pause(settle)
            checks.append((steady[-1][0], temp_checks(inst)))
            falsely_failed.update(not_ok(inst))
        cpu_steady = (cpu_seconds(e.p.pid) - cpu0) / steady_passes
        wall_steady = max(p[1] for p in steady)
        print(f"steady: engine CPU per pass {cpu_steady:.2f} s (goal < 3 s at 10,000); "
              f"last check of a pass ended after at most {wall_steady / 1000:.2f} s (goal < period); "
              f"ini bytes written per pass {mb_per_pass(start, steady[-1])}", flush=True)
        print(f"memory: {peak_rss / 1024:.1f} MB resident, {base_rss / 1024:.1f} MB with no monitors: "
              f"{(peak_rss - base_rss) * 1024 / n / 1024:.1f} KB per monitor (goal < 16 KB)", flush=True)
        ok = report_checks(n, steady, checks)
        kinds = sorted({inst.kinds[i] for i in falsely_failed})
        by_kind = ", ".join(f"{k} {sum(1 for i in falsely_failed if inst.kinds[i] == k)}" for k in kinds)
        print(f"steady false failures: {len(falsely_failed)} of {n - inst.kinds.count('SILENT')} monitors that "
              f"should be OK were not OK after a steady pass" + (f" ({by_kind})" if by_kind else ""), flush=True)
        ok = ok and not falsely_failed
        steady_peaks = e.phase_peaks()

        # The storm: everything fails at once, stays failed for two passes,
        # then comes back.
        before = e.passes()[-1]
        cpu0 = cpu_seconds(e.p.pid)
        checks_before = temp_checks(inst)
        # Every check of the storm fails and counts an alert in its monitor:
        # a monitor whose counter did not grow was not checked.
        alerts_before = alert_counts(inst)
        inst.storm()
        storm_start = time.time()
        # The passes that begin in the next two pass periods are the storm's
        # two: by then (and a moment for the writes) each monitor should have
        # been checked.
        e.pause(2 * period_ms / 1000 + settle)
        unchecked_two = sum(1 for a, b in zip(alerts_before, alert_counts(inst)) if b <= a)
        p1 = e.wait_pass(before[0] + 2, timeout)
        # A pass's line comes when its last check ended, so the first storm
        # pass may end after the second.
        storm_passes = e.wait_lines(range(before[0] + 1, p1[0] + 1), timeout)
        cpu_storm = (cpu_seconds(e.p.pid) - cpu0) / len(storm_passes)
        e.pause(settle)
        # The checks of the storm passes (and of a pass after them that
        # started meanwhile).
        storm_checks = temp_checks(inst) - checks_before
        unchecked = sum(1 for a, b in zip(alerts_before, alert_counts(inst)) if b <= a)
        window = time.time() - storm_start
        bad = statuses(inst)
        failed = sum(1 for i, s in enumerate(bad) if s not in ("", "OK", "Running"))
        inst.healthy()
        # Back to normal: a monitor whose check still ran skips a pass, so
        # wait until every status is OK again (at most ten passes).
        p2 = e.wait_pass(p1[0] + 1, timeout)
        for _ in range(10):
            p2 = e.wait_pass(p2[0] + 1, timeout)
            if not not_ok(inst):
                break
        back = [p for p in e.passes() if p1[0] < p[0] <= p2[0]]
        lengths = [p[1] for p in storm_passes + back]
        peak = max(lengths)
        storm_peaks = e.phase_peaks()
        e.stop()
        print(f"storm: engine CPU per pass {cpu_storm:.2f} s; last check of a pass ended after at most "
              f"{peak / 1000:.2f} s = {peak / period_ms:.1f} pass periods (goal < 60 s, and at most 2 periods); "
              f"ini bytes per pass {mb_per_pass(before, p2)}; {failed} of {n} statuses showed the failure", flush=True)
        print("storm: passes " + ", ".join(f"{p[0]} {p[1] / 1000:.1f} s" for p in storm_passes + back)
              + " (from its start until its last check ended)", flush=True)
        started = [p[3] for p in storm_passes]
        every_two = not unchecked_two and storm_checks >= n and (None in started or sum(started[:2]) >= n)
        print(f"storm checks: every monitor checked at least once in the two storm passes: "
              f"{'yes' if every_two else 'NO'} ({unchecked_two} of {n} monitors' Alerts did not grow within two "
              f"pass periods of the storm's start, {unchecked} until the two storm passes' checks ended "
              f"{window:.1f} s = {window * 1000 / period_ms:.1f} periods after it; checks started "
              + ("not reported" if None in started else " + ".join(str(k) for k in started))
              + f", Temp.ini Checks grew by {storm_checks})", flush=True)
        print(f"open files and threads of the engine at most: "
              f"{peaks_text([('start', start_peaks), ('steady', steady_peaks), ('storm', storm_peaks)])} "
              f"(limit of open files {limits[0]}, hard {limits[1]})", flush=True)
        return verify(inst, n, ports) and ok
    except (RuntimeError, subprocess.TimeoutExpired) as err:
        print(f"run of {n} monitors ended early: {err}", flush=True)
        return False
    finally:
        if e:
            e.kill()
        inst.cleanup()


def report_checks(n, steady, checks):
    """Prints how many monitors the steady passes checked: the checks each
    pass started (from its console line; a monitor whose check of the pass
    before still runs is skipped) and the growth of Temp.ini's Checks
    counter. True when every monitor was checked at least once in every two
    passes, which is what the engine promises: a monitor whose check of the
    pass before still runs (a page or host that waits for its time-out, or a
    check that waits for a descriptor under a low limit) is skipped once, so
    "every pass" is told but not asserted."""
    started = [p[3] for p in steady]
    # An engine that leaves the checks out of its pass line is judged by
    # Temp.ini's counter alone.
    known = None not in started
    lines_missing = steady[-1][0] - checks[0][0] - len(steady)
    per_pass = [(b - a) / (q - p) for (p, a), (q, b) in zip(checks, checks[1:])]
    every = not lines_missing and (not known or min(started) >= n) and min(per_pass) >= n
    pairs = [(checks[i + 2][1] - checks[i][1], checks[i + 2][0] - checks[i][0]) for i in range(len(checks) - 2)]
    two = [grown for grown, gap in pairs if gap == 2]
    every_two = bool(two) and min(two) >= n and (every or not known
                                                 or all(a + b >= n for a, b in zip(started, started[1:])))
    started_text = f"{min(started)} to {max(started)}" if known else "not reported"
    print(f"checks: every monitor checked in every steady pass: {'yes' if every else 'NO'} (checks started per "
          f"pass {started_text} of {n} monitors, Temp.ini Checks grew by {min(per_pass):.0f} to "
          f"{max(per_pass):.0f} per pass" + (f", {lines_missing} passes without an end line" if lines_missing else "")
          + ")", flush=True)
    print(f"checks: every monitor checked at least once per two passes: {'yes' if every_two else 'NO'} "
          + (f"(Temp.ini Checks grew by at least {min(two)} in two passes, {n} monitors)" if two
             else "(too few consecutive passes to tell; use --steady-passes 2 or more)"), flush=True)
    return every_two


def verify(inst, n, ports):
    """After the engine stopped: the counters, lines and rows agree. True
    when they do."""
    secs = ini_sections(f"{inst.dir}/monitors.ini")
    temp = ini_sections(f"{inst.dir}/Temp.ini").get("temp", {})
    counts = [int(secs.get(str(i), {}).get("alerts", "0") or 0) for i in range(n)]
    alerts = sum(counts)

    def alerts_of(*kinds):
        return sum(c for c, k in zip(counts, inst.kinds) if k in kinds)

    # Every failure of a file, process, web-site or service monitor writes a
    # failure row (engine/checks: the directory check writes none).
    rows_expected = alerts_of("FILE", "PROCESS", "WEBSITE", "SILENT", "SERVICE")
    db = sqlite3.connect(f"{inst.dir}/Log/log.db")
    rows_bad = db.execute("SELECT COUNT(*) FROM Log WHERE CheckStatus='2'").fetchone()[0]
    rows = db.execute("SELECT COUNT(*) FROM Log").fetchone()[0]
    db.close()
    # Log lines: one per failure of a directory count ("(<folder>)"), of a
    # process count ("(<sleeper>)") and of a fetch that timed out ("(<silent
    # URL>)"); a file that went away and a page that answers 500 write none.
    # Each line ends in its monitor's resource in brackets.
    lines = open(f"{inst.dir}/Log/Kv_LogFile.log", "rb").read().decode("cp1252").split("\r\n")

    def lines_about(resource):
        return sum(1 for line in lines if line.endswith(f"({resource})"))

    line_checks = [("directory", lines_about(f"{inst.dir}/spool"), alerts_of("DIRECTORY")),
                   ("process", lines_about(inst.sleeper_name), alerts_of("PROCESS")),
                   ("time-out", lines_about(f"http://127.0.0.1:{ports[1]}/"), alerts_of("SILENT"))]
    lines_ok = all(got == want for _, got, want in line_checks)
    late = not_ok(inst)
    # Every failure counts an alert in its monitor and in Temp.ini: these
    # must agree exactly, as must the rows and lines above.
    ok = alerts == int(temp.get("alerts", "-1")) and rows_bad == rows_expected and lines_ok and not late
    print(f"nothing lost: {'yes' if ok else 'NO'} (monitor Alerts {alerts}, Temp.ini Alerts {temp.get('alerts')}, "
          f"failure rows {rows_bad} of {rows} (expected {rows_expected}), log lines "
          + ", ".join(f"{name} {got} (expected {want})" for name, got, want in line_checks)
          + f", Checks {temp.get('checks')}, monitors not back to OK {len(late)})", flush=True)
    return ok


class Monit:
    """Monit beside the engine, on the same kind of targets and the same
    cycle: a control file, log and state of its own in `folder`, no mail
    server (an alert is only logged)."""

    def __init__(self, folder, n, period_s, ports):
        os.makedirs(folder)
        conf = [f"set daemon {period_s}\nset logfile {folder}/monit.log\nset idfile {folder}/id\n"
                f"set statefile {folder}/state\nset pidfile {folder}/monit.pid\n"]
        for i in range(n):
            conf.append(f"check host h{i} with address 127.0.0.1\n  if failed port {ports[i % 16]} type tcp then alert\n")
        with open(f"{folder}/monitrc", "w") as f:
            f.write("".join(conf))
        os.chmod(f"{folder}/monitrc", 0o600)
        self.p = subprocess.Popen(["monit", "-I", "-c", f"{folder}/monitrc"], stdout=open(f"{folder}/out.txt", "wb"),
                                  stderr=subprocess.STDOUT)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def run_host(n, period_ms, steady_passes, nofile_soft, with_monit, build=BUILD):
    """N TCP host monitors, with Monit beside the engine in the steady
    passes, then a storm of closed ports for the engine alone. True when
    every check passed."""
    kv = Listeners()
    mo = Listeners() if with_monit else None
    inst = Install(n, period_ms, 0, 0, mode="host", host_ports=kv.targets(), build=build)
    hosts = [i for i, k in enumerate(inst.kinds) if k == "HOST"]
    closed = [i for i, k in enumerate(inst.kinds) if k == "CLOSED"]
    print(f"\n== {n} TCP host monitors ({len(closed)} on the closed port), pass period {period_ms} ms, "
          f"database log {'on' if DB_LOGGING else 'off'}, engine of {build}, "
          f"folder {inst.dir}; Monit beside it: {'yes' if mo else 'no'}", flush=True)
    e = m = None
    timeout = max(600, 10 * period_ms / 1000)
    settle = min(1.5, period_ms / 4000)
    # Monit's checks: the connections its 15 listening ports took, and as
    # many again on the closed port as each of them gets.
    scale = n / len(hosts)
    try:
        e = Engine(inst, nofile_soft)
        m = Monit(f"{inst.dir}/monit", n, max(1, round(period_ms / 1000)), mo.targets()) if mo else None
        e.peer = m.p.pid if m else None
        e.wait_pass(2, timeout)
        start = e.wait_pass(e.passes()[-1][0] + 1, timeout)
        start_peaks = e.phase_peaks()
        e.rss_peaks()
        k0, t0 = cpu_seconds(e.p.pid), time.time()
        m0, a0 = (cpu_seconds(m.p.pid), mo.accepted) if m else (0, 0)
        e.pause(settle)
        checks0 = temp_checks(inst)
        steady, falsely_failed, limits = [], set(), e.nofile_limits()
        for _ in range(steady_passes):
            steady.append(e.wait_pass(e.passes()[-1][0] + 1, timeout))
            k1, t1 = cpu_seconds(e.p.pid), time.time()
            m1, a1 = (cpu_seconds(m.p.pid), mo.accepted) if m else (0, 0)
            e.pause(settle)
            now = statuses(inst)
            falsely_failed.update(i for i in hosts if now[i] != "OK")
        checks = temp_checks(inst) - checks0
        rss, peer_rss = e.rss_peaks()
        e.peer = None
        closed_ok = sum(1 for i in closed if now[i] == "Offline")
        steady_peaks = e.phase_peaks()
        k_per = (k1 - k0) / max(checks, 1)
        print(f"steady: {len(steady)} passes in {t1 - t0:.1f} s; engine CPU {k1 - k0:.2f} s for {checks} checks "
              f"(Temp.ini Checks) = {k_per * 1e6:.1f} us per check, {(k1 - k0) / len(steady):.2f} s per pass; "
              f"last check of a pass ended after at most {max(p[1] for p in steady) / 1000:.2f} s; "
              f"ini bytes written per pass {mb_per_pass(start, steady[-1])}", flush=True)
        print(f"memory: engine resident at most {rss / 1024:.1f} MB in the steady passes ({rss / n:.2f} KB per "
              f"monitor)" + (f", Monit {peer_rss / 1024:.1f} MB" if m else ""), flush=True)
        if m:
            if m.p.poll() is not None:
                raise RuntimeError(f"Monit ended with {m.p.returncode}")
            m_checks = (a1 - a0) * scale
            m_per = (m1 - m0) / max(m_checks, 1)
            print(f"monit:  CPU {m1 - m0:.2f} s for {m_checks:.0f} checks ({a1 - a0} connections taken, x{scale:.3f}) "
                  f"= {m_per * 1e6:.1f} us per check ({m_checks / n / ((t1 - t0) * 1000 / period_ms):.2f} of its "
                  f"monitors per cycle)", flush=True)
            print(f"ratio: Korvane/Monit CPU per check {k_per / max(m_per, 1e-12):.2f} (goal at most 1.5)", flush=True)
            m.stop()
        print(f"steady false failures: {len(falsely_failed)} of {len(hosts)} hosts on a listening port were not OK "
              f"after a steady pass; {closed_ok} of {len(closed)} on the closed port were Offline", flush=True)

        # The storm: the listening ports close until every host on them is
        # Offline (at least two passes, at most ten), then open again.
        before = e.passes()[-1]
        cpu0 = cpu_seconds(e.p.pid)
        kv.close_all()
        p1 = e.wait_pass(before[0] + 2, timeout)
        for _ in range(10):
            storm_passes = e.wait_lines(range(before[0] + 1, p1[0] + 1), timeout)
            e.pause(settle)
            now = statuses(inst)
            failed = sum(1 for i in hosts if now[i] == "Offline")
            if failed == len(hosts):
                break
            p1 = e.wait_pass(p1[0] + 1, timeout)
        cpu_storm = (cpu_seconds(e.p.pid) - cpu0) / len(storm_passes)
        kv.open_all()
        p2 = e.wait_pass(p1[0] + 1, timeout)
        late = hosts
        for _ in range(10):
            p2 = e.wait_pass(p2[0] + 1, timeout)
            now = statuses(inst)
            late = [i for i in hosts if now[i] != "OK"]
            if not late:
                break
        back = [p for p in e.passes() if p1[0] < p[0] <= p2[0]]
        storm_peaks = e.phase_peaks()
        e.stop()
        peak = max(p[1] for p in storm_passes + back)
        print(f"storm: engine CPU per pass {cpu_storm:.2f} s; last check of a pass ended after at most "
              f"{peak / 1000:.2f} s = {peak / period_ms:.1f} pass periods; ini bytes per pass "
              f"{mb_per_pass(before, p2)}; {failed} of {len(hosts)} statuses showed the failure after "
              f"{len(storm_passes)} passes, {len(late)} not back to OK", flush=True)
        print(f"open files and threads of the engine at most: "
              f"{peaks_text([('start', start_peaks), ('steady', steady_peaks), ('storm', storm_peaks)])} "
              f"(limit of open files {limits[0]}, hard {limits[1]})", flush=True)
        return not falsely_failed and closed_ok == len(closed) and failed == len(hosts) and not late
    except (RuntimeError, subprocess.TimeoutExpired) as err:
        print(f"run of {n} host monitors ended early: {err}", flush=True)
        return False
    finally:
        if m:
            m.stop()
        if e:
            e.kill()
        inst.cleanup()


def run_webhost(n, period_ms, silent_port, nofile_soft, wait_s):
    """N web-site and N FTP host monitors that wait on the silent server:
    when their first and last statuses are written after the engine's
    start. True when every status was written within `wait_s`."""
    inst = Install(2 * n, period_ms, 0, silent_port, mode="webhost")
    print(f"\n== {n} web-site and {n} FTP host monitors on a server that never answers (TimeOut 4 s), pass "
          f"period {period_ms} ms, folder {inst.dir}", flush=True)
    e = None
    names = {"WEBWAIT": "web-site", "FTPWAIT": "FTP host"}
    first, last, written = {}, {}, set()
    try:
        e = Engine(inst, nofile_soft)
        path, stamp = f"{inst.dir}/monitors.ini", None
        while len(written) < 2 * n and time.time() - e.started < wait_s:
            if e.p.poll() is not None:
                raise RuntimeError(f"the engine ended with {e.p.returncode}")
            e.passes()
            e.sample()
            seen = time.time() - e.started
            try:
                now_stamp = os.stat(path).st_mtime_ns
            except OSError:
                now_stamp = None
            if now_stamp != stamp:
                stamp = now_stamp
                for i, status in enumerate(statuses(inst)):
                    if status and i not in written:
                        written.add(i)
                        kind = inst.kinds[i]
                        first.setdefault(kind, seen)
                        last[kind] = seen
            time.sleep(0.1)
        peaks = e.phase_peaks()
        passes = e.passes()
        limits = e.nofile_limits()
        e.stop()
        for kind, name in names.items():
            count = sum(1 for i in written if inst.kinds[i] == kind)
            print(f"{name}: first status written {first.get(kind, float('nan')):.1f} s after the engine's start, "
                  f"the last of {count} of {n} after {last.get(kind, float('nan')):.1f} s"
                  + (" (goal for web sites: within 4 + 2 s of their check)" if kind == "WEBWAIT" else ""),
                  flush=True)
        print(f"passes ended meanwhile: {len(passes)}" + (f", the longest {max(p[1] for p in passes) / 1000:.1f} s"
                                                           if passes else ""), flush=True)
        print(f"open files and threads of the engine at most: {peaks_text([('run', peaks)])} "
              f"(limit of open files {limits[0]}, hard {limits[1]})", flush=True)
        return len(written) == 2 * n
    except (RuntimeError, subprocess.TimeoutExpired) as err:
        print(f"run of {n} + {n} waiting monitors ended early: {err}", flush=True)
        return False
    finally:
        if e:
            e.kill()
        inst.cleanup()


# The keys of a directory monitor's sub-tests in folders mode, by name; the
# count passes at the folder's number of files ({files}).
FOLDER_TESTS = {
    "count": "AlertFileCount=1\r\nFileFilter=*\r\nFileCount={files}\r\n",
    "age": "AlertFileAge=1\r\nFileFilter=*\r\nCheckFileAgeInMinutes=1\r\nFileAgeValue=100000\r\n",
}


def make_folders(root, count, files):
    """`count` folders of `files` empty files each below `root`, their times
    left to settle; returns their paths."""
    folders = []
    for f in range(count):
        path = f"{root}/d{f:04d}"
        os.makedirs(path)
        for j in range(files):
            os.close(os.open(f"{path}/report-{j:06d}.dat", os.O_CREAT | os.O_WRONLY, 0o644))
        folders.append(path)
    return folders


def run_folders_once(n, period_ms, steady_passes, folders, keys, build, label):
    """One engine over the folders; (largest resident KB in the steady passes,
    resident KB after the last of them), or None when the run failed."""
    inst = Install(n, period_ms, 0, 0, mode="folders", build=build, folders=folders, folder_keys=keys)
    e = None
    timeout = max(600, 10 * period_ms / 1000)
    try:
        e = Engine(inst)
        start = e.wait_pass(3, timeout)
        e.rss_peaks()
        e.phase_peaks()
        for _ in range(steady_passes):
            last = e.wait_pass(e.passes()[-1][0] + 1, timeout)
        # After the last steady pass's checks ended: the level between passes.
        e.pause(min(1.0, period_ms / 4000))
        steady_level = rss_kb(e.p.pid)
        peak = max(e.rss_peaks()[0], steady_level)
        peaks = e.phase_peaks()
        now = statuses(inst)
        bad = [i for i, status in enumerate(now) if status != "OK"]
        e.stop()
        print(f"{label}: engine resident at most {peak / 1024:.1f} MB in {steady_passes} steady passes, "
              f"{steady_level / 1024:.1f} MB after the last; monitors not OK: {len(bad)}"
              + (f" ({', '.join(sorted({repr(now[i]) for i in bad}))})" if bad else "")
              + f"; ini bytes written per pass {mb_per_pass(start, last)}; {peaks_text([('steady', peaks)])}",
              flush=True)
        return None if bad else (peak, steady_level)
    except (RuntimeError, subprocess.TimeoutExpired) as err:
        print(f"{label}: run ended early: {err}", flush=True)
        return None
    finally:
        if e:
            e.kill()
        inst.cleanup()


def run_folders(n, folder_count, files, tests, period_ms, steady_passes, builds):
    """N directory monitors on the folders, kept and control, with each
    build. True when every run ended with every monitor OK."""
    keys = "".join(FOLDER_TESTS[t].format(files=files) for t in tests)
    root = tempfile.mkdtemp(prefix="korvane-folders.")
    ok = True
    try:
        print(f"\n== {n} directory monitors ({', '.join(tests)}) on {folder_count} folders of {files} files, "
              f"pass period {period_ms} ms, folders in {root}", flush=True)
        folders = make_folders(root, folder_count, files)
        # Settled: the folders' times at least two seconds old.
        time.sleep(2.5)
        for build in builds:
            kept = run_folders_once(n, period_ms, steady_passes, folders, keys, build, f"kept    ({build})")
            year = time.time() + 365 * 86400
            for path in folders:
                os.utime(path, (year, year))
            control = run_folders_once(n, period_ms, steady_passes, folders, keys, build, f"control ({build})")
            for path in folders:
                os.utime(path, (time.time() - 3600, time.time() - 3600))
            time.sleep(2.5)
            if kept and control:
                print(f"kept - control ({build}): {(kept[0] - control[0]) / 1024:+.1f} MB at most, "
                      f"{(kept[1] - control[1]) / 1024:+.1f} MB after the last pass (goal at most +8 MB)", flush=True)
            ok = ok and kept is not None and control is not None
        return ok
    finally:
        shutil.rmtree(root, ignore_errors=True)


# The loads of --mode waits: key, how many waiting monitors, what they are
# ({program_s} ... are the lengths of the run), and whether another
# monitor's notice (True) or the quick monitors' checks (False) are watched.
WAIT_CASES = [
    ("actions", 20, "failing monitors, each with an action that waits (WaitFor) for a program that runs {program_s} s",
     True),
    ("dns", 30, "failure mails waiting for a name server that never answers", True),
    ("smtp", 30, "failure mails to an SMTP server that accepts and never greets", True),
    ("scripts", 40, "SCRIPT monitors whose script runs to its ScriptTimeLimit ({script_limit_s} s)", False),
    ("sql", 40, "SQL monitors on a SQLite ODBC data source that another process holds locked (the driver's "
     "connect waits out its busy time, {busy_s} s)", False),
]
# Of the kernel's inotify(7).
IN_OPEN = 0x20
# The bench's own process that holds the data source's database locked: an
# exclusive transaction until its standard input closes.
HOLD_LOCK = ("import sqlite3, sys\nc = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
             "c.execute('BEGIN EXCLUSIVE')\nprint('locked', flush=True)\nsys.stdin.read()\n")


class OpenWatch:
    """The moments (time.time()) at which files in the watched folders were
    opened, by path, from inotify(7) on a thread of its own: a check that
    opens a file shows within a millisecond or two."""

    def __init__(self, folders):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise RuntimeError(f"inotify: {os.strerror(ctypes.get_errno())}")
        self.folders = {}
        for folder in folders:
            wd = libc.inotify_add_watch(self.fd, folder.encode(), IN_OPEN)
            if wd < 0:
                raise RuntimeError(f"inotify cannot watch {folder}: {os.strerror(ctypes.get_errno())}")
            self.folders[wd] = folder
        self.opened = {}
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            if not select.select([self.fd], [], [], 0.1)[0]:
                continue
            now = time.time()
            try:
                data = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                continue
            offset = 0
            while offset + 16 <= len(data):
                wd, _, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].split(b"\0", 1)[0].decode()
                offset += 16 + length
                if name and wd in self.folders:
                    with self.lock:
                        self.opened.setdefault(f"{self.folders[wd]}/{name}", []).append(now)

    def times(self, path):
        with self.lock:
            return list(self.opened.get(path, []))

    def close(self):
        self.running = False
        self.thread.join()
        os.close(self.fd)


class SilentNameServer:
    """A name server that reads every query and never answers: a UDP socket
    on port 53 of a loopback address of this run's own (a resolv.conf names
    no port; needs root)."""

    def __init__(self):
        self.address = f"127.78.{os.getpid() % 200 + 1}.{next(SLEEPER_SERIAL) % 200 + 10}"
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.address, 53))
        self.sock.settimeout(0.2)
        self.queries = 0
        self.running = True
        self.thread = threading.Thread(target=self._drop, daemon=True)
        self.thread.start()

    def _drop(self):
        while self.running:
            try:
                self.sock.recv(4096)
                self.queries += 1
            except socket.timeout:
                pass

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def waits_section(i, word, keys):
    """A monitor section of type `word`, tested every pass all day, with
    `keys` ("Key=value\\r\\n" lines)."""
    return (f"[{i}]\r\nMonitoryType={word}\r\nCheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\nNotifiyBackups=0\r\n"
            + keys + f"[{i}Schedule]\r\n0=7, 00:00 - 23:59\r\n")


def program_action(inst, program, wait):
    """ACTION1 running `program` (waiting for it or not), enciphered as the
    monitor file keeps it."""
    text = f"PROCESS:{program}\u00a4Running:0\u00a4Parameters:\u00a4WaitFor:{1 if wait else 0}"
    stored = subprocess.run([f"{BUILD}/engine/korvane_encipher_text", text], env=inst.env, capture_output=True,
                            text=True, check=True).stdout.strip()
    return f"ACTION1={stored}\r\n"


def write_program(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o700)


def waits_install(a, build, general="", smtp=""):
    """A throw-away installation for --mode waits (no monitors yet): the SMS
    gateway's folder, [General] with the script time limit and `general`,
    and the [SMTP] keys `smtp`."""
    inst = Install(0, a.period_ms, 0, 0, build=build)
    d = inst.dir
    os.makedirs(f"{d}/textora/SMS/Out")
    with open(f"{d}/registry.ini", "a") as f:
        f.write(f"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\Textora]\nAppPath={d}/textora/\n")
    with open(f"{d}/Korvane.ini", "wb") as f:
        f.write((f"[General]\r\nUseLog=1\r\nLogFileSize=10000000\r\nEnableDBLogging=1\r\n"
                 f"ScriptTimeLimit={a.script_limit_s}\r\n{general}[SMTP]\r\nSenderAddress=korvane@korvane.test\r\n"
                 f"{smtp}").encode("cp1252"))
    return inst


def run_notice_case(case, count, with_waits, a, build):
    """One run of a notice case: `count` failing monitors whose notices wait
    (none for the control), then another failing monitor (a SCRIPT monitor
    whose script returns false) with an action that writes the time and an
    SMS recipient. Its failure is the moment its script host opened its
    script (inotify); its action's start is the time the action's program
    wrote; its SMS request's is the request file's mtime. Returns a dict of
    seconds after the failure (None: not within --notice-wait-s), the
    engine's peaks and what shows that the waits were under way."""
    names = SilentNameServer() if case == "dns" and with_waits else None
    mute_port = serve(Mute) if case == "smtp" else 0
    smtp = {"dns": "Host=mail.korvane.test\r\nPort=25\r\n",
            "smtp": f"Host=127.0.0.1\r\nPort={mute_port}\r\n"}.get(case, "")
    inst = waits_install(a, build, smtp=smtp)
    d = inst.dir
    e = watch = None
    Mute.accepted = 0
    try:
        os.makedirs(f"{d}/other")
        with open(f"{d}/other/other.js", "w") as f:
            f.write("function CheckFunction() { return false; }")
        write_program(f"{d}/stamp.sh", f"date +%s.%N >> '{d}/stamps.txt'")
        write_program(f"{d}/hold.sh", f"echo >> '{d}/held.txt'\nexec sleep {a.program_s}")
        monitors = []
        waiting = count if with_waits else 0
        hold = program_action(inst, f"{d}/hold.sh", True) if case == "actions" else ""
        for i in range(waiting):
            keys = hold if case == "actions" else "EMailRecipients=ops@korvane.test\r\n"
            # Once per outage: the load stays the waiting monitors' first
            # notices.
            monitors.append(waits_section(i, "FILE", f"Filename={d}/files/missing{i}\r\nNotifyFileNotExists=1\r\n"
                                                     f"ActionType=1\r\nAlertType=1\r\n{keys}"))
        monitors.append(waits_section(waiting, "SCRIPT", f"ScriptFile={d}/other/other.js\r\nActionType=1\r\n"
                                                         f"AlertType=1\r\nSMSRecipients=+4917000001\r\n"
                                      + program_action(inst, f"{d}/stamp.sh", False)))
        with open(f"{d}/monitors.ini", "wb") as f:
            f.write("".join(monitors).encode("cp1252"))
        resolv = None
        if case == "dns":
            # The engine's only name server, in the control too (there it
            # is asked nothing); options that leave the mail's own limit to
            # end a lookup.
            resolv = f"{d}/resolv.conf"
            with open(resolv, "w") as f:
                f.write(f"nameserver {names.address if names else '127.78.0.1'}\noptions timeout:30 attempts:1\n")
        watch = OpenWatch([f"{d}/other"])
        e = Engine(inst, resolv_conf=resolv)
        failed = action = sms = None
        while True:
            if e.p.poll() is not None:
                raise RuntimeError(f"the engine ended with {e.p.returncode}")
            e.sample()
            opens = watch.times(f"{d}/other/other.js")
            if failed is None and opens:
                failed = opens[0]
            if action is None and os.path.exists(f"{d}/stamps.txt"):
                lines = open(f"{d}/stamps.txt").read().split()
                action = float(lines[0]) if lines else None
            if sms is None:
                requests = [r for r in os.listdir(f"{d}/textora/SMS/Out") if r.endswith(".sms")]
                if requests:
                    sms = min(os.stat(f"{d}/textora/SMS/Out/{r}").st_mtime for r in requests)
            now = time.time()
            if (action and sms) or now > (failed or e.started) + a.notice_wait_s:
                break
            time.sleep(0.02)
        peaks = e.phase_peaks()
        held = open(f"{d}/held.txt").read().count("\n") if os.path.exists(f"{d}/held.txt") else 0
        e.stop()
        if failed is None:
            raise RuntimeError("the other monitor's check never ran")
        after = lambda t: None if t is None else t - failed
        evidence = {"actions": f"{held} of {waiting} programs waited for",
                    "dns": f"the name server got {names.queries if names else 0} queries",
                    "smtp": f"the SMTP server took {Mute.accepted} connections"}[case]
        return {"action": after(action), "sms": after(sms), "peaks": peaks, "evidence": evidence if with_waits else ""}
    finally:
        if watch:
            watch.close()
        if e:
            e.kill()
        if names:
            names.close()
        inst.cleanup()


def quiet_gaps(times, t0, t1):
    """(checks within [t0, t1], the longest gap between two of them or None
    with fewer than two, the longest time without one with the window's
    ends counted)."""
    inside = sorted(t for t in times if t0 <= t <= t1)
    gaps = [b - a for a, b in zip(inside, inside[1:])]
    edges = [b - a for a, b in zip([t0] + inside, inside + [t1])]
    return len(inside), (max(gaps) if gaps else None), max(edges)


def run_check_case(case, count, with_waits, a, build):
    """One run of a check case: `count` waiting monitors (none for the
    control), then 5 SERVICE monitors on services of the built-in supervisor
    and 5 quick SCRIPT monitors, last in the file, watched for --window-s
    from the engine's start. A quick script's check is its script host's
    open of its script; a SERVICE monitor's is the supervisor's read of its
    service's state file (the bench touches the file a moment after each
    read, so that the engine's ini cache reads it again at the next check).
    Returns, per kind, the checks of each monitor and the gaps, the engine's
    peaks and what shows that the waits were under way."""
    inst = waits_install(a, build)
    d = inst.dir
    e = watch = holder = None
    try:
        inst.service("start")
        for folder in ("quick", "hung", "odbc"):
            os.makedirs(f"{d}/{folder}")
        with open(f"{d}/hung/hung.js", "w") as f:
            f.write("function CheckFunction() { for (;;) {} }")
        monitors = []
        waiting = count if with_waits else 0
        database = f"{d}/odbc/locked.db"
        if case == "sql" and with_waits:
            made = sqlite3.connect(database)
            made.execute("CREATE TABLE t(x INTEGER)")
            made.commit()
            made.close()
            with open(f"{d}/odbc/odbcinst.ini", "w") as f:
                f.write("[SQLite3]\nDescription=SQLite3 ODBC Driver\nDriver=libsqlite3odbc.so\n")
            with open(f"{d}/odbc/odbc.ini", "w") as f:
                f.write(f"[KorvaneBenchLocked]\nDriver=SQLite3\nDatabase={database}\nTimeout={a.busy_s * 1000}\n")
            inst.env.update(ODBCSYSINI=f"{d}/odbc", ODBCINI=f"{d}/odbc/odbc.ini")
            holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, database], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE)
            if holder.stdout.readline() != b"locked\n":
                raise RuntimeError(f"the database {database} could not be locked")
        for i in range(waiting):
            keys = f"ScriptFile={d}/hung/hung.js\r\n" if case == "scripts" else "UserDSN=KorvaneBenchLocked\r\n"
            monitors.append(waits_section(i, "SCRIPT" if case == "scripts" else "SQL", keys))
        for q in range(5):
            monitors.append(waits_section(waiting + q, "SERVICE", f"DisplayName={inst.services[q]}\r\n"))
            with open(f"{d}/quick/quick{q}.js", "w") as f:
                f.write("function CheckFunction() { return true; }")
            monitors.append(waits_section(waiting + 5 + q, "SCRIPT", f"ScriptFile={d}/quick/quick{q}.js\r\n"))
        with open(f"{d}/monitors.ini", "wb") as f:
            f.write("".join(monitors).encode("cp1252"))
        watch = OpenWatch([f"{d}/quick", f"{d}/services", f"{d}/hung", f"{d}/odbc"])
        states = [f"{d}/services/bench{q}.state" for q in range(5)]
        touched = {s: 0 for s in states}
        e = Engine(inst)
        t0 = e.started
        t1 = t0 + a.window_s
        while time.time() < t1:
            if e.p.poll() is not None:
                raise RuntimeError(f"the engine ended with {e.p.returncode}")
            e.sample()
            now = time.time()
            for state in states:
                opens = watch.times(state)
                # A moment after the read, so that its own look at the file
                # is over.
                if len(opens) > touched[state] and now - opens[-1] >= 0.05:
                    os.utime(state)
                    touched[state] = len(opens)
            time.sleep(0.02)
        peaks = e.phase_peaks()
        began = {"scripts": f"{len(watch.times(f'{d}/hung/hung.js'))} runs of the hung script began",
                 "sql": f"{len(watch.times(database))} connects to the locked database began"}[case]
        if holder:
            holder.stdin.close()
            holder.wait()
            holder = None
        e.stop()
        kinds = {"SERVICE": [watch.times(s) for s in states],
                 "SCRIPT": [watch.times(f"{d}/quick/quick{q}.js") for q in range(5)]}
        figures = {kind: [quiet_gaps(times, t0, t1) for times in lists] for kind, lists in kinds.items()}
        return {"figures": figures, "peaks": peaks, "evidence": began if with_waits else ""}
    finally:
        if holder:
            holder.stdin.close()
            holder.wait()
        if watch:
            watch.close()
        if e:
            e.kill()
        inst.cleanup()


def seconds_text(value, a):
    return f"not within {a.notice_wait_s} s" if value is None else f"{value:.1f} s"


def peaks_of(r):
    return f"{r['peaks'][1]} threads, {r['peaks'][0]} open files at most"


def notice_text(r, a):
    if r is None:
        return "ended early"
    return (f"action {seconds_text(r['action'], a)}, SMS request {seconds_text(r['sms'], a)} after its failure; "
            + peaks_of(r))


def notice_goal(r, a):
    return (r is not None and r["peaks"][1] <= 256
            and all(r[k] is not None and r[k] <= 2.5 + 3 for k in ("action", "sms")))


def checks_text(r, a):
    if r is None:
        return "ended early"
    counts, gaps, quiet = [], [], []
    for kind, figures in r["figures"].items():
        counts.append(f"{kind} {min(f[0] for f in figures)}-{max(f[0] for f in figures)}")
        longest = [f[1] for f in figures]
        gaps.append(f"{kind} " + ("fewer than two checks" if None in longest else f"{max(longest):.1f} s"))
        quiet.append(max(f[2] for f in figures))
    return (f"checked {', '.join(counts)} times in {a.window_s} s; longest gap between two checks of one: "
            f"{', '.join(gaps)}; longest time without a check, the watch's ends counted: {max(quiet):.1f} s; "
            + peaks_of(r))


def checks_goal(r, a):
    bound = 2 * a.period_ms / 1000 + 1.5
    return (r is not None and r["peaks"][1] <= 256
            and all(f[2] <= bound for figures in r["figures"].values() for f in figures))


def run_waits(a, build):
    """The cases of --cases with the engine of `build`, each with the waits
    and as the control; prints what another monitor sees and a table. True
    when every case met its goal (the controls too). The control of the two
    check cases is one run: without their waits the installations are the
    same."""
    lengths = {"program_s": a.program_s, "script_limit_s": a.script_limit_s, "busy_s": a.busy_s}
    print(f"\n== waits: what another monitor sees beside monitors that wait, engine of {build}, pass period "
          f"{a.period_ms} ms", flush=True)
    rows, ok, check_control = [], True, None
    for key, count, what, notice in WAIT_CASES:
        if key not in a.cases:
            continue
        title = f"{count} {what.format(**lengths)}"
        run = run_notice_case if notice else run_check_case
        text, goal = (notice_text, notice_goal) if notice else (checks_text, checks_goal)
        results = {}
        for label, with_waits in (("with the waits", True), ("control", False)):
            shared = not notice and not with_waits and check_control is not None
            if shared:
                results[label] = check_control
            else:
                try:
                    results[label] = run(key, count, with_waits, a, build)
                except (RuntimeError, OSError, subprocess.SubprocessError) as err:
                    print(f"{key} {label}: run ended early: {err}", flush=True)
                    results[label] = None
            if not notice and not with_waits:
                check_control = results[label]
            r = results[label]
            met = goal(r, a)
            ok = ok and met
            print(f"{key} {label}: {text(r, a)}" + (f" ({r['evidence']})" if r and r["evidence"] else "")
                  + (" (the run above: without their waits both check cases are one installation)" if shared else "")
                  + f"; goal met: {'yes' if met else 'NO'}", flush=True)
        rows.append((title, text(results["with the waits"], a), text(results["control"], a)))
    print(f"\ngoals: another monitor's action and SMS request within its pause + 3 s (5.5 s) of its failure; "
          f"every quick monitor checked at least once every 2 pass periods + 1.5 s "
          f"({2 * a.period_ms / 1000 + 1.5:.1f} s); threads at most 256 under each load", flush=True)
    print("| case | what another monitor sees | control |\n|---|---|---|", flush=True)
    for title, with_text, control_text in rows:
        print(f"| {title} | {with_text} | {control_text} |", flush=True)
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mode", choices=("mix", "host", "webhost", "folders", "waits"), default="mix",
                    help="mix: local checks and fetches with a storm; host: TCP hosts beside Monit; webhost: "
                         "web sites and FTP hosts that wait on a silent server; folders: directory monitors' "
                         "memory, listings kept and not; waits: what another monitor sees beside monitors "
                         "that wait")
    ap.add_argument("--monitors", default="1000,10000",
                    help="numbers of monitors, one run each (webhost: of web sites, and as many FTP hosts)")
    ap.add_argument("--period-ms", type=int, default=0, help="pass period (default 10000; 20000 in host mode)")
    ap.add_argument("--steady-passes", type=int, default=3)
    ap.add_argument("--nofile-soft", type=int, default=0,
                    help="run the engine under this soft limit of open files (the hard limit stays)")
    ap.add_argument("--nofile-hard", type=int, default=0,
                    help="hold the engine to this hard limit of open files, so it cannot raise its own")
    ap.add_argument("--no-monit", action="store_true", help="host mode: leave Monit out")
    ap.add_argument("--db-logging", choices=("on", "off"), default="on",
                    help="EnableDBLogging of the installations (default on)")
    ap.add_argument("--build", default=BUILD,
                    help="build folders whose engines run, comma-separated: each number of monitors runs "
                         "with each of them in turn (host and folders modes; waits mode: every case)")
    ap.add_argument("--folders", type=int, default=1, help="folders mode: how many folders the monitors share")
    ap.add_argument("--files", type=int, default=4000, help="folders mode: files in each folder")
    ap.add_argument("--tests", default="count", help="folders mode: the directory sub-tests, of count and age")
    ap.add_argument("--wait-s", type=int, default=600,
                    help="webhost mode: how long to wait for every status at most")
    ap.add_argument("--cases", default=",".join(c[0] for c in WAIT_CASES),
                    help="waits mode: the cases to run, of " + ", ".join(c[0] for c in WAIT_CASES))
    ap.add_argument("--program-s", type=int, default=60, help="waits mode: how long the actions' programs run")
    ap.add_argument("--script-limit-s", type=int, default=60, help="waits mode: the scripts' ScriptTimeLimit")
    ap.add_argument("--busy-s", type=int, default=60, help="waits mode: the data source's busy time")
    ap.add_argument("--window-s", type=int, default=75,
                    help="waits mode: how long the quick monitors' checks are watched")
    ap.add_argument("--notice-wait-s", type=int, default=70,
                    help="waits mode: how long after its failure another monitor's action and SMS request are "
                         "waited for")
    a = ap.parse_args()
    global NOFILE_HARD, DB_LOGGING
    NOFILE_HARD = a.nofile_hard
    DB_LOGGING = a.db_logging == "on"
    builds = [os.path.abspath(b) for b in a.build.split(",")]
    period_ms = a.period_ms or {"host": 20000, "folders": 5000, "waits": 2000}.get(a.mode, 10000)
    a.period_ms = period_ms
    a.cases = [c for c in a.cases.split(",") if c]
    if any(c not in [w[0] for w in WAIT_CASES] for c in a.cases):
        ap.error("--cases takes " + ", ".join(c[0] for c in WAIT_CASES))
    with_monit = a.mode == "host" and not a.no_monit and shutil.which("monit") is not None
    if a.mode == "host" and not a.no_monit and not with_monit:
        print("monit is not installed (apt-get install monit): the engine runs alone", flush=True)
    # The silent server holds a connection of every silent monitor until its
    # time-out: this process may need more files than the engine.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ports = (serve(Answer), serve(Hold))
    print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())} on {os.cpu_count()} CPUs; mode {a.mode}; "
          f"web server on port {ports[0]}, silent server on port {ports[1]}"
          + (f"; engine soft limit of open files {a.nofile_soft}" if a.nofile_soft else "")
          + (f"; engine hard limit of open files {a.nofile_hard}" if a.nofile_hard else ""), flush=True)
    base = baseline_rss(min(period_ms, 2000), ports, a.nofile_soft) if a.mode == "mix" else 0
    ok = True
    for build in builds if a.mode == "waits" else []:
        ok = run_waits(a, build) and ok
    for n in [int(x) for x in a.monitors.split(",")] if a.mode != "waits" else []:
        if a.mode == "host":
            for build in builds:
                ok = run_host(n, period_ms, max(2, a.steady_passes), a.nofile_soft, with_monit, build) and ok
        elif a.mode == "webhost":
            ok = run_webhost(n, period_ms, ports[1], a.nofile_soft, a.wait_s) and ok
        elif a.mode == "folders":
            tests = [t for t in a.tests.split(",") if t]
            if not tests or any(t not in FOLDER_TESTS for t in tests):
                ap.error("--tests takes count, age or both")
            ok = run_folders(n, a.folders, a.files, tests, period_ms, max(2, a.steady_passes), builds) and ok
        else:
            ok = run(n, period_ms, ports, base, max(2, a.steady_passes), a.nofile_soft) and ok
    print(f"\nload average {' '.join(f'{x:.2f}' for x in os.getloadavg())}; "
          f"{'every check passed' if ok else 'a check FAILED'}", flush=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
