#!/usr/bin/env python3
"""A phone for the link server's integration tests (standard library only).

It speaks the session protocol from the phone's side: pairing (kinds 4 to 8) and reconnecting
(kinds 1 to 3), and computes the four pairing proofs on its own (SHA-1 from hashlib, MT19937
written out here), so that the server's proofs are checked by a second implementation.

    python3 link_phone.py vectors                      prints the known-answer vectors
    python3 link_phone.py SCENARIO PORT [ARGS...]      runs one scenario against 127.0.0.1:PORT

Scenarios (exit status 0 when every check passed):
    pair PHONE_ID                 pairs (rejecting the first server proof), reconnects, uses RPC
    refusals PHONE_ID KEY1 KEY2   refusal reasons 1 to 3, a proof wrong by one byte, bad kinds
    serials PHONE_ID KEY1 KEY2    two reconnects carry the serials 1 and 2
    silent TIMEOUT_MS             a client that says nothing, or trickles, is dropped after the time-out
    flood PHONE_ID COUNT          COUNT silent clients, then a real phone pairs
    oversize                      a handshake length past the cap closes the connection
    photo PHONE_ID KEY1 KEY2 FOLDER VIDEO_PORT
                                  the photo service's methods against the files of FOLDER
    cancels PHONE_ID KEY1 KEY2    cancelled previews (queued, running, reply waiting to be sent)
                                  are never answered, the others are
    stale PHONE_ID KEY1 KEY2 FLAG_FILE
                                  creates the service, says hello, touches FLAG_FILE and polls
                                  until the server reports a change (200) and then 201
    load PHONE_ID KEY1 KEY2 COUNT asks COUNT previews of the library's pictures, all pipelined
Ids and keys are given as hexadecimal bytes in wire order.
"""

import hashlib
import os
import select
import socket
import struct
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'net', 'tests'))
from rpc_client import (Typed, T_UINT8, T_UINT16, T_UINT32, u8, u32, uid, varint, encode_value,  # noqa: E402
                        parse_dict_body, plain, RpcClient, CREATE, INVOKE, REPLY, E_NO_CLASS, message)

# ---- The proofs, as the phone computes them ----

CONFIRMATION_CONSTANT = bytes.fromhex('d5650ddd510221df0365754c8753eede8d3a4537ddad53da764b5e15fbb7e23c')
RECONNECT_CONSTANT = bytes.fromhex('e82eaa9149742ca1ac39e780efb07e6476538f3622c53e7ee209d0bc546ef19d')
PAIRING_KEY1_CONSTANT = bytes.fromhex('b5806a79d6869db6219972b46060e077e8b4e76f27061e70778ee0be2b90840b')
PAIRING_KEY2_CONSTANT = bytes.fromhex('216be380b1d7c8a7d19ff8b69e1f3743754c86153f9051560eebd8df22253e5b')

SESSION_PEER_CLASS = bytes.fromhex('bd492ae0fe8f5c439241910d5bddddd0')


class MT19937:
    """Matsumoto and Nishimura's generator with the published init_genrand, init_by_array and
    tempering."""

    N, M = 624, 397

    def __init__(self, key_words):
        mt = [0] * self.N
        mt[0] = 19650218
        for i in range(1, self.N):
            mt[i] = (1812433253 * (mt[i - 1] ^ (mt[i - 1] >> 30)) + i) & 0xFFFFFFFF
        i, j = 1, 0
        for _ in range(max(self.N, len(key_words))):
            mt[i] = ((mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525)) + key_words[j] + j) & 0xFFFFFFFF
            i, j = i + 1, j + 1
            if i >= self.N:
                mt[0], i = mt[self.N - 1], 1
            if j >= len(key_words):
                j = 0
        for _ in range(self.N - 1):
            mt[i] = ((mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941)) - i) & 0xFFFFFFFF
            i += 1
            if i >= self.N:
                mt[0], i = mt[self.N - 1], 1
        mt[0] = 0x80000000
        self.mt, self.index = mt, self.N

    def next(self):
        if self.index >= self.N:
            mt = self.mt
            for k in range(self.N):
                y = (mt[k] & 0x80000000) | (mt[(k + 1) % self.N] & 0x7FFFFFFF)
                mt[k] = mt[(k + self.M) % self.N] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            self.index = 0
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)


def seed_expand64(material):
    seed = material + hashlib.sha1(material).digest()
    seed += b'\0' * (-len(seed) % 4)
    words = list(struct.unpack('<%dI' % (len(seed) // 4), seed))
    mt = MT19937(words)
    return b''.join(struct.pack('<I', mt.next()) for _ in range(16))


def instance_name(server_id):
    return 'kelvo-server-' + uuid.UUID(bytes_le=bytes(server_id)).hex.upper()


def confirmation_proof(answer, phone_random, name):
    return seed_expand64(answer + phone_random + name.encode('utf-8') + CONFIRMATION_CONSTANT)


def reconnect_proof(challenge, key1, key2):
    return seed_expand64(challenge + key1 + key2 + RECONNECT_CONSTANT)


def pairing_key(constant, serial, server_random, phone_random, material, server_id, phone_id):
    return seed_expand64(struct.pack('>I', serial) + server_random + phone_random + material + server_id + phone_id +
                         constant)


def vector_inputs():
    """Fixed inputs of the known-answer vectors."""
    pattern = lambda start, n: bytes((start + 7 * i) & 0xFF for i in range(n))  # noqa: E731
    return {
        'answer': bytes([0x39, 0x30, 0, 0]),
        'phone_random': pattern(1, 64),
        'server_random': pattern(2, 64),
        'challenge': pattern(3, 64),
        'key1': pattern(4, 64),
        'key2': pattern(5, 64),
        'material': pattern(6, 64),
        'server_id': pattern(7, 16),
        'phone_id': pattern(8, 16),
    }


def vectors():
    v = vector_inputs()
    name = instance_name(v['server_id'])
    rows = [
        ('confirmation', confirmation_proof(v['answer'], v['phone_random'], name)),
        ('confirmation_empty_answer', confirmation_proof(b'', v['phone_random'], name)),
        ('reconnect', reconnect_proof(v['challenge'], v['key1'], v['key2'])),
        ('key1_serial1', pairing_key(PAIRING_KEY1_CONSTANT, 1, v['server_random'], v['phone_random'], v['material'],
                                     v['server_id'], v['phone_id'])),
        ('key2_serial1', pairing_key(PAIRING_KEY2_CONSTANT, 1, v['server_random'], v['phone_random'], v['material'],
                                     v['server_id'], v['phone_id'])),
        ('key1_serial_0x01020304', pairing_key(PAIRING_KEY1_CONSTANT, 0x01020304, v['server_random'],
                                               v['phone_random'], v['material'], v['server_id'], v['phone_id'])),
    ]
    print('instance name', name)
    for what, value in rows:
        print(what, value.hex())


# ---- Session messages ----

KIND_KEY = 65535
HELLO, CHALLENGE, RESULT, PAIR_REQUEST, PAIR_ANSWER, CONFIRM_STATE, SERVER_PROOF, PHONE_RESULT = range(1, 9)


class Phone(RpcClient):
    """A connection that speaks the handshake first; once the session turned to RPC, the
    RpcClient's own calls go over the same socket."""

    connections = 0  # made by this process, in order

    def __init__(self, port, timeout=10.0, source=None):
        Phone.connections += 1
        RpcClient.__init__(self, port, timeout=timeout, source=source)

    def send_session(self, kind, d):
        d = dict(d)
        d[KIND_KEY] = Typed(T_UINT16, kind)
        body = varint(len(d)) + b''.join(varint(k) + encode_value(v) for k, v in d.items())
        self.sock.sendall(varint(len(body)) + body)

    def receive_session(self):
        """(kind, dictionary) of the next handshake message."""
        n, _ = self._varint_from_socket()
        d = parse_dict_body(self._exact(n))
        return plain(d.get(KIND_KEY)), d

    def expect(self, kind):
        got, d = self.receive_session()
        if got != kind:
            raise AssertionError('expected kind %d, got %d: %r' % (kind, got, d))
        return d

    def closed_without_reply(self):
        """True when the server closes without sending anything more (a reset counts: the server
        closed with bytes of ours unread)."""
        try:
            return self.sock.recv(1) == b''
        except ConnectionResetError:
            return True
        except (ConnectionError, socket.timeout):
            return False

    def rpc_create_answer(self, class_id):
        """The result code of an RPC create request for the class."""
        _, d = self.call(CREATE, k3=uid(class_id))
        return plain(d.get(4))


# ---- Scenarios ----

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAILED: ' + what, file=sys.stderr)


def verdict():
    """Prints the checks' outcome; the exit code of a scenario run."""
    print('%d checks failed' % len(failures) if failures else 'all checks passed')
    return 1 if failures else 0


def run_main(main):
    """Exits with main's code; a scenario that breaks off on a dead or garbled connection fails."""
    try:
        sys.exit(main(sys.argv))
    except (AssertionError, EOFError, OSError) as e:
        print('FAILED: %r' % (e,), file=sys.stderr)
        sys.exit(1)


class Pairing:
    """A pairing request sent; taken tells whether the server took it (it then waits for the user)."""

    def __init__(self, port, phone_id, passcode=12345, name='Test phone', source=None):
        self.p = Phone(port, timeout=20.0, source=source)
        self.phone_id, self.phone_random = phone_id, os.urandom(64)
        self.passcode = struct.pack('<I', passcode)
        self.p.send_session(PAIR_REQUEST, {1: u32(1), 2: u32(1), 3: name, 4: u32(1), 5: uid(phone_id),
                                           6: self.phone_random, 7: self.passcode})
        self.answer = self.p.expect(PAIR_ANSWER)
        self.taken = self.answer.get(3) is True


def pair(port, phone_id, reject_first=True, name='Test phone'):
    """Pairs; returns (key1, key2). The test program confirms every pending pairing."""
    pairing = Pairing(port, phone_id, name=name)
    d = pairing.answer
    check(d == {1: u32(1), 2: u32(1), 3: True, KIND_KEY: Typed(T_UINT16, PAIR_ANSWER)}, 'pairing answer %r' % d)
    return finish_pairing(pairing, reject_first)


def finish_pairing(pairing, reject_first=False):
    """Waits for the user's confirmation of a pairing the server took; returns (key1, key2)."""
    p, phone_id, phone_random, passcode = pairing.p, pairing.phone_id, pairing.phone_random, pairing.passcode
    material = os.urandom(64)
    flags, proofs = [], []
    while len(proofs) < (2 if reject_first else 1):
        kind, d = p.receive_session()
        if kind == CONFIRM_STATE:
            flags.append(d.get(1))
            continue
        check(kind == SERVER_PROOF, 'kind %d while waiting for the server proof' % kind)
        proofs.append(d)
        server_id = d[4].value
        expected = confirmation_proof(passcode, phone_random, instance_name(server_id))
        check(d[1] == expected, 'confirmation proof matches the phone\'s own')
        check(d[5] == u32(4) and isinstance(d[6], str) and d[6], 'server platform code and name')
        if reject_first and len(proofs) == 1:
            p.send_session(PHONE_RESULT, {1: u8(0)})
    # A state is sent first and then only on a change; the dialog was open when the user confirmed.
    check(flags and flags[-1] is True and all(a != b for a, b in zip(flags, flags[1:])),
          'confirmation states %r' % flags)
    if reject_first:
        check(proofs[0][2] == proofs[1][2] and proofs[0][3] == proofs[1][3],
              'second server proof keeps the random bytes and the serial')
    last = proofs[-1]
    serial, server_random, server_id = last[3].value, last[2], last[4].value
    p.send_session(PHONE_RESULT, {1: u8(1), 2: material})
    key1 = pairing_key(PAIRING_KEY1_CONSTANT, serial, server_random, phone_random, material, server_id, phone_id)
    key2 = pairing_key(PAIRING_KEY2_CONSTANT, serial, server_random, phone_random, material, server_id, phone_id)
    # The socket now carries RPC; the phone's session class is not one it may create here.
    check(p.rpc_create_answer(SESSION_PEER_CLASS) == E_NO_CLASS, 'RPC after pairing answers "no class"')
    p.close()
    return key1, key2


def reconnect(port, phone_id, key1, key2, tamper=False, name='Test phone'):
    """Reconnects; returns (phone, result dictionary). A session of the phone that is still open
    does not stand in the way: a right proof takes over from it at once."""
    p = Phone(port)
    p.send_session(HELLO, {1: u32(1), 2: u32(1), 3: uid(phone_id)})
    d = p.expect(CHALLENGE)
    check(d.get(3) is True and len(d.get(4, b'')) == 64, 'challenge %r' % d)
    proof = bytearray(reconnect_proof(d[4], key1, key2))
    if tamper:
        proof[17] ^= 0x01
    p.send_session(CHALLENGE, {1: bytes(proof), 2: name, 3: u32(1)})
    return p, p.expect(RESULT)


def scenario_pair(port, phone_id):
    key1, key2 = pair(port, phone_id)
    p, d = reconnect(port, phone_id, key1, key2)
    check(d.get(1) is True and d.get(3) == u32(4) and isinstance(d.get(4), str), 'reconnect accepted: %r' % d)
    check(isinstance(d.get(2), Typed) and d[2].code == T_UINT32, 'reconnect carries a serial')
    check(p.rpc_create_answer(SESSION_PEER_CLASS) == E_NO_CLASS, 'RPC after reconnect')
    p.close()
    print('keys', key1.hex(), key2.hex())


def refused(port, keys, reason):
    p = Phone(port)
    p.send_session(HELLO, keys)
    d = p.expect(CHALLENGE)
    want = {1: u32(1), 2: u32(1), 3: False, 5: u8(reason), KIND_KEY: Typed(T_UINT16, CHALLENGE)}
    check(d == want, 'refusal %d: %r' % (reason, d))
    check(p.closed_without_reply(), 'closed after refusal %d' % reason)
    p.close()


def scenario_refusals(port, phone_id, key1, key2):
    refused(port, {1: u32(1), 2: u32(1), 3: uid(os.urandom(16))}, 1)
    refused(port, {1: u32(0), 2: u32(1), 3: uid(phone_id)}, 2)
    refused(port, {1: u32(0x80000000), 2: u32(1), 3: uid(phone_id)}, 2)
    refused(port, {1: u32(1), 3: uid(phone_id)}, 3)

    p, d = reconnect(port, phone_id, key1, key2, tamper=True)
    check(d == {1: False, KIND_KEY: Typed(T_UINT16, RESULT)}, 'proof wrong by one byte: %r' % d)
    check(p.closed_without_reply(), 'closed after a wrong proof')
    p.close()

    for kind in (RESULT, 9):
        p = Phone(port)
        p.send_session(kind, {1: True})
        check(p.closed_without_reply(), 'first message of kind %d closes without a reply' % kind)
        p.close()

    # A hello without an id is not answered.
    p = Phone(port)
    p.send_session(HELLO, {1: u32(1), 2: u32(1)})
    check(p.closed_without_reply(), 'hello without an id closes without a reply')
    p.close()

    # A pairing request with a 32-byte random is not answered.
    p = Phone(port)
    p.send_session(PAIR_REQUEST, {1: u32(1), 2: u32(1), 3: 'x', 4: u32(1), 5: uid(os.urandom(16)), 6: os.urandom(32)})
    check(p.closed_without_reply(), 'pairing request with a short random closes without a reply')
    p.close()

    # A pairing request of an old version is refused; one whose phone then sends anything while
    # the server waits for the user ends; neither leaves a record (the test program counts).
    request = {2: u32(1), 3: 'New phone', 4: u32(1), 5: uid(os.urandom(16)), 6: os.urandom(64), 7: b'1234'}
    p = Phone(port)
    p.send_session(PAIR_REQUEST, {**request, 1: u32(0)})
    d = p.expect(PAIR_ANSWER)
    check(d.get(3) is False and p.closed_without_reply(), 'old pairing version refused: %r' % d)
    p.close()
    p = Phone(port)
    p.send_session(PAIR_REQUEST, {**request, 1: u32(1)})
    check(p.expect(PAIR_ANSWER).get(3) is True, 'pairing request accepted')
    check(p.expect(CONFIRM_STATE).get(1) is False, 'dialog not open yet')
    p.sock.sendall(b'\x00')
    check(p.closed_without_reply(), 'a byte from the phone while waiting ends the pairing')
    p.close()

    # The real phone still gets in.
    p, d = reconnect(port, phone_id, key1, key2)
    check(d.get(1) is True, 'correct proof accepted after the refusals')
    p.close()


def scenario_serials(port, phone_id, key1, key2):
    """Run on a freshly started server: every connection this process makes is numbered in turn,
    and the results carry those numbers."""
    serials, ordinals = [], []
    for _ in range(2):
        p, d = reconnect(port, phone_id, key1, key2)
        serials.append(plain(d.get(2)))
        ordinals.append(Phone.connections)
        p.close()
    check(serials == ordinals and serials[0] == 1, 'serials %r, connections %r' % (serials, ordinals))


def scenario_silent(port, timeout_ms):
    limit = timeout_ms / 1000.0
    p = Phone(port, timeout=limit + 10)
    started = time.monotonic()
    closed = p.closed_without_reply()
    waited = time.monotonic() - started
    check(closed, 'a silent client is dropped')
    check(limit - 0.2 <= waited <= limit + 3, 'dropped after %.2f s' % waited)
    p.close()

    # A client that trickles its first message byte by byte gets no longer: the time-out bounds
    # the whole message, not each byte.
    p = Phone(port, timeout=limit + 10)
    started = time.monotonic()
    p.sock.sendall(varint(40))
    dropped = False
    while not dropped and time.monotonic() - started < limit + 3:
        time.sleep(limit / 8)
        dropped = _closed_by_server(p.sock)
        if not dropped:
            try:
                p.sock.sendall(b'\x01')
            except OSError:
                dropped = True
    waited = time.monotonic() - started
    check(dropped and waited <= limit + 1, 'a trickling client is dropped after %.2f s' % waited)
    p.close()


def _closed_by_server(sock):
    if not select.select([sock], [], [], 0)[0]:
        return False
    try:
        return sock.recv(1) == b''
    except ConnectionResetError:
        return True


def scenario_flood(port, phone_id, count):
    silent = []
    for _ in range(count):
        s = socket.create_connection(('127.0.0.1', port), timeout=10)
        silent.append(s)
    time.sleep(0.5)
    key1, key2 = pair(port, phone_id, reject_first=False)
    check(len(key1) == 64, 'paired despite %d silent clients' % count)
    for s in silent:
        s.close()


def scenario_oversize(port):
    p = Phone(port)
    p.sock.sendall(varint(64 * 1024 + 1) + b'\x01' * 16)
    check(p.closed_without_reply(), 'a length past the cap closes the connection')
    p.close()
    p = Phone(port)
    p.sock.sendall(varint(0xFFFFFFFF))
    check(p.closed_without_reply(), 'a length of 2^32-1 closes the connection')
    p.close()


# ---- The photo service, as a linked phone calls it ----

PHOTO_SERVICE_CLASS = bytes.fromhex('2d29fd8fbe207947b15890576361d072')
T_QUAD, T_PAIR = 14, 18
E_UNKNOWN_METHOD, E_BAD_ARGUMENTS, E_BAD_ITEM = 0x80010009, 0x80020001, 0x80020004
CHANGING, STALE = 200, 201
PHOTO_EXTENSIONS = ('.jpg', '.jpeg', '.png', '.gif')  # what a folder source indexes


def quad(a, b, c, d):
    return Typed(T_QUAD, struct.pack('<4i', a, b, c, d))


def pair_value(w, h):
    return Typed(T_PAIR, struct.pack('<2i', w, h))


def pair_of(v):
    return struct.unpack('<2i', v.value) if isinstance(v, Typed) and v.code == T_PAIR else None


def jpeg_size(data):
    """(width, height) from the first frame header of a JPEG, None when there is none."""
    if data[:2] != b'\xff\xd8':
        return None
    i = 2
    while i + 4 <= len(data):
        if data[i] != 0xFF:
            return None
        marker, length = data[i + 1], struct.unpack('>H', data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack('>HH', data[i + 5:i + 9])
            return w, h
        i += 2 + length
    return None


def read_records(blob):
    """The asset records of a list reply: dictionaries of the fields a phone uses."""
    count = struct.unpack_from('<I', blob, 0)[0]
    pos, records = 4, []
    for _ in range(count):
        flags, media, formats, _orient, _state, _camera, _added = struct.unpack_from('<BBBBHHI', blob, pos)
        key, asset_id = blob[pos + 12:pos + 28], blob[pos + 28:pos + 44]
        pos += 44
        n, pos = _record_varint(blob, pos)
        name = blob[pos:pos + n].decode('utf-8')
        pos += n
        if flags & 0x02:
            w, h = struct.unpack_from('<II', blob, pos)
            pos += 8
        else:
            w, h = struct.unpack_from('<HH', blob, pos)
            pos += 4
        if flags & 0x10:
            pos += 8
        if flags & 0x40:
            size = struct.unpack_from('<Q', blob, pos)[0]
            pos += 8
        elif flags & 0x20:
            size = -1
        else:
            size = blob[pos] | blob[pos + 1] << 8 | blob[pos + 2] << 16
            pos += 3
        if flags & 0x04:
            pos += 16
        if media == 2:
            pos += 4
        pos += 8
        if flags & 0x08:
            pos += 2
        records.append({'media': media, 'format': formats & 0xF, 'key': key, 'id': asset_id, 'name': name,
                        'width': w, 'height': h, 'size': size})
    if pos != len(blob):
        raise AssertionError('list of %d records ends at %d of %d bytes' % (count, pos, len(blob)))
    return records


def _record_varint(data, pos):
    n, shift = 0, 0
    while True:
        b = data[pos]
        pos += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, pos


class PhotoPhone:
    """A linked phone's photo service: calls by method id, replies taken in any order."""

    def __init__(self, phone):
        self.p = phone
        self.replies = {}
        self.arrived = []  # call ids in the order their replies came
        _, d = phone.call(CREATE, k3=uid(PHOTO_SERVICE_CLASS))
        if 4 in d or not isinstance(d.get(3), Typed):
            raise AssertionError('service not created: %r' % d)
        self.handle = plain(d[3])

    def post(self, method_id, args=None):
        call_id = self.p.new_call_id()
        keys = {'k3': u32(self.handle), 'k4': u32(method_id)}
        if args is not None:
            keys['k5'] = args
        self.p.send(message(INVOKE, call_id, **keys))
        return call_id

    def wait(self, call_id, timeout=30.0):
        """The reply of the call as (code, result), None when none came within the time."""
        end = time.monotonic() + timeout
        while call_id not in self.replies:
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.p.sock.settimeout(left)
            try:
                _, d = self.p.receive()
            except socket.timeout:
                return None
            if plain(d.get(1)) == REPLY:
                self.replies[plain(d.get(2))] = (plain(d.get(4, u32(0))), d.get(3))
                self.arrived.append(plain(d.get(2)))
        return self.replies.pop(call_id)

    def call(self, method_id, args=None, timeout=30.0):
        got = self.wait(self.post(method_id, args), timeout)
        if got is None:
            raise AssertionError('no reply to method %d' % method_id)
        return got

    def library(self, timeout=60.0):
        """Polls method 10 until the list comes: the records."""
        end = time.monotonic() + timeout
        while True:
            code, d = self.call(10)
            check(code == 0 and d.get(1) == Typed(4, 1), 'library answer %r' % ((code, d),))
            if 2 in d:
                check(3 not in d, 'a list carries no progress')
                return read_records(d[2])
            check(d.get(3) == u32(1) and 4 in d, 'indexing answer %r' % d)
            if time.monotonic() > end:
                raise AssertionError('no list after %.0f s' % timeout)
            time.sleep(0.1)


def linked_phone(port, phone_id, key1, key2):
    p, d = reconnect(port, phone_id, key1, key2)
    if d.get(1) is not True:
        raise AssertionError('reconnect refused: %r' % d)
    return p


def photo_files(folder):
    return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.lower().endswith(PHOTO_EXTENSIONS))


def scenario_photo(port, phone_id, key1, key2, folder, video_port):
    svc = PhotoPhone(linked_phone(port, phone_id, key1, key2))
    check(svc.call(1, []) == (E_BAD_ARGUMENTS, None), 'version without arguments')
    code, d = svc.call(1, [quad(1, 1, 0, 0)])
    check(code == 0 and d == {1: quad(1, 1, -1, -1)}, 'version answer %r' % d)
    code, d = svc.call(2)
    check(code == 0 and isinstance(d.get(1), Typed) and d[1].code == T_UINT32 and d[1].value != 0 and
          (video_port == 0 or d[1].value == video_port), 'hello answers the video port: %r' % d)
    print('video port', plain(d.get(1)))

    records = svc.library()
    files = photo_files(folder)
    check(sorted(r['name'] for r in records) == files, 'list names %r, files %r' %
          (sorted(r['name'] for r in records), files))
    by_name = {r['name']: r for r in records}
    for path in files:
        r = by_name.get(path)
        check(r is not None and r['size'] == os.path.getsize(path), 'record of %s: %r' % (path, r))
    jpeg = next(r for r in records if r['format'] == 1)
    png = next(r for r in records if r['format'] == 2)

    # Previews of exactly the size asked for; a large one comes in fragments.
    for w, h in ((320, 240), (2000, 1500)):
        before = svc.p.fragments_seen
        code, d = svc.call(11, [jpeg['id'], False, pair_value(w, h)])
        check(code == 0 and pair_of(d.get(3)) == (w, h) and d.get(1) == u8(1), 'preview %dx%d: %r' %
              (w, h, None if d is None else {k: v for k, v in d.items() if k != 0}))
        check(d is not None and jpeg_size(d.get(0, b'')) == (w, h), 'JPEG of %dx%d' % (w, h))
        if w == 2000:
            check(len(d[0]) > 51200 and svc.p.fragments_seen > before, 'a large preview came in fragments')
    # Thumbnails are kept: the second answer is the stored one.
    first = svc.call(11, [png['id'], True, pair_value(64, 48)])
    check(first[0] == 0 and jpeg_size(first[1][0]) is not None, 'thumbnail %r' % (first[0],))
    check(svc.call(11, [png['id'], True, pair_value(64, 48)]) == first, 'the thumbnail is answered from the store')
    # No picture: an unknown asset, sizes of 0, negative or past the cap.
    for args in ([os.urandom(16), False, pair_value(64, 48)], [jpeg['id'], False, pair_value(0, 48)],
                 [jpeg['id'], False, pair_value(-5, -5)], [jpeg['id'], True, pair_value(100000, 100000)],
                 [b'short', False, pair_value(64, 48)]):
        check(svc.call(11, args) == (0, None), 'no picture for %r' % (args[1:],))
    check(svc.call(12, [u32(999999)]) == (0, None), 'cancel of an unknown preview')

    # Data: the file's bytes at quality 0, a malformed item in its place, renditions without main.
    items = [[jpeg['id'], u8(0), pair_value(0, 0), u8(0), []],
             [jpeg['id'], u8(0), pair_value(0, 0), u8(0)],
             [png['id'], u8(2), pair_value(64, 48), u8(80), [pair_value(32, 24), u8(70)]],
             [os.urandom(16), u8(0), pair_value(0, 0), u8(0), []]]
    code, answers = svc.call(20, [items])
    check(code == 0 and isinstance(answers, list) and len(answers) == 4, 'data answer %r' % (code,))
    if code == 0 and len(answers) == 4:
        with open(jpeg['name'], 'rb') as f:
            check(answers[0].get(0) == f.read(), 'quality 0 gives the file bytes')
        check(pair_of(answers[0].get(1)) == (jpeg['width'], jpeg['height']), 'main size %r' % answers[0].get(1))
        check(answers[1] == u32(E_BAD_ITEM) and answers[3] == u32(E_BAD_ITEM), 'bad items %r %r' %
              (answers[1], answers[3]))
        second = answers[2]
        check(isinstance(second, dict) and 0 not in second and 1 in second, 'main left out: %r' %
              (sorted(second) if isinstance(second, dict) else second))
        check(isinstance(second, dict) and jpeg_size(second.get(6, b'')) is not None, 'second rendition')
    check(svc.call(21, [u32(999999)]) == (0, None), 'cancel of an unknown data request')
    check(svc.call(7) == (E_UNKNOWN_METHOD, None), 'unknown method')

    # A phone of version 1.0 gets file names only.
    old = PhotoPhone(svc.p)
    old.call(1, [quad(1, 0, 5, 0)])
    check(sorted(r['name'] for r in old.library()) == sorted(os.path.basename(f) for f in files),
          'a 1.0 phone gets file names')
    svc.p.close()


def answered_after(svc, call, cancel):
    """Whether the call's reply came after the reply of its cancel."""
    order = svc.arrived
    return call in order and cancel in order and order.index(call) > order.index(cancel)


def scenario_cancels(port, phone_id, key1, key2):
    svc = PhotoPhone(linked_phone(port, phone_id, key1, key2))
    svc.call(1, [quad(1, 1, 0, 0)])
    records = [r for r in svc.library() if r['media'] == 1]
    big = max(records, key=lambda r: r['width'] * r['height'])
    sizes = [(big['width'], big['height']), (big['width'] // 2, big['height'] // 2)]
    # Running and queued: previews run one at a time, so of these the first is rendering or
    # about to when its cancel comes (or, on a slow day, already answered), the later ones queued.
    calls = [svc.post(11, [big['id'], False, pair_value(*sizes[i % 2])]) for i in range(6)]
    cancelled = {c: svc.post(12, [u32(c)]) for c in (calls[0], calls[3], calls[5])}
    # Previews are answered one at a time in order: once this one is answered, every one before it
    # was answered or dropped.
    last = svc.post(11, [big['id'], True, pair_value(32, 24)])
    for c in calls + [last]:
        if c not in cancelled:
            got = svc.wait(c)
            check(got is not None and got[0] == 0 and got[1] is not None, 'preview %d answered' % c)
    check(all(svc.wait(cancel) == (0, None) for cancel in cancelled.values()), 'cancels answered')
    # A preview may have been answered before its cancel came; never once its cancel was handled,
    # which the cancel's own reply shows.
    for c, cancel in cancelled.items():
        check(not answered_after(svc, c, cancel), 'cancelled preview %d not answered after its cancel' % c)
    # A reply waiting to be sent: the phone reads nothing while a large data reply (the file's
    # bytes, many times over) fills the connection, so the small preview's reply most likely
    # queues up behind it; then it is cancelled.
    copies = max(1, min(40, (24 << 20) // max(big['size'], 1) + 1))
    data = svc.post(20, [[[big['id'], u8(0), pair_value(0, 0), u8(0), []]] * copies])
    # Its first bytes on the socket: the reply is being sent, and with nothing read it cannot end.
    check(select.select([svc.p.sock], [], [], 60)[0] != [], 'the data reply starts')
    waiting = svc.post(11, [big['id'], True, pair_value(32, 24)])
    time.sleep(1.0)  # room for the preview to be made and queued; either way it must not arrive
    cancel = svc.post(12, [u32(waiting)])
    got = svc.wait(data, timeout=60)
    check(got is not None and got[0] == 0 and len(got[1]) == copies, 'the large data reply arrived whole')
    check(svc.wait(cancel) == (0, None), 'the cancel answered')
    last = svc.post(11, [big['id'], True, pair_value(32, 24)])
    check(svc.wait(last) is not None, 'a preview after the withdrawn one answered')
    # Replies share the wire piece by piece, so the small one may have left before its cancel came;
    # once the cancel was handled it never does.
    check(not answered_after(svc, waiting, cancel), 'the withdrawn reply never arrives after its cancel')
    # The connection goes on serving.
    check(svc.call(11, [big['id'], False, pair_value(64, 48)])[0] == 0, 'a preview after the cancels')
    svc.p.close()


def scenario_stale(port, phone_id, key1, key2, flag_file):
    svc = PhotoPhone(linked_phone(port, phone_id, key1, key2))
    check(svc.call(2)[0] == 0, 'hello')
    # The first answer is taken before the test is told to begin the change, so it is the one
    # from before the change whatever the timing.
    seen, end = [svc.call(10)[0]], time.monotonic() + 30
    with open(flag_file, 'w') as f:
        f.write('ready\n')
    while time.monotonic() < end and (not seen or seen[-1] != STALE):
        code, _ = svc.call(10)
        if not seen or seen[-1] != code:
            seen.append(code)
        time.sleep(0.01)
    check(seen[:1] == [0] and CHANGING in seen and seen[-1] == STALE, 'codes during the change %r' % seen)
    # Every method but the version exchange is stale now, the unknown ones too.
    for m in (2, 11, 12, 20, 21, 7):
        check(svc.call(m)[0] == STALE, 'method %d stale' % m)
    check(svc.call(1, [quad(1, 1, 0, 0)])[0] == 0, 'the version exchange still answers')
    fresh = PhotoPhone(svc.p)
    check(fresh.call(2)[0] == 0, 'a new service works')
    svc.p.close()


def scenario_load(port, phone_id, key1, key2, count):
    svc = PhotoPhone(linked_phone(port, phone_id, key1, key2))
    svc.call(1, [quad(1, 1, 0, 0)])
    photos = [r for r in svc.library() if r['media'] == 1]
    calls = [svc.post(11, [photos[i % len(photos)]['id'], i % 2 == 0, pair_value(128, 96)]) for i in range(count)]
    answered = 0
    for c in calls:
        got = svc.wait(c, timeout=120)
        if got is not None and got[0] == 0 and got[1] is not None and jpeg_size(got[1].get(0, b'')):
            answered += 1
    check(answered == count, '%d of %d previews answered' % (answered, count))
    print('answered', answered)
    svc.p.close()


def selftest():
    # The published reference output of MT19937 seeded by init_by_array {0x123, 0x234, 0x345, 0x456}.
    mt = MT19937([0x123, 0x234, 0x345, 0x456])
    first = [mt.next() for _ in range(5)]
    check(first == [1067595299, 955945823, 477289528, 4107218783, 4228976476], 'MT19937 reference output %r' % first)


def main(argv):
    if len(argv) >= 2 and argv[1] == 'vectors':
        selftest()
        vectors()
        return 1 if failures else 0
    if len(argv) < 3:
        print(__doc__)
        return 2
    selftest()
    scenario, port, args = argv[1], int(argv[2]), argv[3:]
    keyed = ('pair', 'refusals', 'serials', 'photo', 'cancels', 'stale', 'load')
    hexes = [bytes.fromhex(a) for a in args[:3]] if scenario in keyed else []
    if scenario == 'pair':
        scenario_pair(port, *hexes)
    elif scenario == 'refusals':
        scenario_refusals(port, *hexes)
    elif scenario == 'serials':
        scenario_serials(port, *hexes)
    elif scenario == 'silent':
        scenario_silent(port, int(args[0]))
    elif scenario == 'flood':
        scenario_flood(port, bytes.fromhex(args[0]), int(args[1]))
    elif scenario == 'oversize':
        scenario_oversize(port)
    elif scenario == 'photo':
        scenario_photo(port, *hexes, args[3], int(args[4]))
    elif scenario == 'cancels':
        scenario_cancels(port, *hexes)
    elif scenario == 'stale':
        scenario_stale(port, *hexes, args[3])
    elif scenario == 'load':
        scenario_load(port, *hexes, int(args[3]))
    else:
        print(__doc__)
        return 2
    return verdict()


if __name__ == '__main__':
    run_main(main)
