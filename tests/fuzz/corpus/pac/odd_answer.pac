http://x.test/
x.test
function FindProxyForURL(u, h) { return "PROXY user:pa@ss@h:99999; DIRECT"; }
