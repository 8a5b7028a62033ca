#!/usr/bin/env python3
"""Drives the objects of the C++ test server as a phone would (standard library only).

    python3 rpc_objects_client.py PORT CLASS PUBLISHED_ID EVENT_ID PROXY_CLASS...

The ids are 32 hexadecimal digits (the bytes in wire order). The server's class makes objects
whose method 1 echoes its arguments, 2 answers later from another thread, 3 throws and 4 echoes
stored; each PROXY_CLASS has only a proxy factory on the server's connection; the published
object echoes with method 1. Exit code 0 when every check passed.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rpc_client import (CREATE, INVOKE, LZ4, OPEN, RELEASE, REPLY, STORED, SUBSCRIBE,  # noqa: E402
                        RpcClient, i32, message, plain, u8, u32, uid)

E_EXCEPTION, E_NOT_IMPLEMENTED = 0x80010002, 0x80010006
E_NO_OBJECT, E_NO_CLASS, E_NO_SUBSCRIPTION = 0x80010007, 0x80010008, 0x8001000A
ECHO, LATER, THROW, STORED_ECHO = 1, 2, 3, 4
PUBLISHED_HANDLE = 0x80000001


def main(port, class_id, published_id, event_id, *proxy_classes):
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
            print('FAILED: ' + what, file=sys.stderr)

    def code_of(d):
        return plain(d.get(4, 0))

    c = RpcClient(port)

    # Objects of a class get the connection's handles 1, 2 ...
    for want in (1, 2):
        _, d = c.call(CREATE, k3=uid(class_id))
        check(d.get(3) == u32(want) and 4 not in d, 'create gave handle %r, wanted %d' % (d.get(3), want))

    _, d = c.call(INVOKE, k3=u32(1), k4=u32(ECHO), k5=[i32(7), 'seven'])
    check(d.get(3) == [i32(7), 'seven'], 'echo answered %r' % d.get(3))

    # A reply sent later from another thread carries its request's call id; a call made
    # meanwhile is answered on its own.
    later_id, echo_id = c.new_call_id(), c.new_call_id()
    c.send(message(INVOKE, later_id, k3=u32(1), k4=u32(LATER), k5=[i32(80)]))
    c.send(message(INVOKE, echo_id, k3=u32(1), k4=u32(ECHO), k5=[i32(1)]))
    replies = {}
    while len(replies) < 2:
        _, d = c.receive()
        if plain(d.get(1)) == REPLY:
            replies[plain(d.get(2))] = d.get(3)
    check(replies == {echo_id: [i32(1)], later_id: [i32(80)]}, 'replies by call id %r' % replies)

    # Errors of a method are answered, and the connection goes on.
    for method, want in ((99, E_NOT_IMPLEMENTED), (THROW, E_EXCEPTION)):
        _, d = c.call(INVOKE, k3=u32(1), k4=u32(method))
        check(code_of(d) == want and 3 not in d, 'method %d answered %r' % (method, d))
    payload = b'kelvo ' * 400
    for method, want in ((ECHO, LZ4), (STORED_ECHO, STORED)):
        m, d = c.call(INVOKE, k3=u32(1), k4=u32(method), k5=[payload])
        check(m == want and d.get(3) == [payload], 'method %d replied with block method %d' % (method, m))
    # A request that asks for no reply is answered all the same.
    _, d = c.call(INVOKE, k3=u32(1), k4=u32(ECHO), k6=u8(1))
    check(code_of(d) == 0, 'one-way request answered %r' % d)

    # A released handle names nothing; release itself is not answered.
    c.send(message(RELEASE, c.new_call_id(), k3=u32(2)))
    _, d = c.call(INVOKE, k3=u32(2), k4=u32(ECHO))
    check(code_of(d) == E_NO_OBJECT, 'invoke after release answered %r' % d)

    # Unknown classes, and classes this side only knows as proxies, make nothing.
    for cid in (bytes(range(16)),) + proxy_classes:
        _, d = c.call(CREATE, k3=uid(cid))
        check(code_of(d) == E_NO_CLASS, 'create of class %s answered %r' % (cid.hex(), d))

    # Subscriptions: a declared event, an undeclared one, a handle nobody has.
    for what, handle, event, want in (('declared event', 1, event_id, 0),
                                      ('undeclared event', 1, class_id, E_NO_SUBSCRIPTION),
                                      ('unknown handle', 9, event_id, E_NO_OBJECT)):
        for on in (True, False):
            _, d = c.call(SUBSCRIBE, k3=uid(event), k4=u32(handle), k5=on)
            check(code_of(d) == want and 3 not in d, 'subscribe to %s (%s) answered %r' % (what, on, d))

    # The published object keeps its process-wide handle on every open, on every connection.
    for _ in range(2):
        _, d = c.call(OPEN, k3=uid(published_id))
        check(d.get(3) == u32(PUBLISHED_HANDLE), 'open answered %r' % d)
    _, d = c.call(INVOKE, k3=u32(PUBLISHED_HANDLE), k4=u32(ECHO), k5=[i32(3)])
    check(d.get(3) == [i32(3)], 'published echo answered %r' % d)
    _, d = c.call(SUBSCRIBE, k3=uid(event_id), k4=u32(PUBLISHED_HANDLE), k5=True)
    check(code_of(d) == 0, 'subscribe on the published object answered %r' % d)
    _, d = c.call(OPEN, k3=uid(bytes(16)))
    check(code_of(d) == E_NO_OBJECT, 'open of an unknown id answered %r' % d)
    other = RpcClient(port)
    _, d = other.call(OPEN, k3=uid(published_id))
    check(d.get(3) == u32(PUBLISHED_HANDLE), 'open on a second connection answered %r' % d)
    _, d = other.call(INVOKE, k3=u32(1), k4=u32(ECHO))
    check(code_of(d) == E_NO_OBJECT, 'handle 1 of another connection answered %r' % d)
    other.close()
    c.close()

    print('%d checks failed' % len(failures) if failures else 'all checks passed')
    return 1 if failures else 0


if __name__ == '__main__':
    if len(sys.argv) < 6:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(int(sys.argv[1]), *(bytes.fromhex(a) for a in sys.argv[2:])))
