http://loop.test/
loop.test
function FindProxyForURL(url, host) { while (true) {} }
