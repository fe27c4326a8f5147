#!/usr/bin/env python3
"""Checks the S3 test server with an independent client, the AWS CLI."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
# Debian's AWS CLI, whatever else PATH offers.
AWS = os.environ.get("ORLIMAR_AWS_CLI", "/usr/bin/aws")
ACCESS, SECRET, REGION = "AKIDTESTSERVER", "test/secret+key", "eu-central-1"


class S3ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="s3-server-test-")
        cls.log = os.path.join(cls.dir, "requests.log")
        cls.server = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "s3_server.py"), "--access-key", ACCESS, "--secret-key", SECRET,
             "--region", REGION, "--bucket", "vault", "--log", cls.log, "--exit-with-stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = cls.server.stdout.readline()
        if not line.startswith("PORT "):
            cls.server.kill()
            raise RuntimeError("server did not start: %r" % line)
        cls.endpoint = "http://127.0.0.1:%d" % int(line.split()[1])
        config = os.path.join(cls.dir, "config")
        with open(config, "w") as f:
            f.write("[default]\ns3 =\n  addressing_style = path\n")
        cls.env = dict(os.environ, AWS_ACCESS_KEY_ID=ACCESS, AWS_SECRET_ACCESS_KEY=SECRET, AWS_DEFAULT_REGION=REGION,
                       AWS_CONFIG_FILE=config, AWS_SHARED_CREDENTIALS_FILE=os.devnull, AWS_EC2_METADATA_DISABLED="true",
                       AWS_PAGER="", HOME=cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        cls.server.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def aws(self, *args, ok=True, env=None):
        run = subprocess.run([AWS, "--endpoint-url", self.endpoint, *args], env=env or self.env,
                             capture_output=True, text=True, timeout=120)
        if ok and run.returncode != 0:
            self.fail("aws %s failed: %s" % (" ".join(args), run.stderr))
        return run

    def api(self, *args):
        out = self.aws("s3api", *args, "--output", "json").stdout
        return json.loads(out) if out.strip() else {}

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def requests(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def test_objects_round_trip_with_ranges_listing_and_deletion(self):
        self.aws("s3", "mb", "s3://made")
        data = bytes(range(256)) * 40
        self.aws("s3", "cp", self.file("small", data), "s3://made/dir/a b+c.bin")
        many = os.path.join(self.dir, "many")
        os.makedirs(many)
        for i in range(5):
            with open(os.path.join(many, str(i)), "wb") as f:
                f.write(b"x" * i)
        self.aws("s3", "sync", many, "s3://made/many/")
        self.assertEqual(self.api("head-object", "--bucket", "made", "--key", "dir/a b+c.bin")["ContentLength"], len(data))

        part = os.path.join(self.dir, "part")
        self.api("get-object", "--bucket", "made", "--key", "dir/a b+c.bin", "--range", "bytes=2-5", part)
        with open(part, "rb") as f:
            self.assertEqual(f.read(), data[2:6])

        listed = self.api("list-objects-v2", "--bucket", "made", "--page-size", "2")
        self.assertEqual(sorted(o["Key"] for o in listed["Contents"]),
                         ["dir/a b+c.bin"] + ["many/%d" % i for i in range(5)])
        self.assertGreaterEqual(sum(1 for r in self.requests() if r["query"].get("list-type") == "2"), 3)
        folders = self.api("list-objects-v2", "--bucket", "made", "--delimiter", "/", "--page-size", "1")
        self.assertEqual([p["Prefix"] for p in folders["CommonPrefixes"]], ["dir/", "many/"])
        top = self.aws("s3", "ls", "s3://made/").stdout
        self.assertIn("PRE dir/", top)
        self.assertIn("PRE many/", top)

        self.aws("s3", "rm", "--recursive", "s3://made/many/")
        self.aws("s3", "rm", "s3://made/dir/a b+c.bin")
        self.assertNotIn("Contents", self.api("list-objects-v2", "--bucket", "made"))
        missing = self.aws("s3api", "head-object", "--bucket", "made", "--key", "dir/a b+c.bin", ok=False)
        self.assertNotEqual(missing.returncode, 0)
        self.assertIn("404", missing.stderr)

    def test_cli_multipart_copy(self):
        data = os.urandom(17 * 1024 * 1024 + 3)
        self.aws("s3", "cp", self.file("big", data), "s3://vault/big.bin")
        back = os.path.join(self.dir, "big.back")
        self.aws("s3", "cp", "s3://vault/big.bin", back)
        with open(back, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())
        parts = [r for r in self.requests() if r["key"] == "big.bin" and r["method"] == "PUT" and "partNumber" in r["query"]]
        self.assertEqual(len(parts), 3)
        self.assertTrue(all(r["status"] == 200 for r in parts))

    def test_multipart_api(self):
        key = "orlimar/up.bin"
        upload = self.api("create-multipart-upload", "--bucket", "vault", "--key", key)["UploadId"]
        first = self.file("p1", b"a" * (5 * 1024 * 1024))
        second = self.file("p2", b"b")
        etag1 = self.api("upload-part", "--bucket", "vault", "--key", key, "--upload-id", upload, "--part-number", "1",
                         "--body", first)["ETag"]
        etag2 = self.api("upload-part", "--bucket", "vault", "--key", key, "--upload-id", upload, "--part-number", "2",
                         "--body", second)["ETag"]
        # One part per page: the CLI follows NextPartNumberMarker.
        parts = self.api("list-parts", "--bucket", "vault", "--key", key, "--upload-id", upload, "--page-size", "1")
        self.assertEqual([(p["PartNumber"], p["ETag"], p["Size"]) for p in parts["Parts"]],
                         [(1, etag1, 5 * 1024 * 1024), (2, etag2, 1)])
        markers = [r["query"].get("part-number-marker") for r in self.requests() if r["query"].get("uploadId") == upload
                   and r["method"] == "GET"]
        self.assertEqual(markers[:2], [None, "1"])
        uploads = self.api("list-multipart-uploads", "--bucket", "vault")
        self.assertIn(upload, [u["UploadId"] for u in uploads["Uploads"]])

        wrong = json.dumps({"Parts": [{"PartNumber": 1, "ETag": etag2}, {"PartNumber": 2, "ETag": etag2}]})
        refused = self.aws("s3api", "complete-multipart-upload", "--bucket", "vault", "--key", key, "--upload-id", upload,
                           "--multipart-upload", wrong, ok=False)
        self.assertIn("InvalidPart", refused.stderr)
        right = json.dumps({"Parts": [{"PartNumber": 1, "ETag": etag1}, {"PartNumber": 2, "ETag": etag2}]})
        self.api("complete-multipart-upload", "--bucket", "vault", "--key", key, "--upload-id", upload,
                 "--multipart-upload", right)
        self.assertEqual(self.api("head-object", "--bucket", "vault", "--key", key)["ContentLength"], 5 * 1024 * 1024 + 1)

        other = self.api("create-multipart-upload", "--bucket", "vault", "--key", key)["UploadId"]
        self.aws("s3api", "abort-multipart-upload", "--bucket", "vault", "--key", key, "--upload-id", other)
        self.assertNotIn(other, [u["UploadId"] for u in self.api("list-multipart-uploads", "--bucket", "vault").get("Uploads", [])])
        again = self.aws("s3api", "abort-multipart-upload", "--bucket", "vault", "--key", key, "--upload-id", other, ok=False)
        self.assertIn("NoSuchUpload", again.stderr)

    def test_signatures_are_checked(self):
        self.aws("s3", "cp", self.file("signed", b"signed bytes"), "s3://vault/signed.txt")
        bad = self.aws("s3api", "head-object", "--bucket", "vault", "--key", "signed.txt", ok=False,
                       env=dict(self.env, AWS_SECRET_ACCESS_KEY="not-the-secret"))
        self.assertIn("403", bad.stderr)
        put = self.aws("s3", "cp", self.file("x", b"x"), "s3://vault/x", ok=False,
                       env=dict(self.env, AWS_SECRET_ACCESS_KEY="not-the-secret"))
        self.assertIn("SignatureDoesNotMatch", put.stderr)
        wrong_region = self.aws("s3api", "head-bucket", "--bucket", "vault", ok=False,
                                env=dict(self.env, AWS_DEFAULT_REGION="us-west-2"))
        self.assertNotEqual(wrong_region.returncode, 0)

        # A link valid long enough for a loaded machine, and one that has
        # surely run out after its second: no outcome depends on how fast the
        # command line starts.
        url = self.aws("s3", "presign", "s3://vault/signed.txt", "--expires-in", "600").stdout.strip()
        with urllib.request.urlopen(url) as reply:
            self.assertEqual(reply.read(), b"signed bytes")
        for tampered in (url.replace("signed.txt", "x"), url.replace("X-Amz-Expires=600", "X-Amz-Expires=601")):
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(tampered)
            self.assertEqual(refused.exception.code, 403)
        short = self.aws("s3", "presign", "s3://vault/signed.txt", "--expires-in", "1").stdout.strip()
        time.sleep(2)
        with self.assertRaises(urllib.error.HTTPError) as expired:
            urllib.request.urlopen(short)
        self.assertEqual(expired.exception.code, 403)
        self.assertIn(b"expired", expired.exception.read())


if __name__ == "__main__":
    if not os.access(AWS, os.X_OK):
        print("%s is missing (scripts/bootstrap installs awscli)" % AWS)
        sys.exit(77)
    unittest.main()
