http://x.test/
x.test
function FindProxyForURL(u, h) { return null; }
