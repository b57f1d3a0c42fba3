#!/usr/bin/python3
"""scripts/bootstrap installs the daemons of the tests with nothing left running.

  bootstrap_services.py --source DIR

Runs the real scripts/bootstrap in a mount namespace of its own, where
/usr/sbin (the place of the start policy) and /run (where systemd shows it
runs) are empty folders of the namespace, and the package tools (dpkg-query,
dpkg, apt-get, systemctl, update-rc.d, service) are stand-ins on PATH that
keep a small package state: an installed package enables its services and
starts them unless the start policy refuses (exit code 101), as the Debian
package scripts do. Each case gives what is installed, running and enabled
before, and the machine's own start policy, and checks what the bootstrap
leaves. Exit code 0 when every case held, 3 when the namespace cannot be made
(not root).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True

# The services each daemon package ships (the Debian 12 names), and their
# init scripts.
UNITS = {
    "apache2": ["apache2.service", "apache-htcacheclean.service", "apache2@.service"],
    "samba": ["smbd.service", "nmbd.service", "samba-ad-dc.service"],
    "openssh-server": ["ssh.service", "ssh.socket"],
}
DAEMONS = list(UNITS)

TOOL = r'''#!/usr/bin/python3
import json, os, subprocess, sys
STATE = os.environ["FAKE_STATE"]
UNITS = json.loads(os.environ["FAKE_UNITS"])
name, args = os.path.basename(sys.argv[0]), sys.argv[1:]
with open(STATE) as f:
    s = json.load(f)
s["calls"].append([name] + args)
rc = 0
def plain(u):
    return "@" not in u
if name == "dpkg" and args[0] == "-L":
    for u in UNITS.get(args[1], []):
        print("/lib/systemd/system/" + u)
        if u.endswith(".service") and plain(u):
            print("/etc/init.d/" + u[:-len(".service")])
elif name == "apt-get" and args[0] == "install":
    if s.get("install_fails"):
        rc = 100
    else:
        policy = "/usr/sbin/policy-rc.d"
        s["policy_during_install"] = open(policy).read() if os.path.exists(policy) else None
        for p in [a for a in args[1:] if not a.startswith("-")]:
            s["installed"].append(p)
            with open(STATE + ".installed", "a") as f:
                f.write(p + "\n")
            for u in filter(plain, UNITS.get(p, [])):
                s["enabled"].append(u)
                if u.endswith(".service"):
                    s["enabled"].append("rc:" + u[:-len(".service")])
                allowed = not os.path.exists(policy) or subprocess.call([policy, u, "start"]) != 101
                if allowed:
                    s["running"].append(u)
                    s["ever_started"].append(u)
elif name == "systemctl" and args[0] == "disable":
    units = [a for a in args[1:] if not a.startswith("-")]
    for u in units:
        if u not in sum(UNITS.values(), []):
            rc = 1
        if "--now" in args:
            if not os.path.isdir("/run/systemd/system"):
                rc = 1
                continue
            s["running"] = [r for r in s["running"] if r != u]
        s["enabled"] = [e for e in s["enabled"] if e != u]
        # Where systemd runs, its disable takes the init script's links too.
        if os.path.isdir("/run/systemd/system") and u.endswith(".service"):
            s["enabled"] = [e for e in s["enabled"] if e != "rc:" + u[:-len(".service")]]
elif name == "update-rc.d" and args[1:] == ["disable"]:
    s["enabled"] = [e for e in s["enabled"] if e != "rc:" + args[0]]
elif name == "service" and args[1:] == ["stop"]:
    s["running"] = [r for r in s["running"] if r != args[0] + ".service"]
with open(STATE, "w") as f:
    json.dump(s, f)
sys.exit(rc)
'''

REFUSING = "#!/bin/sh\n# the machine's own\nexit 101\n"
ALLOWING = "#!/bin/sh\n# the machine's own\nexit 0\n"


def all_packages(source):
    """The packages the bootstrap names, read from its list."""
    out = subprocess.run(["bash", "-c", 'source <(sed -n "/^packages=(/,/^)/p" "$1"); printf "%s\\n" "${packages[@]}"',
                          "-", os.path.join(source, "scripts", "bootstrap")],
                         stdout=subprocess.PIPE, text=True, check=True).stdout
    return out.split()


def run_case(source, scratch, case, packages):
    folder = os.path.join(scratch, case["name"].replace(" ", "_"))
    bin_folder = os.path.join(folder, "bin")
    os.makedirs(bin_folder)
    tool = os.path.join(bin_folder, "tool.py")
    with open(tool, "w") as f:
        f.write(TOOL)
    os.chmod(tool, 0o755)
    # dpkg-query, asked once a package, answers from a list of lines.
    with open(os.path.join(bin_folder, "dpkg-query"), "w") as f:
        f.write('#!/bin/sh\nfor p; do :; done\ngrep -qxF -- "$p" "$FAKE_STATE.installed" || exit 1\n'
                'printf "install ok installed"\n')
    os.chmod(os.path.join(bin_folder, "dpkg-query"), 0o755)
    for name in ("dpkg", "apt-get", "systemctl", "update-rc.d", "service"):
        os.symlink(tool, os.path.join(bin_folder, name))
    missing = case["missing"]
    state = {"installed": [p for p in packages if p not in missing], "enabled": list(case.get("enabled", [])),
             "running": list(case.get("running", [])), "ever_started": [], "calls": [],
             "install_fails": case.get("install_fails", False)}
    state_file = os.path.join(folder, "state.json")
    with open(state_file, "w") as f:
        json.dump(state, f)
    with open(state_file + ".installed", "w") as f:
        f.write("".join(p + "\n" for p in state["installed"]))
    policy_before = case.get("policy")
    script = ("set -e; mount -t tmpfs tmpfs /usr/sbin; mount -t tmpfs tmpfs /run; "
              + ("mkdir -p /run/systemd/system; " if case["systemd"] else "")
              + ('printf "%s" "$POLICY" > /usr/sbin/policy-rc.d; chmod 755 /usr/sbin/policy-rc.d; '
                 if policy_before is not None else "")
              + 'set +e; "$BOOTSTRAP" >"$OUT" 2>&1; echo $? >"$RC"; '
              + 'if [ -e /usr/sbin/policy-rc.d ]; then cat /usr/sbin/policy-rc.d >"$AFTER"; fi; '
              + 'ls -A /usr/sbin >"$LEFT"')
    env = {"PATH": bin_folder + ":/usr/bin:/bin", "FAKE_STATE": state_file, "FAKE_UNITS": json.dumps(UNITS),
           "POLICY": policy_before or "", "BOOTSTRAP": os.path.join(source, "scripts", "bootstrap"),
           "OUT": os.path.join(folder, "out"), "RC": os.path.join(folder, "rc"),
           "AFTER": os.path.join(folder, "after"), "LEFT": os.path.join(folder, "left")}
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0 or not os.path.exists(env["RC"]):
        raise RuntimeError("the namespace did not run: %s" % done.stdout)
    with open(state_file) as f:
        after = json.load(f)
    with open(env["RC"]) as f:
        rc = int(f.read())
    policy_after = open(env["AFTER"]).read() if os.path.exists(env["AFTER"]) else None
    with open(env["LEFT"]) as f:
        left = f.read().split()
    with open(env["OUT"]) as f:
        output = f.read()
    return rc, after, policy_before, policy_after, left, output


def new_units(missing):
    """The services of the daemons missing before, and their init scripts'
    start links ("rc:" and the name)."""
    units = [u for p in DAEMONS if p in missing for u in UNITS[p] if "@" not in u]
    return units + ["rc:" + u[:-len(".service")] for u in units if u.endswith(".service")]


def check(case, rc, after, policy_before, policy_after, left):
    problems = []
    want_rc = case.get("rc", 0)
    if (rc != 0) != (want_rc != 0):
        problems.append("exit code %d" % rc)
    installs = [c for c in after["calls"] if c[:2] == ["apt-get", "install"]]
    if case["missing"] and not installs:
        problems.append("apt-get install was not run")
    if not case["missing"] and any(c[0] == "apt-get" for c in after["calls"]):
        problems.append("apt-get ran with nothing missing")
    mine = new_units(case["missing"])
    if not case.get("install_fails"):
        for u in mine:
            if u in after["running"]:
                problems.append("%s left running" % u)
            if u in after["enabled"]:
                problems.append("%s left enabled" % u)
    for u in case.get("kept", []):
        if u not in after["running"] or any(e not in after["enabled"] for e in case["enabled"]):
            problems.append("%s, installed before, was stopped or disabled" % u)
    if case.get("refused_during_install"):
        if after.get("policy_during_install") is None:
            problems.append("no start policy while the packages installed")
        started = [u for u in after["ever_started"] if u in mine]
        if started:
            problems.append("started during the install: %s" % ", ".join(started))
    if policy_after != policy_before:
        problems.append("the start policy after the run is %r, was %r" % (policy_after, policy_before))
    if [n for n in left if n != "policy-rc.d"]:
        problems.append("left in /usr/sbin: %s" % ", ".join(left))
    return problems


CASES = [
    {"name": "fresh systemd machine", "systemd": True, "missing": DAEMONS + ["jq"], "refused_during_install": True},
    {"name": "fresh machine without systemd", "systemd": False, "missing": DAEMONS, "refused_during_install": True},
    # The machine's own policy stays; under one that lets services start the
    # bootstrap stops what the install started.
    {"name": "own refusing policy", "systemd": True, "missing": ["openssh-server"], "policy": REFUSING,
     "refused_during_install": True},
    {"name": "own allowing policy", "systemd": True, "missing": DAEMONS, "policy": ALLOWING},
    {"name": "own allowing policy without systemd", "systemd": False, "missing": ["samba"], "policy": ALLOWING},
    # A daemon installed before keeps its state.
    {"name": "apache2 of the machine's own", "systemd": True, "missing": ["samba", "openssh-server"],
     "enabled": ["apache2.service", "rc:apache2"], "running": ["apache2.service"], "kept": ["apache2.service"],
     "refused_during_install": True},
    {"name": "nothing missing", "systemd": True, "missing": [], "enabled": ["ssh.service", "rc:ssh"],
     "running": ["ssh.service"], "kept": ["ssh.service"]},
    # A failed install leaves no policy of ours behind.
    {"name": "failed install", "systemd": True, "missing": ["samba"], "install_fails": True, "rc": 100},
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0 or subprocess.call(["unshare", "--mount", "true"], stderr=subprocess.DEVNULL) != 0:
        print("skipped: a mount namespace needs root")
        return 3
    packages = all_packages(args.source)
    for p in DAEMONS:
        if p not in packages:
            print("FAILED: the bootstrap does not install %s" % p)
            return 1
    failed = 0
    with tempfile.TemporaryDirectory(prefix="velmor-bootstrap-") as scratch:
        for case in CASES:
            rc, after, before, policy_after, left, output = run_case(args.source, scratch, case, packages)
            problems = check(case, rc, after, before, policy_after, left)
            print("%-40s %s" % (case["name"], "held" if not problems else "FAILED: " + "; ".join(problems)))
            if problems:
                failed += 1
                print("  bootstrap output:\n    " + output.replace("\n", "\n    "))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
