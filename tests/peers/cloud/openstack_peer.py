"""An OpenStack stand-in for tests: identity (v3 tokens that expire and can
be revoked), block storage (snapshots and volumes as sparse files under the
state folder) and compute (volume attachments; attaching to the appliance
machine writes a disk-table entry into the machine root, by rename).

Usage: openstack_peer.py STATE_FOLDER MACHINE_ROOT APPLIANCE_ID [CERT KEY]
Endpoints: <base>/identity, <base>/volume/v3/<project>, <base>/compute/v2.1.

Control extras (POST, JSON): /seed {"id", "source" (file, optional),
"size_gib"}; /config {"user", "password", "project_id", "page_size",
"creating_reads", "ttl_s", "token_header", "domains_status" (the status of a
token check that passes, 200 unless set)}; /expire (every token).
"""
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import uuid
from urllib.parse import unquote, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloud_peer  # noqa: E402

GIB = 1 << 30
root, machine_root, appliance = sys.argv[1], sys.argv[2], sys.argv[3]
cert = sys.argv[4] if len(sys.argv) > 5 else None
key = sys.argv[5] if len(sys.argv) > 5 else None
lock = threading.Lock()
config = {"user": "admin", "password": "secret", "domain": "Default", "project_id": "p1",
          "page_size": 2, "creating_reads": 1, "ttl_s": 3600, "token_header": "X-Subject-Token",
          "domains_status": 200}
tokens = {}     # token -> expiry time
volumes = {}    # id -> {"name", "size", "status", "snapshot_id"}
snapshots = []  # in creation order: {"id", "volume_id", "name", ..., "reads_left"}
attachments = {}  # (server, volume) -> {"device", "disk"}
for d in ("volumes", "snapshots"):
    os.makedirs(os.path.join(root, d), exist_ok=True)


def path_of(kind, ident):
    return os.path.join(root, kind, ident)


def copy_sparse(src, dst):
    tmp = dst + ".part"
    subprocess.run(["cp", "--reflink=auto", "--sparse=always", src, tmp], check=True)
    os.rename(tmp, dst)


def js(status, obj, headers=()):
    return status, json.dumps(obj), list(headers)


def token_ok(headers):
    t = (headers.get("X-AUTH-TOKEN") or "").strip()
    exp = tokens.get(t)
    return exp is not None and exp > time.time()


def snapshot_view(s):
    return {k: s[k] for k in ("id", "volume_id", "name", "description", "status", "size", "metadata",
                               "created_at")}


def read_snapshot(s):
    if s["status"] == "creating":
        s["reads_left"] -= 1
        if s["reads_left"] < 0:
            s["status"] = "available"
    return snapshot_view(s)


def write_disk_entry(volume_id):
    return cloud_peer.write_disk_entry(machine_root, path_of("volumes", volume_id), volume_id[:20])


def detach(server, volume):
    a = attachments.pop((server, volume), None)
    if a and a["disk"]:
        try:
            os.remove(a["disk"])
        except FileNotFoundError:
            pass
    return a


def identity(method, parts, headers, body):
    if parts == ["v3", "auth", "tokens"] and method == "POST":
        req = json.loads(body)
        u = req["auth"]["identity"]["password"]["user"]
        if (u.get("name") != config["user"] or u.get("password") != config["password"]
                or u.get("domain", {}).get("name") != config["domain"]
                or req["auth"]["scope"]["project"]["id"] != config["project_id"]):
            return js(401, {"error": {"code": 401, "title": "Unauthorized"}})
        t = "gAAAA" + uuid.uuid4().hex
        tokens[t] = time.time() + config["ttl_s"]
        hdr = [] if not config["token_header"] else [(config["token_header"], t)]
        return js(201, {"token": {"expires_at": "later"}}, hdr)
    if parts == ["v3", "auth", "tokens"] and method == "DELETE":
        if not token_ok(headers):
            return js(401, {})
        tokens.pop((headers.get("X-Subject-Token") or "").strip(), None)
        return 204, "", []
    if parts == ["v3", "auth", "domains"] and method == "GET":
        return js(config["domains_status"], {"domains": []}) if token_ok(headers) else js(401, {})
    return js(404, {})


def volume_api(method, parts, query, headers, body):
    if parts == ["snapshots"] and method == "POST":
        req = json.loads(body)["snapshot"]
        v = volumes.get(req.get("volume_id", ""))
        if v is None:
            return js(404, {"itemNotFound": {"message": "no volume"}})
        s = {"id": str(uuid.uuid4()), "volume_id": req["volume_id"], "name": req.get("name", ""),
             "description": req.get("description", ""), "status": "creating", "size": v["size"],
             "metadata": req.get("metadata", {}), "created_at": time.strftime("%Y-%m-%dT%H:%M:%S"),
             "reads_left": config["creating_reads"]}
        copy_sparse(path_of("volumes", s["volume_id"]), path_of("snapshots", s["id"]))
        snapshots.append(s)
        return js(202, {"snapshot": snapshot_view(s)})
    if parts == ["snapshots"] and method == "GET":
        marker = query.get("marker")
        start = 0
        if marker:
            start = next((i + 1 for i, s in enumerate(snapshots) if s["id"] == marker), len(snapshots))
        page = snapshots[start:start + config["page_size"]]
        out = {"snapshots": [read_snapshot(s) for s in page]}
        if start + config["page_size"] < len(snapshots):
            out["snapshots_links"] = [{"rel": "next", "href": "%s://%s/volume/v3/%s/snapshots?marker=%s" % (
                "https" if cert else "http", headers.get("Host"), config["project_id"], page[-1]["id"])}]
        return js(200, out)
    if len(parts) == 2 and parts[0] == "snapshots":
        s = next((s for s in snapshots if s["id"] == parts[1]), None)
        if s is None:
            return js(404, {"itemNotFound": {"message": "no snapshot"}})
        if method == "GET":
            return js(200, {"snapshot": read_snapshot(s)})
        if method == "DELETE":
            snapshots.remove(s)
            os.remove(path_of("snapshots", s["id"]))
            return 202, "", []
    if parts == ["volumes"] and method == "POST":
        req = json.loads(body)["volume"]
        s = next((s for s in snapshots if s["id"] == req.get("snapshot_id")), None)
        size = int(req.get("size", "0"))
        if s is None:
            return js(404, {"itemNotFound": {"message": "no snapshot"}})
        if size < s["size"]:
            return js(400, {"badRequest": {"message": "size below the snapshot's"}})
        vid = str(uuid.uuid4())
        p = path_of("volumes", vid)
        copy_sparse(path_of("snapshots", s["id"]), p)
        os.truncate(p, size * GIB)
        volumes[vid] = {"name": req.get("name", ""), "size": size, "status": "available",
                        "snapshot_id": s["id"]}
        return js(202, {"volume": dict(volumes[vid], id=vid)})
    if len(parts) >= 2 and parts[0] == "volumes":
        v = volumes.get(parts[1])
        if v is None:
            return js(404, {"itemNotFound": {"message": "no volume"}})
        if len(parts) == 2 and method == "GET":
            return js(200, {"volume": dict(v, id=parts[1])})
        if parts[2:] == ["action"] and method == "POST" and "os-force_delete" in json.loads(body):
            for (srv, vol) in list(attachments):
                if vol == parts[1]:
                    detach(srv, vol)
            del volumes[parts[1]]
            os.remove(path_of("volumes", parts[1]))
            return 202, "", []
    return js(404, {})


def compute(method, parts, headers, body):
    if len(parts) >= 3 and parts[0] == "servers" and parts[2] == "os-volume_attachments":
        server = parts[1]
        if len(parts) == 3 and method == "POST":
            req = json.loads(body)["volumeAttachment"]
            vid = req.get("volumeId", "")
            if vid not in volumes:
                return js(404, {"itemNotFound": {"message": "no volume"}})
            if (server, vid) in attachments:
                return js(409, {"conflictingRequest": {"message": "attached"}})
            disk = write_disk_entry(vid) if server == appliance else None
            attachments[(server, vid)] = {"device": req.get("device", "/dev/vdb"), "disk": disk}
            volumes[vid]["status"] = "in-use"
            return js(200, {"volumeAttachment": {"volumeId": vid, "serverId": server}})
        if len(parts) == 3 and method == "GET":
            out = [{"volumeId": v, "device": a["device"], "serverId": s}
                   for (s, v), a in sorted(attachments.items()) if s == server]
            return js(200, {"volumeAttachments": out})
        if len(parts) == 4 and method == "DELETE":
            if detach(server, parts[3]) is None:
                return js(404, {"itemNotFound": {"message": "not attached"}})
            if parts[3] in volumes:
                volumes[parts[3]]["status"] = "available"
            return 202, "", []
    return js(404, {})


def routes(method, target, body, headers):
    u = urlsplit(target)
    parts = [unquote(p) for p in u.path.split("/") if p]
    query = dict(q.split("=", 1) for q in u.query.split("&") if "=" in q)
    with lock:
        if parts[:1] == ["identity"]:
            return identity(method, parts[1:], headers, body)
        if not token_ok(headers):
            return js(401, {"error": {"code": 401}})
        if parts[:3] == ["volume", "v3", config["project_id"]]:
            return volume_api(method, parts[3:], query, headers, body)
        if parts[:2] == ["compute", "v2.1"]:
            return compute(method, parts[2:], headers, body)
    return js(404, {})


def control(path, body):
    req = json.loads(body or b"{}")
    with lock:
        if path == "/seed":
            p = path_of("volumes", req["id"])
            if req.get("source"):
                copy_sparse(req["source"], p)
            else:
                open(p, "wb").close()
            os.truncate(p, req["size_gib"] * GIB)
            volumes[req["id"]] = {"name": req.get("name", ""), "size": req["size_gib"], "status": "available"}
        elif path == "/config":
            config.update(req)
        elif path == "/expire":
            for t in tokens:
                tokens[t] = 0
    return ""


cloud_peer.serve(routes, cert, key, control, os.path.join(root, "control_port"))
