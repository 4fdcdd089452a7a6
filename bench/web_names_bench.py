#!/usr/bin/env python3
"""Web-site monitors on names whose name server never answers.

    build/bench/korvane_web_names_bench [--monitors 100] [--seconds 8] [--engine PATH]

N WEBSITE monitors, each on a name of its own (TimeOut 10 s), and a name
server that reads every query and never answers, named by the resolv.conf of
a mount namespace the engine runs in ("options timeout:15 attempts:1", as a
resolver behind a dead link). Prints the largest number of threads and of
open descriptors of the engine over `--seconds`, the queries the name server
got, and how long the engine took from SIGTERM to its exit. `--engine` names
another build's KorvaneEngine, to put two builds side by side in one run.
Needs root (port 53 of a loopback address, a mount namespace). Not run by CI.
"""
import argparse, os, shutil, socket, subprocess, tempfile, threading, time

BUILD = "@KORVANE_BUILD_DIR@"
SOURCE = "@KORVANE_SOURCE_DIR@"


def measure(engine, n, seconds, run):
    # An address of its own for each run: a closed socket's port may linger.
    address = "127.77.%d.%d" % (os.getpid() % 200 + 1, 10 + run)
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind((address, 53))
    queries = [0]

    def drop():
        while True:
            try:
                dns.recv(4096)
                queries[0] += 1
            except OSError:
                return

    threading.Thread(target=drop, daemon=True).start()
    d = tempfile.mkdtemp(prefix="korvane-webnames.")
    try:
        for sub in ("Log", "Localization", "services"):
            os.makedirs(f"{d}/{sub}")
        shutil.copy(f"{SOURCE}/common/localization/Language_en.txt", f"{d}/Localization/")
        with open(f"{d}/registry.ini", "w") as f:
            f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\Korvane]\n"
                    f"AppPath={d}/\nMonFile={d}/monitors.ini\nLanguage=english\nServiceManager=builtin\n"
                    f"ServiceFolder={d}/services\nPassPeriod=1000\n")
        with open(f"{d}/Korvane.ini", "w") as f:
            f.write("[General]\r\nUseLog=1\r\nLogFileSize=100000\r\n")
        with open(f"{d}/monitors.ini", "w") as f:
            f.write("".join(f"[{i}]\r\nMonitoryType=WEBSITE\r\nURL=http://site{i}.korvane.test/\r\nTimeOut=10\r\n"
                            f"CheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n[{i}Schedule]\r\n"
                            "0=7, 00:00 - 23:59\r\n" for i in range(n)))
        with open(f"{d}/resolv.conf", "w") as f:
            f.write(f"nameserver {address}\noptions timeout:15 attempts:1\n")
        env = dict(os.environ, KORVANE_REGISTRY=f"{d}/registry.ini")
        p = subprocess.Popen(["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/resolv.conf && exec "$0"',
                              engine, f"{d}/resolv.conf"], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        threads = descriptors = 0
        end = time.time() + seconds
        while time.time() < end:
            try:
                with open(f"/proc/{p.pid}/status") as status:
                    line = [l for l in status if l.startswith("Threads:")][0]
                threads = max(threads, int(line.split()[1]))
                descriptors = max(descriptors, len(os.listdir(f"/proc/{p.pid}/fd")))
            except (OSError, IndexError):
                pass
            time.sleep(0.05)
        signalled = time.time()
        p.send_signal(15)
        try:
            code = p.wait(60)
        except subprocess.TimeoutExpired:
            p.kill()
            code = "killed after 60 s"
        print(f"{engine}: {n} web monitors on names, a silent name server: threads at most {threads}, "
              f"open descriptors at most {descriptors}, name server queries {queries[0]}, SIGTERM to exit "
              f"{time.time() - signalled:.1f} s (exit code {code})", flush=True)
    finally:
        dns.close()
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--monitors", type=int, default=100)
    ap.add_argument("--seconds", type=float, default=8)
    ap.add_argument("--engine", action="append", help="a KorvaneEngine to measure (repeatable; default: this build's)")
    args = ap.parse_args()
    for run, engine in enumerate(args.engine or [f"{BUILD}/engine/KorvaneEngine"]):
        measure(engine, args.monitors, args.seconds, run)


if __name__ == "__main__":
    main()
