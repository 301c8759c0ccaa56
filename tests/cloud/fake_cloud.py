#!/usr/bin/env python3
"""A stand-in for the cloud service: the device and job endpoints over HTTPS, told what to do
through JSON lines on stdin (one answer line on stdout each)."""

import argparse
import json
import secrets
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Condition()
requests = []  # every request: path, headers, body
devices = {}  # token -> device
users = {"alice": "secret-pass"}
config = {"polling_v2": False, "polling_v3": False, "accounts": ["alice"], "has_more": False,
          "accounts_in_connect": True, "job_status": ""}
jobs = []  # queued jobs
cancels = set()
misbehaviour = []  # rules applied before the normal answer
pending = {"count": 0}  # answers still being delayed


def new_device(name, username=None):
    device = {"token": secrets.token_hex(16), "device_id": "dev-" + secrets.token_hex(4),
              "share_key": "key-" + secrets.token_hex(6), "service_note": "kept as given"}
    if username:
        device["username"] = username
    if name is not None:
        device["name"] = name
    devices[device["token"]] = dict(device)
    return device


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, extra_headers=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass

    def do_GET(self):
        self.answer(405, {"error": "POST only"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        with lock:
            rate = next((r.get("read_rate") for r in misbehaviour
                         if self.path.startswith(r["path"]) and r.get("read_rate")), None)
        if rate:
            # A slow link: the body arrives at `read_rate` bytes per second.
            raw = b""
            while len(raw) < length:
                raw += self.rfile.read(min(rate // 10 or 1, length - len(raw)))
                time.sleep(0.1)
        else:
            raw = self.rfile.read(length)
        try:
            body = json.loads(raw.decode("utf-8"))
        except ValueError:
            body = None
        headers = {k.lower(): v for k, v in self.headers.items()}
        with lock:
            requests.append({"path": self.path, "headers": headers, "body": body,
                             "raw": raw.decode("utf-8", "replace"), "time": time.monotonic()})
            rule = None
            for candidate in misbehaviour:
                if self.path.startswith(candidate["path"]) and candidate.get("times", 1) != 0:
                    rule = candidate
                    if candidate.get("times", 1) > 0:
                        candidate["times"] = candidate.get("times", 1) - 1
                    break
            lock.notify_all()
        if rule:
            if rule.get("delay"):
                with lock:
                    pending["count"] += 1
                time.sleep(rule["delay"])
                with lock:
                    pending["count"] -= 1
                    lock.notify_all()
            if "redirect" in rule:
                return self.answer(rule.get("status", 302), b"", [("Location", rule["redirect"])])
            if "size" in rule:
                return self.answer(200, b'{"pad":"' + b"x" * rule["size"] + b'"}')
            if "raw" in rule:
                return self.answer(rule.get("status", 200), rule["raw"].encode())
            if "body" in rule:
                return self.answer(rule.get("status", 200), rule["body"])
            if "status" in rule:
                return self.answer(rule["status"], {"error": rule.get("error", "Refused by the test.")})
        with lock:
            self.route(headers, body if isinstance(body, dict) else {})

    def device(self, headers):
        auth = headers.get("authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        return devices.get(token)

    def levels(self, answer, include_accounts):
        answer["polling_v2"] = config["polling_v2"]
        answer["polling_v3"] = config["polling_v3"]
        if include_accounts:
            answer["accounts"] = config["accounts"]
            answer["has_more"] = config["has_more"]
        return answer

    def route(self, headers, body):
        path = self.path
        if path == "/api/device/register":
            return self.answer(200, new_device(body.get("name")))
        if path == "/api/device/link":
            if users.get(body.get("username")) != body.get("password"):
                return self.answer(401, {"error": "Invalid account name or password."})
            return self.answer(200, new_device(body.get("name"), body.get("username")))
        device = self.device(headers)
        if device is None:
            return self.answer(401, {"error": "This device was removed from the account."})
        if path == "/api/device/share-key":
            device["share_key"] = "key-" + secrets.token_hex(6)
            return self.answer(200, {"share_key": device["share_key"]})
        if path == "/api/device/unlink":
            devices.pop(device["token"], None)
            return self.answer(200, {})
        if path in ("/api/device/offline",):
            return self.answer(200, {})
        if path == "/api/device/accounts":
            return self.answer(200, {"accounts": config["accounts"], "has_more": config["has_more"]})
        if path == "/api/device/connect":
            return self.answer(200, self.levels({}, config["polling_v2"] and config["accounts_in_connect"]))
        if path == "/api/device/poll":
            job = jobs.pop(0) if jobs else None
            return self.answer(200, self.levels({"job": job}, body.get("include_accounts") is True))
        if path.startswith("/api/device/jobs/"):
            job_id = path[len("/api/device/jobs/"):]
            answer = {"cancel": job_id in cancels}
            if config["job_status"]:
                answer["status"] = config["job_status"]
            return self.answer(200, self.levels(answer, body.get("include_accounts") is True))
        return self.answer(404, {"error": "Unknown path."})


def command(line):
    order = json.loads(line)
    name = order["cmd"]
    with lock:
        if name == "requests":
            prefix = order.get("path", "")
            return {"requests": [r for r in requests if r["path"].startswith(prefix)]}
        if name == "set":
            config[order["key"]] = order["value"]
            return {}
        if name == "user":
            users[order["username"]] = order["password"]
            return {}
        if name == "queue_job":
            jobs.append(order["job"])
            return {}
        if name == "cancel":
            cancels.add(order["id"])
            return {}
        if name == "misbehave":
            misbehaviour.insert(0, order["rule"])
            return {}
        if name == "behave":
            misbehaviour.clear()
            return {}
        if name == "devices":
            return {"devices": list(devices.values())}
        if name == "pending":
            return {"pending": pending["count"]}
        if name == "wait":
            # Until `count` requests whose path starts with `path` have arrived.
            deadline = time.monotonic() + order.get("timeout", 20)
            while True:
                seen = [r for r in requests if r["path"].startswith(order["path"])]
                if len(seen) >= order["count"]:
                    return {"ok": True, "requests": seen}
                left = deadline - time.monotonic()
                if left <= 0:
                    return {"ok": False, "requests": seen}
                lock.wait(left)
    return {"error": "unknown command"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = ThreadingHTTPServer((args.bind, args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    for line in sys.stdin:
        if line.strip():
            print(json.dumps(command(line)), flush=True)


if __name__ == "__main__":
    main()
