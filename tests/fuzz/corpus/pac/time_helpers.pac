http://x.test/
x.test
function FindProxyForURL(url, host) {
  if (weekdayRange("MON", "FRI") && timeRange(8, 18)) return "PROXY work.test:8080";
  if (dateRange("JAN", "MAR")) return "SOCKS q.test:1080";
  if (dnsDomainLevels(host) > 1) return "DIRECT";
  return "PROXY";
}
