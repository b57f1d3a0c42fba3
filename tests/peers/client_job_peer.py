#!/usr/bin/env python3
"""A source machine's client service on 127.0.0.1, acting as a client job.

client_job_peer.py --gen GEN --disk URI --set-id ID --calls FILE [--busy N]
    [--version V] [--os-name NAME]

Serves client_service over plain TCP (binary protocol, buffered transport)
on a free port, prints the port as one line, and runs until its standard
input closes. It answers as a client that finishes its job at the first
poll after creation: take_snapshots answers "busy" (snapshot_taking) N
times first, and then only a request marked is_reenter; create_job of an id
it already holds fails with code 3. Every call is appended to FILE as one
JSON line {"call": name, ...}.

With --image FILE and --intake-port N the client job streams FILE into the
server's image intake on that loopback port as the image create_job names
(non-zero 256 KiB chunks, --pace seconds apart), and reports itself running
until the image is closed. A lost intake (a server killed and started again)
is reconnected every 0.2 s and the image reopened; the stream goes on from
the last chunk the intake acknowledged.

With --state FILE the client keeps its jobs, their stream positions and its
snapshot sets in FILE (replaced whole on each change) and takes them up
again when it starts, streams included; --port N serves on that port.

With --relay-guid GUID it plays a console host's relay instead: it serves
client_service_proxy, and each relayed call naming that machine GUID is
recorded as {"call": "relay", "method", "session", "addr"} and answered by
the same client; another GUID is answered "not found" (code 1).
"""
import json
import os
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "idl"))

import quill_peer  # noqa: E402


def add_arguments(parser):
    parser.add_argument("--disk", required=True)
    parser.add_argument("--set-id", required=True)
    parser.add_argument("--calls", required=True)
    parser.add_argument("--busy", type=int, default=0)
    parser.add_argument("--version", default="10.0.700")
    parser.add_argument("--os-name", default="Windows Server 2019")
    parser.add_argument("--relay-guid", default="")
    parser.add_argument("--image", default="")
    parser.add_argument("--intake-port", type=int, default=0)
    parser.add_argument("--pace", type=float, default=0.0)
    parser.add_argument("--state", default="")
    parser.add_argument("--port", type=int, default=0)


args = quill_peer.parse_arguments(add_arguments)

from thrift import TSerialization  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.server import TServer  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402
from quill import ttypes  # noqa: E402
from quill_services import client_service, client_service_proxy, image_operation_service  # noqa: E402

CHUNK = 256 * 1024


def disk_size():
    return os.path.getsize(args.image) if args.image else 1 << 20


state_lock = threading.Lock()


def save_state(handler):
    """Writes the jobs and the snapshot sets to the state file (tmp + rename)."""
    if not args.state:
        return
    with state_lock:
        jobs = {}
        for job_id, job in list(handler.jobs.items()):
            kept = {k: v for k, v in job.items() if k != "request"}
            if "request" in job:
                kept["request"] = TSerialization.serialize(job["request"]).hex()
            jobs[job_id] = kept
        sets = {k: [TSerialization.serialize(s).hex() for s in v] for k, v in handler.sets.items()}
        with open(args.state + ".tmp", "w") as f:
            json.dump({"jobs": jobs, "sets": sets, "expect_reenter": handler.expect_reenter}, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(args.state + ".tmp", args.state)


def load_state(handler):
    if not args.state or not os.path.exists(args.state):
        return
    with open(args.state) as f:
        saved = json.load(f)
    for job_id, job in saved["jobs"].items():
        if "request" in job:
            job["request"] = TSerialization.deserialize(ttypes.create_client_job(), bytes.fromhex(job["request"]))
        handler.jobs[job_id] = job
    for set_id, snaps in saved["sets"].items():
        handler.sets[set_id] = [TSerialization.deserialize(ttypes.snapshot(), bytes.fromhex(s)) for s in snaps]
    handler.expect_reenter = saved.get("expect_reenter", False)
    record("restarted", jobs=sorted(handler.jobs))
    for job_id, job in handler.jobs.items():
        if args.image and "request" in job and not job["streamed"]:
            threading.Thread(target=stream, args=(handler, job, job["request"]), daemon=True).start()


def stream(handler, job, create_job):
    """Streams the image into the intake as the client job's disk."""
    source = open(args.image, "rb").read()
    (uri, disk), = create_job.disks.items()
    image_id = None
    while True:
        try:
            socket = TSocket.TSocket("127.0.0.1", args.intake_port)
            transport = TTransport.TBufferedTransport(socket)
            intake = image_operation_service.Client(TBinaryProtocol.TBinaryProtocol(transport))
            transport.open()
            if not job["created"]:
                info = ttypes.create_image_info(name=disk.name, base=disk.base, parent=disk.parent,
                                                connections=set(create_job.connections), size=len(source),
                                                cdr=False, source=uri, replica_id=disk.base, buffer_size=0)
                image_id = intake.create(info)
                job["created"] = True
                save_state(handler)
                record("intake_create", name=disk.name, id=image_id)
            else:
                image_id = intake.open(set(create_job.connections), disk.base, disk.name)
                record("intake_open", name=disk.name, id=image_id, offset=job["offset"])
            if not image_id:
                raise RuntimeError("the intake answered no image")
            while job["offset"] < len(source):
                start = job["offset"]
                chunk = source[start:start + CHUNK]
                if chunk.count(0) != len(chunk):
                    if intake.write(image_id, start, chunk) != len(chunk):
                        raise RuntimeError("the intake did not store a chunk")
                    time.sleep(args.pace)
                job["offset"] = start + len(chunk)
                save_state(handler)
            if not intake.close3(image_id, False, False, ""):
                raise RuntimeError("the intake did not close the image")
            record("intake_closed", name=disk.name)
            job["streamed"] = True
            save_state(handler)
            transport.close()
            return
        except Exception as e:  # the intake is gone for now: try again
            record("intake_lost", error=str(e), offset=job["offset"])
            time.sleep(0.2)

lock = threading.Lock()


def record(call, **fields):
    fields["call"] = call
    with lock, open(args.calls, "a") as f:
        f.write(json.dumps(fields) + "\n")


class Handler:
    def __init__(self):
        self.busy = args.busy
        self.expect_reenter = False
        self.jobs = {}
        self.sets = {}

    def get_service_info(self):
        record("get_service_info")
        return ttypes.service_info(id="client", version=args.version, os_type=ttypes.os_type.WINDOWS_OS)

    def get_host_info(self, is_detail):
        record("get_host_info")
        return ttypes.machine(uuid="peer-machine", os_name=args.os_name, is_cdr_support=False)

    def verify_client_to_server(self, server, type):
        record("verify_client_to_server", server=server)
        return True

    def enumerate_disks(self, only_new_disk):
        record("enumerate_disks")
        detail = ttypes.disk_detail(p=ttypes.physical_disk(serial_number="", number=0))
        return {ttypes.disk_info(uri=args.disk, name="disk 0", size=disk_size(), detail=detail)}

    def take_snapshots(self, parameters):
        record("take_snapshots", reenter=bool(parameters.is_reenter), replica=parameters.replica_id)
        if self.busy > 0:
            self.busy -= 1
            self.expect_reenter = True
            raise ttypes.snapshot_taking()
        if self.expect_reenter and not parameters.is_reenter:
            raise ttypes.invalid_operation(why="not a re-entered request", code=1)
        self.expect_reenter = False
        snap = ttypes.snapshot(snapshot_set_id=args.set_id, snapshot_id="s-1",
                               original_volume_name="\\\\?\\Volume{1}", creation_time_stamp="2024-Apr-10 09:00:00",
                               snapshots_count=1)
        self.sets[args.set_id] = [snap]
        save_state(self)
        return [snap]

    def delete_snapshot_set(self, snapshot_set_id):
        record("delete_snapshot_set", id=snapshot_set_id)
        self.sets.pop(snapshot_set_id, None)
        save_state(self)
        return ttypes.delete_snapshot_result()

    def get_all_snapshots(self):
        record("get_all_snapshots")
        return self.sets

    def create_job(self, job_id, create_job):
        disks = {k: {"name": v.name, "parent": v.parent, "base": v.base} for k, v in create_job.disks.items()}
        record("create_job", id=job_id, disks=disks, journals=create_job.previous_journals,
               snapshots=[s.snapshot_set_id for s in create_job.snapshots])
        if job_id in self.jobs:
            raise ttypes.invalid_operation(why="job %s is duplicated" % job_id, code=3)
        self.jobs[job_id] = {"polls": 0, "running": True, "created": False, "streamed": False, "offset": 0,
                             "request": create_job}
        save_state(self)
        if args.image:
            threading.Thread(target=stream, args=(self, self.jobs[job_id], create_job), daemon=True).start()
        return ttypes.client_job_detail(id=job_id, created_time="2024-Apr-10 08:59:00")

    def get_job(self, job_id, previous_updated_time):
        record("get_job", id=job_id, since=previous_updated_time)
        job = self.jobs.get(job_id)
        if job is None:
            raise ttypes.invalid_operation(why="no job", code=1)
        size = disk_size()
        if args.image and not job["streamed"]:
            done = job["offset"]
            progress = ttypes.client_progress(size=size, backup_size=size, progress=done, offset=done,
                                              completed_blocks=[ttypes.data_range(start=0, length=done)]
                                              if done else [], cdr_blocks=[])
            return ttypes.client_job_detail(id=job_id, state=ttypes.job_state.job_state_replicating,
                                            updated_time="2024-Apr-10 09:00:10", progress={args.disk: progress},
                                            histories=[])
        job["running"] = False
        save_state(self)
        progress = ttypes.client_progress(size=size, backup_size=size, progress=size, offset=size,
                                          completed_blocks=[ttypes.data_range(start=0, length=size)],
                                          cdr_blocks=[])
        return ttypes.client_job_detail(id=job_id, state=ttypes.job_state.job_state_finished,
                                        updated_time="2024-Apr-10 09:00:30", progress={args.disk: progress},
                                        histories=[ttypes.job_history(time="2024-Apr-10 09:00:20", code=4,
                                                                      description="Client pass done.")])

    def is_running_job(self, job_id):
        record("is_running_job", id=job_id)
        job = self.jobs.get(job_id)
        if job is None:
            raise ttypes.invalid_operation(why="no job", code=1)
        return job["running"]

    def interrupt_job(self, job_id):
        record("interrupt_job", id=job_id)
        if job_id in self.jobs:
            self.jobs[job_id]["running"] = False
            save_state(self)
        return True

    def remove_job(self, job_id):
        record("remove_job", id=job_id)
        self.jobs.pop(job_id, None)
        save_state(self)
        return True  # an unknown id is gone already


class Relay:
    """client_service_proxy in front of the client: the relayed calls with
    their session and machine GUID, mapped onto the client's own calls."""

    CALLS = {
        "get_client_service_info_p": lambda h: h.get_service_info(),
        "get_client_host_detail_p": lambda h, is_detail: h.get_host_info(is_detail),
        "verify_client_to_server_p": lambda h, server, type: h.verify_client_to_server(server, type),
        "enumerate_client_disks_p": lambda h: h.enumerate_disks(False),
        "take_snapshots_p": lambda h, parameters: h.take_snapshots(parameters),
        "delete_snapshot_set_p": lambda h, set_id: h.delete_snapshot_set(set_id),
        "get_all_snapshots_p": lambda h: h.get_all_snapshots(),
        "create_client_job_p": lambda h, job_id, create_job: h.create_job(job_id, create_job),
        "get_client_job_p": lambda h, job_id, since: h.get_job(job_id, since),
        "interrupt_client_job_p": lambda h, job_id: h.interrupt_job(job_id),
        "remove_client_job_p": lambda h, job_id: h.remove_job(job_id),
        "is_running_client_job_p": lambda h, job_id: h.is_running_job(job_id),
        "get_disks_changed_areas_p": lambda h, parameters: h.get_disks_changed_areas(parameters),
    }

    def __init__(self, client):
        self.client = client

    def get_service_info(self):
        return ttypes.service_info(id="relay", version="1.0.0", os_type=ttypes.os_type.LINUX_OS)

    def __getattr__(self, name):
        call = Relay.CALLS.get(name)
        if call is None:
            raise AttributeError(name)

        def relayed(session, addr, *arguments):
            record("relay", method=name, session=session, addr=addr)
            if addr.strip("{}").lower() != args.relay_guid.strip("{}").lower():
                raise ttypes.invalid_operation(why="machine %s is not found" % addr, code=1)
            return call(self.client, *arguments)

        return relayed


client = Handler()
load_state(client)
socket = TSocket.TServerSocket(host="127.0.0.1", port=args.port)
processor = client_service_proxy.Processor(Relay(client)) if args.relay_guid else client_service.Processor(client)
server = TServer.TThreadedServer(processor, socket,
                                 TTransport.TBufferedTransportFactory(), TBinaryProtocol.TBinaryProtocolFactory())
server.daemon = True
socket.listen()
socket.listen = lambda: None  # serve() listens again: keep the printed port
print(socket.handle.getsockname()[1], flush=True)
threading.Thread(target=server.serve, daemon=True).start()
sys.stdin.read()
