#!/usr/bin/env python3
"""An AirPlay video receiver for tests: plays nothing, but answers the client's requests as a
receiver would (or as a broken one would), journals each request's raw bytes, checks Digest
answers itself, and pushes state events on the reverse connection.

    airplay_receiver.py --host 127.0.0.1 [--port 0]

It prints "PORT <n>" when it listens, then takes one JSON command per line on standard input and
answers each with one JSON line on standard output. Commands (`cmd`):

  config      merge keys: password (Digest on /play when set), realm, nonce, challenge_name,
              reverse_mode ("101", "101+event"), reverse_event_state, reverse_read (bool)
  route       path, then the answer: status (number or text such as "099"), reason, body,
              headers [[name, value]...], no_length, lower, chunks, hold, close_midway,
              linger_after_close (answer, then answer nothing more on that connection and leave
              the close to the client)
  journal     every request so far, in the order its bytes arrived: conn, raw (base64), method,
              path, auth (null/true/false), uri, t_ns (arrival, CLOCK_MONOTONIC), overlapped (its
              first bytes came while the answer to an earlier request on the connection was not
              written yet), after_close (it came after a linger_after_close answer)
  wait_requests count [path]     wait until that many requests (for that path) have arrived
  wait_held   count              wait until that many answers are held
  release                        send every held answer
  event       state, pad (bytes of padding), count (messages in one write), raw (base64 instead);
              answers sent_ns (CLOCK_MONOTONIC just before the write)
  reverse_state                  open and total reverse connections, bytes received on the latest
                                 (everything after the reverse request's header block and body)
  errors                         how many request handlers failed other than by a lost connection
  wait_reverse open, total, received   wait for those counts
  quit
"""

import argparse
import base64
import fcntl
import hashlib
import json
import plistlib
import re
import socket
import socketserver
import struct
import sys
import termios
import threading
import time

WAIT_LIMIT = 30.0  # seconds any wait command may take before it answers false

lock = threading.Condition()
config = {
    "password": None,
    "realm": "airplay",
    "nonce": "b5e4c3a2f1d0e9f8a7b6c5d4e3f2a1b0",
    "challenge_name": "WWW-Authenticate",
    "reverse_mode": "101",
    "reverse_event_state": "playing",
    "reverse_read": True,
}
routes = {}
journal = []
held = {"count": 0, "generation": 0}
errors = [0]  # handler failures that are not the client going away: faults of the test set-up
reverse_conns = []
next_conn = [0]


def md5(text):
    return hashlib.md5(text.encode("utf-8", "surrogateescape")).hexdigest()


def check_digest(value, method):
    """None without a Digest answer, else (ok, uri)."""
    if not value or not value.startswith("Digest "):
        return None, None
    fields = dict(re.findall(r'(\w+)="([^"]*)"', value))
    uri = fields.get("uri", "")
    with lock:
        password, realm, nonce = config["password"], config["realm"], config["nonce"]
    if password is None:
        return False, uri
    ha1 = md5("AirPlay:%s:%s" % (realm, password))
    ha2 = md5("%s:%s" % (method, uri))
    want = md5("%s:%s:%s" % (ha1, nonce, ha2))
    ok = (fields.get("username") == "AirPlay" and fields.get("realm") == realm
          and fields.get("nonce") == nonce and fields.get("response") == want)
    return ok, uri


def event_message(state, pad=0):
    body = {"category": "video", "sessionID": 3, "state": state}
    if pad:
        body["padding"] = "x" * pad
    data = plistlib.dumps(body)
    head = ("POST /event HTTP/1.1\r\nContent-Type: text/x-apple-plist+xml\r\n"
            "Content-Length: %d\r\nX-Apple-Session-ID: 00000000-0000-0000-0000-000000000000\r\n\r\n"
            % len(data))
    return head.encode() + data


def hex_addr(addr):
    ip, port = addr[0], addr[1]
    return "%08X:%04X" % (int.from_bytes(socket.inet_aton(ip), "little"), port)


def peer_receive_queue(sock):
    """Bytes the client has not read yet, from the kernel's table; None when it is not ours to see."""
    try:
        local, remote = hex_addr(sock.getpeername()), hex_addr(sock.getsockname())
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                if parts[1] == local and parts[2] == remote:
                    return int(parts[4].split(":")[1], 16)
    except OSError:
        return None
    return None


def wait_taken(sock):
    """Until the client has read everything written so far, so that each write of a split answer
    reaches it as a read of its own, however loaded the machine is."""
    deadline = time.monotonic() + WAIT_LIMIT
    while time.monotonic() < deadline:
        outq = struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, b"\0\0\0\0"))[0]
        if outq == 0:
            rx = peer_receive_queue(sock)
            if rx is None:
                time.sleep(0.2)  # the client is out of sight (another namespace)
                return
            if rx == 0:
                return
        time.sleep(0.001)  # polling the kernel's counters


def answer_bytes(rule, challenge=None):
    status = rule.get("status", 200)
    reason = rule.get("reason", "OK" if str(status) == "200" else "Status")
    body = rule.get("body", "").encode("utf-8", "surrogateescape")
    headers = [tuple(h) for h in rule.get("headers", [])]
    if challenge is not None:
        status, reason = 401, "Unauthorized"
        body = b""
        headers = [challenge]
    if not rule.get("no_length") or challenge is not None:
        headers.append(("Content-Length", str(len(body))))
    if rule.get("lower"):
        headers = [(n.lower(), v) for n, v in headers]
    head = "HTTP/1.1 %s %s\r\n" % (status, reason)
    head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
    return head.encode("utf-8", "surrogateescape") + body


def split_request(buf):
    """(request, rest) when `buf` starts with a whole request, else (None, buf)."""
    if b"\r\n\r\n" not in buf:
        return None, buf
    end = buf.index(b"\r\n\r\n") + 4
    head = buf[:end].decode("latin-1")
    length = 0
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip() or 0)
    if len(buf) < end + length:
        return None, buf
    return buf[:end + length], buf[end + length:]


class Handler(socketserver.BaseRequestHandler):
    """Requests are journalled by a reader thread as their bytes arrive, not when the handler gets
    to them, so a request written while the answer to the one before is still outstanding on the
    connection (the client let two exchanges overlap) is seen and marked `overlapped`."""

    def read_requests(self, conn, state):
        try:
            while True:
                data = self.request.recv(65536)
                if not data:
                    break
                arrived = time.monotonic_ns()
                with lock:
                    starts_new = not state["partial"]
                    early = starts_new and state["outstanding"] > 0
                    state["partial"] += data
                    while True:
                        raw, rest = split_request(state["partial"])
                        if raw is None:
                            break
                        state["partial"] = rest
                        entry = self.journal_entry(conn, raw, arrived, early, state)
                        state["queue"].append((entry, raw))
                        state["outstanding"] += 1
                        # Bytes behind a whole request in the same read came before its answer.
                        early = True
                        if entry["path"] == "/reverse":
                            # What follows are our client's replies, read by the reverse handler.
                            state["closed"] = True
                            lock.notify_all()
                            return
                    lock.notify_all()
        except OSError:
            pass
        except Exception:
            with lock:
                errors[0] += 1
        with lock:
            state["closed"] = True
            lock.notify_all()

    def journal_entry(self, conn, raw, arrived, early, state):
        # Called with the lock held; check_digest takes it again (a Condition over an RLock).
        head = raw.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        lines = head.split("\r\n")
        method, _, rest = lines[0].partition(" ")
        target = rest.rsplit(" ", 1)[0]
        path = target.split("?", 1)[0]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), value.strip())
        auth, uri = check_digest(headers.get("authorization"), method)
        entry = {"conn": conn, "raw": base64.b64encode(raw).decode(), "t_ns": arrived,
                 "method": method, "path": path, "auth": auth, "uri": uri,
                 "overlapped": bool(early), "after_close": state["said_close"]}
        journal.append(entry)
        return entry

    def handle(self):
        try:
            self.serve()
        except OSError:
            pass
        except Exception:
            with lock:
                errors[0] += 1
            raise

    def serve(self):
        with lock:
            next_conn[0] += 1
            conn = next_conn[0]
        state = {"partial": b"", "queue": [], "outstanding": 0, "closed": False, "said_close": False}
        reader = threading.Thread(target=self.read_requests, args=(conn, state), daemon=True)
        reader.start()
        while True:
            with lock:
                lock.wait_for(lambda: state["queue"] or state["closed"], None)
                if not state["queue"]:
                    return
                entry, raw = state["queue"].pop(0)
                rule = dict(routes.get(entry["path"], {}))
                password, realm, nonce = config["password"], config["realm"], config["nonce"]
                if state["said_close"]:
                    # A request after an answer that said the connection closes: journalled as
                    # `after_close`, never answered.
                    break
            if entry["path"] == "/reverse":
                reader.join()
                self.serve_reverse(conn, state["partial"])
                return
            challenge = None
            if entry["path"] == "/play" and password is not None and not entry["auth"]:
                with lock:
                    name = config["challenge_name"]
                challenge = (name, 'Digest realm="%s", nonce="%s"' % (realm, nonce))
            if not self.send_answer(rule, answer_bytes(rule, challenge), state):
                return
            if rule.get("linger_after_close"):
                # The answer said "Connection: close" but the close comes only once the client
                # closes its side; a request it sends meanwhile is journalled and left unanswered.
                with lock:
                    state["said_close"] = True
        self.request.shutdown(socket.SHUT_RDWR)

    def send_answer(self, rule, data, state):
        if rule.get("hold"):
            with lock:
                generation = held["generation"]
                held["count"] += 1
                lock.notify_all()
                lock.wait_for(lambda: held["generation"] != generation, WAIT_LIMIT)
        if rule.get("close_midway"):
            self.request.sendall(data[:max(1, len(data) // 2)])
            wait_taken(self.request)
            self.request.shutdown(socket.SHUT_RDWR)
            return False
        chunks = max(1, int(rule.get("chunks", 1)))
        step = -(-len(data) // chunks)
        for i in range(0, len(data), step):
            if i + step >= len(data):
                # From the last write on the client may hold the whole answer and send again.
                with lock:
                    state["outstanding"] -= 1
            self.request.sendall(data[i:i + step])
            if i + step < len(data):
                wait_taken(self.request)
        return True

    def serve_reverse(self, conn, leftover):
        with lock:
            mode, state = config["reverse_mode"], config["reverse_event_state"]
        answer = (b"HTTP/1.1 101 Switching Protocols\r\nDate: Thu, 23 Feb 2012 17:33:41 GMT\r\n"
                  b"Upgrade: PTTH/1.0\r\nConnection: Upgrade\r\n\r\n")
        if mode == "101+event":
            answer += event_message(state)
        entry = {"conn": conn, "sock": self.request, "open": True, "received": leftover,
                 "send_lock": threading.Lock()}
        with entry["send_lock"]:
            self.request.sendall(answer)
        with lock:
            reverse_conns.append(entry)
            lock.notify_all()
        try:
            while True:
                with lock:
                    lock.wait_for(lambda: config["reverse_read"], None)
                data = self.request.recv(65536)
                if not data:
                    break
                with lock:
                    entry["received"] += data
                    lock.notify_all()
        except OSError:
            pass
        with lock:
            entry["open"] = False
            lock.notify_all()


def latest_reverse():
    with lock:
        opened = [c for c in reverse_conns if c["open"]]
        return opened[-1] if opened else None


def run_command(cmd):
    name = cmd.get("cmd")
    if name == "config":
        with lock:
            for k, v in cmd.items():
                if k != "cmd":
                    config[k] = v
            lock.notify_all()
        return {"ok": True}
    if name == "route":
        with lock:
            routes[cmd["path"]] = {k: v for k, v in cmd.items() if k not in ("cmd", "path")}
        return {"ok": True}
    if name == "errors":
        with lock:
            return {"ok": True, "errors": errors[0]}
    if name == "journal":
        with lock:
            return {"ok": True, "entries": list(journal)}
    if name == "wait_requests":
        def matching():
            path = cmd.get("path")
            return len(journal) if path is None else sum(1 for e in journal if e["path"] == path)
        with lock:
            ok = lock.wait_for(lambda: matching() >= cmd["count"], WAIT_LIMIT)
            return {"ok": bool(ok), "count": matching()}
    if name == "wait_held":
        with lock:
            ok = lock.wait_for(lambda: held["count"] >= cmd["count"], WAIT_LIMIT)
            return {"ok": bool(ok), "count": held["count"]}
    if name == "release":
        with lock:
            held["generation"] += 1
            held["count"] = 0
            lock.notify_all()
        return {"ok": True}
    if name == "event":
        entry = latest_reverse()
        if entry is None:
            return {"ok": False, "error": "no reverse connection"}
        if "raw" in cmd:
            data = base64.b64decode(cmd["raw"])
        else:
            data = event_message(cmd.get("state", "playing"), cmd.get("pad", 0)) * cmd.get("count", 1)
        try:
            with entry["send_lock"]:
                sent_ns = time.monotonic_ns()
                entry["sock"].sendall(data)
        except OSError as e:
            return {"ok": False, "error": str(e)}
        return {"ok": True, "sent": len(data), "sent_ns": sent_ns}
    if name in ("reverse_state", "wait_reverse"):
        def counts():
            opened = [c for c in reverse_conns if c["open"]]
            return {"open": len(opened), "total": len(reverse_conns),
                    "received": len(opened[-1]["received"]) if opened else 0}
        with lock:
            ok = True
            if name == "wait_reverse":
                def reached():
                    c = counts()
                    return all(c[k] == cmd[k] if k != "received" else c[k] >= cmd[k]
                               for k in ("open", "total", "received") if k in cmd)
                ok = lock.wait_for(reached, WAIT_LIMIT)
            c = counts()
            opened = [x for x in reverse_conns if x["open"]]
            c["data"] = base64.b64encode(opened[-1]["received"]).decode() if opened else ""
            c["ok"] = bool(ok)
            return c
    return {"ok": False, "error": "unknown command"}


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = Server((args.host, args.port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    out = sys.stdout
    out.write("PORT %d\n" % server.server_address[1])
    out.flush()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
        except ValueError:
            out.write(json.dumps({"ok": False, "error": "bad json"}) + "\n")
            out.flush()
            continue
        if cmd.get("cmd") == "quit":
            break
        try:
            reply = run_command(cmd)
        except Exception as e:  # a bad command must not end the receiver
            reply = {"ok": False, "error": repr(e)}
        out.write(json.dumps(reply) + "\n")
        out.flush()
    server.shutdown()


if __name__ == "__main__":
    main()
