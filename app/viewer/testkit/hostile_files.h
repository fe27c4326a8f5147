/*
 * Builds a corpus of damaged and oversized media and document files on disk and hands back their
 * paths, so that tests can feed them to decoders and parsers. The work is split in two: an
 * embedded Python script writes the files, and one inline function runs it and turns its output
 * into paths. The link between them is the script's standard output, which carries one file name
 * per line and nothing else, printed only after the last file is written. The result is therefore
 * all or nothing: the full set, or an empty list. Nothing is cached, so each call runs the tools
 * and writes everything again.
 */
#pragma once

// A set of hostile files made at test time by ffmpeg, ImageMagick, heif-enc
// and python: MP4s whose sample tables claim 2^32-1 entries or samples, a
// truncated MP4, Matroska files with impossible element sizes, a JPEG frame
// header of 65000 x 65000, EXIF and ICC floods, PNGs with a 512 MB zTXt, a
// 256 MB iCCP and 20000 x 20000 pixels, a truncated HEIC and one whose
// image claims 60000 x 60000, and CSV and text bombs.
//
//   const QStringList files = orlimar::testing::makeHostileFiles(dir.path());

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace orlimar::testing {

// The raw string passes escapes such as \xff to Python untouched, so the text must never contain
// its closing delimiter. Patches overwrite bytes in place and keep the file's length, so later
// offsets still hold. patch_tables raises either the tables' entry counts or, with per_entry, only
// the sample count of the first stts run; stsz is changed both ways. huge_size keeps the width of
// the size field: a first byte of 0x84 means length 1, so 126 with the marker bit gives 0xFE. Only
// names passed to write() are reported; intermediates stay in .work.
inline constexpr char kHostileFilesScript[] = R"py(
import os, struct, subprocess, sys, zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
tmp = os.path.join(out, '.work')
os.makedirs(tmp, exist_ok=True)
made = []


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write(name, data):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
    made.append(name)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


# ---- videos: sample tables that claim 2^32-1 entries, broken EBML sizes
def boxes(data, start, end):
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack('>I4s', data[pos:pos + 8])
        head = 8
        if size == 1:
            size = struct.unpack('>Q', data[pos + 8:pos + 16])[0]
            head = 16
        elif size == 0:
            size = end - pos
        if size < head or pos + size > end:
            return
        yield kind, pos, pos + head, pos + size
        pos += size


def patch_tables(data, per_entry):
    data = bytearray(data)

    def walk(start, end):
        for kind, box, body, stop in list(boxes(data, start, end)):
            if kind in (b'moov', b'trak', b'mdia', b'minf', b'stbl'):
                walk(body, stop)
            elif kind == b'stsz':
                data[body + 8:body + 12] = b'\xff\xff\xff\xff'
            elif kind in (b'stco', b'stsc', b'stss', b'ctts'):
                if not per_entry:
                    data[body + 4:body + 8] = b'\xff\xff\xff\xff'
            elif kind == b'stts':
                if per_entry:
                    data[body + 8:body + 12] = b'\xff\xff\xff\xff'
                else:
                    data[body + 4:body + 8] = b'\xff\xff\xff\xff'
    walk(0, len(data))
    return bytes(data)


clip = os.path.join(tmp, 'clip.mp4')
run('ffmpeg', '-v', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', 'testsrc2=duration=2:size=320x240:rate=25',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', clip)
mp4 = read(clip)
write('tables-count.mp4', patch_tables(mp4, False))
write('tables-samples.mp4', patch_tables(mp4, True))
write('truncated.mp4', mp4[:len(mp4) * 2 // 5])

mkvpath = os.path.join(tmp, 'clip.mkv')
run('ffmpeg', '-v', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', 'testsrc2=duration=2:size=320x240:rate=25',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', mkvpath)
mkv = bytearray(read(mkvpath))


def huge_size(data, at):
    first = data[at]
    length = 1
    while length <= 8 and not first & (0x80 >> (length - 1)):
        length += 1
    if length > 8:
        return
    value = (1 << (7 * length)) - 2  # the largest size that is not "unknown"
    data[at:at + length] = (value | (1 << (7 * length))).to_bytes(length, 'big')


whole = bytearray(mkv)
for ident in (b'\x1f\x43\xb6\x75', b'\xa3', b'\x1c\x53\xbb\x6b'):
    pos = mkv.find(ident)
    count = 0
    while pos >= 0 and count < 64:
        if pos + len(ident) < len(mkv):
            huge_size(mkv, pos + len(ident))
        pos = mkv.find(ident, pos + len(ident) + 1)
        count += 1
write('ebml.mkv', bytes(mkv))
for ident in (b'\x18\x53\x80\x67', b'\x16\x54\xae\x6b', b'\x11\x4d\x9b\x74', b'\x15\x49\xa9\x66'):
    pos = whole.find(ident)
    if pos >= 0:
        huge_size(whole, pos + len(ident))
write('ebml-tracks.mkv', bytes(whole))

# ---- photos
base = os.path.join(tmp, 'base.jpg')
run('convert', '-size', '640x480', 'plasma:fractal', '-quality', '85', base)
jpeg = read(base)


def segments(data):
    pos = 2
    while pos + 4 <= len(data) and data[pos] == 0xFF:
        marker = data[pos + 1]
        length = struct.unpack('>H', data[pos + 2:pos + 4])[0]
        yield marker, pos, pos + 2 + length
        if marker == 0xDA:
            return
        pos += 2 + length


def segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack('>H', len(payload) + 2) + payload


# A frame header that claims 65000 x 65000 pixels over a few kilobytes of data.
bomb = bytearray(jpeg)
for marker, start, end in segments(jpeg):
    if marker in (0xC0, 0xC1, 0xC2):
        bomb[start + 5:start + 9] = struct.pack('>HH', 65000, 65000)
write('huge-frame.jpg', bytes(bomb))


# An EXIF block whose first directory holds 4000 entries and points back at
# itself, then 400 more full EXIF segments.
def tiff_flood():
    entries = 4000
    ifd = struct.pack('>H', entries)
    for i in range(entries):
        ifd += struct.pack('>HHII', 0x010E if i % 2 else 0x8769, 2 if i % 2 else 4, 60000 if i % 2 else 1, 8)
    ifd += struct.pack('>I', 8)  # the next directory is this one again
    return b'MM\x00\x2a' + struct.pack('>I', 8) + ifd


exif = b'Exif\x00\x00' + tiff_flood()
exif = exif[:65533]
flood = segment(0xE1, exif) * 400
write('exif-flood.jpg', jpeg[:2] + flood + jpeg[2:])

# An ICC profile of 16 MB in 255 pieces whose header claims 100,000 tags.
icc = bytearray(255 * 65000)
icc[0:4] = struct.pack('>I', len(icc))
icc[36:40] = b'acsp'
icc[128:132] = struct.pack('>I', 100000)
for i in range(100000):
    at = 132 + i * 12
    if at + 12 > len(icc):
        break
    icc[at:at + 12] = b'rTRC' + struct.pack('>II', 128, len(icc) - 128)
pieces = b''.join(segment(0xE2, b'ICC_PROFILE\x00' + bytes([i + 1, 255]) + bytes(icc[i * 65000:(i + 1) * 65000]))
                  for i in range(255))
write('icc-flood.jpg', jpeg[:2] + pieces + jpeg[2:])


def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff)


def zeros_compressed(size):
    c = zlib.compressobj(9)
    block = bytes(1 << 20)
    parts = [c.compress(block) for _ in range(size >> 20)]
    parts.append(c.flush())
    return b''.join(parts)


small = os.path.join(tmp, 'small.png')
run('convert', '-size', '320x240', 'plasma:fractal', small)
png = read(small)
head, rest = png[:33], png[33:]  # the signature and IHDR
write('ztxt.png', head + chunk(b'zTXt', b'Comment\x00\x00' + zeros_compressed(512 << 20)) +
      chunk(b'tEXt', b'Comment\x00' + b'x' * (16 << 20)) + rest)
write('iccp.png', head + chunk(b'iCCP', b'icc\x00\x00' + zeros_compressed(256 << 20)) + rest)

# 20000 x 20000 grey pixels from a few hundred kilobytes.
ihdr = struct.pack('>IIBBBBB', 20000, 20000, 8, 0, 0, 0, 0)
c = zlib.compressobj(9)
row = bytes(20001)
idat = b''.join(c.compress(row) for _ in range(20000)) + c.flush()
write('bomb.png', b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', idat) + chunk(b'IEND', b''))

heic = os.path.join(tmp, 'base.heic')
run('heif-enc', '-q', '50', '-o', heic, base)
data = read(heic)
write('truncated.heic', data[:len(data) // 2])
grid = bytearray(data)
pos = grid.find(b'ispe')
while pos >= 0:
    grid[pos + 8:pos + 16] = struct.pack('>II', 60000, 60000)
    pos = grid.find(b'ispe', pos + 4)
write('huge-grid.heic', bytes(grid))

# ---- documents
write('wide.csv', b'x,' * 1_000_000 + b'\n')
write('tall.csv', b'a,b\n' * 5_000_000)
write('line.txt', b'y' * (50 << 20))

print('\n'.join(made))
)py";

// The files' paths in dir (made there), or none when a tool failed.
inline QStringList makeHostileFiles(const QString& dir) {
  // A local object ties the child to this call: on the early return after a timeout, the
  // destructor kills python and waits for it to end.
  QProcess python;
  // Only standard error is forwarded, so a Python traceback appears in the test's own output while
  // standard output stays captured for the name list. Merging the two channels would turn warnings
  // into file names.
  python.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // With -c, Python puts the next argument in sys.argv[1], which the script reads as its output
  // directory. No shell is involved, so neither the script nor a path with spaces needs quoting. A
  // relative dir means the same place on both sides, because the child inherits the working
  // directory.
  python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(kHostileFilesScript), dir});
  // The wait comes first because the exit status and code mean something only once the process has
  // ended; it allows 300000 ms, five minutes, and also fails when python3 can't be started. The
  // script runs its tools with check=True, so a missing or failing tool raises an exception and
  // gives a nonzero exit code. Files written before the failure stay in dir, although none are
  // returned.
  if (!python.waitForFinished(300000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0)
    return {};
  QStringList files;
  // The script's print ends with a newline, so splitting leaves an empty last part; without
  // SkipEmptyParts that part would become the path of dir itself. Trimming removes the carriage
  // return left where Python ends lines with \r\n.
  for (const QString& name : QString::fromUtf8(python.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
    files << QDir(dir).filePath(name.trimmed());
  // The paths follow the order in which the script wrote the files, from tables-count.mp4 to
  // line.txt, and are absolute only if dir is.
  return files;
}

}  // namespace orlimar::testing
