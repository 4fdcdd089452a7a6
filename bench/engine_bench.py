#!/usr/bin/env python3
"""KorvaneEngine at scale: real passes over a throw-away installation.

    build/bench/korvane_engine_bench [--monitors 1000,10000] [--period-ms 10000]
                                     [--steady-passes 3] [--nofile-soft 1024]

For each number of monitors it makes an installation with its own registry
store: a mix of file, directory, process, web-site and service monitors whose
tests are local and cheap (a tenth of them fetch from a port that never
answers and wait for their time-out), then runs KorvaneEngine and prints, for
the steady state (no status changes) and a storm (every monitor fails at
once, then comes back): the engine's CPU per pass, the wall time from a
pass's start until its last check ended, the bytes of ini files written per
pass, resident memory per monitor above an engine with no monitors, how many
monitors each pass checked, the monitors that failed in the steady state
though nothing was wrong, and whether every status, counter, log line and
database row of the storm is there. Exits with 1 when a check fails. Not run
by CI.

With --nofile-soft the engine runs under that soft limit of open files (the
hard limit stays, and the engine raises its soft limit to it), e.g.
`--monitors 10000 --nofile-soft 1024`; add `--nofile-hard 1024` to hold the
engine to 1,024 descriptors. With
`--monitors 100000 --period-ms 60000` the report says whether every monitor
was checked at least once in every two passes.

The web servers listen on ports below the range Linux hands to outgoing
connections, so the engine's own connections never take them; the process
the process monitors count has a name of this run alone, so two runs at once
never count each other's.
"""
import argparse, asyncio, itertools, os, random, resource, shutil, signal, socket, sqlite3, subprocess, sys
import tempfile, threading, time

BUILD = "@KORVANE_BUILD_DIR@"
SOURCE = "@KORVANE_SOURCE_DIR@"
TICK = os.sysconf("SC_CLK_TCK")
NOFILE_HARD = 0  # --nofile-hard
BACKLOG = 4096
SLEEPER_SERIAL = itertools.count(1)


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


def low_port_socket():
    """A socket bound (not yet listening) to a free loopback port below the
    range of /proc/sys/net/ipv4/ip_local_port_range, so no outgoing connection
    of the engine ever has it as its own port."""
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    first, last = (20000, min(32000, low - 1)) if low > 20000 else (1024, low - 1)
    ports = list(range(first, last + 1))
    start = random.randrange(len(ports))
    for port in ports[start:] + ports[:start]:
        s = socket.socket()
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


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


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


class Install:
    def __init__(self, n, period_ms, web_port, silent_port):
        self.n = n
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
            f.write(b"[General]\r\nUseLog=1\r\nLogFileSize=10000000\r\nEnableDBLogging=1\r\n")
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
        self.kinds = []
        lines = []
        for i in range(n):
            kind = ("FILE", "FILE", "DIRECTORY", "PROCESS", "WEBSITE", "WEBSITE", "FILE", "SERVICE", "DIRECTORY",
                    "SILENT")[i % 10]
            self.kinds.append(kind)
            word = "WEBSITE" if kind == "SILENT" else kind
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
    def __init__(self, install, nofile_soft=None):
        self.install = install
        self.out = open(f"{install.dir}/console.txt", "wb+")
        command = [f"{BUILD}/engine/KorvaneEngine"]
        if nofile_soft:
            # prlimit sets the soft limit only and then runs the engine in
            # its own place, so the process below is the engine itself.
            command = ["prlimit", f"--nofile={nofile_soft}:{NOFILE_HARD or ''}", "--"] + command
        self.p = subprocess.Popen(command, env=install.env, stdout=self.out, stderr=subprocess.STDOUT)
        self.offset = 0
        self.partial = b""
        self.seen = []
        self.peak_fds = 0

    def passes(self):
        """[(pass, ms until its last check ended, ini bytes so far, checks
        started by the pass)] of the console; reads only what the engine
        wrote since the last call."""
        with open(self.out.name, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        for raw in lines:
            if raw.startswith(b"Pass ") and b" checks ended after " in raw:
                w = raw.decode("utf-8", "replace").split()
                self.seen.append((int(w[1]), int(w[5]), int(w[9]), int(w[7].lstrip("("))))
        return self.seen

    def open_files(self):
        try:
            return len(os.listdir(f"/proc/{self.p.pid}/fd"))
        except OSError:
            return 0

    def nofile_limits(self):
        """(soft, hard) limit of open files of the engine, as text."""
        for line in open(f"/proc/{self.p.pid}/limits"):
            if line.startswith("Max open files"):
                return tuple(line.split()[3:5])
        return ("?", "?")

    def wait_pass(self, n, timeout=600):
        end = time.time() + timeout
        while time.time() < end:
            p = self.passes()
            if p and p[-1][0] >= n:
                return p[-1]
            if self.p.poll() is not None:
                raise RuntimeError(f"the engine ended with {self.p.returncode} before pass {n}")
            self.peak_fds = max(self.peak_fds, self.open_files())
            time.sleep(0.05)
        raise RuntimeError(f"pass {n} did not end")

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
        cpu0 = cpu_seconds(e.p.pid)
        time.sleep(settle)
        checks = [(start[0], temp_checks(inst))]
        steady = []
        falsely_failed = set()
        peak_rss = 0
        limits = e.nofile_limits()
        for k in range(steady_passes):
            steady.append(e.wait_pass(checks[-1][0] + 1, timeout))
            peak_rss = max(peak_rss, rss_kb(e.p.pid))
            time.sleep(settle)
            checks.append((steady[-1][0], temp_checks(inst)))
            falsely_failed.update(not_ok(inst))
        cpu_steady = (cpu_seconds(e.p.pid) - cpu0) / steady_passes
        bytes_steady = (steady[-1][2] - start[2]) / (steady[-1][0] - start[0])
        wall_steady = max(p[1] for p in steady)
        print(f"steady: engine CPU per pass {cpu_steady:.2f} s (goal < 3 s at 10,000); "
              f"last check of a pass ended after at most {wall_steady / 1000:.2f} s (goal < period); "
              f"ini bytes written per pass {bytes_steady / 1e6:.2f} MB", flush=True)
        print(f"memory: {peak_rss / 1024:.1f} MB resident, {base_rss / 1024:.1f} MB with no monitors: "
              f"{(peak_rss - base_rss) * 1024 / n / 1024:.1f} KB per monitor (goal < 16 KB)", flush=True)
        ok = report_checks(n, steady, checks)
        kinds = sorted({inst.kinds[i] for i in falsely_failed})
        by_kind = ", ".join(f"{k} {sum(1 for i in falsely_failed if inst.kinds[i] == k)}" for k in kinds)
        print(f"steady false failures: {len(falsely_failed)} of {n - inst.kinds.count('SILENT')} monitors that "
              f"should be OK were not OK after a steady pass" + (f" ({by_kind})" if by_kind else ""), flush=True)
        ok = ok and not falsely_failed
        steady_fds, e.peak_fds = e.peak_fds, 0

        # The storm: everything fails at once, stays failed for two passes,
        # then comes back.
        before = e.passes()[-1]
        cpu0 = cpu_seconds(e.p.pid)
        inst.storm()
        p1 = e.wait_pass(before[0] + 2, timeout)
        storm_passes = [p for p in e.passes() if before[0] < p[0] <= p1[0]]
        cpu_storm = (cpu_seconds(e.p.pid) - cpu0) / len(storm_passes)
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
        peak = max(p[1] for p in storm_passes + back)
        storm_bytes = (p2[2] - before[2]) / (p2[0] - before[0])
        e.stop()
        print(f"storm: engine CPU per pass {cpu_storm:.2f} s; last check of a pass ended after at most "
              f"{peak / 1000:.2f} s (goal < 60 s); ini bytes per pass {storm_bytes / 1e6:.2f} MB; "
              f"{failed} of {n} statuses showed the failure", flush=True)
        print(f"open files: the engine held at most {steady_fds} in the steady passes, {e.peak_fds} in the storm "
              f"(limit {limits[0]}, hard {limits[1]})", flush=True)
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
    passes and, up to 10,000 monitors, in every pass."""
    started = [p[3] for p in steady]
    lines_missing = steady[-1][0] - checks[0][0] - len(steady)
    per_pass = [(b - a) / (q - p) for (p, a), (q, b) in zip(checks, checks[1:])]
    every = not lines_missing and min(started) >= n and min(per_pass) >= n
    pairs = [(checks[i + 2][1] - checks[i][1], checks[i + 2][0] - checks[i][0]) for i in range(len(checks) - 2)]
    two = [grown for grown, gap in pairs if gap == 2]
    every_two = bool(two) and min(two) >= n and (every or all(a + b >= n for a, b in zip(started, started[1:])))
    print(f"checks: every monitor checked in every steady pass: {'yes' if every else 'NO'} (checks started per "
          f"pass {min(started)} to {max(started)} of {n} monitors, Temp.ini Checks grew by {min(per_pass):.0f} to "
          f"{max(per_pass):.0f} per pass" + (f", {lines_missing} passes without an end line" if lines_missing else "")
          + ")", flush=True)
    print(f"checks: every monitor checked at least once per two passes: {'yes' if every_two else 'NO'} "
          + (f"(Temp.ini Checks grew by at least {min(two)} in two passes, {n} monitors)" if two
             else "(too few consecutive passes to tell; use --steady-passes 2 or more)"), flush=True)
    return every_two and (every or n > 10000)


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--monitors", default="1000,10000")
    ap.add_argument("--period-ms", type=int, default=10000)
    ap.add_argument("--steady-passes", type=int, default=3)
    ap.add_argument("--nofile-soft", type=int, default=0,
                    help="run the engine under this soft limit of open files (the hard limit stays)")
    ap.add_argument("--nofile-hard", type=int, default=0,
                    help="with --nofile-soft: lower the hard limit too, so the engine cannot raise its own")
    a = ap.parse_args()
    global NOFILE_HARD
    NOFILE_HARD = a.nofile_hard
    # The silent server holds a connection of every silent monitor until its
    # time-out: this process may need more files than the engine.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ports = (serve(Answer), serve(Hold))
    print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())} on {os.cpu_count()} CPUs; web server "
          f"on port {ports[0]}, silent server on port {ports[1]}"
          + (f"; engine soft limit of open files {a.nofile_soft}" if a.nofile_soft else ""), flush=True)
    base = baseline_rss(min(a.period_ms, 2000), ports, a.nofile_soft)
    ok = True
    for n in [int(x) for x in a.monitors.split(",")]:
        ok = run(n, a.period_ms, ports, base, max(2, a.steady_passes), a.nofile_soft) and ok
    print(f"\nload average {' '.join(f'{x:.2f}' for x in os.getloadavg())}; "
          f"{'every check passed' if ok else 'a check FAILED'}", flush=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
