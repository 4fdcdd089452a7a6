#!/usr/bin/env python3
"""KorvaneEngine at scale: real passes over a throw-away installation.

    build/bench/korvane_engine_bench [--monitors 1000,10000] [--period-ms 5000]

For each number of monitors it makes an installation with its own registry
store: a mix of file, directory, process, web-site and service monitors whose
tests are local and cheap (a tenth of them fetch from a port that never
answers and wait for their time-out), then runs KorvaneEngine and prints, for
the steady state (no status changes) and a storm (every monitor fails at
once, then comes back): the engine's CPU per pass, the wall time from a
pass's start until its last check ended, the bytes of ini files written per
pass, resident memory per monitor above an engine with no monitors, and
whether every status, counter, log line and database row of the storm is
there. Not run by CI.
"""
import argparse, http.server, os, shutil, signal, socket, sqlite3, subprocess, sys, tempfile, threading, time

BUILD = "@KORVANE_BUILD_DIR@"
SOURCE = "@KORVANE_SOURCE_DIR@"
TICK = os.sysconf("SC_CLK_TCK")


class Web(http.server.BaseHTTPRequestHandler):
    failing = False

    def do_GET(self):
        self.send_response(500 if Web.failing else 200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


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
        # A process of our own to count, under a name nothing else has.
        self.sleeper = f"{d}/korvbenchsleep"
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
                lines.append("Filename=korvbenchsleep\r\nInstances=1\r\nLessThan=1\r\n")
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
    def __init__(self, install):
        self.install = install
        self.out = open(f"{install.dir}/console.txt", "wb+")
        self.p = subprocess.Popen([f"{BUILD}/engine/KorvaneEngine"], env=install.env, stdout=self.out,
                                  stderr=subprocess.STDOUT)

    def passes(self):
        """[(pass, ms until its last check ended, ini bytes so far)] of the console."""
        result = []
        for line in open(self.out.name, "rb").read().decode("utf-8", "replace").splitlines():
            if line.startswith("Pass ") and " checks ended after " in line:
                w = line.split()
                result.append((int(w[1]), int(w[5]), int(w[9].lstrip("("))))
        return result

    def wait_pass(self, n, timeout=600):
        end = time.time() + timeout
        while time.time() < end:
            p = self.passes()
            if p and p[-1][0] >= n:
                return p[-1]
            time.sleep(0.05)
        raise RuntimeError(f"pass {n} did not end")

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(timeout=120)


def statuses(install):
    secs = ini_sections(f"{install.dir}/monitors.ini")
    return [secs.get(str(i), {}).get("status", "") for i in range(install.n)]


def not_ok(install):
    """Monitors (but the silent ones) whose status is not OK."""
    return [i for i, s in enumerate(statuses(install)) if install.kinds[i] != "SILENT" and s not in ("OK", "Running")]


def baseline_rss(period_ms, ports):
    inst = Install(0, period_ms, *ports)
    try:
        e = Engine(inst)
        e.wait_pass(3)
        rss = rss_kb(e.p.pid)
        e.stop()
        return rss
    finally:
        inst.cleanup()


def run(n, period_ms, ports, base_rss, steady_passes):
    inst = Install(n, period_ms, *ports)
    inst.healthy()
    print(f"\n== {n} monitors, pass period {period_ms} ms, folder {inst.dir}", flush=True)
    try:
        e = Engine(inst)
        # Warm up until every monitor has its status (the first pass, and the
        # silent ones' time-outs).
        e.wait_pass(3)
        start = e.wait_pass(e.passes()[-1][0] + 1)
        cpu0 = cpu_seconds(e.p.pid)
        steady = []
        peak_rss = 0
        for k in range(steady_passes):
            steady.append(e.wait_pass(start[0] + k + 1))
            peak_rss = max(peak_rss, rss_kb(e.p.pid))
        cpu_steady = (cpu_seconds(e.p.pid) - cpu0) / steady_passes
        bytes_steady = (steady[-1][2] - start[2]) / steady_passes
        wall_steady = max(p[1] for p in steady)
        print(f"steady: engine CPU per pass {cpu_steady:.2f} s (goal < 3 s at 10,000); "
              f"last check of a pass ended after at most {wall_steady / 1000:.2f} s (goal < period); "
              f"ini bytes written per pass {bytes_steady / 1e6:.2f} MB", flush=True)
        print(f"memory: {peak_rss / 1024:.1f} MB resident, {base_rss / 1024:.1f} MB with no monitors: "
              f"{(peak_rss - base_rss) * 1024 / n / 1024:.1f} KB per monitor (goal < 16 KB)", flush=True)

        # The storm: everything fails at once, stays failed for two passes,
        # then comes back.
        before = e.passes()[-1]
        cpu0 = cpu_seconds(e.p.pid)
        inst.storm()
        t0 = time.time()
        p1 = e.wait_pass(before[0] + 2)
        storm_passes = [p for p in e.passes() if before[0] < p[0] <= p1[0]]
        cpu_storm = (cpu_seconds(e.p.pid) - cpu0) / len(storm_passes)
        bad = statuses(inst)
        failed = sum(1 for i, s in enumerate(bad) if s not in ("", "OK", "Running"))
        inst.healthy()
        # Back to normal: a monitor whose check still ran skips a pass, so
        # wait until every status is OK again (at most ten passes).
        p2 = e.wait_pass(p1[0] + 1)
        for _ in range(10):
            p2 = e.wait_pass(p2[0] + 1)
            if not not_ok(inst):
                break
        back = [p for p in e.passes() if p1[0] < p[0] <= p2[0]]
        peak = max(p[1] for p in storm_passes + back)
        storm_bytes = (p2[2] - before[2]) / (p2[0] - before[0])
        e.stop()
        print(f"storm: engine CPU per pass {cpu_storm:.2f} s; last check of a pass ended after at most "
              f"{peak / 1000:.2f} s (goal < 60 s); ini bytes per pass {storm_bytes / 1e6:.2f} MB; "
              f"{failed} of {n} statuses showed the failure", flush=True)
        verify(inst, n, ports)
    finally:
        inst.cleanup()


def verify(inst, n, ports):
    """After the engine stopped: the counters, lines and rows agree."""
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
    # process count ("(korvbenchsleep)") and of a fetch that timed out
    # ("(<silent URL>)"); a file that went away and a page that answers 500
    # write none. Each line ends in its monitor's resource in brackets.
    lines = open(f"{inst.dir}/Log/Kv_LogFile.log", "rb").read().decode("cp1252").split("\r\n")

    def lines_about(resource):
        return sum(1 for line in lines if line.endswith(f"({resource})"))

    line_checks = [("directory", lines_about(f"{inst.dir}/spool"), alerts_of("DIRECTORY")),
                   ("process", lines_about("korvbenchsleep"), alerts_of("PROCESS")),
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
    if not ok:
        sys.exit(1)


def hold_connections(listener):
    """Accepts connections and keeps each open, unanswered, for a minute."""
    held = []
    while True:
        conn, _ = listener.accept()
        now = time.time()
        held.append((now, conn))
        while held and held[0][0] < now - 60:
            held.pop(0)[1].close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--monitors", default="1000,10000")
    ap.add_argument("--period-ms", type=int, default=10000)
    ap.add_argument("--steady-passes", type=int, default=3)
    a = ap.parse_args()
    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Web)
    web.request_queue_size = 4096
    threading.Thread(target=web.serve_forever, daemon=True).start()
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4096)
    # Takes every connection and never answers: the fetches wait for their
    # time-out. A listener that accepted nothing would fill its queue after a
    # few passes, and later connects would wait for SYN retries instead.
    threading.Thread(target=hold_connections, args=(silent,), daemon=True).start()
    ports = (web.server_address[1], silent.getsockname()[1])
    base = baseline_rss(a.period_ms, ports)
    for n in [int(x) for x in a.monitors.split(",")]:
        run(n, a.period_ms, ports, base, a.steady_passes)


if __name__ == "__main__":
    main()
