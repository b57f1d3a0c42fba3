"""An oVirt stand-in for tests: the engine (single sign-on, disks, machines,
disk attachments, backups, checkpoints, image transfers) on the first
listener, and the image I/O service the transfer URLs name on a second HTTPS
listener. Disks are sparse files under the state folder; each backup freezes
a sparse copy of its disks as its checkpoint ("checkpoints/<id>/<disk>"),
which its download transfers read and against which the next backup's dirty
extents are computed.

Usage: ovirt_peer.py STATE_FOLDER ENGINE_PORT CERT KEY
(ENGINE_PORT 0: any free port.) First line: "<engine port> <control port>".

Control extras (POST, JSON):
  /seed_disk {"id", "name", "size", "status" ("ok"), "format" ("raw"),
              "vm" (attached there), "backup" ("none"),
              "no_size" (false: the disk's record names no provisioned_size)}
  /seed_vm   {"id", "status"}
  /config    {"user", "profile", "password", "ttl_s", "no_token",
              "transfer_reads", "finalize_reads", "backup_reads",
              "ticket_ttl_s", "range_200", "short_max", "gone_after_finish",
              "disk_status_code" (the status a disk's record comes with, 200)}
  /phase     {"id", "phase"}  sets a transfer's phase
  /stale     {"disk", "phase"} adds a transfer of the disk in that phase
  /expire    every token
  /state     the transfers, tickets, backups and checkpoints (JSON)
"""
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloud_peer  # noqa: E402

root, engine_port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
lock = threading.RLock()
config = {"user": "admin", "profile": "internal", "password": "secret", "ttl_s": 3600, "no_token": False,
          "transfer_reads": 0, "finalize_reads": 1, "backup_reads": 1, "ticket_ttl_s": 3600,
          "range_200": False, "short_max": 0, "gone_after_finish": False, "disk_status_code": 200}
tokens = {}       # token -> expiry
disks = {}        # id -> {"name", "size", "status", "format"}
vms = {}          # id -> {"status", "attachments": {disk: {"id", "backup"}}, "checkpoints": [{"id", "creation_date"}]}
transfers = {}    # id -> {"id", "disk", "backup", "direction", "phase", "reads", "ticket", "order"}
tickets = {}      # ticket -> {"file", "write", "expires", "backup", "disk"}
backups = {}      # id -> {"id", "vm", "phase", "from", "to", "disks", "reads"}
ENDED = {"finished", "finished_success", "finished_failure", "cancelled", "failed",
         "cancelled_system", "cancelled_user", "finished_cleanup"}
imageio_port = 0
for d in ("disks", "checkpoints"):
    os.makedirs(os.path.join(root, d), exist_ok=True)


def disk_file(d):
    return os.path.join(root, "disks", d)


def frozen_file(cp, d):
    return os.path.join(root, "checkpoints", cp, d)


def js(status, obj):
    return status, json.dumps(obj), []


def authorised(headers):
    value = headers.get("Authorization") or ""
    if not value.startswith("Bearer "):
        return False
    exp = tokens.get(value[7:])
    return exp is not None and exp > time.time()


def transfer_json(t):
    out = {"id": t["id"], "phase": t["phase"], "direction": t["direction"], "image": {"id": t["disk"]}}
    if t["phase"] == "transferring":
        out["transfer_url"] = "https://127.0.0.1:%d/images/%s" % (imageio_port, t["ticket"])
    return out


def backup_json(b):
    out = {"id": b["id"], "phase": b["phase"], "to_checkpoint_id": b["to"]}
    if b["from"]:
        out["from_checkpoint_id"] = b["from"]
    return out


def sso(body):
    form = parse_qs(body.decode(), keep_blank_values=True)
    one = {k: v[0] for k, v in form.items()}
    if (one.get("grant_type") != "password" or one.get("scope") != "ovirt-app-api"
            or one.get("username") != config["user"] + "@" + config["profile"]
            or one.get("password") != config["password"]):
        return js(400, {"error": "access_denied"})
    if config["no_token"]:
        return js(200, {"token_type": "bearer"})
    tok = uuid.uuid4().hex
    tokens[tok] = time.time() + config["ttl_s"]
    return js(200, {"access_token": tok, "token_type": "bearer", "exp": str(int(tokens[tok]) * 1000)})


def transfers_route(method, parts, body):
    if len(parts) == 0 and method == "GET":
        ordered = sorted(transfers.values(), key=lambda t: t["order"])
        return js(200, {"image_transfer": [transfer_json(t) for t in ordered]})
    if len(parts) == 0 and method == "POST":
        req = json.loads(body)
        d = req["disk"]["id"]
        if d not in disks:
            return js(404, {"detail": "no disk " + d})
        for t in transfers.values():
            if t["disk"] == d and t["phase"] not in ENDED and t["phase"] != "finalizing_success":
                return js(409, {"detail": "disk locked by transfer " + t["id"]})
        b = (req.get("backup") or {}).get("id", "")
        direction = req.get("direction", "download")
        if b:
            bk = backups.get(b)
            if not bk or bk["phase"] != "ready" or d not in bk["disks"]:
                return js(409, {"detail": "backup not ready for disk"})
            source = frozen_file(bk["to"], d)
        else:
            source = disk_file(d)
        tid = str(uuid.uuid4())
        ticket = str(uuid.uuid4())
        tickets[ticket] = {"file": source, "write": direction == "upload", "backup": b, "disk": d,
                           "expires": time.time() + config["ticket_ttl_s"]}
        t = {"id": tid, "disk": d, "backup": b, "direction": direction, "phase": "initializing",
             "reads": 0, "ticket": ticket, "order": len(transfers)}
        transfers[tid] = t
        return js(201, transfer_json(t))
    t = transfers.get(parts[0])
    if t is None:
        return js(404, {"detail": "no transfer"})
    if len(parts) == 1 and method == "GET":
        t["reads"] += 1
        if t["phase"] == "initializing" and t["reads"] > config["transfer_reads"]:
            t["phase"] = "transferring"
        elif t["phase"] == "finalizing_success" and t["reads"] >= config["finalize_reads"]:
            t["phase"] = "finished_success"
        elif t["phase"] in ENDED and config["gone_after_finish"]:
            return js(404, {"detail": "gone"})
        return js(200, transfer_json(t))
    if len(parts) == 2 and parts[1] == "finalize" and method == "POST":
        tickets.pop(t["ticket"], None)
        if t["phase"] not in ENDED:
            t["phase"] = "finalizing_success"
            t["reads"] = 0
        return js(200, {})
    if len(parts) == 2 and parts[1] == "extend" and method == "POST":
        tk = tickets.get(t["ticket"])
        if tk is None:
            return js(409, {"detail": "no ticket"})
        tk["expires"] = time.time() + config["ticket_ttl_s"]
        return js(200, {})
    return js(405, {})


def vm_route(method, vm_id, parts, body):
    vm = vms.get(vm_id)
    if vm is None:
        return js(404, {"detail": "no vm"})
    if not parts and method == "GET":
        return js(200, {"id": vm_id, "status": vm["status"]})
    kind = parts[0]
    if kind == "diskattachments":
        if len(parts) == 1 and method == "GET":
            return js(200, {"disk_attachment": [{"id": a["id"], "disk": {"id": d, "backup": a["backup"]}}
                                                for d, a in vm["attachments"].items()]})
        if len(parts) == 2 and method == "PUT":
            for d, a in vm["attachments"].items():
                if a["id"] == parts[1]:
                    a["backup"] = json.loads(body)["disk"]["backup"]
                    return js(200, {"id": a["id"], "disk": {"id": d, "backup": a["backup"]}})
            return js(404, {})
    if kind == "checkpoints":
        if len(parts) == 1 and method == "GET":
            return js(200, {"checkpoint": vm["checkpoints"]})
        if len(parts) == 2 and method == "DELETE":
            ids = [c["id"] for c in vm["checkpoints"]]
            if parts[1] not in ids:
                return js(404, {"detail": "no checkpoint"})
            if ids[0] != parts[1]:
                return js(400, {"detail": "only the root checkpoint can be removed"})
            vm["checkpoints"].pop(0)
            shutil.rmtree(os.path.join(root, "checkpoints", parts[1]), ignore_errors=True)
            return js(200, {})
    if kind == "backups":
        mine = [b for b in backups.values() if b["vm"] == vm_id]
        if len(parts) == 1 and method == "GET":
            return js(200, {"backup": [backup_json(b) for b in mine]})
        if len(parts) == 1 and method == "POST":
            if any(b["phase"] not in ("succeeded", "failed", "finished") for b in mine):
                return js(409, {"detail": "a backup is running"})
            req = json.loads(body)
            ids = [x["id"] for x in req["disks"]["disk"]]
            for d in ids:
                if vm["attachments"].get(d, {}).get("backup") != "incremental":
                    return js(400, {"detail": "disk %s is not enabled for incremental backup" % d})
            frm = req.get("from_checkpoint_id", "")
            if frm and frm not in [c["id"] for c in vm["checkpoints"]]:
                return js(400, {"detail": "no checkpoint " + frm})
            to = str(uuid.uuid4())
            os.makedirs(os.path.join(root, "checkpoints", to))
            for d in ids:
                subprocess.run(["cp", "--sparse=always", disk_file(d), frozen_file(to, d)], check=True)
            b = {"id": str(uuid.uuid4()), "vm": vm_id, "phase": "initializing", "from": frm, "to": to,
                 "disks": ids, "reads": 0}
            backups[b["id"]] = b
            return js(202, backup_json(b))
        b = backups.get(parts[1])
        if b is None or b["vm"] != vm_id:
            return js(404, {})
        if len(parts) == 2 and method == "GET":
            b["reads"] += 1
            if b["phase"] == "initializing" and b["reads"] >= config["backup_reads"]:
                b["phase"] = "ready"
            elif b["phase"] == "finalizing" and b["reads"] >= config["finalize_reads"]:
                b["phase"] = "succeeded"
                vm["checkpoints"].append({"id": b["to"], "creation_date": str(int(time.time() * 1000))})
            return js(200, backup_json(b))
        if len(parts) == 3 and parts[2] == "disks" and method == "GET":
            return js(200, {"disk": [{"id": d, "image_id": "image-" + d} for d in b["disks"]]})
        if len(parts) == 3 and parts[2] == "finalize" and method == "POST":
            if b["phase"] != "ready":
                return js(400, {"detail": "backup is not ready"})
            b["phase"] = "finalizing"
            b["reads"] = 0
            return js(200, backup_json(b))
    return js(405, {})


def routes(method, path, body, headers):
    parts = [unquote(p) for p in urlsplit(path).path.split("/") if p]
    with lock:
        if parts[:4] == ["ovirt-engine", "sso", "oauth", "token"] and method == "POST":
            return sso(body)
        if parts[:2] != ["ovirt-engine", "api"]:
            return js(404, {})
        if not authorised(headers):
            return js(401, {"detail": "not authorised"})
        rest = parts[2:]
        if rest[:1] == ["disks"] and len(rest) == 2 and method == "GET":
            d = disks.get(rest[1])
            if d is None:
                return js(404, {"detail": "no disk"})
            record = {"id": rest[1], "name": d["name"], "format": d["format"], "status": d["status"]}
            if not d.get("no_size"):
                record["provisioned_size"] = str(d["size"])
            return js(config["disk_status_code"], record)
        if rest[:1] == ["imagetransfers"]:
            return transfers_route(method, rest[1:], body)
        if rest[:1] == ["vms"] and len(rest) >= 2:
            return vm_route(method, rest[1], rest[2:], body)
    return js(404, {})


def extents(path, context, ticket):
    size = os.path.getsize(path)
    out = []
    if context == "zero":
        fd = os.open(path, os.O_RDONLY)
        try:
            pos = 0
            while pos < size:
                try:
                    data = os.lseek(fd, pos, os.SEEK_DATA)
                except OSError:
                    data = size
                if data > pos:
                    out.append({"start": pos, "length": data - pos, "zero": True, "hole": True})
                if data >= size:
                    break
                hole = os.lseek(fd, data, os.SEEK_HOLE)
                out.append({"start": data, "length": hole - data, "zero": False, "hole": False})
                pos = hole
        finally:
            os.close(fd)
        return out
    b = backups.get(ticket["backup"])
    if not b or not b["from"]:
        return None
    old = frozen_file(b["from"], ticket["disk"])
    block = 65536
    with open(path, "rb") as new_f, open(old, "rb") as old_f:
        pos = 0
        while pos < size:
            a = new_f.read(block)
            c = old_f.read(block)
            dirty = a != c
            if out and out[-1]["dirty"] == dirty:
                out[-1]["length"] += len(a)
            else:
                out.append({"start": pos, "length": len(a), "dirty": dirty, "zero": False})
            pos += len(a)
    return out


class imageio_handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Small answers go out at once (no wait for the peer's delayed ACK).
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def reply(self, status, data=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)

    def start(self, method):
        with cloud_peer.state.lock:
            cloud_peer.state.requests.append({"method": method, "path": self.path,
                                              "headers": [[k, v] for k, v in self.headers.items()], "body": ""})
        rule = cloud_peer.take_fault(method, self.path)
        if rule:
            if rule.get("delay_ms"):
                time.sleep(rule["delay_ms"] / 1000.0)
            if rule.get("drop"):
                self.close_connection = True
                self.connection.shutdown(2)
                return None
            if "status" in rule:
                self.close_connection = True
                self.reply(rule["status"], rule.get("body", "").encode(), rule.get("headers", []))
                return None
        parts = [p for p in urlsplit(self.path).path.split("/") if p]
        if len(parts) < 2 or parts[0] != "images":
            self.close_connection = True
            self.reply(404)
            return None
        with lock:
            t = tickets.get(parts[1])
            if t is None or t["expires"] < time.time():
                self.close_connection = True
                self.reply(403, b"no such ticket or it expired")
                return None
            return parts, dict(t)

    def do_GET(self):
        got = self.start("GET")
        if got is None:
            return
        parts, t = got
        path = t["file"]
        size = os.path.getsize(path)
        if len(parts) == 3 and parts[2] == "extents":
            context = parse_qs(urlsplit(self.path).query).get("context", ["zero"])[0]
            with lock:
                e = extents(path, context, t)
            if e is None:
                self.reply(404, b"dirty extents need an incremental backup")
            else:
                self.reply(200, json.dumps(e).encode(), [("Content-Type", "application/json")])
            return
        rng = self.headers.get("Range")
        first, last, status = 0, size - 1, 200
        if rng and not config["range_200"]:
            a, b = rng.split("=", 1)[1].split("-", 1)
            first, last, status = int(a), min(int(b), size - 1), 206
            if first >= size:
                self.reply(416, b"", [("Content-Range", "bytes */%d" % size)])
                return
            if config["short_max"]:
                last = min(last, first + config["short_max"] - 1)
        self.send_response(status)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        fd = os.open(path, os.O_RDONLY)
        try:
            pos = first
            while pos <= last:
                data = os.pread(fd, min(1 << 20, last - pos + 1), pos)
                if not data:
                    break
                self.wfile.write(data)
                pos += len(data)
        finally:
            os.close(fd)

    def do_PUT(self):
        got = self.start("PUT")
        if got is None:
            return
        parts, t = got
        length = int(self.headers.get("Content-Length") or 0)
        if not t["write"]:
            self.close_connection = True
            self.reply(403, b"the ticket does not allow writing")
            return
        first = 0
        cr = self.headers.get("Content-Range")
        size = os.path.getsize(t["file"])
        if cr:
            a, rest = cr.split(" ", 1)[1].split("-", 1)
            b = rest.split("/", 1)[0]
            first = int(a)
            if int(b) - first + 1 != length:
                self.close_connection = True
                self.reply(400, b"Content-Range does not match the body")
                return
        if first + length > size:
            self.close_connection = True
            self.reply(416, b"past the end of the disk")
            return
        fd = os.open(t["file"], os.O_WRONLY)
        try:
            pos, left = first, length
            while left > 0:
                data = self.rfile.read(min(1 << 20, left))
                if not data:
                    break
                os.pwrite(fd, data, pos)
                pos += len(data)
                left -= len(data)
        finally:
            os.close(fd)
        self.reply(200)


def control_extra(path, body):
    req = json.loads(body or b"{}")
    with lock:
        if path == "/seed_disk":
            d = req["id"]
            with open(disk_file(d), "wb") as f:
                f.truncate(int(req["size"]))
            disks[d] = {"name": req.get("name", d), "size": int(req["size"]), "status": req.get("status", "ok"),
                        "format": req.get("format", "raw"), "no_size": bool(req.get("no_size", False))}
            if req.get("vm"):
                vm = vms.setdefault(req["vm"], {"status": "down", "attachments": {}, "checkpoints": []})
                vm["attachments"][d] = {"id": "att-" + d, "backup": req.get("backup", "none")}
        elif path == "/seed_vm":
            vm = vms.setdefault(req["id"], {"status": "down", "attachments": {}, "checkpoints": []})
            vm["status"] = req.get("status", "down")
        elif path == "/config":
            config.update(req)
        elif path == "/phase":
            transfers[req["id"]]["phase"] = req["phase"]
        elif path == "/stale":
            tid = str(uuid.uuid4())
            transfers[tid] = {"id": tid, "disk": req["disk"], "backup": "", "direction": "download",
                              "phase": req["phase"], "reads": 0, "ticket": str(uuid.uuid4()),
                              "order": len(transfers)}
            return json.dumps({"id": tid})
        elif path == "/expire":
            for t in tokens:
                tokens[t] = 0
        elif path == "/state":
            return json.dumps({"transfers": sorted(transfers.values(), key=lambda t: t["order"]),
                               "tickets": list(tickets.keys()),
                               "backups": list(backups.values()),
                               "vms": vms, "disks": disks})
    return ""


def main():
    global imageio_port
    imageio = ThreadingHTTPServer(("127.0.0.1", 0), imageio_handler)
    imageio.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.num_tickets = 0
    imageio.socket = context.wrap_socket(imageio.socket, server_side=True)
    imageio_port = imageio.server_address[1]
    threading.Thread(target=imageio.serve_forever, daemon=True).start()
    cloud_peer.serve(routes, cert, key, control_extra=control_extra,
                     control_file=os.path.join(root, "control_port"), port=engine_port)
    imageio.shutdown()


main()
