"""Loopback peers that speak the interface definition from Python: a small
threaded server (plain or TLS) that can be stopped and started again on the
same port, and a handler that answers every method of a service with what
the test set for it and records the calls it received.

The generated Python code must be on sys.path (see quill_peer.py)."""
import socket
import threading

from thrift.protocol import TBinaryProtocol
from thrift.transport import TSocket, TSSLSocket, TTransport


class recording_handler:
    """Answers every method: answers[name] is a value, an exception to raise,
    or a function of the arguments; a method without an answer returns
    None. calls holds (name, arguments) in arrival order."""

    def __init__(self, answers=None):
        self.calls = []
        self.answers = dict(answers or {})
        self.lock = threading.Lock()

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)

        def method(*args):
            with self.lock:
                self.calls.append((name, args))
                answer = self.answers.get(name)
            if isinstance(answer, Exception):
                raise answer
            if callable(answer):
                return answer(*args)
            return answer

        return method

    def last_call(self):
        with self.lock:
            return self.calls[-1] if self.calls else None

    def calls_of(self, name):
        with self.lock:
            return [args for n, args in self.calls if n == name]


class loopback_server:
    """Serves processor on host:port (127.0.0.1 unless another loopback
    address is given; port 0: a free port), over TLS when a certificate and
    key are given. stop() closes the listener and every open connection;
    start() listens again on the same port."""

    def __init__(self, processor, port=0, certfile=None, keyfile=None, host="127.0.0.1"):
        self.processor = processor
        self.host = host
        self.port = port
        self.certfile = certfile
        self.keyfile = keyfile
        self.lock = threading.Lock()
        self.clients = set()
        self.listener = None
        self.start()

    def start(self):
        if self.certfile:
            listener = TSSLSocket.TSSLServerSocket(host=self.host, port=self.port, certfile=self.certfile,
                                                   keyfile=self.keyfile)
        else:
            listener = TSocket.TServerSocket(host=self.host, port=self.port)
        listener.listen()
        self.port = listener.handle.getsockname()[1]
        self.listener = listener
        self.stopped = False
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def stop(self):
        self.stopped = True
        listener, self.listener = self.listener, None
        if listener is not None:
            try:
                listener.handle.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
        with self.lock:
            clients = list(self.clients)
        for client in clients:
            try:
                client.handle.shutdown(socket.SHUT_RDWR)
            except (OSError, AttributeError):
                pass
            client.close()

    def _accept(self, listener):
        while not self.stopped:
            try:
                client = listener.accept()
            except Exception:
                if self.stopped:
                    return
                continue
            if client is None:
                continue
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        with self.lock:
            self.clients.add(client)
        transport = TTransport.TBufferedTransport(client)
        protocol = TBinaryProtocol.TBinaryProtocol(transport)
        try:
            while True:
                self.processor.process(protocol, protocol)
        except Exception:
            pass
        finally:
            with self.lock:
                self.clients.discard(client)
            client.close()
