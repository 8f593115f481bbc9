// The link to the Corvida desktop program: a native-messaging port to the
// host "com.corvida.desktop", which relays every message unchanged to the
// desktop program. Messages are envelopes: a request carries a requestId and
// gets exactly one reply with the same id; one-way events carry neither.

export const HOST_NAME = 'com.corvida.desktop';

/** Why the link failed: the host is not registered, the program does not answer, or it refused a request. */
export class LinkError extends Error {
  constructor(kind, message, code = '') {
    super(message);
    this.kind = kind; // 'hostMissing' | 'appNotAnswering' | 'refused'
    this.code = code;
  }
}

// The browser's texts for a port that closed before or while talking.
function closeKind(message) {
  const m = (message || '').toLowerCase();
  if (m.includes('not found') || m.includes('forbidden') || m.includes('not allowed')) return 'hostMissing';
  return 'appNotAnswering';
}

/** The text of an error reply: a JSError's message or client code, else the text itself. */
export function replyErrorText(payload) {
  const raw = payload && typeof payload.error === 'string' ? payload.error : '';
  try {
    const e = JSON.parse(raw);
    if (e && typeof e === 'object') {
      const detail = typeof e.detail === 'string' ? e.detail : e.detail ? JSON.stringify(e.detail) : '';
      return [e.message || e.clientCode || '', detail].filter(Boolean).join(': ') || raw;
    }
  } catch {
    // plain text
  }
  return raw || 'unknown error';
}

export class Link {
  /** `port`: a connected native-messaging port; `lastError`: reads the browser's last error. */
  constructor(port, lastError) {
    this.port = port;
    this.pending = new Map();
    this.handlers = new Map();
    this.closeHandlers = [];
    this.closed = null;
    port.onMessage.addListener((m) => this.dispatch(m));
    port.onDisconnect.addListener(() => {
      const message = lastError()?.message || 'disconnected';
      this.shut(new LinkError(closeKind(message), message));
    });
  }

  dispatch(m) {
    if (!m || typeof m !== 'object') return;
    if (m.reply) {
      const call = this.pending.get(m.requestId);
      if (!call) return;
      this.pending.delete(m.requestId);
      clearTimeout(call.timer);
      if (m.code === 'OK' || m.code === '' || m.code === undefined) call.resolve(m.payload ?? null);
      else call.reject(new LinkError('refused', replyErrorText(m.payload), m.code));
      return;
    }
    for (const fn of this.handlers.get(m.event) ?? []) fn(m.payload ?? null);
  }

  shut(err) {
    if (this.closed) return;
    this.closed = err;
    for (const call of this.pending.values()) {
      clearTimeout(call.timer);
      call.reject(err);
    }
    this.pending.clear();
    for (const fn of this.closeHandlers) fn(err);
  }

  /** Sends a request; resolves with the reply's payload. */
  request(event, payload, timeoutMs = 15000) {
    if (this.closed) return Promise.reject(this.closed);
    const requestId = crypto.randomUUID();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(requestId);
        reject(new LinkError('appNotAnswering', `no reply to ${event}`));
      }, timeoutMs);
      this.pending.set(requestId, { resolve, reject, timer });
      try {
        this.port.postMessage({ event, reply: false, requestId, payload: payload ?? null });
      } catch (e) {
        this.pending.delete(requestId);
        clearTimeout(timer);
        reject(new LinkError('appNotAnswering', String(e?.message || e)));
      }
    });
  }

  /** Receives the one-way events named `event`. */
  on(event, fn) {
    if (!this.handlers.has(event)) this.handlers.set(event, []);
    this.handlers.get(event).push(fn);
  }

  onClose(fn) {
    this.closeHandlers.push(fn);
    if (this.closed) fn(this.closed);
  }

  /** Resolves with the desktop program's greeting ("on-connect"), which it sends to every new connection. */
  ready(timeoutMs = 12000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new LinkError('appNotAnswering', 'no greeting')), timeoutMs);
      this.on('on-connect', (info) => {
        clearTimeout(timer);
        resolve(info ?? {});
      });
      this.onClose((err) => {
        clearTimeout(timer);
        reject(err);
      });
    });
  }

  close() {
    try {
      this.port.disconnect();
    } catch {
      // already closed
    }
    this.shut(new LinkError('appNotAnswering', 'closed'));
  }
}

/** Opens a port to the desktop program (through the host). */
export function connect() {
  let port;
  try {
    port = chrome.runtime.connectNative(HOST_NAME);
  } catch (e) {
    const l = new Link(
      { onMessage: { addListener() {} }, onDisconnect: { addListener() {} }, postMessage() {}, disconnect() {} },
      () => null,
    );
    l.shut(new LinkError('hostMissing', String(e?.message || e)));
    return l;
  }
  return new Link(port, () => chrome.runtime.lastError);
}

/** An identifier the desktop program accepts as a task id. */
export function newTaskID() {
  return 'ext-' + crypto.randomUUID().replaceAll('-', '');
}
