# The pages of client and server as the Debian packages install them, under the
# names Debian gives the programs: the title, the NAME line and every mention.
1s/^/ixotcp-/
s/^\(client\|server\) - /ixotcp-&/
s/\*\(client\|server\)\*/*ixotcp-\1*/g
