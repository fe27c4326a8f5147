#!/usr/bin/env python3
"""A small S3 server for the sync tests, on a loopback port.

Path-style buckets with objects kept in memory. It serves what the S3 backend
uses: bucket create, head, location and delete; object put, get (with one byte
range, If-Match, If-None-Match and If-Range), head and delete; ListObjectsV2;
DeleteObjects; multipart create, upload part, list parts, list uploads,
complete and abort. Every request must carry a valid AWS Signature Version 4,
in the Authorization header or as a presigned URL; the signature is recomputed
with botocore's signer, an implementation independent of ours.

Prints "PORT <n>" on its first line once it listens. With --log, writes one
JSON line per request (method, bucket, key, query, range, status, bytes) so a
test can see which requests reached it.
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import json
import os
import sys
import threading
import time
import uuid
import xml.etree.ElementTree as ET
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote, unquote, urlsplit
from xml.sax.saxutils import escape

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

NS = "http://s3.amazonaws.com/doc/2006-03-01/"
MIN_PART_SIZE = 5 * 1024 * 1024
MAX_SKEW = datetime.timedelta(minutes=15)


class S3Error(Exception):
    def __init__(self, status, code, message, headers=None):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message
        self.headers = headers or {}


class Store:
    """Buckets, objects and multipart uploads, behind one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.buckets = {}  # name -> {key: object}
        self.uploads = {}  # upload id -> {bucket, key, parts, initiated}


def http_date(ts):
    return formatdate(ts, usegmt=True)


def iso_date(ts):
    return datetime.datetime.utcfromtimestamp(ts).strftime("%Y-%m-%dT%H:%M:%S.000Z")


def md5_etag(data):
    return '"%s"' % hashlib.md5(data).hexdigest()


def xml_doc(root, body):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<%s xmlns="%s">%s</%s>' % (root, NS, body, root)).encode()


def element(name, value):
    return "<%s>%s</%s>" % (name, escape(str(value)), name)


def split_query(raw):
    """Decoded (name, value) pairs; "+" stays a plus, as S3 reads it."""
    pairs = []
    for field in raw.split("&"):
        if field:
            name, _, value = field.partition("=")
            pairs.append((unquote(name), unquote(value)))
    return pairs


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "OrlimarTestS3/1"

    def log_message(self, fmt, *args):
        pass

    # -- plumbing ---------------------------------------------------------

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if len(body) < length:
            # The client went away mid-body: nothing of it is kept.
            raise ConnectionError("incomplete body")
        return body

    def send(self, status, body=b"", headers=None, content_length=None):
        # Logged before the answer leaves, so a client that has its answer
        # finds the request in the log.
        self.log_request_line(status, len(body))
        self.send_response(status)
        headers = dict(headers or {})
        headers.setdefault("x-amz-request-id", uuid.uuid4().hex[:16].upper())
        if body and "Content-Type" not in headers:
            headers["Content-Type"] = "application/xml"
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if content_length is None else content_length))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def log_request_line(self, status, sent):
        path = self.server.options.log
        if not path:
            return
        entry = {
            "method": self.command,
            "bucket": getattr(self, "bucket", ""),
            "key": getattr(self, "key", ""),
            "query": {k: v for k, v in getattr(self, "params", []) if not k.startswith("X-Amz-")},
            "range": self.headers.get("Range"),
            "status": status,
            "received": getattr(self, "received", 0),
            "sent": sent,
        }
        if getattr(self, "failure", None):
            entry["error"] = self.failure
            entry["raw"] = self.path
        with self.server.log_lock, open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def error(self, err):
        self.failure = "%s: %s" % (err.code, err.message)
        body = xml_doc("Error", element("Code", err.code) + element("Message", err.message)).replace(
            (' xmlns="%s"' % NS).encode(), b""
        )
        self.send(err.status, body, err.headers)

    def dispatch(self):
        self.received = 0
        self.failure = None
        split = urlsplit(self.path)
        self.raw_path, self.raw_query = split.path, split.query
        self.params = split_query(self.raw_query)
        path = unquote(self.raw_path)
        self.bucket, _, self.key = path.lstrip("/").partition("/")
        try:
            body = self.read_body()
            self.received = len(body)
            self.authenticate(body)
            self.route(body)
        except S3Error as err:
            self.error(err)
        except ValueError as err:
            self.error(S3Error(400, "InvalidArgument", str(err)))
        except (ConnectionError, BrokenPipeError):
            self.close_connection = True

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = dispatch

    # -- authentication ---------------------------------------------------

    def authenticate(self, body):
        opts = self.server.options
        query = dict(self.params)
        if "X-Amz-Signature" in query:
            self.check_presigned(query, opts)
        elif self.headers.get("Authorization"):
            self.check_header_signature(body, opts)
        else:
            raise S3Error(403, "AccessDenied", "Anonymous access is not allowed")

    def check_scope(self, credential, amz_date, opts):
        parts = credential.split("/")
        if len(parts) != 5 or parts[4] != "aws4_request" or parts[3] != "s3":
            raise S3Error(400, "AuthorizationHeaderMalformed", "Malformed credential scope")
        if parts[0] != opts.access_key:
            raise S3Error(403, "InvalidAccessKeyId", "The access key does not exist")
        # S3 answers a bucket's location to a request signed for us-east-1,
        # which is how a client without a region finds the bucket's own.
        location = self.command == "GET" and not self.key and "location" in dict(self.params)
        if parts[2] != opts.region and not (location and parts[2] == "us-east-1"):
            raise S3Error(400, "AuthorizationHeaderMalformed", "The region '%s' is wrong; expecting '%s'" % (parts[2], opts.region))
        if parts[1] != amz_date[:8]:
            raise S3Error(403, "SignatureDoesNotMatch", "Credential date does not match X-Amz-Date")
        self.signing_region = parts[2]
        try:
            return datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
        except ValueError:
            raise S3Error(403, "AccessDenied", "Invalid X-Amz-Date")

    def signed_request(self, signed_headers, params):
        names = signed_headers.split(";")
        if "host" not in names:
            raise S3Error(403, "AccessDenied", "The Host header must be signed")
        headers = {}
        for name in names:
            values = self.headers.get_all(name)
            if values is None:
                raise S3Error(403, "AccessDenied", "Signed header %s is missing" % name)
            headers[name] = ",".join(values)
        # S3 signs the path as sent, decoded and encoded once.
        canonical_path = quote(unquote(self.raw_path), safe="/")
        request = AWSRequest(method=self.command, url="http://%s%s" % (headers["host"], canonical_path), headers=headers)
        request.params = params
        return request

    def check_header_signature(self, body, opts):
        header = self.headers["Authorization"]
        if not header.startswith("AWS4-HMAC-SHA256 "):
            raise S3Error(400, "InvalidArgument", "Only AWS4-HMAC-SHA256 is supported")
        fields = dict(p.strip().split("=", 1) for p in header[len("AWS4-HMAC-SHA256 "):].split(",") if "=" in p)
        amz_date = self.headers.get("X-Amz-Date", "")
        when = self.check_scope(fields.get("Credential", ""), amz_date, opts)
        if abs(datetime.datetime.utcnow() - when) > MAX_SKEW:
            raise S3Error(403, "RequestTimeTooSkewed", "The difference between the request time and the server's time is too large")
        content_hash = self.headers.get("x-amz-content-sha256")
        if content_hash is None:
            raise S3Error(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256")
        if "x-amz-content-sha256" not in fields.get("SignedHeaders", "").split(";"):
            raise S3Error(403, "AccessDenied", "x-amz-content-sha256 must be signed")
        if content_hash.startswith("STREAMING-"):
            raise S3Error(501, "NotImplemented", "Streaming payloads are not supported")
        if content_hash != "UNSIGNED-PAYLOAD" and content_hash != hashlib.sha256(body).hexdigest():
            raise S3Error(400, "XAmzContentSHA256Mismatch", "The provided 'x-amz-content-sha256' header does not match what was computed.")
        request = self.signed_request(fields.get("SignedHeaders", ""), self.params)
        signer = S3SigV4Auth(Credentials(opts.access_key, opts.secret_key), "s3", self.signing_region)
        request.context["timestamp"] = amz_date
        canonical = signer.canonical_request(request)
        expected = signer.signature(signer.string_to_sign(request, canonical), request)
        if not hmac.compare_digest(expected, fields.get("Signature", "")):
            raise S3Error(403, "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.")

    def check_presigned(self, query, opts):
        if query.get("X-Amz-Algorithm") != "AWS4-HMAC-SHA256":
            raise S3Error(400, "AuthorizationQueryParametersError", "X-Amz-Algorithm must be AWS4-HMAC-SHA256")
        amz_date = query.get("X-Amz-Date", "")
        when = self.check_scope(query.get("X-Amz-Credential", ""), amz_date, opts)
        try:
            expires = int(query.get("X-Amz-Expires", ""))
        except ValueError:
            raise S3Error(400, "AuthorizationQueryParametersError", "X-Amz-Expires must be a number")
        if not 1 <= expires <= 604800:
            raise S3Error(400, "AuthorizationQueryParametersError", "X-Amz-Expires out of range")
        now = datetime.datetime.utcnow()
        if now > when + datetime.timedelta(seconds=expires):
            raise S3Error(403, "AccessDenied", "Request has expired")
        if when - now > MAX_SKEW:
            raise S3Error(403, "AccessDenied", "Request is not valid yet")
        params = [(k, v) for k, v in self.params if k != "X-Amz-Signature"]
        request = self.signed_request(query.get("X-Amz-SignedHeaders", ""), params)
        signer = S3SigV4QueryAuth(Credentials(opts.access_key, opts.secret_key), "s3", self.signing_region,
                                  expires=expires)
        request.context["timestamp"] = amz_date
        canonical = signer.canonical_request(request)
        expected = signer.signature(signer.string_to_sign(request, canonical), request)
        if not hmac.compare_digest(expected, query["X-Amz-Signature"]):
            raise S3Error(403, "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.")

    # -- routing ----------------------------------------------------------

    def route(self, body):
        q = dict(self.params)
        m = self.command
        if not self.bucket:
            if m == "GET":
                return self.list_buckets()
            raise S3Error(405, "MethodNotAllowed", "Not allowed on the service")
        if not self.key:
            if m == "PUT":
                return self.create_bucket()
            if m == "HEAD":
                return self.head_bucket()
            if m == "DELETE":
                return self.delete_bucket()
            if m == "GET" and "location" in q:
                return self.bucket_location()
            if m == "GET" and "uploads" in q:
                return self.list_uploads(q)
            if m == "GET" and q.get("list-type") == "2":
                return self.list_objects(q)
            if m == "POST" and "delete" in q:
                return self.delete_objects(body)
            raise S3Error(501, "NotImplemented", "This bucket operation is not implemented")
        if m == "PUT" and "uploadId" in q:
            return self.upload_part(q, body)
        if m == "PUT":
            return self.put_object(body)
        if m == "POST" and "uploads" in q:
            return self.create_upload()
        if m == "POST" and "uploadId" in q:
            return self.complete_upload(q, body)
        if m == "GET" and "uploadId" in q:
            return self.list_parts(q)
        if m == "DELETE" and "uploadId" in q:
            return self.abort_upload(q)
        if m in ("GET", "HEAD"):
            return self.get_object()
        if m == "DELETE":
            return self.delete_object()
        raise S3Error(501, "NotImplemented", "This object operation is not implemented")

    def objects(self):
        objects = self.server.store.buckets.get(self.bucket)
        if objects is None:
            raise S3Error(404, "NoSuchBucket", "The specified bucket does not exist")
        return objects

    def upload(self, q):
        upload = self.server.store.uploads.get(q["uploadId"])
        if upload is None or upload["bucket"] != self.bucket or upload["key"] != self.key:
            raise S3Error(404, "NoSuchUpload", "The specified upload does not exist.")
        return upload

    # -- buckets ----------------------------------------------------------

    def list_buckets(self):
        with self.server.store.lock:
            names = sorted(self.server.store.buckets)
        buckets = "".join("<Bucket>%s%s</Bucket>" % (element("Name", n), element("CreationDate", iso_date(0))) for n in names)
        self.send(200, xml_doc("ListAllMyBucketsResult", "<Owner><ID>test</ID></Owner><Buckets>%s</Buckets>" % buckets))

    def create_bucket(self):
        with self.server.store.lock:
            if self.bucket in self.server.store.buckets:
                raise S3Error(409, "BucketAlreadyOwnedByYou", "Your previous request to create the named bucket succeeded")
            self.server.store.buckets[self.bucket] = {}
        self.send(200, headers={"Location": "/" + self.bucket})

    def head_bucket(self):
        with self.server.store.lock:
            self.objects()
        self.send(200, headers={"x-amz-bucket-region": self.server.options.region})

    def delete_bucket(self):
        with self.server.store.lock:
            if self.objects():
                raise S3Error(409, "BucketNotEmpty", "The bucket you tried to delete is not empty")
            del self.server.store.buckets[self.bucket]
        self.send(204)

    def bucket_location(self):
        with self.server.store.lock:
            self.objects()
        region = self.server.options.region
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<LocationConstraint xmlns="%s">%s</LocationConstraint>'
                % (NS, "" if region == "us-east-1" else escape(region))).encode()
        self.send(200, body)

    def list_objects(self, q):
        prefix, delimiter = q.get("prefix", ""), q.get("delimiter", "")
        max_keys = max(0, min(int(q.get("max-keys", "1000")), self.server.options.page_size))
        url_encoded = q.get("encoding-type") == "url"
        after = q.get("start-after", "")
        token = q.get("continuation-token")
        cycle = self.server.options.token_cycle
        if token and not cycle:
            after = base64.urlsafe_b64decode(token.encode()).decode()
        with self.server.store.lock:
            objects = self.objects()
            keys = sorted(k for k in objects if k.startswith(prefix) and k > after)
            rows, prefixes, last, truncated = [], [], None, False
            for k in keys:
                common = None
                if delimiter:
                    cut = k.find(delimiter, len(prefix))
                    if cut >= 0:
                        common = k[: cut + len(delimiter)]
                # The keys of one common prefix are contiguous: a page takes all of them.
                if common is not None and prefixes and prefixes[-1] == common:
                    last = k
                    continue
                if len(rows) + len(prefixes) >= max_keys:
                    truncated = max_keys > 0
                    break
                if common is not None:
                    prefixes.append(common)
                else:
                    rows.append((k, objects[k]))
                last = k
        enc = (lambda s: quote(s, safe="/")) if url_encoded else (lambda s: s)
        out = [element("Name", self.bucket), element("Prefix", enc(prefix)), element("KeyCount", len(rows) + len(prefixes)),
               element("MaxKeys", max_keys), element("IsTruncated", "true" if truncated else "false")]
        if delimiter:
            out.append(element("Delimiter", enc(delimiter)))
        if url_encoded:
            out.append(element("EncodingType", "url"))
        if token:
            out.append(element("ContinuationToken", token))
        if cycle:
            # Every page claims more, and the tokens go round: t0, t1, ... t<n-1>, t0.
            turn = int(token[1:]) + 1 if token else 0
            out[4] = element("IsTruncated", "true")
            out.append(element("NextContinuationToken", "t%d" % (turn % cycle)))
        elif truncated:
            out.append(element("NextContinuationToken", base64.urlsafe_b64encode(last.encode()).decode()))
        for k, obj in rows:
            out.append("<Contents>%s%s%s%s%s</Contents>" % (
                element("Key", enc(k)), element("LastModified", iso_date(obj["modified"])), element("ETag", obj["etag"]),
                element("Size", len(obj["data"])), element("StorageClass", "STANDARD")))
        for p in prefixes:
            out.append("<CommonPrefixes>%s</CommonPrefixes>" % element("Prefix", enc(p)))
        self.send(200, xml_doc("ListBucketResult", "".join(out)))

    def delete_objects(self, body):
        md5 = self.headers.get("Content-MD5")
        if md5 is not None and md5 != base64.b64encode(hashlib.md5(body).digest()).decode():
            raise S3Error(400, "BadDigest", "The Content-MD5 you specified did not match what we received.")
        try:
            root = ET.fromstring(body)
        except ET.ParseError:
            raise S3Error(400, "MalformedXML", "The XML you provided was not well-formed")
        keys = [e.text or "" for e in root.iter() if e.tag.endswith("Key")]
        quiet = any((e.text or "").strip() == "true" for e in root.iter() if e.tag.endswith("Quiet"))
        with self.server.store.lock:
            objects = self.objects()
            for k in keys:
                objects.pop(k, None)
        deleted = "" if quiet else "".join("<Deleted>%s</Deleted>" % element("Key", k) for k in keys)
        self.send(200, xml_doc("DeleteResult", deleted))

    # -- objects ----------------------------------------------------------

    def put_object(self, body):
        md5 = self.headers.get("Content-MD5")
        if md5 is not None and md5 != base64.b64encode(hashlib.md5(body).digest()).decode():
            raise S3Error(400, "BadDigest", "The Content-MD5 you specified did not match what we received.")
        if "x-amz-copy-source" in self.headers:
            raise S3Error(501, "NotImplemented", "Copying is not implemented")
        obj = {"data": body, "etag": md5_etag(body), "modified": time.time(),
               "type": self.headers.get("Content-Type", "binary/octet-stream")}
        with self.server.store.lock:
            self.objects()[self.key] = obj
        self.send(200, headers={"ETag": obj["etag"]})

    def get_object(self):
        with self.server.store.lock:
            obj = self.objects().get(self.key)
        if obj is None:
            raise S3Error(404, "NoSuchKey", "The specified key does not exist.")
        data, etag = obj["data"], obj["etag"]
        headers = {"ETag": etag, "Last-Modified": http_date(obj["modified"]), "Accept-Ranges": "bytes",
                   "Content-Type": obj["type"]}
        if_match = self.headers.get("If-Match")
        if if_match is not None and if_match.strip() not in (etag, "*"):
            raise S3Error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold")
        if_none = self.headers.get("If-None-Match")
        if if_none is not None and if_none.strip() in (etag, "*"):
            return self.send(304, headers={"ETag": etag})
        wanted = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if wanted and if_range is not None and if_range.strip() != etag:
            wanted = None
        if wanted and wanted.startswith("bytes=") and "," not in wanted:
            first, _, last = wanted[len("bytes="):].partition("-")
            size = len(data)
            try:
                if first == "":
                    start, end = max(0, size - int(last)), size - 1
                else:
                    start = int(first)
                    end = size - 1 if last == "" else min(int(last), size - 1)
            except ValueError:
                start, end = 0, size - 1
                wanted = None
            if wanted:
                if start >= size or start > end:
                    raise S3Error(416, "InvalidRange", "The requested range is not satisfiable",
                                  {"Content-Range": "bytes */%d" % size})
                headers["Content-Range"] = "bytes %d-%d/%d" % (start, end, size)
                part = data[start:end + 1]
                return self.send(206, part, headers, content_length=len(part))
        self.send(200, data, headers, content_length=len(data))

    def delete_object(self):
        with self.server.store.lock:
            self.objects().pop(self.key, None)
        self.send(204)

    # -- multipart uploads --------------------------------------------------

    def create_upload(self):
        upload_id = uuid.uuid4().hex + uuid.uuid4().hex
        with self.server.store.lock:
            self.objects()
            self.server.store.uploads[upload_id] = {"bucket": self.bucket, "key": self.key, "parts": {},
                                                    "initiated": time.time()}
        self.send(200, xml_doc("InitiateMultipartUploadResult", element("Bucket", self.bucket) +
                               element("Key", self.key) + element("UploadId", upload_id)))

    def upload_part(self, q, body):
        try:
            number = int(q.get("partNumber", ""))
        except ValueError:
            number = 0
        if not 1 <= number <= 10000:
            raise S3Error(400, "InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive")
        etag = md5_etag(body)
        with self.server.store.lock:
            upload = self.upload(q)
            if number in self.server.fail_parts:
                self.server.fail_parts.discard(number)
                raise S3Error(500, "InternalError", "We encountered an internal error. Please try again.")
            upload["parts"][number] = {"data": body, "etag": etag, "modified": time.time()}
        self.send(200, headers={"ETag": etag})

    def list_parts(self, q):
        max_parts = max(0, min(int(q.get("max-parts", "1000")), self.server.options.page_size))
        marker = int(q.get("part-number-marker", "0") or 0)
        with self.server.store.lock:
            parts = sorted((n, p) for n, p in self.upload(q)["parts"].items() if n > marker)
        page, truncated = parts[:max_parts], len(parts) > max_parts
        out = [element("Bucket", self.bucket), element("Key", self.key), element("UploadId", q["uploadId"]),
               element("PartNumberMarker", marker), element("MaxParts", max_parts),
               element("IsTruncated", "true" if truncated else "false")]
        if page:
            out.append(element("NextPartNumberMarker", page[-1][0]))
        for n, p in page:
            out.append("<Part>%s%s%s%s</Part>" % (element("PartNumber", n), element("LastModified", iso_date(p["modified"])),
                                                  element("ETag", p["etag"]), element("Size", len(p["data"]))))
        self.send(200, xml_doc("ListPartsResult", "".join(out)))

    def list_uploads(self, q):
        prefix = q.get("prefix", "")
        with self.server.store.lock:
            self.objects()
            uploads = sorted((u["key"], uid, u["initiated"]) for uid, u in self.server.store.uploads.items()
                             if u["bucket"] == self.bucket and u["key"].startswith(prefix))
        rows = "".join("<Upload>%s%s%s</Upload>" % (element("Key", k), element("UploadId", uid),
                                                     element("Initiated", iso_date(t))) for k, uid, t in uploads)
        self.send(200, xml_doc("ListMultipartUploadsResult", element("Bucket", self.bucket) + element("Prefix", prefix) +
                               element("IsTruncated", "false") + rows))

    def complete_upload(self, q, body):
        try:
            root = ET.fromstring(body)
        except ET.ParseError:
            raise S3Error(400, "MalformedXML", "The XML you provided was not well-formed")
        wanted = []
        for part in root:
            if not part.tag.endswith("Part"):
                continue
            fields = {child.tag.split("}")[-1]: (child.text or "").strip() for child in part}
            try:
                wanted.append((int(fields.get("PartNumber", "")), fields.get("ETag", "")))
            except ValueError:
                raise S3Error(400, "MalformedXML", "Bad part number")
        if not wanted:
            raise S3Error(400, "MalformedXML", "No parts")
        if [n for n, _ in wanted] != sorted({n for n, _ in wanted}):
            raise S3Error(400, "InvalidPartOrder", "The list of parts was not in ascending order.")
        with self.server.store.lock:
            upload = self.upload(q)
            chosen = []
            for i, (n, etag) in enumerate(wanted):
                part = upload["parts"].get(n)
                if part is None or part["etag"].strip('"') != etag.strip('"'):
                    raise S3Error(400, "InvalidPart", "One or more of the specified parts could not be found.")
                if i < len(wanted) - 1 and len(part["data"]) < MIN_PART_SIZE:
                    raise S3Error(400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed size")
                chosen.append(part)
            data = b"".join(p["data"] for p in chosen)
            digest = hashlib.md5(b"".join(bytes.fromhex(p["etag"].strip('"')) for p in chosen)).hexdigest()
            etag = '"%s-%d"' % (digest, len(chosen))
            self.objects()[self.key] = {"data": data, "etag": etag, "modified": time.time(), "type": "binary/octet-stream"}
            del self.server.store.uploads[q["uploadId"]]
        self.send(200, xml_doc("CompleteMultipartUploadResult", element("Location", "/%s/%s" % (self.bucket, self.key)) +
                               element("Bucket", self.bucket) + element("Key", self.key) + element("ETag", etag)))

    def abort_upload(self, q):
        with self.server.store.lock:
            self.upload(q)
            del self.server.store.uploads[q["uploadId"]]
        self.send(204)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="0: any free port")
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret-key", required=True)
    parser.add_argument("--region", default="us-east-1")
    parser.add_argument("--bucket", action="append", default=[], help="a bucket that exists from the start")
    parser.add_argument("--object", action="append", default=[],
                        help="a key of the first bucket that holds one byte from the start (any bytes a client "
                             "could not send, such as dot segments)")
    parser.add_argument("--fail-part", type=int, action="append", default=[],
                        help="the first upload of this part number answers 500")
    parser.add_argument("--page-size", type=int, default=1000,
                        help="the most keys or parts one listing page holds (S3: 1000)")
    parser.add_argument("--token-cycle", type=int, default=0,
                        help="object listings hand out continuation tokens that repeat after this many pages")
    parser.add_argument("--log", help="append one JSON line per request to this file")
    parser.add_argument("--exit-with-stdin", action="store_true",
                        help="stop when standard input closes, so the server never outlives its test")
    options = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    server.daemon_threads = True
    server.options = options
    server.store = Store()
    server.log_lock = threading.Lock()
    server.fail_parts = set(options.fail_part)
    for name in options.bucket:
        server.store.buckets[name] = {}
    for key in options.object:
        server.store.buckets[options.bucket[0]][key] = {"data": b"x", "etag": md5_etag(b"x"), "modified": time.time(),
                                                       "type": "binary/octet-stream"}
    if options.exit_with_stdin:
        def watch():
            while sys.stdin.buffer.read(4096):
                pass
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
