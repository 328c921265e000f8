#!/usr/bin/env bash
# How long one SCIM request of 1 MiB with long value lists holds the agent's
# I/O thread: on a throw-away MariaDB and the agent built in build/, with one
# I/O thread, each request below is sent while another connection GETs an
# unknown path over and over (keep-alive). Each is sent twice: alone, for the
# agent's CPU time that the request takes, and then with the 404s. Prints its
# status, time and CPU time, and the longest wait of a 404 (the stall).
#   - POST /Users with the userName of an account and ~50,000 e-mail addresses
#   - PATCH /Users adding ~50,000 e-mail addresses
#   - PUT /Users inside /Bulk with ~50,000 e-mail addresses
#   - POST /Groups of a taken name with ~45,000 members
#   - PATCH /Groups replacing the members of a group of 40,000 with ~45,000
#     (one of them blank: refused after the merge, nothing written)
#   - PATCH /Groups replacing the members of a small group with 2,000 new ones
#   - GET /Groups/{id} of the group of 40,000 members
# Everything runs on 127.0.0.1; the agent and the database are stopped by PID
# at the end.
#
#   bash bench/scim_stall.sh [build dir]
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build}"
# shellcheck source=scim_env.sh
. "$src/bench/scim_env.sh"
python3 - > $work/data.sql <<'PY'
rows = ",".join(f"('s{i:05d}','big')" for i in range(40000))
print(f"insert into `user`(account_id,group_name) values {rows};")
print("insert into `group`(name) values ('big'),('small');")
print("insert into `user`(account_id,group_name) values ('u1',''),('t1','small');")
PY
"${mysql_cmd[@]}" < $work/data.sql
start_agent "threads: 1"
python3 - "$agent_port" "$token" "$agent_pid" <<'PY'
import json, os, socket, sys, threading, time

port, token, pid = int(sys.argv[1]), sys.argv[2], sys.argv[3]
TICK = os.sysconf("SC_CLK_TCK")


def cpu():
    """The agent's user and system CPU time so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


LIMIT = 1024 * 1024
USER = "urn:ietf:params:scim:schemas:core:2.0:User"
GROUP = "urn:ietf:params:scim:schemas:core:2.0:Group"
PATCH = "urn:ietf:params:scim:api:messages:2.0:PatchOp"
BULK = "urn:ietf:params:scim:api:messages:2.0:BulkRequest"


def body(head, item, tail="}"):
    """head + a JSON list of item(i) + tail, at most LIMIT bytes."""
    parts, size, i = [], len(head) + len(tail) + 2, 0
    while True:
        nxt = json.dumps(item(i))
        if size + len(nxt) + 1 > LIMIT:
            break
        parts.append(nxt); size += len(nxt) + 1; i += 1
    return head + "[" + ",".join(parts) + "]" + tail


def exchange(sock, method, target, data=""):
    raw = data.encode()
    req = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n"
           f"Content-Type: application/scim+json\r\nContent-Length: {len(raw)}\r\n\r\n").encode() + raw
    sock.sendall(req)
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += sock.recv(65536)
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, v = line.split(b":", 1)
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(rest) < length:
        rest += sock.recv(1 << 20)
    return int(head.split(b" ")[1]), rest[:length]


def send(method, target, data):
    s = socket.create_connection(("127.0.0.1", port))
    t = time.monotonic(); status, _ = exchange(s, method, target, data)
    s.close()
    return status, time.monotonic() - t


def run(name, method, target, data):
    """data(k): the body of the k-th sending (0: alone, 1: with the 404s)."""
    used = cpu(); send(method, target, data(0)); used = cpu() - used
    done = threading.Event(); out = {}
    def heavy():
        out["status"], out["time"] = send(method, target, data(1)); done.set()
    probe = socket.create_connection(("127.0.0.1", port))
    th = threading.Thread(target=heavy); th.start()
    worst, count = 0.0, 0
    while not done.is_set():
        t = time.monotonic(); status, _ = exchange(probe, "GET", "/no/such/path")
        worst = max(worst, time.monotonic() - t); count += 1
    th.join(); probe.close()
    print(f"{name:<58} {out['status']}  {out['time']*1000:7.0f} ms, CPU {used*1000:6.0f} ms, "
          f"longest 404 wait {worst*1000:6.1f} ms ({count} 404s)", flush=True)


user_head = '{"schemas":["%s"],"userName":"u1","emails":' % USER
email = lambda i: {"value": f"e{i:06d}@example.com"}
member = lambda i: {"value": f"m{i:06d}"}
same = lambda text: lambda k: text
run("POST /Users, a taken userName, e-mail addresses", "POST", "/scim/v2/Users",
    same(body(user_head, email)))
run("PATCH /Users adding e-mail addresses", "PATCH", "/scim/v2/Users/u1",
    same(body('{"schemas":["%s"],"Operations":[{"op":"add","path":"emails","value":' % PATCH,
              email, "}]}")))
run("PUT /Users inside /Bulk, e-mail addresses", "POST", "/scim/v2/Bulk",
    same(body('{"schemas":["%s"],"Operations":[{"method":"PUT","path":"/Users/u1","data":' % BULK
              + user_head, email, "}}]}")))
run("POST /Groups, a taken name, members", "POST", "/scim/v2/Groups",
    same(body('{"schemas":["%s"],"displayName":"big","members":' % GROUP, member)))
run("PATCH /Groups of 40,000 replacing the members (refused)", "PATCH", "/scim/v2/Groups/big",
    same(body('{"schemas":["%s"],"Operations":[{"op":"replace","path":"members","value":' % PATCH,
              lambda i: {"value": " "} if i == 0 else member(i), "}]}")))
run("PATCH /Groups replacing the members with 2,000 new ones", "PATCH", "/scim/v2/Groups/small",
    lambda k: json.dumps({"schemas": [PATCH], "Operations": [
        {"op": "replace", "path": "members",
         "value": [{"value": f"n{k}-{i:05d}"} for i in range(2000)]}]}))
run("GET /Groups of 40,000 members", "GET", "/scim/v2/Groups/big", same(""))
PY
