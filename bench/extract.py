# The same extraction in Python: read, find the header marker, write the slice.
import sys
data = memoryview(open(sys.argv[1], "rb").read())
m = data.obj.find(b"Content-ID: <Game>\r\n\r")
open(sys.argv[2], "wb").write(data[m + 22 : len(data) - 15])
