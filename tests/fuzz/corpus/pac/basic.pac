https://video.test/watch?v=1
video.test
function FindProxyForURL(url, host) {
  if (isPlainHostName(host) || dnsDomainIs(host, ".local")) return "DIRECT";
  if (shExpMatch(url, "*.test/*")) return "PROXY proxy.test:3128; DIRECT";
  return "SOCKS5 127.0.0.1:1080";
}
