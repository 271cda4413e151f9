#!/usr/bin/env python3
"""The page under slow and hostile local clients, as another program on the machine could be one.

Starts the program (no browser opener on its PATH), reads its address from the banner, then for each attack
runs the attackers for a while and a prober that asks for the page on a fresh connection every 0.25 s, as a
reloading browser would: the page counts as answered when its whole 200 answer came within 1 s. The
program's resident memory is read from /proc while each attack runs. The attackers know no token, but for the
redirect (whose target must start with it, as a page's own request would) and the idle connections (whose
request must be answered and the connection kept).

    bench/hostile.py PROGRAM [SECONDS]     SECONDS per attack, default 15

Prints one line per attack: answered / asked, the slowest answer, and the program's peak and last RSS.
"""
import os
import re
import resource
import socket
import subprocess
import sys
import threading
import time

PROGRAM = sys.argv[1]
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 15.0


def raise_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def start_program():
    proc = subprocess.Popen([PROGRAM], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env={"PATH": "/nonexistent"}, preexec_fn=raise_limit)
    banner = b""
    while True:
        c = proc.stdout.read(1)
        if not c:
            raise SystemExit("the program ended before its banner")
        banner += c
        m = re.search(rb"http://127\.0\.0\.1:(\d+)/([0-9a-f]{48})/\n", banner)
        if m:
            return proc, int(m.group(1)), m.group(2).decode()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Prober(threading.Thread):
    def __init__(self, port, token):
        super().__init__(daemon=True)
        self.request = (f"GET /{token}/ HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n").encode()
        self.port = port
        self.asked = self.answered = 0
        self.slowest = 0.0
        self.stop = threading.Event()

    def once(self):
        began = time.monotonic()
        data = b""
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1.0) as s:
                s.sendall(self.request)
                while time.monotonic() - began < 1.0:
                    s.settimeout(max(0.001, 1.0 - (time.monotonic() - began)))
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
        except OSError:
            pass
        took = time.monotonic() - began
        head, _, body = data.partition(b"\r\n\r\n")
        m = re.search(rb"\r\nContent-Length: (\d+)", head)
        whole = head.startswith(b"HTTP/1.1 200 ") and m is not None and len(body) == int(m.group(1))
        return whole and took <= 1.0, took

    def run(self):
        while not self.stop.is_set():
            began = time.monotonic()
            ok, took = self.once()
            self.asked += 1
            self.answered += ok
            self.slowest = max(self.slowest, took)
            self.stop.wait(max(0.0, 0.25 - (time.monotonic() - began)))


def one_byte_holders(port, count, stop):
    """count connections that have each sent one byte, each made again as soon as the server closes it."""
    import selectors
    sel = selectors.DefaultSelector()

    def connect():
        while not stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=1.0)
                s.sendall(b"G")
                s.setblocking(False)
                sel.register(s, selectors.EVENT_READ)
                return
            except OSError:
                time.sleep(0.01)

    for _ in range(count):
        connect()
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.1):
            s = key.fileobj
            try:
                gone = not s.recv(4096)
            except OSError:
                gone = True
            if gone:
                sel.unregister(s)
                s.close()
                connect()
    for key in list(sel.get_map().values()):
        key.fileobj.close()


def looping_requests(port, request, count, receive_buffer, read, stop):
    """count connections that send the request again and again, each on a fresh connection once closed."""
    def loop():
        while not stop.is_set():
            try:
                s = socket.socket()
                if receive_buffer:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
                s.settimeout(2.0)
                s.connect(("127.0.0.1", port))
                s.sendall(request)
                if read:
                    while s.recv(65536):
                        pass
                else:
                    stop.wait()
                s.close()
            except OSError:
                time.sleep(0.01)
    threads = [threading.Thread(target=loop, daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    stop.wait()


def in_child(target, *args):
    """Runs an attacker in a process of its own, as another program would; returns a function that stops it."""
    pid = os.fork()
    if pid == 0:
        raise_limit()
        stop = threading.Event()
        threading.Timer(SECONDS + 2, stop.set).start()
        try:
            target(*args, stop)
        finally:
            os._exit(0)
    return pid


def attack(name, proc, port, token, starters):
    prober = Prober(port, token)
    pids = [start() for start in starters]
    time.sleep(2.0)  # the attackers settle in first
    prober.start()
    peak = 0
    end = time.monotonic() + SECONDS
    while time.monotonic() < end:
        peak = max(peak, rss_kib(proc.pid))
        time.sleep(0.1)
    prober.stop.set()
    prober.join()
    last = rss_kib(proc.pid)
    for pid in pids:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
    time.sleep(1.0)
    after = rss_kib(proc.pid)
    print(f"{name}: page answered {prober.answered} of {prober.asked} within 1 s (slowest {prober.slowest:.3f} s); "
          f"RSS peak {peak / 1024:.1f} MiB, at the end {last / 1024:.1f} MiB, 1 s after {after / 1024:.1f} MiB",
          flush=True)


def main():
    proc, port, token = start_program()
    host = f"127.0.0.1:{port}"
    try:
        attack("no attack", proc, port, token, [])
        attack("two processes holding 3,000 connections each, one byte sent, made again once closed", proc, port,
               token, [lambda: in_child(one_byte_holders, port, 3000) for _ in range(2)])
        fields = "".join(f"X-{i}: v\r\n" for i in range(6000))
        many = f"GET /x HTTP/1.1\r\nHost: {host}\r\n{fields}\r\n".encode()
        attack("300 connections looping requests of 6,000 header fields", proc, port, token,
               [lambda: in_child(looping_requests, port, many, 100, 0, True) for _ in range(3)])
        redirect = f"GET /{token}?{'q' * 65000} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
        attack("2,000 connections asking for a long redirect, never reading, 4 KiB receive buffers", proc, port,
               token, [lambda: in_child(looping_requests, port, redirect, 500, 4096, False) for _ in range(4)])
        large = f"GET /{token}/state HTTP/1.1\r\nHost: {host}\r\nX-Large: {'a' * 60000}\r\n\r\n".encode()
        attack("2,000 connections left idle after a 60 KB request answered", proc, port, token,
               [lambda: in_child(looping_requests, port, large, 500, 0, False) for _ in range(4)])
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    main()
