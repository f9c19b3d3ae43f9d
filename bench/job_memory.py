#!/usr/bin/env python3
"""Peak memory of a helper running jobs that flood it: prints figures, stops by itself.

  bench/job_memory.py HELPER PORT [JOBS]

HELPER is a release build of the helper listening on 127.0.0.1:PORT, started here with the fake
yt-dlp of tests/fixtures beside it. JOBS jobs (4 by default) run at once, twice: first each
yt-dlp run prints 150 MB of retry lines (the fake's flood mode); then each job uploads its audio
to a receiver on 127.0.0.1:PORT+2 that rejects it with a 256 MiB body. The helper's peak and
current resident memory (VmHWM, VmRSS) are read from /proc after each round.
"""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

REJECTION = 256 << 20


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields["VmHWM"], fields["VmRSS"]


def receiver(port, stop):
    """Rejects every request with a 256 MiB body, sent for as long as the client reads."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(64)
    server.settimeout(0.5)
    chunk = b"rejected; " * 6554

    def serve(conn):
        with conn:
            conn.settimeout(30)
            try:
                data = b""
                while b"\r\n\r\n" not in data and len(data) < 65536:
                    data += conn.recv(65536)
                head, _, body = data.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                while len(body) < length:
                    got = conn.recv(1 << 20)
                    if not got:
                        return
                    body += got
                conn.sendall(b"HTTP/1.1 400 Rejected\r\nContent-Length: %d\r\n\r\n" % REJECTION)
                sent = 0
                while sent < REJECTION:
                    sent += conn.send(chunk[: min(len(chunk), REJECTION - sent)])
            except OSError:
                pass

    while not stop.is_set():
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
    server.close()


def job(port, video, upload_port, job_id, answers):
    body = json.dumps({"youtubeUrl": video, "uploadUrl": f"http://127.0.0.1:{upload_port}/u", "uploadToken": "t",
                       "jobId": job_id})
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        conn.request("POST", "/api/download-and-upload", body, {"Content-Type": "application/json"})
        answers.append(conn.getresponse().read(1 << 20).decode(errors="replace"))
    except OSError as e:
        answers.append(f"failed: {e}")
    finally:
        conn.close()


def round_of(port, video, upload_port, jobs, name):
    answers = []
    threads = [threading.Thread(target=job, args=(port, video, upload_port, f"{name}-{i}", answers))
               for i in range(jobs)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(330)
    return answers, time.monotonic() - start


def main():
    helper, port = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    jobs = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    work = tempfile.mkdtemp()
    os.symlink(helper, os.path.join(work, "quilmo-rederev"))
    shutil.copy(os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures", "fake-yt-dlp"),
                os.path.join(work, "yt-dlp"))
    os.mkdir(os.path.join(work, "tmp"))
    stop = threading.Event()
    threading.Thread(target=receiver, args=(port + 2, stop), daemon=True).start()
    log = open(os.path.join(work, "log"), "w")
    proc = subprocess.Popen([os.path.join(work, "quilmo-rederev")], stderr=log,
                            env=dict(os.environ, TMPDIR=os.path.join(work, "tmp")))
    try:
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.01)
        print(f"started: peak {status(proc.pid)[0]}, now {status(proc.pid)[1]}")
        answers, took = round_of(port, "fake:flood=250|flood=250", port + 2, jobs, "flood")
        peak, now = status(proc.pid)
        print(f"{jobs} jobs, each yt-dlp run printing 150 MB: {len(answers)} answered in {took:.1f} s, "
              f"peak {peak}, now {now}; answer {len(answers[0]) if answers else 0} bytes")
        answers, took = round_of(port, "fake:mp3=5000|none", port + 2, jobs, "reject")
        peak, now = status(proc.pid)
        print(f"{jobs} uploads rejected with a 256 MiB body: {len(answers)} answered in {took:.1f} s, "
              f"peak {peak}, now {now}; answer {len(answers[0]) if answers else 0} bytes")
    finally:
        stop.set()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
