http://intranet.test/a
intranet.test
function FindProxyForURL(url, host) {
  var ip = dnsResolve(host);
  if (isInNet(ip, "10.0.0.0", "255.0.0.0")) return "DIRECT";
  if (isResolvable(host) && myIpAddress() != "127.0.0.1") return "HTTPS secure.test:443";
  if (localHostOrDomainIs(host, "www.test")) return "PROXY a:1";
  return "PROXY [::1]:8080";
}
