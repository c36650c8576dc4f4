#!/usr/bin/env python3
"""A TDS 7.4 responder on loopback that records what a client sends.

It completes a client's login (prelogin without encryption, LOGIN7 answered with
ENVCHANGE, LOGINACK and DONE), then writes every request it gets as one JSON line to
the log: the prelogin (the encryption byte the client sends, the instance it names), the
login (user, password, database, read-only intent and the rest LOGIN7 carries), SQL batches with their
text, RPC calls (sp_executesql, sp_prepexec, sp_execute, ...) with the statement, its
parameter declarations and each parameter's TDS type, its declared maximum length and
its bytes, transaction-manager requests and attentions. It is a recorder, not a
database: it answers each statement as the rules tell it.

Usage: tds_recorder.py RULES.json LOG.jsonl
Prints "port N" once it listens on 127.0.0.1 (or "host"; a free port).

RULES.json: {"rules": [rule, ...], "blobs": {"name": "hex or @path"}, "host": address,
"encryption": n, "tls": {"cert": path, "key": path}, "browser": {instance: answer}}.
"encryption" is the byte the prelogin answers with (2, no encryption, unless given); with
"tls" (PEM files) a session that agrees on encrypting it all speaks TLS as SQL Server does
(the handshake inside prelogin packets; recorded, with whether it was made), without it the
recorder ends such a session. "browser" makes it a SQL Server Browser on UDP port 1434 of
"host" too: each request is recorded, and an instance whose answer is "tcp" is said to
listen on the recorder's port, "np" to take no TCP, null is not answered. The first rule
whose "match" (a regular expression, searched in the statement text) matches answers:
  "columns": [[name, type], ...] with type int, nvarchar (4,000 characters at most),
      varchar (8,000 bytes at most, Windows-1252), nvarcharmax, varbinary (max), binary8;
  "rows": [[value, ...], ...]: int, str, {"hex": "..."}, null, or
      {"slice": blob} (the bytes of that blob from the first parameter's position, 1-based,
      for the second parameter's count of bytes, as SUBSTRING takes them);
  "rowcount": n for a statement that changes rows;
  "error": [number, message] to fail the statement.
  "args": [value, ...]: the rule only takes statements whose first parameters hold these
      values (texts or integers);
  "answers": [answer, ...]: the answers (each with the keys above) given in turn, the
      last one repeated;
  "times": n: the rule answers the first n statements it takes (counted over every
      session), and lets the later ones go to the rules after it.
A statement no rule matches is answered with DONE and no rows.
A rule {"match": ..., "hold": true} answers nothing itself: the first statement it matches
waits for its answer (at most 20 s) until the client sends an ATTENTION, which is answered
with DONE_ATTN instead, or until a line "release" comes on standard input. The log records
{"kind": "hold"} when the wait begins and the ATTENTION that ends it as {"kind":
"attention", "held": true}.
"""

import hashlib
import json
import re
import select
import socket
import ssl
import struct
import sys
import threading
import time

PACKET_SIZE = 4096
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])  # Latin1_General_CI_AS

# TDS types with a one-byte length before their value (TYPE_INFO: a one-byte size).
BYTELEN_TYPES = {0x26: "intn", 0x68: "bitn", 0x6D: "fltn", 0x6E: "moneyn", 0x6F: "datetimen",
                 0x24: "guid"}
# Types with a two-byte size (and a collation for the character ones).
USHORT_TYPES = {0xA5: "varbinary", 0xAD: "binary", 0xA7: "varchar", 0xAF: "char",
                0xE7: "nvarchar", 0xEF: "nchar"}
CHARACTER = {0xA7, 0xAF, 0xE7, 0xEF}
FIXED_TYPES = {0x30: ("tinyint", 1), 0x32: ("bit", 1), 0x34: ("smallint", 2),
               0x38: ("int", 4), 0x7F: ("bigint", 8), 0x3B: ("real", 4), 0x3E: ("float", 8),
               0x3D: ("datetime", 8), 0x3A: ("smalldatetime", 4), 0x3C: ("money", 8),
               0x7A: ("smallmoney", 4)}
LONG_TYPES = {0x22: "image", 0x23: "text", 0x63: "ntext"}
SCALE_TYPES = {0x29: "time", 0x2A: "datetime2", 0x2B: "datetimeoffset"}
PROCS = {1: "sp_cursor", 2: "sp_cursoropen", 3: "sp_cursorprepare", 4: "sp_cursorexecute",
         5: "sp_cursorprepexec", 6: "sp_cursorunprepare", 7: "sp_cursorfetch",
         8: "sp_cursoroption", 9: "sp_cursorclose", 10: "sp_executesql", 11: "sp_prepare", 12: "sp_execute",
         13: "sp_prepexec", 15: "sp_unprepare"}


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("request ends early")
        b = self.data[self.at:self.at + n]
        self.at += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def bvarchar(self):
        return self.take(self.u8() * 2).decode("utf-16-le")

    def done(self):
        return self.at >= len(self.data)


def skip_all_headers(r):
    total = r.u32()
    r.take(total - 4)


def read_plp(r):
    total = r.u64()
    if total == 0xFFFFFFFFFFFFFFFF:
        return None, []
    parts, chunks = [], []
    while True:
        n = r.u32()
        if n == 0:
            break
        chunks.append(n)
        parts.append(r.take(n))
    return b"".join(parts), chunks


def read_param(r):
    """One RPC parameter: name, status, TYPE_INFO and value."""
    name = r.bvarchar()
    status = r.u8()
    code = r.u8()
    p = {"name": name, "output": bool(status & 1), "code": code}
    value = None
    if code in BYTELEN_TYPES:
        p["type"] = BYTELEN_TYPES[code]
        p["size"] = r.u8()
        n = r.u8()
        value = r.take(n) if n else None
    elif code in USHORT_TYPES:
        p["type"] = USHORT_TYPES[code]
        p["size"] = r.u16()
        if code in CHARACTER:
            r.take(5)
        if p["size"] == 0xFFFF:
            p["max"] = True
            value, p["plp_chunks"] = read_plp(r)
        else:
            n = r.u16()
            value = None if n == 0xFFFF else r.take(n)
    elif code in FIXED_TYPES:
        p["type"], n = FIXED_TYPES[code]
        value = r.take(n)
    elif code in LONG_TYPES:
        p["type"] = LONG_TYPES[code]
        p["size"] = r.u32()
        if code != 0x22:
            r.take(5)
        n = r.u32()
        value = None if n == 0xFFFFFFFF else r.take(n)
    elif code in SCALE_TYPES:
        p["type"] = SCALE_TYPES[code]
        p["scale"] = r.u8()
        n = r.u8()
        value = r.take(n) if n else None
    elif code == 0x28:
        p["type"] = "date"
        n = r.u8()
        value = r.take(n) if n else None
    elif code in (0x6A, 0x6C):
        p["type"] = "decimal"
        p["size"] = r.u8()
        p["precision"], p["scale"] = r.u8(), r.u8()
        n = r.u8()
        value = r.take(n) if n else None
    else:
        raise ValueError("parameter type 0x%02x not understood" % code)
    p["null"] = value is None
    if value is not None:
        p["length"] = len(value)
        p["hex"] = value.hex()
        if code in (0xE7, 0xEF, 0x63):
            p["text"] = value.decode("utf-16-le")
        elif code in (0xA7, 0xAF, 0x23):
            p["text"] = value.decode("latin-1")
        elif code in (0x26, 0x38, 0x7F, 0x34, 0x30):
            p["int"] = int.from_bytes(value, "little", signed=True)
    return p


def packets(kind, payload):
    out = []
    step = PACKET_SIZE - 8
    chunks = [payload[i:i + step] for i in range(0, len(payload), step)] or [b""]
    for i, c in enumerate(chunks):
        last = i == len(chunks) - 1
        out.append(struct.pack(">BBHHBB", kind, 1 if last else 0, len(c) + 8, 0, (i + 1) % 256,
                               0) + c)
    return b"".join(out)


def bvar(text):
    b = text.encode("utf-16-le")
    return bytes([len(text)]) + b


def usvar(text):
    return struct.pack("<H", len(text)) + text.encode("utf-16-le")


def done(token, status, count=0, cmd=0xC1):
    return struct.pack("<BHHQ", token, status, cmd, count)


def envchange(kind, new, old=b""):
    body = bytes([kind]) + bytes([len(new) // (1 if kind == 7 else 2)]) + new + \
        bytes([len(old) // (1 if kind in (7, 8, 9, 10) else 2)]) + old
    return b"\xE3" + struct.pack("<H", len(body)) + body


def env_text(kind, new, old=""):
    body = bytes([kind]) + bvar(new) + bvar(old)
    return b"\xE3" + struct.pack("<H", len(body)) + body


def error_token(number, message):
    body = struct.pack("<iBB", number, 1, 16) + usvar(message) + bvar("recorder") + bvar("") + \
        struct.pack("<i", 1)
    return b"\xAA" + struct.pack("<H", len(body)) + body


COLUMN_TYPES = {
    "int": b"\x26\x08",
    "nvarchar": b"\xE7" + struct.pack("<H", 8000) + COLLATION,
    "varchar": b"\xA7" + struct.pack("<H", 8000) + COLLATION,
    "nvarcharmax": b"\xE7\xFF\xFF" + COLLATION,
    "varbinary": b"\xA5\xFF\xFF",
    "binary8": b"\xAD" + struct.pack("<H", 8),
}


def colmetadata(columns):
    out = b"\x81" + struct.pack("<H", len(columns))
    for name, kind in columns:
        out += struct.pack("<IH", 0, 0x0001 | 0x0008) + COLUMN_TYPES[kind] + bvar(name)
    return out


def column_value(kind, v, params, blobs):
    if isinstance(v, dict) and "slice" in v:
        start, count = params[0]["int"], params[1]["int"]
        v = {"bytes": blobs[v["slice"]][start - 1:start - 1 + count]}
    if kind == "int":
        return b"\x00" if v is None else b"\x08" + struct.pack("<q", v)
    if kind in ("nvarchar", "varchar"):
        if v is None:
            return b"\xFF\xFF"
        b = v.encode("utf-16-le" if kind == "nvarchar" else "cp1252")
        return struct.pack("<H", len(b)) + b
    if kind == "nvarcharmax":
        v = None if v is None else {"bytes": v.encode("utf-16-le")}
    data = None if v is None else (v["bytes"] if "bytes" in v else bytes.fromhex(v["hex"]))
    if kind == "binary8":
        return b"\xFF\xFF" if data is None else struct.pack("<H", len(data)) + data
    if data is None:
        return b"\xFF" * 8
    out = struct.pack("<Q", len(data))
    if data:
        out += struct.pack("<I", len(data)) + data
    return out + b"\x00\x00\x00\x00"


# Set by a line "release" on standard input: lets the held answer go.
RELEASE = threading.Event()
HOLD_SECONDS = 20


class Session:
    def __init__(self, conn, rules, blobs, log, lock, encryption=2, tls=None):
        self.conn = conn
        self.encryption = encryption
        self.tls_files = tls
        self.tls = None  # the TLS session once agreed on: (SSLObject, incoming, outgoing)
        self.plain = b""  # bytes decrypted and not yet read
        self.rules = rules
        self.blobs = blobs
        self.log = log
        self.lock = lock
        self.prepared = {}

    def record(self, entry):
        with self.lock:
            self.log.write(json.dumps(entry) + "\n")
            self.log.flush()

    def read_message(self):
        kind, payload = None, b""
        while True:
            header = self.recv(8)
            if header is None:
                return None, None
            kind, status, length = header[0], header[1], struct.unpack(">H", header[2:4])[0]
            payload += self.recv(length - 8) or b""
            if status & 1:
                return kind, payload

    def recv(self, n):
        if self.tls:
            return self.recv_tls(n)
        data = b""
        while len(data) < n:
            chunk = self.conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def recv_tls(self, n):
        tls, incoming, _ = self.tls
        while len(self.plain) < n:
            try:
                chunk = tls.read(65536)
                if not chunk:
                    return None
                self.plain += chunk
            except ssl.SSLWantReadError:
                raw = self.conn.recv(65536)
                if not raw:
                    return None
                incoming.write(raw)
        data, self.plain = self.plain[:n], self.plain[n:]
        return data

    def write(self, data):
        if self.tls:
            tls, _, outgoing = self.tls
            tls.write(data)
            data = outgoing.read()
        self.conn.sendall(data)

    def send(self, payload):
        self.write(packets(4, payload))

    def handshake(self):
        """TLS as SQL Server speaks it: the handshake's records inside prelogin packets,
        then every byte of the session in TLS records. Returns whether it was made."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(self.tls_files["cert"], self.tls_files["key"])
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(incoming, outgoing, server_side=True)
        done = False
        while not done:
            try:
                tls.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLError as e:
                self.record({"kind": "tls", "made": False, "why": e.reason or str(e)})
                return False
            try:
                data = outgoing.read()
                if data:
                    self.conn.sendall(packets(0x12, data))
                kind, payload = (None, None) if done else self.read_message()
            except OSError as e:
                kind, payload = None, str(e)
            if not done and kind is None:
                self.record({"kind": "tls", "made": False, "why": payload or "the client left"})
                return False
            if not done:
                incoming.write(payload)
        self.record({"kind": "tls", "made": True})
        self.tls = (tls, incoming, outgoing)
        return True

    def hold(self, text):
        """Holds a statement's answer: False when the client's ATTENTION ended the wait (and
        has been answered), True when released or after HOLD_SECONDS."""
        self.record({"kind": "hold", "text": text})
        deadline = time.monotonic() + HOLD_SECONDS
        while time.monotonic() < deadline:
            if RELEASE.is_set():
                RELEASE.clear()
                return True
            readable, _, _ = select.select([self.conn], [], [], 0.02)
            if not readable:
                continue
            kind, _ = self.read_message()
            if kind is None:
                raise OSError("the client went away")
            if kind == 0x06:
                self.record({"kind": "attention", "held": True})
                self.send(done(0xFD, 0x20, 0))
                return False
            self.record({"kind": "unexpected", "type": kind})
        return True

    def answer(self, text, params):
        """The tokens of a statement's answer, its DONE status and row count, by the first
        rule that matches it; None when the client cancelled it while it was held."""
        for rule in self.rules:
            if rule.get("hold") and re.search(rule["match"], text, re.S):
                with self.lock:
                    rule["hold"] = False  # the first statement only
                if not self.hold(text):
                    return None
        for rule in self.rules:
            if "hold" in rule:
                continue
            if re.search(rule["match"], text, re.S) and self.takes(rule.get("args", []), params) \
                    and self.spend(rule):
                break
        else:
            return b"", 0, 0
        if "answers" in rule:  # one after the other, the last one repeated
            with self.lock:  # counted over every session
                turn = rule.get("_turn", 0)
                rule["_turn"] = turn + 1
            rule = rule["answers"][min(turn, len(rule["answers"]) - 1)]
        if "error" in rule:
            number, message = rule["error"]
            return error_token(number, message), 2, 0
        out = b""
        count = rule.get("rowcount", 0)
        if "columns" in rule:
            cols = rule["columns"]
            out += colmetadata(cols)
            for row in rule.get("rows", []):
                out += b"\xD1" + b"".join(column_value(k, v, params, self.blobs)
                                          for (_, k), v in zip(cols, row))
            count = len(rule.get("rows", []))
        return out, 0x10 if ("rowcount" in rule or "columns" in rule) else 0, count

    def spend(self, rule):
        """Whether a rule with "times" has answers left, taking one."""
        if "times" not in rule:
            return True
        with self.lock:
            used = rule.get("_used", 0)
            rule["_used"] = used + 1
        return used < rule["times"]

    @staticmethod
    def takes(args, params):
        """Whether the first parameters hold these values (texts or integers)."""
        if len(params) < len(args):
            return False
        return all(p.get("text", p.get("int")) == a for a, p in zip(args, params))

    def batch(self, payload):
        r = Reader(payload)
        skip_all_headers(r)
        text = r.data[r.at:].decode("utf-16-le")
        self.record({"kind": "batch", "text": text})
        answered = self.answer(text, [])
        if answered is None:
            return
        tokens, status, count = answered
        self.send(tokens + done(0xFD, status, count))

    def rpc(self, payload):
        r = Reader(payload)
        skip_all_headers(r)
        n = r.u16()
        proc = PROCS.get(r.u16(), "proc") if n == 0xFFFF else r.take(n * 2).decode("utf-16-le")
        r.u16()  # option flags
        params = []
        while not r.done():
            params.append(read_param(r))
        entry = {"kind": "rpc", "proc": proc}
        values = params
        if proc == "sp_executesql":
            entry["text"], entry["declared"] = params[0].get("text"), params[1].get("text") \
                if len(params) > 1 else ""
            values = params[2:]
        elif proc == "sp_prepexec":
            entry["declared"], entry["text"] = params[1].get("text"), params[2].get("text")
            values = params[3:]
            handle = len(self.prepared) + 1
            self.prepared[handle] = (entry["text"], entry["declared"])
        elif proc == "sp_prepare":
            entry["declared"], entry["text"] = params[1].get("text"), params[2].get("text")
            values = []
            handle = len(self.prepared) + 1
            self.prepared[handle] = (entry["text"], entry["declared"])
        elif proc == "sp_execute":
            entry["text"], entry["declared"] = self.prepared.get(params[0].get("int"), ("", ""))
            values = params[1:]
        elif proc == "sp_cursoropen":
            entry["text"] = params[1].get("text")
            values = []
        elif proc == "sp_unprepare":
            values = []
        entry["params"] = values
        self.record(entry)
        out = b""
        if proc not in ("sp_prepare", "sp_unprepare"):
            answered = self.answer(entry.get("text") or "", values)
            if answered is None:
                return
            tokens, status, count = answered
            out += tokens + done(0xFF, status | 0x01, count)
        if proc in ("sp_prepexec", "sp_prepare"):
            out += b"\xAC" + struct.pack("<H", 0) + bvar(params[0]["name"]) + b"\x01" + \
                struct.pack("<IH", 0, 0x0001) + b"\x26\x04" + b"\x04" + struct.pack("<i", handle)
        out += b"\x79" + struct.pack("<i", 0) + done(0xFE, 0, 0)
        self.send(out)

    def prelogin(self, payload):
        """Records what the client asks for (its encryption byte, the instance it names)
        and answers with the server's version and the encryption the rules give (2: none
        offered). Returns whether the login goes on."""
        options = {}
        at = 0
        while at < len(payload) and payload[at] != 0xFF:
            token, offset, length = struct.unpack_from(">BHH", payload, at)
            options[token] = payload[offset:offset + length]
            at += 5
        entry = {"kind": "prelogin"}
        if 1 in options:
            entry["encryption"] = options[1][0]
        if 2 in options:
            entry["instance"] = options[2].split(b"\0")[0].decode("latin-1")
        self.record(entry)
        offered = self.encryption
        answer = [(0, struct.pack(">IH", 0x10000000, 0)), (1, bytes([offered]))]
        at = len(answer) * 5 + 1
        head, body = b"", b""
        for token, data in answer:
            head += struct.pack(">BHH", token, at + len(body), len(data))
            body += data
        self.send(head + b"\xFF" + body)
        client = entry.get("encryption")
        if offered == 2 or (offered == 0 and client == 2):
            return True
        # Encryption agreed on: the whole session with ENCRYPT_ON; without a certificate, or
        # for the login alone, this recorder stops here.
        return offered in (1, 3) and client != 2 and self.tls_files is not None and \
            self.handshake()

    def login(self, payload):
        def field(offset):
            at, chars = struct.unpack_from("<HH", payload, offset)
            return payload[at:at + chars * 2]

        def text(offset):
            return field(offset).decode("utf-16-le")

        # LOGIN7 hides the password: each byte's nibbles swapped, then XOR 0xA5.
        password = bytes((((b ^ 0xA5) << 4) & 0xF0) | ((b ^ 0xA5) >> 4) for b in field(44))
        sspi_at, sspi_length = struct.unpack_from("<HH", payload, 78)
        self.record({"kind": "login", "user": text(40), "database": text(68),
                     "password": password.decode("utf-16-le", "replace"),
                     "password_sha256": hashlib.sha256(password).hexdigest(),
                     "server": text(52), "app": text(48), "language": text(64),
                     "integrated": bool(payload[25] & 0x80), "sspi_length": sspi_length,
                     "read_only_intent": bool(payload[26] & 0x20),
                     "tds_version": payload[4:8].hex(), "encrypted": self.tls is not None})
        database = text(68)
        ack_body = b"\x01" + bytes([0x74, 0x00, 0x00, 0x04]) + bvar("Microsoft SQL Server") + \
            bytes([16, 0, 0x10, 0x00])
        out = env_text(1, database or "master", "master") + \
            envchange(7, COLLATION) + env_text(4, str(PACKET_SIZE), str(PACKET_SIZE)) + \
            b"\xAD" + struct.pack("<H", len(ack_body)) + ack_body + done(0xFD, 0, 0, 0)
        self.send(out)

    def transaction(self, payload):
        r = Reader(payload)
        skip_all_headers(r)
        request = r.u16()
        self.record({"kind": "transaction", "request": request})
        out = b""
        descriptor = b"\x01" * 8
        if request == 5:  # begin
            out += envchange(8, descriptor)
        elif request in (7, 8):  # commit, rollback
            out += envchange(9 if request == 7 else 10, b"", descriptor)
        self.send(out + done(0xFD, 0, 0))

    def run(self):
        try:
            while True:
                kind, payload = self.read_message()
                if kind is None:
                    return
                if kind == 0x12:
                    if not self.prelogin(payload):
                        return
                elif kind == 0x10:
                    self.login(payload)
                elif kind == 0x01:
                    self.batch(payload)
                elif kind == 0x03:
                    self.rpc(payload)
                elif kind == 0x0E:
                    self.transaction(payload)
                elif kind == 0x06:
                    self.record({"kind": "attention"})
                    self.send(done(0xFD, 0x20, 0))
                else:
                    self.record({"kind": "unknown", "type": kind})
                    self.send(error_token(50000, "not understood") + done(0xFD, 2, 0))
        except OSError:
            pass
        except Exception as e:  # a request or a rule not understood: recorded, and the
            self.record({"kind": "fault", "what": repr(e)})  # client sees the link go
        finally:
            self.conn.close()


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    blobs = {}
    for name, source in config.get("blobs", {}).items():
        if source.startswith("@"):
            with open(source[1:], "rb") as b:
                blobs[name] = b.read()
        else:
            blobs[name] = bytes.fromhex(source)
    log = open(sys.argv[2], "a", encoding="utf-8")
    lock = threading.Lock()
    host = config.get("host", "127.0.0.1")

    def read_commands():
        for line in sys.stdin:
            if line.strip() == "release":
                RELEASE.set()

    threading.Thread(target=read_commands, daemon=True).start()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind((host, 0))
    server.listen(8)
    port = server.getsockname()[1]
    if "browser" in config:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind((host, 1434))
        threading.Thread(target=browser, args=(udp, config["browser"], port, log, lock),
                         daemon=True).start()
    print("port %d" % port, flush=True)
    while True:
        conn, _ = server.accept()
        session = Session(conn, config.get("rules", []), blobs, log, lock,
                          config.get("encryption", 2), config.get("tls"))
        threading.Thread(target=session.run, daemon=True).start()


def browser(udp, instances, port, log, lock):
    """A SQL Server Browser: answers CLNT_UCAST_INST (0x04, the instance's name) with
    SVR_RESP (0x05, the length, "ServerName;...;InstanceName;...;tcp;port;;")."""
    while True:
        data, peer = udp.recvfrom(4096)
        instance = data[1:].split(b"\0")[0].decode("latin-1") if data[:1] == b"\x04" else ""
        with lock:
            log.write(json.dumps({"kind": "browser", "request": data[:1].hex(),
                                  "instance": instance}) + "\n")
            log.flush()
        answer = instances.get(instance)
        if answer is None:
            continue
        text = ("ServerName;RECORDER;InstanceName;%s;IsClustered;No;Version;16.0.1000.6;"
                % instance)
        text += ("tcp;%d;;" % port) if answer == "tcp" else r"np;\\RECORDER\pipe\query;;"
        body = text.encode("latin-1")
        udp.sendto(b"\x05" + struct.pack("<H", len(body)) + body, peer)


if __name__ == "__main__":
    main()
