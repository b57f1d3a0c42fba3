"""A real Keystone for tests, on SQLite in the state folder, behind a
recording front (cloud_peer: TLS with the test's certificate, fault rules,
the request record) that forwards every request to it.

Usage: keystone_peer.py STATE_FOLDER PASSWORD [CERT KEY]
Writes "project_id" (the admin project) and "control_port" into the state
folder; prints "<front port> <control port>"; serves until stdin closes.
"""
import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloud_peer  # noqa: E402

state, password = sys.argv[1], sys.argv[2]
cert = sys.argv[3] if len(sys.argv) > 4 else None
key = sys.argv[4] if len(sys.argv) > 4 else None


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


conf = os.path.join(state, "keystone.conf")
with open(conf, "w") as f:
    f.write("[DEFAULT]\nuse_stderr = true\n"
            "[database]\nconnection = sqlite:///%s\n"
            "[fernet_tokens]\nkey_repository = %s\n"
            "[fernet_receipts]\nkey_repository = %s\n"
            "[credential]\nkey_repository = %s\n" % (
                os.path.join(state, "keystone.db"), os.path.join(state, "fernet-keys"),
                os.path.join(state, "fernet-keys"), os.path.join(state, "credential-keys")))
log = open(os.path.join(state, "keystone.log"), "w")
user = str(os.getuid())
group = str(os.getgid())


def manage(*args):
    subprocess.run(["keystone-manage", "--config-file", conf] + list(args), check=True, stdout=log, stderr=log)


manage("db_sync")
manage("fernet_setup", "--keystone-user", user, "--keystone-group", group)
manage("credential_setup", "--keystone-user", user, "--keystone-group", group)
port = free_port()
identity = "http://127.0.0.1:%d" % port
manage("bootstrap", "--bootstrap-password", password, "--bootstrap-username", "admin",
       "--bootstrap-project-name", "admin", "--bootstrap-role-name", "admin",
       "--bootstrap-region-id", "RegionOne", "--bootstrap-public-url", identity)
env = dict(os.environ, OS_KEYSTONE_CONFIG_FILES=conf)
server = subprocess.Popen(["keystone-wsgi-public", "--host", "127.0.0.1", "--port", str(port)],
                          env=env, stdout=log, stderr=log)


def call(method, path, body=None, headers=None):
    req = urllib.request.Request(identity + path, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read(), r.headers
    except urllib.error.HTTPError as e:
        return e.code, e.read(), e.headers


login = json.dumps({"auth": {"identity": {"methods": ["password"], "password": {"user": {
    "name": "admin", "password": password, "domain": {"name": "Default"}}}},
    "scope": {"project": {"name": "admin", "domain": {"name": "Default"}}}}}).encode()
for _ in range(200):
    try:
        status, body, _ = call("POST", "/v3/auth/tokens", login, {"Content-Type": "application/json"})
        if status == 201:
            break
    except OSError:
        pass
    time.sleep(0.1)
with open(os.path.join(state, "project_id"), "w") as f:
    f.write(json.loads(body)["token"]["project"]["id"])

forwarded = ("content-type", "x-auth-token", "x-subject-token")


def routes(method, target, body, headers):
    h = {k: v.strip() for k, v in headers.items() if k.lower() in forwarded}
    status, data, answer = call(method, target, body if method in ("POST", "PUT", "PATCH") else None, h)
    back = [(k, v) for k, v in answer.items() if k.lower() == "x-subject-token"]
    return status, data, back


try:
    cloud_peer.serve(routes, cert, key, None, os.path.join(state, "control_port"))
finally:
    server.terminate()
    server.wait(5)
