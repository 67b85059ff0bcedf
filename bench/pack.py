# The same packing in Python: template head, whole payload, closing line.
import sys
template = memoryview(open(sys.argv[1], "rb").read())
payload = open(sys.argv[2], "rb").read()
m = template.obj.find(b"Content-ID: <Game>\r\n\r")
with open(sys.argv[3], "wb") as out:
    out.write(template[: m + 22])
    out.write(payload)
    out.write(b"--KBoundary--\r\n")
