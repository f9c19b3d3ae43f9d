#!/usr/bin/env python3
"""Replays what one local process could take from the helper, at full size where the machine's
descriptor limit allows (each figure says how many it attempted), against a helper already
listening on 127.0.0.1:$QUILMO_BENCH_PORT (plain, 58734 by default) and $QUILMO_BENCH_TLS_PORT
(TLS, 58735), whose pid is the first argument:
  - /health on both ports while 16,000 plain connections, then 1,100 TLS ones (after their
    handshakes), each hold one byte of a head, past the caps, and how many the helper kept;
  - resident memory and /health while 1,500 connections each hold a /api/job/cancel body one
    byte short of 1 MiB, and how many the helper kept;
  - resident memory while 5,000 connections each send 1 MiB of head without its end;
  - /health on both ports while 20,000 plain and 20,000 TLS connections are attempted and held;
  - resident memory once they have all closed;
  - the longest /health answer while a 256 MiB body is sent to /api/job/cancel, and its answer.
Every connection goes to loopback and every loop is bounded; the script ends by itself."""
import asyncio, os, resource, ssl, sys, time

PID = int(sys.argv[1])
PLAIN = int(os.environ.get("QUILMO_BENCH_PORT", "PLAIN"))
TLS = int(os.environ.get("QUILMO_BENCH_TLS_PORT", "TLS"))
HEAD_LINE = b"X-Pad: " + b"p" * 1000 + b"\r\n"


def rss_mib():
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


async def health(port, tls):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    start = time.monotonic()
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, ssl=ctx if tls else None), 10)
        w.write(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        answer = await asyncio.wait_for(r.read(), 10)
        w.close()
        ok = answer.startswith(b"HTTP/1.1 200")
    except Exception:
        ok = False
    return ok, (time.monotonic() - start) * 1000


async def unfinished_heads(count, budget_fds):
    count = min(count, budget_fds)
    conns = []

    async def one():
        try:
            r, w = await asyncio.open_connection("127.0.0.1", PLAIN)
        except OSError:
            return
        conns.append(w)
        w.write(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        sent = 0
        try:
            while sent < (1 << 20):
                w.write(HEAD_LINE * 64)
                sent += len(HEAD_LINE) * 64
                await asyncio.wait_for(w.drain(), 5)
        except Exception:
            pass  # closed by the helper, or it stopped reading

    await asyncio.gather(*(one() for _ in range(count)))
    peak = rss_mib()
    ok, ms = await health(PLAIN, False)
    for w in conns:
        w.close()
    return count, peak, ok, ms


def client_ssl():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


async def held_requests(count, port, tls, first_bytes):
    """Opens `count` connections in batches, each sending `first_bytes` and then nothing; yields
    how many opened, how many the helper still keeps, its resident memory before and beside them
    and /health on both ports beside them."""
    conns = []
    before = rss_mib()

    async def one():
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, ssl=client_ssl() if tls else None), 15)
            conns.append((r, w))
            w.write(first_bytes)
            await asyncio.wait_for(w.drain(), 10)
        except Exception:
            pass  # refused, or closed by the helper while sending

    for start in range(0, count, 100):
        await asyncio.gather(*(one() for _ in range(min(100, count - start))))
    await asyncio.sleep(1)  # what the helper closes, it has closed by now
    rss = rss_mib()
    plain, secure = await health(PLAIN, False), await health(TLS, True)
    kept = sum(1 for r, w in conns if not r.at_eof() and not w.is_closing())
    for r, w in conns:
        w.close()
    return len(conns), kept, f"{rss:.1f} MiB resident ({before:.1f} before them)", plain, secure


def said(result):
    ok, ms = result
    return f"{'200' if ok else 'failed'} in {ms:.1f} ms"


async def many(count, port, tls, holders):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    opened = 0

    async def one():
        nonlocal opened
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, ssl=ctx if tls else None), 15)
            holders.append(w)
            opened += 1
        except Exception:
            pass

    for start in range(0, count, 500):
        await asyncio.gather(*(one() for _ in range(min(500, count - start))))
    return opened


async def big_body():
    r, w = await asyncio.open_connection("127.0.0.1", PLAIN)
    w.write(b"POST /api/job/cancel HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 268435456\r\n\r\n")
    chunk = b" " * (1 << 20)
    worst = 0.0

    async def send():
        try:
            for _ in range(256):
                w.write(chunk)
                await asyncio.wait_for(w.drain(), 10)
        except Exception:
            pass  # the helper closed the connection after its answer

    sender = asyncio.ensure_future(send())
    try:
        status = (await asyncio.wait_for(r.readline(), 10)).decode(errors="replace").strip()
    except Exception as e:
        status = f"no answer ({e.__class__.__name__})"
    for _ in range(50):
        ok, ms = await health(PLAIN, False)
        worst = max(worst, ms)
        await asyncio.sleep(0.01)
    await sender
    w.close()
    return worst, status


async def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    fds = hard - 200
    print(f"helper before: {rss_mib():.1f} MiB resident; this client may open {fds} connections")
    for count, port, tls in ((min(16000, fds), PLAIN, False), (min(1100, fds), TLS, True)):
        opened, kept, rss, plain, secure = await held_requests(count, port, tls, b"G")
        print(f"{count} {'TLS' if tls else 'plain'} connections each holding one byte of a head ({opened} opened, "
              f"{kept} still kept): /health plain {said(plain)}, TLS {said(secure)}; helper {rss}")
        await asyncio.sleep(1)
    body = (b"POST /api/job/cancel HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n" +
            b" " * ((1 << 20) - 1))
    opened, kept, rss, plain, secure = await held_requests(min(1500, fds), PLAIN, False, body)
    print(f"{min(1500, fds)} connections each one byte short of a 1 MiB cancel body ({opened} opened, {kept} still kept): "
          f"helper {rss}; /health plain {said(plain)}, TLS {said(secure)}")
    await asyncio.sleep(1)
    count, peak, ok, ms = await unfinished_heads(5000, fds)
    print(f"{count} connections sending 1 MiB heads without their end: helper {peak:.1f} MiB resident; "
          f"/health beside them {'200' if ok else 'failed'} in {ms:.1f} ms")
    await asyncio.sleep(1)
    holders = []
    plain = await many(min(20000, fds // 2), PLAIN, False, holders)
    tls = await many(min(20000, fds // 2), TLS, True, holders)
    results = [await health(PLAIN, False), await health(TLS, True)]
    print(f"attempted {min(20000, fds // 2)} plain and {min(20000, fds // 2)} TLS connections ({plain} and {tls} opened): "
          f"/health plain {'200' if results[0][0] else 'failed'} in {results[0][1]:.1f} ms, "
          f"TLS {'200' if results[1][0] else 'failed'} in {results[1][1]:.1f} ms; helper {rss_mib():.1f} MiB resident")
    for w in holders:
        w.close()
    await asyncio.sleep(2)
    print(f"after they closed: helper {rss_mib():.1f} MiB resident")
    worst, status = await big_body()
    print(f"a 256 MiB body to /api/job/cancel: answered \"{status}\"; /health beside it at worst {worst:.1f} ms")


asyncio.run(main())
