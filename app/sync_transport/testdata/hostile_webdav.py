#!/usr/bin/env python3
"""A hostile HTTP/WebDAV server for the sync transport tests.

Listens on 127.0.0.1 at the port given as the first argument (0 picks one)
and prints the port on its first line. What it does depends on the path:

  /stall/...       headers and 10 of 100 bytes, then silence
  /sink/...        reads nothing and never answers
  /reset/...       headers and half the body, then a connection reset
  /short/...       headers for 100 bytes, 40 bytes, then a clean close
  /gzip/...        a body declared with "Content-Encoding: gzip"
  /missing/...     404
  /bytes/<n>       n bytes of "x" (with Content-Length)
  /chunked/<n>     n bytes of "x" without Content-Length
  /away/...        302 to another host (127.0.0.2)
  /loop/...        302 to itself, for ever
  /authint/...     401 with a Digest challenge that offers only auth-int
  /basic/...       401 with a Basic challenge
  PROPFIND /evil/  a listing with names that try to leave the collection
  PROPFIND /dtd/   a listing with a document type and an entity
  PROPFIND /flood/ a listing without end (stops after 64 MiB or when the
                   client hangs up)
Every request line is appended to the log file given as the second argument.
"""
import socket
import struct
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = sys.argv[2] if len(sys.argv) > 2 else None

EVIL = b"""<?xml version="1.0" encoding="utf-8"?>
<d:multistatus xmlns:d="DAV:">
<d:response><d:href>/evil/objects/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop></d:propstat></d:response>
<d:response><d:href>/evil/objects/..</d:href><d:propstat><d:prop><d:resourcetype/><d:getcontentlength>1</d:getcontentlength></d:prop></d:propstat></d:response>
<d:response><d:href>/evil/objects/a%5Cb</d:href><d:propstat><d:prop><d:resourcetype/><d:getcontentlength>1</d:getcontentlength></d:prop></d:propstat></d:response>
<d:response><d:href>/evil/objects/x%2F..%2F..%2Fetc</d:href><d:propstat><d:prop><d:resourcetype/><d:getcontentlength>1</d:getcontentlength></d:prop></d:propstat></d:response>
<d:response><d:href>/evil/objects/ctl%01x</d:href><d:propstat><d:prop><d:resourcetype/><d:getcontentlength>1</d:getcontentlength></d:prop></d:propstat></d:response>
<d:response><d:href>/evil/objects/good.pvf</d:href><d:propstat><d:prop><d:resourcetype/><d:getcontentlength>7</d:getcontentlength></d:prop></d:propstat></d:response>
</d:multistatus>
"""

DTD = b"""<?xml version="1.0"?>
<!DOCTYPE d:multistatus [<!ENTITY x SYSTEM "file:///etc/passwd">]>
<d:multistatus xmlns:d="DAV:"><d:response><d:href>&x;</d:href></d:response></d:multistatus>
"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def note(self):
        if LOG:
            with open(LOG, "a") as f:
                f.write("%s %s %s\n" % (self.command, self.path, self.headers.get("Range", "-")))

    def head(self, status, length=None, extra=()):
        self.send_response(status)
        if length is not None:
            self.send_header("Content-Length", str(length))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()

    def body_of(self):
        n = int(self.headers.get("Content-Length", "0") or 0)
        if n:
            self.rfile.read(n)

    def handle_any(self):
        self.note()
        if self.path.startswith("/sink/"):
            time.sleep(30)
            return
        self.body_of()
        p = self.path
        host = self.headers.get("Host", "")
        if p.startswith("/stall/"):
            self.head(200, 100, [("ETag", '"s"')])
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(30)
        elif p.startswith("/reset/"):
            self.head(200, 200000, [("ETag", '"r"')])
            self.wfile.write(b"x" * 100000)
            self.wfile.flush()
            time.sleep(0.2)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
        elif p.startswith("/short/"):
            self.head(200, 100, [("Connection", "close")])
            self.wfile.write(b"x" * 40)
            self.close_connection = True
        elif p.startswith("/gzip/"):
            self.head(200, 4, [("Content-Encoding", "gzip")])
            self.wfile.write(b"abcd")
        elif p.startswith("/bytes/"):
            n = int(p.split("/")[2])
            self.head(200, n)
            self.wfile.write(b"x" * n)
        elif p.startswith("/chunked/"):
            n = int(p.split("/")[2])
            self.head(200, None, [("Connection", "close")])
            self.wfile.write(b"x" * n)
            self.close_connection = True
        elif p.startswith("/away/"):
            self.head(302, 0, [("Location", "http://127.0.0.2:%d%s" % (self.server.server_port, p))])
        elif p.startswith("/loop/"):
            self.head(302, 0, [("Location", p)])
        elif p.startswith("/authint/"):
            self.head(401, 0, [("WWW-Authenticate", 'Digest realm="r", nonce="n", qop="auth-int"')])
        elif p.startswith("/basic/"):
            self.head(401, 0, [("WWW-Authenticate", 'Basic realm="r"')])
        elif self.command == "PROPFIND" and p.startswith("/evil/"):
            self.head(207, len(EVIL), [("Content-Type", "application/xml")])
            self.wfile.write(EVIL)
        elif self.command == "PROPFIND" and p.startswith("/flood/"):
            self.head(207, None, [("Content-Type", "application/xml"), ("Connection", "close")])
            self.close_connection = True
            try:
                self.wfile.write(b'<?xml version="1.0" encoding="utf-8"?>\n<d:multistatus xmlns:d="DAV:">\n')
                sent = 0
                n = 0
                while sent < 64 << 20:
                    entry = (b"<d:response><d:href>/flood/objects/f%08d.pvf</d:href><d:propstat><d:prop>"
                             b"<d:resourcetype/><d:getcontentlength>1</d:getcontentlength></d:prop>"
                             b"</d:propstat></d:response>\n" % n)
                    self.wfile.write(entry)
                    sent += len(entry)
                    n += 1
            except (BrokenPipeError, ConnectionResetError):
                pass
        elif self.command == "PROPFIND" and p.startswith("/dtd/"):
            self.head(207, len(DTD), [("Content-Type", "application/xml")])
            self.wfile.write(DTD)
        else:
            self.head(404, 0)

    do_GET = do_PUT = do_OPTIONS = do_PROPFIND = do_MKCOL = do_MOVE = do_DELETE = handle_any


server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0), Handler)
server.daemon_threads = True
print(server.server_port, flush=True)
server.serve_forever()
