"""A relay in the middle of a link between two copies of the program, for the encrypted link's
tests: it forwards TCP between a listening port and the program's, records every byte that
crosses, and can act as an attacker on the path would. The packets before TLS (NICKNAME, HELLO)
it reads one by one and may edit; after them it forwards the stream as it comes, and may flip a
byte, inject bytes, cut the link, or (with a key of its own) terminate TLS on both sides and read
and forward what is inside. Standard library only, besides the openssl command for its key."""

import os
import select
import socket
import ssl
import struct
import subprocess
import threading

import quillmoor_harness as h

TLS13 = b"tls13"
HELLO_DIGEST = 27


def hello_names(payload):
    """The extension names (tag 1) of a HELLO payload, in order."""
    names, at = [], 6
    while at + 4 <= len(payload):
        tag, length = struct.unpack(">HH", payload[at:at + 4])
        if tag == 1:
            names.append(payload[at + 4:at + 4 + length])
        at += 4 + length
    return names


def strip_name(payload, name=TLS13):
    """The HELLO payload without the extension `name`, everything else as it was."""
    out, at = bytearray(payload[:6]), 6
    while at + 4 <= len(payload):
        tag, length = struct.unpack(">HH", payload[at:at + 4])
        if not (tag == 1 and payload[at + 4:at + 4 + length] == name):
            out += payload[at:at + 4 + length]
        at += 4 + length
    return bytes(out)


def make_key(folder):
    """A self-signed Ed25519 certificate and key of the relay's own, as PEM files."""
    cert, key = os.path.join(folder, "relay.crt"), os.path.join(folder, "relay.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=relay"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def _tls_context(server_side, cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER if server_side else ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1_3
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # takes any peer: it only wants to be in the middle
    context.load_cert_chain(cert, key)
    return context


def _recv_exact(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            raise ConnectionError("closed")
        data += part
    return data


def read_packet(sock):
    header = _recv_exact(sock, 5)
    ptype, length = h.HEADER.unpack(header)
    return ptype, _recv_exact(sock, length)


class Side:
    """What one direction carried: `raw` every byte as it crossed the wire, `inner` the packets
    the relay read inside TLS when it terminated it."""

    def __init__(self):
        self.raw = bytearray()
        self.hello = None
        self.inner = []


class TlsRelay:
    """Listens on 127.0.0.1:`port` and joins one connection at a time to `target_port`. `up`
    is what the connecting side sent, `down` what it got.

    edit_hello(up, payload) -> payload: what goes on in place of each HELLO.
    act(up, raw_offset, data) -> data: each piece of the stream after the HELLO, as it crosses;
        raw_offset counts that direction's bytes after its HELLO.
    cut_after_up: cut the link (reset both ways) once this many bytes went up after the HELLO.
    own_key (cert, key): terminate TLS on both sides with this key and forward what is inside."""

    def __init__(self, port, target_port=h.SERVER_PORT, edit_hello=None, act=None,
                 cut_after_up=None, own_key=None):
        self.port, self.target_port = port, target_port
        self.edit_hello, self.act, self.own_key = edit_hello, act, own_key
        self.cut_after_up = cut_after_up
        self.up, self.down = Side(), Side()
        self.links = 0
        self.cut_done = threading.Event()
        self.ended = threading.Event()  # the last link has ended, both ways
        self.failure = None  # what broke the relay's own TLS, when it terminated it
        self._lock = threading.Lock()
        self._sockets = []
        self._server = socket.socket()
        self._server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._server.bind(("127.0.0.1", port))
        self._server.listen(4)
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def everything(self):
        with self._lock:
            return bytes(self.up.raw) + bytes(self.down.raw)

    def up_after_hello(self):
        """Bytes that went up after the connecting side's HELLO, TLS records and all."""
        with self._lock:
            return self._up_after

    def _accept_loop(self):
        while True:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
            except OSError:
                client.close()
                continue
            upstream.settimeout(None)
            with self._lock:
                self.links += 1
                self.up, self.down = Side(), Side()
                self._up_after = 0
                self._sockets = [client, upstream]
                self.ended.clear()
            done = [threading.Event(), threading.Event()]
            hellos = threading.Barrier(2) if self.own_key else None
            for args in ((client, upstream, True, done[0]), (upstream, client, False, done[1])):
                threading.Thread(target=self._pump, args=args + (hellos,), daemon=True).start()
            threading.Thread(target=lambda: [d.wait() for d in done] and None or self.ended.set(),
                             daemon=True).start()

    def _pump(self, source, target, up, done, hellos):
        side = self.up if up else self.down
        try:
            # The packets before TLS, read one by one, through this side's HELLO.
            while side.hello is None:
                ptype, payload = read_packet(source)
                if ptype == h.HELLO:
                    side.hello = payload
                    if self.edit_hello:
                        payload = self.edit_hello(up, payload)
                data = h.packet(ptype, payload)
                with self._lock:
                    side.raw += data
                target.sendall(data)
            if hellos is not None:
                hellos.wait(15)
                if up:
                    self._terminate(source, target)
                return
            offset = 0
            while True:
                data = source.recv(1 << 16)
                if not data:
                    break
                if self.act:
                    data = self.act(up, offset, data)
                offset += len(data)
                with self._lock:
                    side.raw += data
                    if up:
                        self._up_after = offset
                    limit = self.cut_after_up if up else None
                if limit is not None and offset >= limit:
                    target.sendall(data[:len(data) - (offset - limit)])
                    break
                target.sendall(data)
        except (OSError, ConnectionError, threading.BrokenBarrierError):
            pass
        finally:
            done.set()
        self.cut()

    def _terminate(self, client, upstream):
        """TLS server toward the side that connected, client toward the target, each with the
        relay's own key, on one thread (an SSL object is not for two at once); the packets
        inside go across unchanged and are kept."""
        cert, key = self.own_key
        ends = {}
        for sock, server_side, side in ((client, True, self.up), (upstream, False, self.down)):
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            tls = _tls_context(server_side, cert, key).wrap_bio(incoming, outgoing,
                                                                 server_side=server_side)
            ends[sock] = {"tls": tls, "in": incoming, "out": outgoing, "side": side,
                          "plain": b"", "done": False}
        other = {client: upstream, upstream: client}

        def flush(sock):
            data = ends[sock]["out"].read()
            if data:
                sock.sendall(data)

        def step_handshake(sock):
            end = ends[sock]
            try:
                end["tls"].do_handshake()
                end["done"] = True
            except ssl.SSLWantReadError:
                pass
            flush(sock)

        def forward(sock):
            """Whole packets read from `sock`'s side go out inside the other's TLS, once that
            handshake is done."""
            end, target = ends[sock], ends[other[sock]]
            while target["done"] and len(end["plain"]) >= 5:
                ptype, length = h.HEADER.unpack(end["plain"][:5])
                if len(end["plain"]) < 5 + length:
                    break
                packet, end["plain"] = end["plain"][:5 + length], end["plain"][5 + length:]
                end["side"].inner.append((ptype, packet[5:]))
                target["tls"].write(packet)
                flush(other[sock])

        try:
            for sock in ends:  # the client's first flight
                step_handshake(sock)
            while True:
                ready, _, _ = select.select(list(ends), [], [], 30)
                if not ready:
                    return
                for sock in ready:
                    end = ends[sock]
                    data = sock.recv(1 << 16)
                    if not data:
                        return
                    end["in"].write(data)
                    if not end["done"]:
                        step_handshake(sock)
                        if not end["done"]:
                            continue
                        forward(other[sock])  # what waited for this side's handshake
                    while True:
                        try:
                            end["plain"] += end["tls"].read(1 << 16)
                        except (ssl.SSLWantReadError, ssl.SSLZeroReturnError):
                            break
                    flush(sock)
                    forward(sock)
        except (OSError, ssl.SSLError) as error:
            self.failure = str(error)
        finally:
            self.cut()

    def cut(self):
        """Resets every link through the relay, as a dropped route."""
        with self._lock:
            sockets, self._sockets = self._sockets, []
        for s in sockets:
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        if sockets:
            self.cut_done.set()

    def close(self):
        try:
            self._server.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._server.close()
        self.cut()
