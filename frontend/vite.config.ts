import { defineConfig, type ProxyOptions } from 'vite';

// `npm run dev` against a running `Corvida --headless`: set CORVIDA_BRIDGE to
// its base address (http://127.0.0.1:<port>) and open the dev server with the
// same `?token=`. The bridge refuses foreign origins, so the proxy presents
// the bridge's own origin.
function bridgeProxy(target: string): Record<string, ProxyOptions> {
  const origin = new URL(target).origin;
  return {
    '/bridge': {
      target,
      ws: true,
      changeOrigin: true,
      configure(proxy) {
        proxy.on('proxyReq', (req) => req.setHeader('origin', origin));
        proxy.on('proxyReqWs', (req) => req.setHeader('origin', origin));
      },
    },
  };
}

// The bundle is embedded into the Corvida executable and served from the
// bridge's own origin, so every asset is local and addressed from "/".
export default defineConfig({
  base: '/',
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    sourcemap: false,
    reportCompressedSize: false,
  },
  server: {
    proxy: process.env.CORVIDA_BRIDGE ? bridgeProxy(process.env.CORVIDA_BRIDGE) : undefined,
  },
});
