http://x.test/
x.test
var FindProxyForURL = 3;
