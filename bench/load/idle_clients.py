"""Holds many idle keep-alive HTTP connections open, for bench/idle_connections_load.sh.

    idle_clients.py PORT COUNT TARGET

Opens COUNT connections to 127.0.0.1:PORT, one after the other; on each it sends one
"GET TARGET" request and reads the whole reply, so that every connection has served a
request and lies idle on the server, kept alive. It then prints
"open=N failed=M seconds=S statuses=CODE:COUNT,..." and waits for a line (or the end)
on standard input, closes every connection and prints "closed".
"""

import resource
import socket
import sys
import time


def raise_fd_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def read_reply(sock):
    """Reads one reply (head and a Content-Length body); returns its status code."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the reply head ended")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed inside the reply body")
        rest += chunk
    return status


def main():
    port, count, target = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    limit = raise_fd_limit(count + 64)
    if limit < count + 16:
        print(f"error: RLIMIT_NOFILE is {limit}, too low for {count} connections", flush=True)
        return 1
    request = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    held, failed, statuses = [], 0, {}
    start = time.monotonic()
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.connect(("127.0.0.1", port))
            sock.sendall(request)
            status = read_reply(sock)
        except OSError:
            failed += 1
            sock.close()
            continue
        statuses[status] = statuses.get(status, 0) + 1
        held.append(sock)
    seconds = time.monotonic() - start
    codes = ",".join(f"{code}:{n}" for code, n in sorted(statuses.items()))
    print(f"open={len(held)} failed={failed} seconds={seconds:.2f} statuses={codes}", flush=True)
    sys.stdin.readline()
    for sock in held:
        sock.close()
    print("closed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
