# Packing in Python as the tool does it: both inputs read whole, the new
# container put together in memory, and written with one write.
import sys
template = open(sys.argv[1], "rb").read()
payload = open(sys.argv[2], "rb").read()
m = template.find(b"Content-ID: <Game>\r\n\r")
open(sys.argv[3], "wb").write(template[: m + 22] + payload + b"--KBoundary--\r\n")
