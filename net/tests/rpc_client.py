#!/usr/bin/env python3
"""An out-of-process RPC peer for the server's integration tests (standard library only).

It frames, sends and decodes the messages a phone exchanges with the server once a session has
turned to RPC: typed-value dictionaries in value blocks (stored, raw deflate or LZ4), fragments of
messages over 51200 bytes and keep-alives.

    python3 rpc_client.py selftest PORT    runs the checks against the C++ test server on 127.0.0.1

Used as a module, RpcClient gives call(), send() and receive() to other tests.
"""

import socket
import struct
import sys
import time
import uuid
import zlib

# ---- Typed values ----

T_FALSE, T_BOOL, T_INT8, T_INT16, T_INT32, T_INT64 = 0, 1, 2, 3, 4, 5
T_UINT8, T_UINT16, T_UINT32, T_UINT64, T_FLOAT, T_DOUBLE = 6, 7, 8, 9, 10, 11
T_UUID, T_NULL = 15, 17
T_STRING, T_BLOB, T_DICT, T_ARRAY, T_TYPED_ARRAY = 53, 54, 55, 56, 57

# Payload widths of the fixed codes 0 to 52 (37 to 52 are blobs of these sizes).
WIDTHS = [0, 0, 1, 2, 4, 8, 1, 2, 4, 8,
          4, 8, 2, 8, 16, 16, 4, 0, 8, 8,
          16, 8, 8, 16, 16, 16, 32, 12, 12, 24,
          16, 16, 32, 36, 72, 64, 128,
          2, 4, 8, 12, 16, 20, 24, 32, 48, 64, 92, 128, 256, 384, 512, 1024]
FIRST_SIZED_BLOB, LAST_SIZED_BLOB = 37, 52
INT_FORMATS = {T_INT8: '<b', T_INT16: '<h', T_INT32: '<i', T_INT64: '<q', T_UINT8: '<B',
               T_UINT16: '<H', T_UINT32: '<I', T_UINT64: '<Q', T_FLOAT: '<f', T_DOUBLE: '<d'}


class Typed:
    """A value with an explicit type code: Typed(T_UINT32, 5), Typed(T_UUID, b'...16 bytes')."""

    def __init__(self, code, value):
        self.code, self.value = code, value

    def __eq__(self, other):
        return isinstance(other, Typed) and (self.code, self.value) == (other.code, other.value)

    def __repr__(self):
        return 'Typed(%d, %r)' % (self.code, self.value)


def u8(v): return Typed(T_UINT8, v)
def u32(v): return Typed(T_UINT32, v)
def i32(v): return Typed(T_INT32, v)
def uid(b): return Typed(T_UUID, bytes(b))


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def read_varint(data, pos):
    n, shift = 0, 0
    for i in range(5):
        if pos >= len(data):
            raise ValueError('varint past the end')
        b = data[pos]
        pos += 1
        n |= (b & 0x7F) << shift
        if not b & 0x80 or i == 4:
            return n & 0xFFFFFFFF, pos
        shift += 7


def encode_value(v):
    """Tag and payload. Python values: bool, bytes (blob), str, dict (int keys), list, None, Typed;
    a plain int is written as a signed 32-bit value."""
    if isinstance(v, bool):
        return bytes([T_BOOL if v else T_FALSE])
    if v is None:
        return bytes([T_NULL])
    if isinstance(v, int):
        v = i32(v)
    if isinstance(v, Typed):
        if v.code in INT_FORMATS:
            return bytes([v.code]) + struct.pack(INT_FORMATS[v.code], v.value)
        if v.code == T_UUID:
            return bytes([T_UUID]) + v.value
        if v.code < FIRST_SIZED_BLOB and isinstance(v.value, (bytes, bytearray)) and len(v.value) == WIDTHS[v.code]:
            return bytes([v.code]) + bytes(v.value)
        raise ValueError('no writer for type %d' % v.code)
    if isinstance(v, (bytes, bytearray)):
        n = len(v)
        if n in WIDTHS[FIRST_SIZED_BLOB:]:
            return bytes([FIRST_SIZED_BLOB + WIDTHS[FIRST_SIZED_BLOB:].index(n)]) + bytes(v)
        return bytes([T_BLOB]) + varint(n) + bytes(v)
    if isinstance(v, str):
        raw = v.encode('utf-8')
        return bytes([T_STRING]) + varint(len(raw) + 1) + raw
    if isinstance(v, dict):
        body = dict_body(v)
        return bytes([T_DICT]) + varint(len(body)) + body
    if isinstance(v, list):
        body = varint(len(v)) + b''.join(encode_value(x) for x in v)
        return bytes([T_ARRAY]) + varint(len(body)) + body
    raise ValueError('no writer for %r' % (v,))


def dict_body(d):
    return varint(len(d)) + b''.join(varint(k) + encode_value(v) for k, v in d.items())


def decode_value(data, pos, tag=None):
    """One value at pos (its tag first unless given): (value, next position)."""
    if tag is None:
        tag = data[pos]
        pos += 1
    if tag in (T_FALSE, T_BOOL):
        return tag == T_BOOL, pos
    if tag == T_NULL:
        return None, pos
    if tag in INT_FORMATS:
        w = WIDTHS[tag]
        if pos + w > len(data):
            raise ValueError('value past the end')
        return Typed(tag, struct.unpack_from(INT_FORMATS[tag], data, pos)[0]), pos + w
    if tag < FIRST_SIZED_BLOB:
        w = WIDTHS[tag]
        if pos + w > len(data):
            raise ValueError('value past the end')
        return Typed(tag, bytes(data[pos:pos + w])), pos + w
    if tag <= LAST_SIZED_BLOB:
        w = WIDTHS[tag]
        if pos + w > len(data):
            raise ValueError('blob past the end')
        return bytes(data[pos:pos + w]), pos + w
    if tag == T_STRING:
        n, pos = read_varint(data, pos)
        count = max(n - 1, 0)
        if pos + count > len(data):
            raise ValueError('text past the end')
        return bytes(data[pos:pos + count]).decode('utf-8', 'replace'), pos + count
    if tag in (T_DICT, T_ARRAY, T_TYPED_ARRAY):
        n, pos = read_varint(data, pos)
        end = pos + n
        if end > len(data):
            raise ValueError('container past the end')
        body = data[pos:end]
        if tag == T_DICT:
            value = parse_dict_body(body)
        elif tag == T_ARRAY:
            count, p = read_varint(body, 0)
            value = []
            for _ in range(count):
                x, p = decode_value(body, p)
                value.append(x)
        else:
            element = body[0]
            count, p = read_varint(body, 1)
            value = []
            for _ in range(count):
                x, p = decode_value(body, p, element)
                value.append(x)
        return value, end
    # Blobs and every code from 58 up: a length and the bytes.
    n, pos = read_varint(data, pos)
    if pos + n > len(data):
        raise ValueError('bytes past the end')
    raw = bytes(data[pos:pos + n])
    return (raw if tag == T_BLOB else Typed(tag, raw)), pos + n


def parse_dict_body(body):
    count, pos = read_varint(body, 0)
    out = {}
    for _ in range(count):
        key, pos = read_varint(body, pos)
        out[key], pos = decode_value(body, pos)
    return out


# ---- LZ4 block decoding (the raw block format, no frame) ----

def lz4_length(src, i, length):
    """A 4-bit length of 15 goes on in bytes that are added up until one below 255."""
    if length == 15:
        while True:
            b = src[i]
            i += 1
            length += b
            if b != 255:
                break
    return length, i


def lz4_block_decode(src, size):
    out = bytearray()
    i, n = 0, len(src)
    while i < n:
        token = src[i]
        i += 1
        length, i = lz4_length(src, i, token >> 4)
        out += src[i:i + length]
        i += length
        if i >= n:
            break  # the last sequence has literals only
        offset = src[i] | src[i + 1] << 8
        i += 2
        if offset == 0 or offset > len(out):
            raise ValueError('bad LZ4 offset')
        length, i = lz4_length(src, i, token & 15)
        length += 4
        start = len(out) - offset
        for k in range(length):  # may overlap what it copies
            out.append(out[start + k])
        if len(out) > size:
            raise ValueError('LZ4 block longer than announced')
    if len(out) != size:
        raise ValueError('LZ4 block of %d bytes, %d announced' % (len(out), size))
    return bytes(out)


# ---- Value blocks ----

STORED, DEFLATE, LZ4 = 0, 1, 2


def encode_block(d, method=STORED, level=6):
    body = dict_body(d)
    if method == DEFLATE and len(body) > 16:
        c = zlib.compressobj(level, zlib.DEFLATED, -15, 8)
        packed = c.compress(body) + c.flush()
        if len(varint(len(packed))) + len(packed) + len(varint(len(body))) < len(body):
            return bytes([DEFLATE]) + varint(len(packed)) + varint(len(body)) + packed
    return bytes([STORED]) + varint(len(body)) + body


def unpack_block(method, packed, size):
    if method == DEFLATE:
        d = zlib.decompressobj(-15)
        body = d.decompress(packed) + d.flush()
    elif method == LZ4:
        announced, pos = read_varint(packed, 0)
        body = lz4_block_decode(packed[pos:], announced)
    else:
        raise ValueError('method %d' % method)
    if len(body) != size:
        raise ValueError('unpacked %d bytes, %d announced' % (len(body), size))
    return body


def decode_block(data):
    """(method, dictionary) of one whole block."""
    method = data[0]
    length, pos = read_varint(data, 1)
    if method == STORED:
        return method, parse_dict_body(data[pos:pos + length])
    size, pos = read_varint(data, pos)
    return method, parse_dict_body(unpack_block(method, data[pos:pos + length], size))


# ---- RPC messages ----

REPLY, CREATE, OPEN, RELEASE, INVOKE, EVENT, SUBSCRIBE, FRAGMENT, KEEP_ALIVE = range(1, 10)
FRAGMENT_SIZE = 51200
E_NO_REPLY, E_BAD_MESSAGE = 0x80010001, 0x80010003
E_NO_OBJECT, E_NO_CLASS = 0x80010007, 0x80010008


def message(kind, call_id, **keys):
    d = {1: u8(kind), 2: u32(call_id)}
    for k, v in keys.items():
        d[int(k[1:])] = v  # k3=..., k4=...
    return d


def plain(v):
    return v.value if isinstance(v, Typed) else v


class RpcClient:
    def __init__(self, port, host='127.0.0.1', timeout=10.0, source=None):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.next_id = 0
        self.fragments_seen = 0
        self.keep_alives_seen = 0

    def close(self):
        self.sock.close()

    def new_call_id(self):
        self.next_id = self.next_id % 0xFFFFFFFF + 1
        return self.next_id

    def send(self, d, method=STORED):
        block = encode_block(d, method)
        if len(block) <= FRAGMENT_SIZE:
            self.sock.sendall(block)
            return
        for at in range(0, len(block), FRAGMENT_SIZE):
            keys = {'k4': block[at:at + FRAGMENT_SIZE]}
            if at == 0:
                keys['k5'] = u32(len(block))
            self.sock.sendall(encode_block(message(FRAGMENT, plain(d[2]), **keys)))

    def send_raw(self, data):
        self.sock.sendall(data)

    def _exact(self, n):
        out = bytearray()
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError('connection closed')
            out += chunk
        return bytes(out)

    def _varint_from_socket(self):
        raw = bytearray()
        while True:
            b = self._exact(1)[0]
            raw.append(b)
            if not b & 0x80 or len(raw) == 5:
                return read_varint(raw, 0)[0], bytes(raw)

    def read_block(self):
        """(method, raw block bytes) of the next block on the socket."""
        method = self._exact(1)[0]
        length, raw_length = self._varint_from_socket()
        head = bytes([method]) + raw_length
        if method != STORED:
            size, raw_size = self._varint_from_socket()
            head += raw_size
        return method, head + self._exact(length)

    def receive(self, keep_alives=False):
        """The next message (method, dictionary), fragments put back together; keep-alives are
        counted and skipped unless asked for."""
        pieces, total = None, 0
        while True:
            method, block = self.read_block()
            _, d = decode_block(block)
            kind = plain(d.get(1))
            if kind == FRAGMENT:
                self.fragments_seen += 1
                if 5 in d:
                    pieces, total = bytearray(), plain(d[5])
                if pieces is None:
                    continue
                pieces += d.get(4, b'')
                if len(pieces) < total:
                    continue
                block, pieces = bytes(pieces), None
                method, d = decode_block(block)
                return method, d
            if kind == KEEP_ALIVE:
                self.keep_alives_seen += 1
                if not keep_alives:
                    continue
            return method, d

    def call(self, kind, method=STORED, **keys):
        """Sends a request and waits for its reply: (method of the reply, reply dictionary)."""
        call_id = self.new_call_id()
        self.send(message(kind, call_id, **keys), method)
        while True:
            reply_method, d = self.receive()
            if plain(d.get(1)) == REPLY and plain(d.get(2)) == call_id:
                return reply_method, d


# ---- Checks against the C++ test server ----
# Its invoke of handle 1 echoes the argument list in the reply, under the compression setting
# given as the list's first value; every other request goes through the engine's own answering.

def selftest(port):
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
            print('FAILED: ' + what, file=sys.stderr)

    c = RpcClient(port)
    payload = (b'kelvo photo journal ' * 200)[:3000]
    for setting, want in ((0, STORED), (1, LZ4), (11, DEFLATE), (15, DEFLATE), (19, DEFLATE)):
        for method in (STORED, DEFLATE):
            m, d = c.call(INVOKE, method, k3=u32(1), k4=u32(1), k5=[setting, payload])
            check(m == want, 'setting %d replied with method %d' % (setting, m))
            check(d.get(3) == [i32(setting), payload], 'setting %d echoed the arguments' % setting)

    big = bytes((i * 7 + i // 300) & 0xFF for i in range(120 * 1024))
    before = c.fragments_seen
    m, d = c.call(INVOKE, STORED, k3=u32(1), k4=u32(1), k5=[0, big])
    check(c.fragments_seen - before == 3, '120 KB reply came in %d fragments' % (c.fragments_seen - before))
    check(d.get(3) == [i32(0), big], '120 KB reply put back together')

    # The client's own request in fragments.
    m, d = c.call(INVOKE, STORED, k3=u32(1), k4=u32(1), k5=[1, big[:60000]])
    check(d.get(3) == [i32(1), big[:60000]], 'fragmented request reassembled by the server')

    errors = [
        ('create of an unknown class', CREATE, {'k3': uid(uuid.uuid4().bytes)}, E_NO_CLASS),
        ('open of an unknown published object', OPEN, {'k3': uid(uuid.uuid4().bytes)}, E_NO_OBJECT),
        ('invoke of handle 5', INVOKE, {'k3': u32(5), 'k4': u32(1)}, E_NO_OBJECT),
        ('invoke without a handle', INVOKE, {}, E_NO_OBJECT),
        ('subscribe on handle 5', SUBSCRIBE, {'k3': uid(bytes(16)), 'k4': u32(5), 'k5': True}, E_NO_OBJECT),
    ]
    for what, kind, keys, code in errors:
        c.send(message(RELEASE, c.new_call_id(), k3=u32(9)))  # answered by nothing
        m, d = c.call(kind, STORED, **keys)
        check(plain(d.get(4)) == code, '%s answered %r' % (what, d.get(4)))
        check(3 not in d, '%s carries no result' % what)

    # Silence: the server sends a keep-alive after a little over 3000 ms.
    started = time.monotonic()
    m, d = c.receive(keep_alives=True)
    waited = time.monotonic() - started
    check(plain(d.get(1)) == KEEP_ALIVE and plain(d.get(2)) == 0, 'keep-alive after silence')
    check(2.9 < waited < 4.5, 'keep-alive after %.2f s' % waited)
    c.send(message(KEEP_ALIVE, 0))

    # A kind outside 1 to 9 ends the connection.
    c.send(message(10, c.new_call_id()))
    try:
        while True:
            c.receive()
    except (EOFError, ConnectionError):
        pass
    else:
        check(False, 'kind 10 closed the connection')
    c.close()

    # The LZ4 decoder on a block with an overlapping match and long literal runs.
    raw = bytes([0xFF, 4]) + bytes(range(19)) + bytes([1, 0, 5])
    check(lz4_block_decode(raw, 19 + 24) == bytes(range(19)) + bytes([18]) * 24, 'LZ4 overlap copy')

    print('%d checks failed' % len(failures) if failures else 'all checks passed')
    return 1 if failures else 0


if __name__ == '__main__':
    if len(sys.argv) == 3 and sys.argv[1] == 'selftest':
        sys.exit(selftest(int(sys.argv[2])))
    print(__doc__)
    sys.exit(2)
