#!/usr/bin/env python3
# A network scanner of the tests, on loopback: a listener per pipe, the echo
# test of every new connection, the resourcelock/resourceunlock exchange on
# the lock ports, 16-byte-header messages on the data ports, and a control
# port through which a test queues messages, drops connections and chooses
# the next lock answer.
#
# Started as: tqv_fakenetscanner.py [--pipes bulkin,bulkout,interrupt]
#   [--echo full|off|partial|long|bad] [--vid HEX --pid HEX]
#   [--readtimeout SECONDS] [--plugin FILE]
# It prints one line "ports ctl=N lockin=N lockout=N <pipe>=N ..." and then
# serves until its control connection says "quit" or it is killed.
#
# Message header, little-endian: u32 total length, u16 version, u16 header
# length, u32 reserved, u32 lock id; the data follows.
#
# Control commands, one line each, one answer line each ("ok ..." or "err ..."):
#   echo MODE              echo behaviour of connections accepted from now on
#   reply WHAT [ARGS]      answer of the next resourcelock: success, busy,
#                          notowner, waking COUNT MAX, noinquiry, none, drop,
#                          ports TEXT (reportinquiry content as given),
#                          body TEXT (framed as given), raw HEX (unframed)
#   send PIPE HEX [PIECES] raw bytes on the pipe's newest connection
#   msg PIPE SIZE [PIECES] one message of SIZE pattern bytes (byte i = i % 251)
#   msghex PIPE HEX [PIECES]  one message with the given data
#   stream PIPE SIZE COUNT COUNT messages of SIZE pattern bytes
#   dropmid PIPE SIZE      header announcing SIZE, half the data, then close
#                          (waits up to 5 s for an open connection)
#   drop PIPE              close every connection of the pipe
#   loop on|off            messages received on bulkout come back on bulkin
#   stat PIPE              the counters of the pipe and its last message
#   wait PIPE COUNT SECS   until COUNT messages have arrived on the pipe
#   waitconns PIPE COUNT SECS  until the pipe has COUNT open connections
#   lock                   the lock state and counters
#   quit
# Bytes for a pipe without a connection wait for its next one. PIECES is a
# comma list of sizes: the bytes go out in those pieces, 30 ms apart.
import os
import socket
import struct
import sys
import threading
import time

HEADER = struct.Struct("<IHHII")
MAX_MESSAGE = 64 * 1024 * 1024
DATA_PIPES = ["control", "bulkin", "bulkout", "imagefront", "imagerear", "interrupt", "bulkinterrupt",
              "mgrin", "mgrout", "bulkoutinterrupt"]
# Pipes the client writes to: the fake reads messages there.
WRITE_PIPES = {"lockout", "bulkout", "mgrout", "bulkoutinterrupt", "control"}


def pattern(size):
    block = bytes(i % 251 for i in range(251))
    return (block * (size // 251 + 1))[:size]


def pieces_of(data, spec):
    if not spec:
        return [data]
    out = []
    at = 0
    for size in (int(p) for p in spec.split(",")):
        out.append(data[at:at + size])
        at += size
    if at < len(data):
        out.append(data[at:])
    return out


def recv_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(min(size - len(data), 1 << 20))
        if not chunk:
            return None
        data += chunk
    return data


class Conn:
    def __init__(self, pipe, sock):
        self.pipe = pipe
        self.sock = sock
        self.send_lock = threading.Lock()
        self.closed = False

    def send(self, chunks):
        with self.send_lock:
            for i, chunk in enumerate(chunks):
                if i:
                    time.sleep(0.03)
                self.sock.sendall(chunk)

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()


class PipeState:
    def __init__(self, name):
        self.name = name
        self.conns = []
        self.pending = []   # lists of chunks waiting for a connection
        self.count = 0
        self.bytes = 0
        self.last = (0, 0, 0, 0, 0, 0)  # total, version, hdrlen, reserved, lockid, datalen
        self.bad = 0


class Scanner:
    def __init__(self, args):
        self.lock = threading.Condition()
        self.echo = args.get("echo", "full")
        self.vid = args.get("vid")
        self.pid = args.get("pid")
        self.readtimeout = args.get("readtimeout")
        self.order = [p for p in args.get("pipes", "bulkin,bulkout,interrupt").split(",") if p]
        self.replies = []
        self.loop = False
        self.holder = None        # lock-out connection of the lock holder
        self.lockid = 0
        self.next_lockid = 0x1234
        self.locks = 0
        self.unlocks = 0
        self.busy = 0
        self.unpaired = []        # lock-out connections waiting for their lock-in connection
        self.pair = {}            # lock-out connection -> lock-in connection
        self.commands = {}        # extra control commands of plugins
        self.pipes = {}
        self.listeners = {}
        for name in ["lockin", "lockout"] + self.order:
            if name in self.pipes:
                continue
            if name not in DATA_PIPES and name not in ("lockin", "lockout"):
                raise SystemExit("unknown pipe " + name)
            self.pipes[name] = PipeState(name)
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("127.0.0.1", 0))
            listener.listen(16)
            self.listeners[name] = listener
        self.ctl = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.ctl.bind(("127.0.0.1", 0))
        self.ctl.listen(4)

    def port(self, name):
        return self.listeners[name].getsockname()[1]

    def start(self):
        for name, listener in self.listeners.items():
            threading.Thread(target=self.accept_loop, args=(name, listener), daemon=True).start()
        ports = " ".join("%s=%d" % (n, self.port(n)) for n in self.listeners)
        print("ports ctl=%d %s" % (self.ctl.getsockname()[1], ports), flush=True)

    # Connections ---------------------------------------------------------

    def accept_loop(self, name, listener):
        while True:
            sock, _ = listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Conn(name, sock)
            with self.lock:
                if name == "lockout":
                    self.unpaired.append(conn)
                elif name == "lockin" and self.unpaired:
                    # The lock-in connection belongs to the oldest lock-out
                    # connection still without one: a client makes both
                    # inside one exchange. It is paired here, before its
                    # echo is answered, so that a lock request the client
                    # sends right after that echo finds its answer's way.
                    self.pair[self.unpaired.pop(0)] = conn
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def echo_test(self, conn):
        with self.lock:
            mode = self.echo
        if mode == "off":
            return True
        text = b""
        while not text.endswith(b"\0") and len(text) < 64:
            chunk = conn.sock.recv(1)
            if not chunk:
                return False
            text += chunk
        if mode == "partial":
            answer = text[:len(text) // 2] + b"\0"
        elif mode == "long":
            answer = b"9" * 40 + b"\0"
        elif mode == "bad":
            answer = b"x\0"
        else:
            answer = text
        conn.send([answer])
        return True

    def serve(self, conn):
        try:
            if not self.echo_test(conn):
                conn.close()
                return
            with self.lock:
                state = self.pipes[conn.pipe]
                state.conns.append(conn)
                pending, state.pending = state.pending, []
                self.lock.notify_all()
            for chunks in pending:
                conn.send(chunks)
            while True:
                header = recv_exact(conn.sock, HEADER.size)
                if header is None:
                    break
                total, version, hdrlen, reserved, lockid = HEADER.unpack(header)
                if hdrlen < HEADER.size or total < hdrlen or total > MAX_MESSAGE:
                    with self.lock:
                        state.bad += 1
                    break
                rest = recv_exact(conn.sock, total - HEADER.size)
                if rest is None:
                    break
                data = rest[hdrlen - HEADER.size:]
                with self.lock:
                    state.count += 1
                    state.bytes += total
                    state.last = (total, version, hdrlen, reserved, lockid, len(data))
                    self.lock.notify_all()
                if conn.pipe == "lockout":
                    self.lock_request(conn, data)
                elif conn.pipe == "bulkout" and self.loop:
                    self.queue("bulkin", [self.frame(data)])
        except OSError:
            pass
        finally:
            with self.lock:
                state = self.pipes[conn.pipe]
                if conn in state.conns:
                    state.conns.remove(conn)
                if conn in self.unpaired:
                    self.unpaired.remove(conn)
                if conn is self.holder:
                    # A client that goes away gives the scanner back.
                    self.holder = None
                    self.lockid = 0
                self.pair.pop(conn, None)
                self.lock.notify_all()
            conn.close()

    def frame(self, data, lockid=None):
        if lockid is None:
            lockid = self.lockid
        return HEADER.pack(len(data) + HEADER.size, 1, HEADER.size, 0, lockid) + data

    def queue(self, pipe, chunks):
        with self.lock:
            state = self.pipes[pipe]
            # The newest open connection: one an earlier drop closed may
            # still be listed, and a new one joins only after its echo test,
            # so bytes with no open connection wait for the next one.
            conn = next((c for c in reversed(state.conns) if not c.closed), None)
            if conn is None:
                state.pending.append(chunks)
                return
        conn.send(chunks)

    # Lock exchange --------------------------------------------------------

    def inquiry(self):
        parts = []
        for name in self.order:
            parts.append("<%s>%d</%s>" % (name, self.port(name), name))
        if self.readtimeout is not None:
            parts.append("<readtimeout>%s</readtimeout>" % self.readtimeout)
        return "<reportinquiry>" + "".join(parts) + "</reportinquiry>"

    def lock_request(self, conn, data):
        text = data.decode("latin-1")
        with self.lock:
            lockin = self.pair.get(conn)
            if "<resourceunlock>" in text:
                if conn is self.holder:
                    self.holder = None
                    self.lockid = 0
                self.unlocks += 1
                body = "<resourceunlock><status>success</status></resourceunlock>"
                answer = [self.frame(self.task(body), 0)]
            elif "<resourcelock>" in text:
                reply = self.replies.pop(0) if self.replies else ("success", "")
                answer = self.lock_answer(conn, text, reply)
            else:
                return
        if lockin is None or answer is None:
            return
        if answer == "drop":
            lockin.close()
            return
        lockin.send(answer)

    def task(self, body):
        return ('<?xml version="1.0" encoding="UTF-8"?><task><header><taskid>0</taskid></header>'
                "<body>%s</body></task>" % body).encode()

    def lock_answer(self, conn, text, reply):
        what, arg = reply
        ids = ""
        if self.vid is not None:
            ids = "<vid>%s</vid><pid>%s</pid>" % (self.vid, self.pid or "0")
        if what == "none":
            return None
        if what == "drop":
            return "drop"
        if what == "raw":
            return [bytes.fromhex(arg)]
        if what == "body":
            return [self.frame(arg.encode(), 0)]
        if what == "success" or what == "noinquiry" or what == "ports":
            if self.holder is not None and self.holder is not conn:
                self.busy += 1
                return [self.frame(self.task("<resourcelock><status>busy</status></resourcelock>"), 0)]
            if self.holder is None:
                self.next_lockid += 1
                self.lockid = self.next_lockid
                self.holder = conn
                self.locks += 1
            inquiry = ""
            if what == "ports":
                inquiry = "<reportinquiry>" + arg + "</reportinquiry>"
            elif what == "success" and "<getinquiry>" in text:
                inquiry = self.inquiry()
            body = "<resourcelock><status>success</status><lockid>%d</lockid>%s%s</resourcelock>" % (
                self.lockid, ids, inquiry)
            return [self.frame(self.task(body), self.lockid)]
        if what == "busy":
            self.busy += 1
            return [self.frame(self.task("<resourcelock><status>busy</status></resourcelock>"), 0)]
        if what == "notowner":
            return [self.frame(self.task("<resourcelock><status>notowner</status></resourcelock>"), 0)]
        if what == "waking":
            count, most = (arg.split() + ["0", "0"])[:2]
            body = ("<resourcelock><status>waking</status><wakingcount>%s</wakingcount>"
                    "<wakingmax>%s</wakingmax></resourcelock>" % (count, most))
            return [self.frame(self.task(body), 0)]
        return [self.frame(self.task("<resourcelock><status>%s</status></resourcelock>" % what), 0)]

    # Control ----------------------------------------------------------------

    def wait_for(self, test, seconds):
        deadline = time.monotonic() + seconds
        with self.lock:
            while not test():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
        return True

    def command(self, line):
        words = line.split()
        if not words:
            return "err empty"
        verb, args = words[0], words[1:]
        if verb in self.commands:
            return self.commands[verb](args, line)
        if verb == "echo":
            with self.lock:
                self.echo = args[0]
            return "ok"
        if verb == "reply":
            rest = line.split(None, 2)
            with self.lock:
                self.replies.append((args[0], rest[2] if len(rest) > 2 else ""))
            return "ok"
        if verb == "loop":
            with self.lock:
                self.loop = args[0] == "on"
            return "ok"
        if verb == "lock":
            with self.lock:
                return "ok holder=%d lockid=%d locks=%d unlocks=%d busy=%d" % (
                    self.holder is not None, self.lockid, self.locks, self.unlocks, self.busy)
        if not args or args[0] not in self.pipes:
            return "err unknown pipe"
        pipe = args[0]
        state = self.pipes[pipe]
        if verb == "send":
            self.queue(pipe, pieces_of(bytes.fromhex(args[1]), args[2] if len(args) > 2 else ""))
            return "ok"
        if verb == "msg" or verb == "msghex":
            data = pattern(int(args[1])) if verb == "msg" else bytes.fromhex(args[1])
            self.queue(pipe, pieces_of(self.frame(data), args[2] if len(args) > 2 else ""))
            return "ok"
        if verb == "stream":
            message = self.frame(pattern(int(args[1])))
            self.queue(pipe, [message] * int(args[2]))
            return "ok"
        if verb == "dropmid":
            size = int(args[1])
            data = self.frame(pattern(size))[:HEADER.size + size // 2]
            # Connections an earlier drop closed may still be listed until
            # their readers notice, and a new one joins only after its echo
            # test: wait (bounded) for an open one; only the open ones get
            # the half message.
            self.wait_for(lambda: any(not conn.closed for conn in state.conns), 5.0)
            with self.lock:
                conns = [conn for conn in state.conns if not conn.closed]
            for conn in conns:
                conn.send([data])
                conn.close()
            return "ok"
        if verb == "drop":
            with self.lock:
                conns = list(state.conns)
            for conn in conns:
                conn.close()
            return "ok %d" % len(conns)
        if verb == "stat":
            with self.lock:
                return "ok count=%d bytes=%d total=%d version=%d hdrlen=%d reserved=%d lockid=%d datalen=%d " \
                       "conns=%d bad=%d" % ((state.count, state.bytes) + state.last + (len(state.conns), state.bad))
        if verb == "wait":
            return "ok" if self.wait_for(lambda: state.count >= int(args[1]), float(args[2])) else "err timeout"
        if verb == "waitconns":
            return "ok" if self.wait_for(lambda: len(state.conns) == int(args[1]), float(args[2])) else "err timeout"
        return "err unknown command"

    def control(self):
        while True:
            sock, _ = self.ctl.accept()
            threading.Thread(target=self.control_conn, args=(sock,), daemon=True).start()

    def control_conn(self, sock):
        reader = sock.makefile("r")
        for line in reader:
            if line.strip() == "quit":
                sock.sendall(b"ok\n")
                os._exit(0)
            try:
                answer = self.command(line.strip())
            except (IndexError, ValueError, OSError) as error:
                answer = "err " + str(error).replace("\n", " ")
            sock.sendall((answer + "\n").encode())
        sock.close()


def main():
    args = {}
    argv = sys.argv[1:]
    for i in range(0, len(argv) - 1, 2):
        args[argv[i].lstrip("-")] = argv[i + 1]
    scanner = Scanner(args)
    if "plugin" in args:
        with open(args["plugin"]) as plugin:
            exec(compile(plugin.read(), args["plugin"], "exec"), {"scanner": scanner, "__name__": "plugin"})
    scanner.start()
    scanner.control()


if __name__ == "__main__":
    main()
