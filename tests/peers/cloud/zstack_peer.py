"""A ZStack stand-in for tests: signed REST requests under /zstack/v1
(HMAC-SHA1 over method, Date text and path; 401 on a mismatch or a Date more
than 15 minutes off), writes answered 202 with a job location polled
unsigned, volumes and snapshots as sparse files (install paths
"ceph://pool/<uuid>"), user and system tags, machines with their volumes and
device addresses, machine actions, hook-script objects, change-tracking tasks
and volume exports (each a qemu-nbd on a free loopback port). Attaching to the
appliance machine writes a disk-table entry into the machine root (serial =
the volume uuid's first 20 characters, ui_number = the PCI slot).

A second listener is the difference service: {"verify": "true"} answers
{"result": true}; {"pool", "image", "snapshot", "from"} compares the two
snapshot files in 64 KiB units and answers the merged changed ranges. Its
port goes to STATE/diff_port.

Usage: zstack_peer.py STATE_FOLDER MACHINE_ROOT APPLIANCE_ID [CERT KEY]

Control extras (POST, JSON): /seed {"id", "source" (file, optional), "size"};
/machine {"uuid", "host", "volumes": [ids]}; /config {"key_id", "secret",
"check_date", "job_polls", "job_error", "job_at_once" (a write answered 200 with
its result, no job), "verify_answer" (the difference service's answer to a
check), "version", "diff": "normal" | "empty" | "down"}; /kill_export
{"volume"}; /state (everything the stand-in keeps).
"""
import base64
import datetime
import hashlib
import hmac
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid as uuidlib
from http.server import ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloud_peer  # noqa: E402

UNIT = 64 * 1024
root, machine_root, appliance = sys.argv[1], sys.argv[2], sys.argv[3]
cert = sys.argv[4] if len(sys.argv) > 5 else None
key = sys.argv[5] if len(sys.argv) > 5 else None
lock = threading.RLock()
config = {"key_id": "key-id-1", "secret": "zs-secret", "check_date": True, "job_polls": 1,
          "job_error": False, "job_at_once": False, "verify_answer": {"result": True}, "version": "5.2.0",
          "diff": "normal"}
volumes = {}    # uuid -> {"name", "size", "state", "status", "installPath", "deleted", "systemTags"}
snapshots = []  # {"uuid", "volumeUuid", "name", "description", "state", "status", "createDate"}
tags = []       # {"uuid", "resourceUuid", "tag"}
machines = {}   # uuid -> {"hostUuid", "volumes": {vol: deviceId}, "disks": {vol: entry}, "state", "hook"}
hooks = {}      # uuid -> {"uuid", "name", "description", "hookScript"}
hook_of = {}    # machine -> hook uuid
tasks = {}      # uuid -> {"uuid", "status", "resourceRefs", "bitmaps": {vol: {name: frozen file}}}
exports = {}    # volume -> {"process", "port", "name", "file"}
jobs = {}       # id -> {"polls_left", "result"}
counter = [0]
for d in ("volumes", "snapshots", "frozen"):
    os.makedirs(os.path.join(root, d), exist_ok=True)


def path_of(kind, ident):
    return os.path.join(root, kind, ident)


def copy_sparse(src, dst):
    tmp = dst + ".part"
    subprocess.run(["cp", "--reflink=auto", "--sparse=always", src, tmp], check=True)
    os.rename(tmp, dst)


def new_uuid():
    return uuidlib.uuid4().hex


def js(status, obj, headers=()):
    return status, json.dumps(obj), list(headers)


# ------------------------------------------------------------ signatures

def check_signature(method, path, headers):
    auth = headers.get("Authorization") or ""
    date = headers.get("Date") or ""
    if not auth.startswith("ZStack ") or ":" not in auth:
        return "no ZStack authorization"
    key_id, sig = auth[len("ZStack "):].split(":", 1)
    if key_id != config["key_id"]:
        return "unknown key id"
    want = base64.b64encode(hmac.new(config["secret"].encode(), ("%s\n%s\n%s" % (method, date, path)).encode(),
                                     hashlib.sha1).digest()).decode()
    if not hmac.compare_digest(want, sig):
        return "signature mismatch"
    try:
        when = datetime.datetime.strptime(date, "%a, %d %b %Y %H:%M:%S %z")
    except ValueError:
        return "unreadable date"
    if config["check_date"] and abs(when.timestamp() - time.time()) > 15 * 60:
        return "date out of range"
    return None


# ------------------------------------------------------------ jobs

def job(headers, result):
    """A 202 whose location answers 202 job_polls times, then 200."""
    counter[0] += 1
    jid = "job-%d" % counter[0]
    if config["job_error"]:
        result = {"error": {"code": "SYS.1000", "description": "the job failed"}}
    if config["job_at_once"]:
        return js(200, result)
    jobs[jid] = {"polls_left": config["job_polls"], "result": result}
    scheme = "https" if cert else "http"
    return js(202, {"location": "%s://%s/zstack/v1/api-jobs/%s" % (scheme, headers.get("Host"), jid)})


def poll(jid):
    j = jobs.get(jid)
    if j is None:
        return js(404, {"error": {"code": "SYS.1001", "description": "no such job"}})
    if j["polls_left"] > 0:
        j["polls_left"] -= 1
        return js(202, {"state": "Processing"})
    return js(200, j["result"])


# ------------------------------------------------------------ records

def volume_view(vid):
    v = volumes[vid]
    return {"uuid": vid, "name": v["name"], "size": v["size"], "state": v["state"], "status": v["status"],
            "installPath": v["installPath"]}


def snapshot_view(s):
    return {k: s[k] for k in ("uuid", "volumeUuid", "name", "description", "state", "status", "createDate")}


def add_tags(resource, user_tags):
    for t in user_tags or []:
        tags.append({"uuid": new_uuid(), "resourceUuid": resource, "tag": t})


def drop_tags(resource):
    tags[:] = [t for t in tags if t["resourceUuid"] != resource]


def pci_slot(device_id):
    return 5 + device_id


def write_disk_entry(vid, slot):
    folder = os.path.join(machine_root, "disks")
    os.makedirs(folder, exist_ok=True)
    used = {int(n[:-5]) for n in os.listdir(folder) if n.endswith(".disk") and n[:-5].isdigit()}
    n = 0
    while n in used:
        n += 1
    entry = os.path.join(folder, "%d.disk" % n)
    text = "number=%d\nbacking=%s\nserial=%s\nui_number=%d\n" % (
        n, os.path.abspath(path_of("volumes", vid)), vid[:20], slot)
    with open(entry + ".tmp", "w") as f:
        f.write(text)
    os.rename(entry + ".tmp", entry)
    return entry


def attach(mid, vid):
    m = machines[mid]
    used = set(m["volumes"].values())
    dev = 0
    while dev in used:
        dev += 1
    m["volumes"][vid] = dev
    if mid == appliance:
        m["disks"][vid] = write_disk_entry(vid, pci_slot(dev))
    return dev


def detach(mid, vid):
    m = machines.get(mid)
    if not m or vid not in m["volumes"]:
        return False
    del m["volumes"][vid]
    entry = m["disks"].pop(vid, None)
    if entry:
        try:
            os.remove(entry)
        except FileNotFoundError:
            pass
    return True


# ------------------------------------------------------------ exports

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def start_export(vid, file, name, read_only):
    for _ in range(5):
        port = free_port()
        cmd = ["qemu-nbd", "-f", "raw", "-x", name, "-b", "127.0.0.1", "-p", str(port), "-t", "-e", "8"]
        if read_only:
            cmd.append("-r")
        proc = subprocess.Popen(cmd + [file], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline and proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                return {"process": proc, "port": port, "name": name, "file": file}
            except OSError:
                time.sleep(0.05)
        proc.kill()
        proc.wait()
    raise RuntimeError("qemu-nbd did not start")


def stop_export(key_):
    e = exports.pop(key_, None)
    if e:
        e["process"].terminate()
        try:
            e["process"].wait(10)
        except subprocess.TimeoutExpired:
            e["process"].kill()
            e["process"].wait()


def export_info(vid, e, extra=None):
    info = {"nbdServer": "127.0.0.1", "nbdPort": str(e["port"]), "scratchNodeName": e["name"],
            "volume": {"volumeUuid": vid}}
    info.update(extra or {})
    return info


def changed_bitmap(old, new):
    """One bit per 64 KiB unit (bit i of byte i // 8, low bit first) where
    the two files differ; every unit of new when old is None."""
    size = os.path.getsize(new)
    units = (size + UNIT - 1) // UNIT
    bits = bytearray((units + 7) // 8)
    with open(new, "rb") as b:
        a = open(old, "rb") if old else None
        try:
            for i in range(units):
                x = b.read(UNIT)
                y = a.read(UNIT) if a else None
                if a is None or x != y:
                    bits[i // 8] |= 1 << (i % 8)
        finally:
            if a:
                a.close()
    return bytes(bits)


def enable(task, bitmap_name):
    mid = task["resourceRefs"][0]["resourceUuid"]
    out = []
    counter[0] += 1
    name = "bitmap-%d" % counter[0]
    for vid in sorted(machines[mid]["volumes"]):
        frozen = path_of("frozen", "%s-%s" % (vid, name))
        copy_sparse(path_of("volumes", vid), frozen)
        previous = task["bitmaps"].get(vid, {}).get(bitmap_name) if bitmap_name else None
        bits = changed_bitmap(previous, frozen)
        task["bitmaps"].setdefault(vid, {})[name] = frozen
        key_ = "cbt-%s-%s" % (vid, name)
        exports[key_] = start_export(vid, frozen, key_, True)
        extra = {"bitmapName": name, "bitmapBase64": base64.b64encode(bits).decode(),
                 "mode": "incremental" if previous else "full"}
        # /config {"enable_mode": null} leaves the mode out, a text replaces it.
        mode = config.get("enable_mode", "as-is")
        if mode is None:
            del extra["mode"]
        elif mode != "as-is":
            extra["mode"] = mode
        out.append(export_info(vid, exports[key_], extra))
    task["status"] = "Running"
    return out


# ------------------------------------------------------------ routes

def query_ids(query, name):
    for q in query.split("&"):
        if q.startswith("q=" + name + "?="):
            return [unquote(x) for x in q[len("q=" + name + "?="):].split(",")]
        if q.startswith("q=" + name + "="):
            return [unquote(q[len("q=" + name + "="):])]
    return None


def api(method, parts, query, headers, body):
    req = json.loads(body) if body else {}
    # snapshots
    if parts[:1] == ["volumes"] and len(parts) == 3 and parts[2] == "volume-snapshots" and method == "POST":
        vid = parts[1]
        if vid not in volumes or volumes[vid]["deleted"]:
            return js(404, {"error": {"code": "SYS.1002", "description": "no volume"}})
        sid = new_uuid()
        copy_sparse(path_of("volumes", vid), path_of("snapshots", sid))
        s = {"uuid": sid, "volumeUuid": vid, "name": req["params"]["name"],
             "description": req["params"].get("description", ""), "state": "Enabled", "status": "Ready",
             "createDate": time.strftime("%b %d, %Y %I:%M:%S %p")}
        snapshots.append(s)
        add_tags(sid, req.get("userTags"))
        return job(headers, {"inventory": snapshot_view(s)})
    if parts == ["volume-snapshots"] and method == "GET":
        ids = query_ids(query, "volumeUuid") or []
        return js(200, {"inventories": [snapshot_view(s) for s in snapshots if s["volumeUuid"] in ids]})
    if parts[:1] == ["volume-snapshots"] and len(parts) == 2:
        s = next((s for s in snapshots if s["uuid"] == parts[1]), None)
        if method == "GET":
            return js(200, {"inventories": [snapshot_view(s)] if s else []})
        if method == "DELETE":
            if s:
                snapshots.remove(s)
                os.remove(path_of("snapshots", s["uuid"]))
                drop_tags(s["uuid"])
            return job(headers, {})
    # volumes
    if parts[:4] == ["volumes", "data", "from", "volume-snapshots"] and len(parts) == 5 and method == "POST":
        s = next((s for s in snapshots if s["uuid"] == parts[4]), None)
        if s is None:
            return js(404, {"error": {"code": "SYS.1002", "description": "no snapshot"}})
        vid = new_uuid()
        copy_sparse(path_of("snapshots", s["uuid"]), path_of("volumes", vid))
        volumes[vid] = {"name": req["params"]["name"], "size": volumes[s["volumeUuid"]]["size"], "state": "Enabled",
                        "status": "Ready", "installPath": "ceph://pool/" + vid, "deleted": False,
                        "systemTags": req.get("systemTags", [])}
        add_tags(vid, req.get("userTags"))
        return job(headers, {"inventory": volume_view(vid)})
    if parts == ["volumes"] and method == "GET":
        ids = query_ids(query, "uuid") or []
        return js(200, {"inventories": [volume_view(v) for v in ids if v in volumes and not volumes[v]["deleted"]]})
    if parts[:1] == ["volumes"] and len(parts) >= 2:
        vid = parts[1]
        v = volumes.get(vid)
        if len(parts) == 2 and method == "GET":
            return js(200, {"inventories": [volume_view(vid)] if v and not v["deleted"] else []})
        if v is None:
            return js(404, {"error": {"code": "SYS.1002", "description": "no volume"}})
        if len(parts) == 2 and method == "DELETE":
            for mid in list(machines):
                detach(mid, vid)
            v["deleted"] = True
            v["status"] = "Deleted"
            return job(headers, {})
        if parts[2:] == ["actions"] and method == "PUT" and "expungeDataVolume" in req:
            if not v["deleted"]:
                return js(400, {"error": {"code": "SYS.1003", "description": "not deleted"}})
            del volumes[vid]
            os.remove(path_of("volumes", vid))
            drop_tags(vid)
            return job(headers, {})
        if len(parts) == 4 and parts[2] == "vm-instances" and method == "POST":
            mid = parts[3]
            if mid not in machines:
                return js(404, {"error": {"code": "SYS.1002", "description": "no machine"}})
            dev = attach(mid, vid)
            return job(headers, {"inventory": dict(volume_view(vid), deviceId=dev, vmInstanceUuid=mid)})
        if parts[2:] == ["vm-instances"] and method == "DELETE":
            mid = dict(q.split("=", 1) for q in query.split("&") if "=" in q).get("vmUuid", "")
            detach(mid, vid)
            return job(headers, {"inventory": volume_view(vid)})
    if parts == ["user-tags"] and method == "GET":
        ids = query_ids(query, "resourceUuid") or []
        return js(200, {"inventories": [t for t in tags if t["resourceUuid"] in ids]})
    # machines
    if parts == ["vm-instances", "devices"] and method == "GET":
        q = dict(x.split("=", 1) for x in query.split("&") if "=" in x)
        m = machines.get(unquote(q.get("uuid", "")))
        out = []
        if m:
            for vid, dev in sorted(m["volumes"].items()):
                out.append({"resourceUuid": vid, "addressType": "pci",
                            "address": "0000:00:%02x.0" % pci_slot(dev)})
        return js(200, {"addresses": {"VolumeVO": out}})
    if parts == ["vm-instances", "xml-hook-script"]:
        if method == "POST":
            p = req["params"]
            hid = new_uuid()
            hooks[hid] = {"uuid": hid, "name": p["name"], "description": p["description"],
                          "hookScript": p["hookScript"]}
            return job(headers, {"inventory": hooks[hid]})
        if method == "GET":
            return js(200, {"inventories": list(hooks.values())})
    if parts[:2] == ["vm-instances", "xml-hook-script"] and len(parts) == 3 and method == "DELETE":
        if parts[2] not in hooks:
            return js(404, {"error": {"code": "SYS.1002", "description": "no hook script"}})
        del hooks[parts[2]]
        return job(headers, {})
    if parts[:1] == ["vm-instances"] and len(parts) >= 2:
        m = machines.get(parts[1])
        if len(parts) == 2 and method == "GET":
            if not m:
                return js(200, {"inventories": []})
            vols = [{"uuid": v, "deviceId": d} for v, d in sorted(m["volumes"].items(), key=lambda x: x[1])]
            return js(200, {"inventories": [{"uuid": parts[1], "hostUuid": m["hostUuid"], "allVolumes": vols,
                                             "state": m["state"]}]})
        if parts[2:] == ["actions"] and method == "PUT":
            if not m:
                return js(404, {"error": {"code": "SYS.1002", "description": "no machine"}})
            if "stopVmInstance" in req:
                m["state"] = "Stopped"
                m["stop_type"] = req["stopVmInstance"].get("type")
            elif "startVmInstance" in req:
                m["state"] = "Running"
            elif "setVmUserDefinedXmlHookScript" in req:
                m["hook"] = req["setVmUserDefinedXmlHookScript"]["xmlHookScriptBase64"]
            else:
                return js(400, {"error": {"code": "SYS.1004", "description": "unknown action"}})
            return job(headers, {"inventory": {"uuid": parts[1], "state": m["state"]}})
    if parts[:1] == ["xmlhook"]:
        if len(parts) == 4 and parts[2] == "vm-instances" and method == "POST":
            if parts[1] not in hooks or parts[3] not in machines:
                return js(404, {"error": {"code": "SYS.1002", "description": "no hook or machine"}})
            hook_of[parts[3]] = parts[1]
            return job(headers, {})
        if len(parts) == 4 and parts[1] == "vm-instances" and parts[3] == "detach" and method == "DELETE":
            hook_of.pop(parts[2], None)
            return job(headers, {})
    if parts == ["management-nodes", "actions"] and method == "PUT" and "getVersion" in req:
        return js(200, {"version": config["version"]})
    # change tracking
    if parts == ["cbt-task"] and method == "GET":
        return js(200, {"inventories": [{"uuid": t["uuid"], "status": t["status"],
                                         "resourceRefs": t["resourceRefs"]} for t in tasks.values()]})
    if parts == ["cbt-task", "create"] and method == "POST":
        p = req["params"]
        tid = new_uuid()
        tasks[tid] = {"uuid": tid, "status": "Created", "resourceRefs": [{"resourceUuid": p["vmInstanceUuid"]}],
                      "bitmaps": {}, "name": p["name"]}
        return job(headers, {"inventory": {"uuid": tid}})
    if parts[:2] in (["cbt-task", "enable"], ["cbt-task", "disable"]) and len(parts) == 3 and method == "POST":
        t = tasks.get(parts[2])
        if t is None:
            return js(404, {"error": {"code": "SYS.1002", "description": "no task"}})
        if parts[1] == "disable":
            t["status"] = "Stopped"
            return job(headers, {})
        return job(headers, {"volumeCbtBackupInfos": enable(t, req["params"].get("bitmapName", ""))})
    if parts[:1] == ["cbt-task"] and len(parts) == 2 and method == "DELETE":
        t = tasks.pop(parts[1], None)
        if t is None:
            return js(404, {"error": {"code": "SYS.1002", "description": "no task"}})
        for vid, names in t["bitmaps"].items():
            for name, frozen in names.items():
                stop_export("cbt-%s-%s" % (vid, name))
                os.remove(frozen)
        return job(headers, {})
    if parts == ["cbt-task", "exportvolume"] and method == "POST":
        out = []
        for vid in req["params"]["volumeUuids"]:
            if vid not in volumes:
                return js(404, {"error": {"code": "SYS.1002", "description": "no volume"}})
            if vid not in exports:
                exports[vid] = start_export(vid, path_of("volumes", vid), "export-" + vid, False)
            out.append(export_info(vid, exports[vid]))
        return job(headers, {"volumeInfos": out})
    if parts == ["cbt-task", "unexportvolume"] and method == "POST":
        for vid in req["params"]["volumeUuids"]:
            stop_export(vid)
        return job(headers, {})
    return js(404, {"error": {"code": "SYS.1005", "description": "no such call"}})


def routes(method, target, body, headers):
    u = urlsplit(target)
    if not u.path.startswith("/zstack/v1/"):
        return js(404, {})
    parts = [unquote(p) for p in u.path[len("/zstack/v1/"):].split("/") if p]
    with lock:
        if parts[:1] == ["api-jobs"] and len(parts) == 2 and method == "GET":
            return poll(parts[1])
        why = check_signature(method, u.path[len("/zstack"):], headers)
        if why:
            return js(401, {"error": {"code": "ID.1001", "description": why}})
        return api(method, parts, u.query, headers, body)


# ------------------------------------------------------------ difference service

def merged_changes(old, new):
    out = []
    size = os.path.getsize(new)
    with open(new, "rb") as b:
        a = open(old, "rb") if old else None
        try:
            at = 0
            while at < size:
                x = b.read(UNIT)
                y = a.read(UNIT) if a else None
                same = (x == y) if a else (x.count(0) == len(x))
                if not same:
                    if out and out[-1]["offset"] + out[-1]["length"] == at:
                        out[-1]["length"] += len(x)
                    else:
                        out.append({"offset": at, "length": len(x)})
                at += len(x)
        finally:
            if a:
                a.close()
    return out


def diff_routes(method, target, body, headers):
    req = json.loads(body or b"{}")
    if config["diff"] == "down":
        return js(503, {"error": "unavailable"})
    if req.get("verify") == "true":
        return js(200, config["verify_answer"])
    if config["diff"] == "empty":
        return js(200, {"result": []})
    with lock:
        new = path_of("snapshots", req["snapshot"])
        old = path_of("snapshots", req["from"]) if req.get("from") else None
        if not os.path.exists(new) or (old and not os.path.exists(old)):
            return js(404, {"error": "no snapshot"})
        changes = merged_changes(old, new)
    return js(200, {"result": [{"offset": str(c["offset"]), "length": str(c["length"])} for c in changes]})


def start_difference_service():
    handler = type("diff_handler", (cloud_peer.service_handler,), {"routes": staticmethod(diff_routes)})
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    p = os.path.join(root, "diff_port")
    with open(p + ".tmp", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(p + ".tmp", p)


# ------------------------------------------------------------ control

def state_view():
    return {"volumes": sorted(volumes), "snapshots": [s["uuid"] for s in snapshots], "tags": len(tags),
            "machines": {m: {"volumes": v["volumes"], "state": v["state"], "hook": v.get("hook"),
                             "stop_type": v.get("stop_type"), "hook_object": hook_of.get(m)}
                         for m, v in machines.items()},
            "hooks": hooks, "tasks": {t: {"status": v["status"], "bitmaps": {k: sorted(b) for k, b in
                                                                             v["bitmaps"].items()}}
                                      for t, v in tasks.items()},
            "exports": {k: {"port": e["port"], "name": e["name"], "pid": e["process"].pid}
                        for k, e in exports.items()},
            "system_tags": {v: volumes[v]["systemTags"] for v in volumes if volumes[v].get("systemTags")},
            "files": sorted(os.listdir(path_of("volumes", "")) + os.listdir(path_of("snapshots", "")) +
                            os.listdir(path_of("frozen", "")))}


def control(path, body):
    req = json.loads(body or b"{}")
    with lock:
        if path == "/seed":
            p = path_of("volumes", req["id"])
            if req.get("source"):
                copy_sparse(req["source"], p)
            else:
                open(p, "wb").close()
            os.truncate(p, req["size"])
            volumes[req["id"]] = {"name": req.get("name", ""), "size": req["size"], "state": "Enabled",
                                  "status": "Ready", "installPath": req.get("installPath", "ceph://pool/" + req["id"]),
                                  "deleted": False, "systemTags": []}
        elif path == "/machine":
            machines[req["uuid"]] = {"hostUuid": req.get("host", ""), "volumes": {}, "disks": {},
                                     "state": "Running"}
            for v in req.get("volumes", []):
                attach(req["uuid"], v)
        elif path == "/config":
            config.update(req)
        elif path == "/kill_export":
            e = exports.get(req["volume"])
            if e:
                e["process"].send_signal(signal.SIGKILL)
                e["process"].wait()
        elif path == "/state":
            return json.dumps(state_view())
    return ""


def stop_all():
    with lock:
        for k in list(exports):
            stop_export(k)


start_difference_service()
try:
    cloud_peer.serve(routes, cert, key, control, os.path.join(root, "control_port"))
finally:
    stop_all()
