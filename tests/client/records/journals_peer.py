# Writes a journals_status in the forms the client reads, with Python's
# own Thrift library, zipfile and base64: json, zip, b64 (padded), b64
# without its padding, b64 of the zip archive.
import base64, io, sys, zipfile
sys.path.insert(0, sys.argv[1])
from thrift.protocol import TJSONProtocol
from thrift.transport import TTransport
from quill.ttypes import journals_status, change_block_tracking_journal, data_checksum

status = journals_status(journals={}, checksums=None)
for i in range(1, 6):
    status.journals[i * 1000003] = change_block_tracking_journal(id=i, first_key=i * 7, latest_key=i * 11,
                                                                 lowest_valid_key=i, loop=i % 2)
out = TTransport.TMemoryBuffer()
status.write(TJSONProtocol.TJSONProtocol(out))
text = out.getvalue()
folder = sys.argv[2]
open(folder + "/json", "wb").write(text)
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(".txt", text)
open(folder + "/zip", "wb").write(buf.getvalue())
open(folder + "/b64", "wb").write(base64.b64encode(text))
open(folder + "/b64_bare", "wb").write(base64.b64encode(text).rstrip(b"="))
open(folder + "/b64_zip", "wb").write(base64.b64encode(buf.getvalue()))
big = io.BytesIO()
with zipfile.ZipFile(big, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(".txt", b"{" + b" " * (65 << 20) + b"}")
open(folder + "/bomb", "wb").write(big.getvalue())
