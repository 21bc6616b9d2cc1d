#!/usr/bin/python3
"""A node's dialling side, written apart from the node's own code.

It links to a node over TCP the way any other node would: the clear-text
request (node ID and token), the one-byte answer (optionally with the per-link
salt), the key agreement, the encrypted record layer, a yamux client session,
a control stream with one ping, and optionally a data stream carrying one IP
packet. Nothing here is shared with the node's implementation, so a test that
runs it against a node checks the node's wire format from the outside.

Every event is one line on stdout, so a test can follow it:
  node_id <our node ID>                      always first
  handshake accepted link_salt=<yes|no>
  pong stamp=<ns> rtt_ns=<ns>
  answered_ping stream=<id> stamp=<ns>       the node pinged us
  packet_received stream=<id> hex=<bytes>    the node sent us a packet
  packet_sent stream=<id> length=<n>
  holding                                    (--hold) until SIGTERM or link end
  done
  error <text>                               before a non-zero exit

Exit status: 0 success, 2 the node refused the handshake, 3 the link broke
after the handshake (closed, undecryptable, no pong in time), 1 anything else.
"""

import argparse
import hashlib
import hmac
import os
import queue
import signal
import socket
import struct
import sys
import threading
import time

import nacl.bindings as sodium

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_REJECTED = 2
EXIT_LINK_BROKEN = 3


class Rejected(Exception):
    pass


class LinkBroken(Exception):
    pass


_say_lock = threading.Lock()
_said_last = False


def say(line, last=False):
    """Prints one event line; nothing follows the last one, whichever thread
    is still answering the node."""
    global _said_last
    with _say_lock:
        if _said_last:
            return
        _said_last = last
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


# --- identity -----------------------------------------------------------------

B58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58encode(data):
    number = int.from_bytes(data, "big")
    out = ""
    while number:
        number, digit = divmod(number, 58)
        out = B58_ALPHABET[digit] + out
    zeros = len(data) - len(data.lstrip(b"\0"))
    return "1" * zeros + out


def b58decode(text):
    number = 0
    for ch in text:
        index = B58_ALPHABET.find(ch)
        if index < 0:
            raise ValueError("not base58: %r" % text)
        number = number * 58 + index
    zeros = len(text) - len(text.lstrip("1"))
    body = number.to_bytes((number.bit_length() + 7) // 8, "big") if number else b""
    return b"\0" * zeros + body


def node_id_to_public_key(node_id):
    key = b58decode(node_id)
    if len(key) != 32:
        raise ValueError("node ID %s is %d bytes, not 32" % (node_id, len(key)))
    return key


FIELD_P = 2**255 - 19


def ed25519_public_to_x25519(public_key):
    # The Montgomery u of the Edwards point: u = (1 + y) / (1 - y).
    y = int.from_bytes(public_key, "little") & ((1 << 255) - 1)
    u = (1 + y) * pow((1 - y) % FIELD_P, FIELD_P - 2, FIELD_P) % FIELD_P
    return u.to_bytes(32, "little")


def ed25519_seed_to_x25519(seed):
    h = bytearray(hashlib.sha512(seed).digest()[:32])
    h[0] &= 248
    h[31] &= 127
    h[31] |= 64
    return bytes(h)


def hkdf_sha256(ikm, salt, info, length):
    prk = hmac.new(salt if salt else b"\0" * 32, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


HKDF_INFO = b"kelvadex4-stream-v1"


def link_key(own_seed, peer_public_key, salt):
    shared = sodium.crypto_scalarmult(
        ed25519_seed_to_x25519(own_seed), ed25519_public_to_x25519(peer_public_key)
    )
    if shared == b"\0" * 32:
        raise ValueError("key agreement gave all zeros")
    return hkdf_sha256(shared, salt, HKDF_INFO, 32)


# --- clear-text handshake -----------------------------------------------------

LINK_OFFER_MAGIC = b"OSN1"


def make_token(node_id, key_material):
    stamp = struct.pack(">Q", int(time.time()))
    nonce = os.urandom(32)
    tag = hmac.new(key_material, node_id.encode() + stamp + nonce, hashlib.sha256).digest()
    return stamp + nonce + tag


def recv_exact(sock, count):
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), count))
        data += chunk
    return bytes(data)


def dial_handshake(sock, claimed_id, own_seed, node_public_key, offer_salt):
    """Sends the request, reads the answer and returns the link key."""
    token = make_token(claimed_id, node_id_to_public_key(claimed_id))
    dialler_salt = os.urandom(32)
    if offer_salt:
        token += LINK_OFFER_MAGIC + dialler_salt
    name = claimed_id.encode()
    sock.sendall(struct.pack(">I", len(name)) + name + struct.pack(">I", len(token)) + token)
    try:
        answer = recv_exact(sock, 1)[0]
    except EOFError as err:
        raise LinkBroken("no handshake response: %s" % err)
    if answer == 0:
        return link_key(own_seed, node_public_key, b""), False
    if answer == 2 and offer_salt:
        acceptor_salt = recv_exact(sock, 32)
        return link_key(own_seed, node_public_key, dialler_salt + acceptor_salt), True
    raise Rejected("handshake rejected by server (answer byte %d)" % answer)


# --- encrypted record layer ---------------------------------------------------

MAX_RECORD_PLAINTEXT = 65509
TAG_SIZE = 16


class SecureChannel:
    """Records of u16 length + ChaCha20-Poly1305 ciphertext; the dialler seals
    with direction byte 0 and opens the acceptor's records with 1."""

    def __init__(self, sock, key):
        self.sock = sock
        self.key = key
        self.send_counter = 0
        self.recv_counter = 0
        self.send_lock = threading.Lock()
        self.pending = bytearray()

    @staticmethod
    def nonce(direction, counter):
        return b"\0\0\0" + bytes([direction]) + struct.pack(">Q", counter)

    def send(self, data):
        with self.send_lock:
            for at in range(0, len(data), MAX_RECORD_PLAINTEXT):
                chunk = data[at : at + MAX_RECORD_PLAINTEXT]
                sealed = sodium.crypto_aead_chacha20poly1305_ietf_encrypt(
                    bytes(chunk), None, self.nonce(0, self.send_counter), self.key
                )
                self.send_counter += 1
                self.sock.sendall(struct.pack(">H", len(sealed)) + sealed)

    def recv_exact(self, count):
        while len(self.pending) < count:
            self.pending += self._record()
        out = bytes(self.pending[:count])
        del self.pending[:count]
        return out

    def _record(self):
        (length,) = struct.unpack(">H", recv_exact(self.sock, 2))
        if length < TAG_SIZE or length > 65525:
            raise LinkBroken("record length %d out of range" % length)
        sealed = recv_exact(self.sock, length)
        nonce = self.nonce(1, self.recv_counter)
        self.recv_counter += 1
        try:
            return sodium.crypto_aead_chacha20poly1305_ietf_decrypt(sealed, None, nonce, self.key)
        except Exception as err:
            raise LinkBroken("record %d does not open: %s" % (self.recv_counter - 1, err))


# --- yamux client session -----------------------------------------------------

TYPE_DATA, TYPE_WINDOW_UPDATE, TYPE_PING, TYPE_GO_AWAY = range(4)
FLAG_SYN, FLAG_ACK, FLAG_FIN, FLAG_RST = 1, 2, 4, 8
INITIAL_WINDOW = 256 * 1024
HEADER = struct.Struct(">BBHII")


class Stream:
    def __init__(self, mux, stream_id):
        self.mux = mux
        self.id = stream_id
        self.buf = bytearray()
        self.send_window = INITIAL_WINDOW
        self.unacknowledged_reads = 0
        self.remote_closed = False

    def write(self, data):
        deadline = time.monotonic() + self.mux.timeout
        while data:
            with self.mux.cond:
                while self.send_window == 0 and self.mux.failure is None:
                    if not self.mux.cond.wait(max(0.0, deadline - time.monotonic())):
                        raise LinkBroken("stream %d: send window stayed closed" % self.id)
                if self.mux.failure is not None:
                    raise LinkBroken(self.mux.failure)
                count = min(len(data), self.send_window)
                self.send_window -= count
            self.mux.send_frame(TYPE_DATA, 0, self.id, data[:count])
            data = data[count:]

    def read_exact(self, count, timeout=None):
        """Waits at most `timeout` seconds, or for ever when it is None."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self.mux.cond:
            while len(self.buf) < count:
                if self.mux.failure is not None:
                    raise LinkBroken(self.mux.failure)
                if self.remote_closed:
                    raise EOFError("stream %d closed by the node" % self.id)
                left = None if deadline is None else max(0.0, deadline - time.monotonic())
                if not self.mux.cond.wait(left):
                    raise TimeoutError("stream %d: nothing within %.0fs" % (self.id, timeout))
            out = bytes(self.buf[:count])
            del self.buf[:count]
            self.unacknowledged_reads += count
            grant = 0
            if self.unacknowledged_reads >= INITIAL_WINDOW // 2:
                grant, self.unacknowledged_reads = self.unacknowledged_reads, 0
        if grant:
            self.mux.send_frame(TYPE_WINDOW_UPDATE, 0, self.id, length=grant)
        return out


class Mux:
    def __init__(self, channel, timeout, on_inbound_stream):
        self.channel = channel
        self.timeout = timeout
        self.on_inbound_stream = on_inbound_stream
        self.cond = threading.Condition()
        self.streams = {}
        self.next_id = 1  # the client's streams are odd
        self.failure = None
        self.reader = threading.Thread(target=self._read_loop, daemon=True)
        self.reader.start()

    def send_frame(self, frame_type, flags, stream_id, payload=b"", length=None):
        if length is None:
            length = len(payload)
        try:
            self.channel.send(HEADER.pack(0, frame_type, flags, stream_id, length) + payload)
        except OSError as err:
            raise LinkBroken("link closed: write failed: %s" % err)

    def open_stream(self):
        with self.cond:
            stream = Stream(self, self.next_id)
            self.next_id += 2
            self.streams[stream.id] = stream
        self.send_frame(TYPE_WINDOW_UPDATE, FLAG_SYN, stream.id, length=0)
        return stream

    def _read_loop(self):
        try:
            while True:
                version, frame_type, flags, stream_id, length = HEADER.unpack(
                    self.channel.recv_exact(HEADER.size)
                )
                if version != 0:
                    raise LinkBroken("yamux version %d" % version)
                payload = self.channel.recv_exact(length) if frame_type == TYPE_DATA else b""
                self._handle(frame_type, flags, stream_id, length, payload)
        except Exception as err:  # whatever ends the reader ends the link
            reason = str(err) or type(err).__name__
        with self.cond:
            if self.failure is None:
                self.failure = "link closed: %s" % reason
            self.cond.notify_all()

    def _handle(self, frame_type, flags, stream_id, length, payload):
        if frame_type == TYPE_PING:
            if flags & FLAG_SYN:
                self.send_frame(TYPE_PING, FLAG_ACK, 0, length=length)
            return
        if frame_type == TYPE_GO_AWAY:
            raise LinkBroken("go away, code %d" % length)
        if frame_type not in (TYPE_DATA, TYPE_WINDOW_UPDATE):
            raise LinkBroken("unknown frame type %d" % frame_type)
        inbound = None
        with self.cond:
            stream = self.streams.get(stream_id)
            if stream is None and flags & FLAG_SYN:
                if stream_id % 2 != 0:
                    raise LinkBroken("the node opened odd stream %d" % stream_id)
                stream = inbound = self.streams[stream_id] = Stream(self, stream_id)
            if stream is not None:
                if frame_type == TYPE_DATA:
                    stream.buf += payload
                else:
                    stream.send_window += length
                if flags & (FLAG_FIN | FLAG_RST):
                    stream.remote_closed = True
                self.cond.notify_all()
        if inbound is not None:
            self.send_frame(TYPE_WINDOW_UPDATE, FLAG_ACK, stream_id, length=0)
            self.on_inbound_stream(inbound)


# --- streams of the node's protocol -------------------------------------------

KIND_CONTROL, KIND_DATA = 1, 2
MSG_PING, MSG_PONG = 1, 2


def control_message(msg_type, body):
    return bytes([msg_type]) + struct.pack(">I", len(body)) + body + b"\0\0\0\0"


def read_control_message(stream, timeout):
    """One message: its type and the chunks up to the zero-length end mark."""
    msg_type = stream.read_exact(1, timeout)[0]
    body = b""
    while True:
        (length,) = struct.unpack(">I", stream.read_exact(4, timeout))
        if length == 0:
            return msg_type, body
        if length > 65552:
            raise LinkBroken("control chunk of %d bytes" % length)
        body += stream.read_exact(length, timeout)


class ControlServer:
    """Reads one control stream: answers the node's pings, hands pongs on."""

    def __init__(self, stream, pongs):
        self.stream = stream
        self.pongs = pongs
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            while True:
                msg_type, body = read_control_message(self.stream, None)
                if msg_type == MSG_PING and len(body) >= 8:
                    self.stream.write(control_message(MSG_PONG, body[:8]))
                    (stamp,) = struct.unpack(">q", body[:8])
                    say("answered_ping stream=%d stamp=%d" % (self.stream.id, stamp))
                elif msg_type == MSG_PONG and len(body) >= 8:
                    self.pongs.put(body[:8])
        except (LinkBroken, EOFError, OSError, TimeoutError):
            pass


def read_packets(stream):
    """Reads one data stream's length-prefixed packets and reports each."""

    def run():
        try:
            while True:
                (length,) = struct.unpack(">I", stream.read_exact(4))
                if length == 0:
                    continue
                packet = stream.read_exact(length)
                say("packet_received stream=%d hex=%s" % (stream.id, packet.hex()))
        except (LinkBroken, EOFError, OSError, TimeoutError):
            pass

    threading.Thread(target=run, daemon=True).start()


def serve_inbound_stream(stream, pongs):
    def run():
        try:
            kind = stream.read_exact(1)[0]
        except (LinkBroken, EOFError, TimeoutError):
            return
        if kind == KIND_CONTROL:
            ControlServer(stream, pongs)
        elif kind == KIND_DATA:
            read_packets(stream)

    threading.Thread(target=run, daemon=True).start()


def ping(mux, stream, pongs, timeout):
    stamp = struct.pack(">q", time.time_ns())
    stream.write(control_message(MSG_PING, stamp))
    deadline = time.monotonic() + timeout
    while True:
        with mux.cond:
            if mux.failure is not None:
                raise LinkBroken(mux.failure)
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise LinkBroken("no pong within %.0fs" % timeout)
        try:
            # Short waits, so that a link that broke meanwhile is noticed.
            echoed = pongs.get(timeout=min(remaining, 0.05))
        except queue.Empty:
            continue
        if echoed == stamp:
            (sent,) = struct.unpack(">q", stamp)
            return sent, time.time_ns() - sent


# --- the run -------------------------------------------------------------------


def run(args):
    seed = bytes.fromhex(args.seed) if args.seed else os.urandom(32)
    own_public, _ = sodium.crypto_sign_seed_keypair(seed)
    own_id = b58encode(own_public)
    say("node_id %s" % own_id)
    claimed_id = args.claim_id or own_id
    node_public_key = node_id_to_public_key(args.node_id)

    host, _, port = args.connect.rpartition(":")
    sock = socket.create_connection((host, int(port)), timeout=args.timeout)
    sock.settimeout(None)
    key, salted = dial_handshake(sock, claimed_id, seed, node_public_key, not args.plain_token)
    say("handshake accepted link_salt=%s" % ("yes" if salted else "no"))

    pongs = queue.Queue()
    mux = Mux(SecureChannel(sock, key), args.timeout, lambda s: serve_inbound_stream(s, pongs))
    control = mux.open_stream()
    control.write(bytes([KIND_CONTROL]))
    ControlServer(control, pongs)
    for _ in range(args.pings):
        sent, rtt = ping(mux, control, pongs, args.timeout)
        say("pong stamp=%d rtt_ns=%d" % (sent, rtt))

    if args.send_packet:
        packet = bytes.fromhex(args.send_packet)
        data = mux.open_stream()
        data.write(bytes([KIND_DATA]) + struct.pack(">I", len(packet)) + packet)
        read_packets(data)
        say("packet_sent stream=%d length=%d" % (data.id, len(packet)))

    if args.hold:
        stop = threading.Event()
        signal.signal(signal.SIGTERM, lambda *_: stop.set())
        say("holding")
        deadline = time.monotonic() + args.hold
        while not stop.is_set() and time.monotonic() < deadline:
            with mux.cond:
                if mux.failure is not None:
                    raise LinkBroken(mux.failure)
            stop.wait(0.05)
    say("done", last=True)
    sock.close()
    return EXIT_OK


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--connect", required=True, help="host:port of the node's TCP listener")
    parser.add_argument("--node-id", required=True, help="the node ID of the node dialled")
    parser.add_argument("--seed", help="our Ed25519 seed as 64 hex digits (default: a new one)")
    parser.add_argument("--claim-id", help="name this node ID instead of our own")
    parser.add_argument("--plain-token", action="store_true", help="send no link salt offer")
    parser.add_argument("--pings", type=int, default=1, help="pings to send in turn")
    parser.add_argument("--send-packet", help="an IP packet (hex) to send on a data stream")
    parser.add_argument("--hold", type=float, default=0, help="stay linked up to this many seconds")
    parser.add_argument("--timeout", type=float, default=10, help="seconds for each wait")
    args = parser.parse_args()
    try:
        return run(args)
    except Rejected as err:
        say("error %s" % err, last=True)
        return EXIT_REJECTED
    except (LinkBroken, EOFError, ConnectionError) as err:
        say("error %s" % err, last=True)
        return EXIT_LINK_BROKEN
    except Exception as err:  # anything else is a fault of the run itself
        say("error %s: %s" % (type(err).__name__, err), last=True)
        return EXIT_FAILURE


if __name__ == "__main__":
    sys.exit(main())
