"""A Phegda storage stand-in for tests: the api family (volumes, snapshots as
sparse copies, clones that become ready after some reads, task cancel,
difference-map tasks) on port 9000 and the hippo family (volume records,
import, machine records with attach and detach) on port 12001. Attaching a
volume to the appliance machine hot-plugs a disk-table entry into the
machine root whose serial is the volume key.

Every answer is 200 with {"rc": {"retcode": n}, "body": {"<op>_response":
...}}; requests carry basic credentials "<token>:x" of their family.

Usage: phegda_peer.py STATE_FOLDER MACHINE_ROOT APPLIANCE_ID [CERT KEY]
(the ports are fixed: run it in a network namespace of its own).

Control extras (POST, JSON): /seed {"pool", "uuid", "name", "size",
"source" (file, optional), "separator" (default ".")}; /machine {"uuid", "sys_volume_uuid"};
/config {"user", "secret" (the login password is md5 of its md5), "ttl_s", "clone_reads", "pending_polls",
"obj_size", "api_version", "hippo_version", "fail_import"};
/map {"volume_size", "obj_size", "bits_hex" | "bitmap"} (the answer of every
later finished task; {} returns to maps computed from the snapshot files);
/expire {"family": "api" | "hippo"}.
"""
import base64
import hashlib
import json
import os
import subprocess
import sys
import threading
import time
import uuid
from urllib.parse import parse_qs, unquote, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloud_peer  # noqa: E402

API_PORT, HIPPO_PORT = 9000, 12001
root, machine_root, appliance = sys.argv[1], sys.argv[2], sys.argv[3]
cert = sys.argv[4] if len(sys.argv) > 5 else None
key = sys.argv[5] if len(sys.argv) > 5 else None
lock = threading.Lock()
config = {"user": "name", "secret": "operator", "ttl_s": 3600, "clone_reads": 1, "pending_polls": 0,
          "obj_size": 1 << 20, "api_version": "v1", "hippo_version": "v2", "fail_import": False}
tokens = {"api": {}, "hippo": {}}  # family -> token -> expiry
volumes = {}      # api volume id "pool.uuid" -> {"pool", "name", "size", "reads_left", "cancelled"}
snapshots = {}    # id -> {"volume_id", "name", "create_time"}
hippo = {}        # hippo uuid -> {"volume_id", "name", "desc"}
machines = {appliance: {"sys": "pool0.sys-" + appliance, "data": []}}
disks = {}        # (machine, hippo uuid) -> disk entry
tasks = {}        # id -> {"origin", "target", "polls_left"}
map_override = {}
for d in ("volumes", "snapshots"):
    os.makedirs(os.path.join(root, d), exist_ok=True)


def path_of(kind, ident):
    return os.path.join(root, kind, ident.replace("/", "_"))


def copy_sparse(src, dst):
    tmp = dst + ".part"
    subprocess.run(["cp", "--reflink=auto", "--sparse=always", src, tmp], check=True)
    os.rename(tmp, dst)


def ok(response, payload):
    return 200, json.dumps({"rc": {"retcode": 0}, "body": {response: payload}}), []


def refuse(code, message):
    return 200, json.dumps({"rc": {"retcode": code, "message": message}}), []


def digest():
    inner = hashlib.md5(config["secret"].encode()).hexdigest()
    return hashlib.md5(inner.encode()).hexdigest()


def basic(headers):
    h = headers.get("Authorization") or ""
    if not h.startswith("Basic "):
        return None, None
    try:
        user, _, password = base64.b64decode(h[6:]).decode().partition(":")
    except Exception:
        return None, None
    return user, password


def token_ok(family, headers):
    t, password = basic(headers)
    exp = tokens[family].get(t)
    return password == "x" and exp is not None and exp > time.time()


def issue(family):
    t = family + "-" + uuid.uuid4().hex
    tokens[family][t] = time.time() + config["ttl_s"]
    return t


def volume_view(vid):
    v = volumes[vid]
    state = 10 if v["reads_left"] < 0 and not v["cancelled"] else 3
    return {"volume_id": vid, "volume_name": v["name"], "size": v["size"], "res_state": state, "pool_id": v["pool"]}


def snapshot_view(sid):
    s = snapshots[sid]
    return {"snapshot_id": sid, "snapshot_name": s["name"], "create_time": s["create_time"],
            "volume_id": s["volume_id"], "res_state": 10}


def changed_map(origin, target):
    size = os.path.getsize(path_of("snapshots", target))
    obj = config["obj_size"]
    n = (size + obj - 1) // obj
    bits = bytearray((n + 7) // 8)
    with open(path_of("snapshots", origin), "rb") as a, open(path_of("snapshots", target), "rb") as b:
        for i in range(n):
            if a.read(obj) != b.read(obj):
                bits[i // 8] |= 1 << (i % 8)
    return {"volume_size": size, "obj_size": obj, "bitmap": base64.b64encode(bytes(bits)).decode()}


def remove_volume(vid):
    for h in [h for h, r in hippo.items() if r["volume_id"] == vid]:
        for m in machines.values():
            if h in m["data"]:
                m["data"].remove(h)
        for k in [k for k in disks if k[1] == h]:
            os.remove(disks.pop(k))
        del hippo[h]
    del volumes[vid]
    os.remove(path_of("volumes", vid))


def api(method, parts, query, headers, body):
    if parts == ["login"] and method == "GET":
        user, password = basic(headers)
        if user != config["user"] or password != digest() or query.get("record") != ["true"]:
            return refuse(10001, "login refused")
        return ok("user_login_response", {"token": issue("api")})
    if not token_ok("api", headers):
        return refuse(10401, "token refused")
    if parts == ["instances", "product", "version"] and method == "GET":
        return ok("get_product_version_response", {"version": "7.2"})
    if parts == ["instances", "volumes"] and method == "GET":
        return ok("get_volume_list_response", {"volume_infos": [volume_view(v) for v in volumes]})
    if len(parts) >= 4 and parts[:3] == ["instances", "volumes", "id"]:
        vid = parts[3]
        if vid not in volumes:
            return refuse(20404, "no volume")
        if len(parts) == 4 and method == "GET":
            volumes[vid]["reads_left"] -= 1
            return ok("get_volume_info_response", {"volume_info": volume_view(vid)})
        if len(parts) == 4 and method == "DELETE":
            remove_volume(vid)
            return ok("delete_volume_response", {})
        if parts[4:] == ["taskcancel"] and method == "PATCH":
            if json.loads(body).get("task_type") != "clone":
                return refuse(20400, "no such task")
            volumes[vid]["cancelled"] = True
            return ok("task_cancel_response", {})
    if parts == ["instances", "snapshots"] and method == "POST":
        req = json.loads(body)
        vid = req.get("volume_id", "")
        if vid not in volumes:
            return refuse(20404, "no volume")
        sid = "snap-" + uuid.uuid4().hex[:12]
        copy_sparse(path_of("volumes", vid), path_of("snapshots", sid))
        snapshots[sid] = {"volume_id": vid, "name": req.get("snapshot_name", ""), "create_time": int(time.time())}
        return ok("create_snapshot_response", {"snapshot_info": snapshot_view(sid)})
    if parts == ["instances", "snapshots"] and method == "GET":
        name = query.get("volume_name", [""])[0]
        out = [snapshot_view(s) for s, r in snapshots.items()
               if r["volume_id"] in volumes and volumes[r["volume_id"]]["name"] == name]
        return ok("get_snapshot_list_response", {"snapshot_infos": out})
    if parts == ["instances", "snapshots", "exportdiffmap"] and method == "POST":
        req = json.loads(body)
        if req.get("origin_snapshot_id") not in snapshots or req.get("target_snapshot_id") not in snapshots:
            return refuse(20404, "no snapshot")
        tid = "task-" + uuid.uuid4().hex[:8]
        tasks[tid] = {"origin": req["origin_snapshot_id"], "target": req["target_snapshot_id"],
                      "polls_left": config["pending_polls"]}
        return ok("export_snapshot_diff_map_response", {"task_id": tid})
    if len(parts) == 5 and parts[:4] == ["instances", "snapshots", "exportdiffmap", "task"] and method == "GET":
        t = tasks.get(parts[4])
        if t is None or query.get("format") != ["json"]:
            return refuse(20404, "no task")
        if t["polls_left"] > 0:
            t["polls_left"] -= 1
            return refuse(22220, "task running")
        if map_override:
            m = {k: v for k, v in map_override.items() if k != "bits_hex"}
            if "bits_hex" in map_override:
                m["bitmap"] = base64.b64encode(bytes.fromhex(map_override["bits_hex"])).decode()
        else:
            m = changed_map(t["origin"], t["target"])
        return 200, json.dumps(dict(m, rc={"retcode": 0})), []
    if len(parts) >= 4 and parts[:3] == ["instances", "snapshots", "id"]:
        sid = parts[3]
        if sid not in snapshots:
            return refuse(20404, "no snapshot")
        if len(parts) == 4 and method == "GET":
            return ok("get_snapshot_info_response", {"snapshot_info": snapshot_view(sid)})
        if len(parts) == 4 and method == "DELETE":
            del snapshots[sid]
            os.remove(path_of("snapshots", sid))
            return ok("delete_snapshot_response", {})
        if parts[4:] == ["clone"] and method == "POST":
            req = json.loads(body)
            if req.get("clone_type") != "snapshot" or not req.get("volume_name"):
                return refuse(20400, "bad clone request")
            src = volumes.get(snapshots[sid]["volume_id"])
            pool = src["pool"] if src else "pool0"
            vid = pool + "." + uuid.uuid4().hex[:16]
            copy_sparse(path_of("snapshots", sid), path_of("volumes", vid))
            volumes[vid] = {"pool": pool, "name": req["volume_name"],
                            "size": os.path.getsize(path_of("volumes", vid)),
                            "reads_left": config["clone_reads"], "cancelled": False}
            return ok("clone_volume_response", {"volume_info": {"pool_id": pool, "volume_id": vid}})
    return 404, "{}", []


def machine_view(m):
    rec = machines[m]
    return {"uuid": m, "sys_volume_uuid": rec["sys"],
            "data_volume": [{"uuid": h, "volume_uuid": hippo[h]["volume_id"]} for h in rec["data"]]}


def attachment(body):
    req = json.loads(body)
    vols = req.get("volume") or [{}]
    return req.get("uuid", ""), vols[0].get("uuid", "")


def hippo_api(method, parts, query, headers, body):
    if parts == ["login"] and method == "POST":
        req = json.loads(body)
        if req.get("username") != config["user"] or req.get("password") != digest():
            return refuse(10001, "login refused")
        return ok("login_user_response", {"token": issue("hippo")})
    if not token_ok("hippo", headers):
        return refuse(10401, "token refused")
    if parts == ["instances", "role", "list"] and method == "GET":
        return ok("list_role_response", {"roles": ["admin"]})
    if parts == ["instances", "volume", "list"] and method == "GET":
        out = [{"uuid": h, "name": r["name"], "size": volumes[r["volume_id"]]["size"], "state": 1,
                "volume_uuid": r["volume_id"]} for h, r in hippo.items()]
        return ok("list_volume_response", {"vol": out})
    if parts == ["instances", "volume", "import"] and method == "POST":
        req = json.loads(body)
        vid = req.get("pool", "") + "." + req.get("uuid", "")
        if config["fail_import"] or vid not in volumes or volume_view(vid)["res_state"] != 10 or req.get("mode") != "2":
            return refuse(30400, "import refused")
        h = uuid.uuid4().hex[:20]
        hippo[h] = {"volume_id": vid, "name": req.get("name", ""), "desc": req.get("desc", "")}
        return ok("import_volume_response", {"vol": {"uuid": h}})
    if parts == ["instances", "volume", "del"] and method == "DELETE":
        h = query.get("uuid", [""])[0]
        if h not in hippo:
            return refuse(30404, "no volume")
        remove_volume(hippo[h]["volume_id"])
        return ok("del_volume_response", {})
    if parts == ["instances", "vm", "info"] and method == "GET":
        m = query.get("uuid", [""])[0]
        if m not in machines:
            return refuse(30404, "no machine")
        return ok("get_vm_info_response", {"vm": machine_view(m)})
    if parts in (["instances", "vm", "volume", "attach"], ["instances", "vm", "volume", "detach"]) and method == "PATCH":
        m, h = attachment(body)
        if m not in machines or h not in hippo:
            return refuse(30404, "no machine or volume")
        data = machines[m]["data"]
        if parts[-1] == "attach":
            if h in data:
                return refuse(30409, "attached")
            data.append(h)
            if m == appliance:
                disks[(m, h)] = cloud_peer.write_disk_entry(machine_root, path_of("volumes", hippo[h]["volume_id"]), h)
        else:
            if h not in data:
                return refuse(30409, "not attached")
            data.remove(h)
            if (m, h) in disks:
                os.remove(disks.pop((m, h)))
        return ok(parts[-1] + "_volume_response", {})
    return 404, "{}", []


def routes(method, target, body, headers):
    u = urlsplit(target)
    parts = [unquote(p) for p in u.path.split("/") if p]
    query = parse_qs(u.query)
    port = (headers.get("Host") or "").rpartition(":")[2]
    with lock:
        if parts[:2] == ["api", config["api_version"]] and port == str(API_PORT):
            return api(method, parts[2:], query, headers, body)
        if parts[:2] == ["hippo", config["hippo_version"]] and port == str(HIPPO_PORT):
            return hippo_api(method, parts[2:], query, headers, body)
    return 404, "{}", []


def control(path, body):
    req = json.loads(body or b"{}")
    with lock:
        if path == "/seed":
            vid = req["pool"] + req.get("separator", ".") + req["uuid"]
            p = path_of("volumes", vid)
            if req.get("source"):
                copy_sparse(req["source"], p)
            else:
                open(p, "wb").close()
            os.truncate(p, req["size"])
            volumes[vid] = {"pool": req["pool"], "name": req.get("name", req["uuid"]), "size": req["size"],
                            "reads_left": -1, "cancelled": False}
        elif path == "/machine":
            machines[req["uuid"]] = {"sys": req.get("sys_volume_uuid", ""), "data": []}
        elif path == "/config":
            config.update(req)
        elif path == "/map":
            map_override.clear()
            map_override.update(req)
        elif path == "/expire":
            for t in tokens[req.get("family", "api")]:
                tokens[req.get("family", "api")][t] = 0
    return ""


cloud_peer.serve(routes, cert, key, control, os.path.join(root, "control_port"), ports=(API_PORT, HIPPO_PORT))
