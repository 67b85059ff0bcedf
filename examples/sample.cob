From: Tamlix sample
Content-Type: multipart/mixed; boundary="KBoundary"

--KBoundary
Content-Type: text/plain
Content-ID: <Game>

10 PRINT "HELLO FROM THE SAMPLE GAME"
20 INPUT "YOUR NAME"; N$
30 PRINT "WELCOME, "; N$
40 GOTO 10
--KBoundary--
