#!/usr/bin/env bash
# Writes the encrypted test PDFs in this folder (needs python3 and qpdf).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
tmp="$(mktemp -d)"; trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp/plain.pdf" <<'PY'
import sys
objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>"]
body = b"0 g 50 25 50 50 re f"
objs.append(b"<< /Length %d >>\nstream\n" % len(body) + body + b"\nendstream")
out = bytearray(b"%PDF-1.7\n"); offs = []
for i, o in enumerate(objs, 1):
    offs.append(len(out)); out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
x = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
for o in offs: out += b"%010d 00000 n \n" % o
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, x)
open(sys.argv[1], "wb").write(out)
PY
qpdf --static-id --encrypt user1 owner1 256 -- "$tmp/plain.pdf" locked_aes256.pdf
qpdf --static-id --allow-weak-crypto --encrypt user1 owner1 40 -- "$tmp/plain.pdf" locked_rc4_40.pdf
qpdf --static-id --encrypt "" owner1 256 -- "$tmp/plain.pdf" owner_only.pdf
