// The page's connection to Corvida: bound method calls over HTTP and the
// two-way event stream over a WebSocket that reconnects on its own.

import type { Constants, JSError } from './types';

export type BridgeErrorKind =
  /** The bound method failed; `jsError` or `message` says why. */
  | 'call'
  /** The token was refused: this page was not opened by this Corvida. */
  | 'unauthorized'
  /** Corvida could not be reached (it has quit, or is restarting). */
  | 'network'
  /** Corvida answered something that is not a bridge reply. */
  | 'protocol';

export class BridgeError extends Error {
  readonly kind: BridgeErrorKind;
  readonly jsError: JSError | null;
  readonly status: number;

  constructor(kind: BridgeErrorKind, message: string, opts: { jsError?: JSError | null; status?: number; cause?: unknown } = {}) {
    super(message, opts.cause === undefined ? undefined : { cause: opts.cause });
    this.name = 'BridgeError';
    this.kind = kind;
    this.jsError = opts.jsError ?? null;
    this.status = opts.status ?? 0;
  }

  /** The program's error code ("fileWriteFileError", …), empty when there is none. */
  get clientCode(): string {
    return this.jsError?.clientCode ?? '';
  }
}

export function isJSError(v: unknown): v is JSError {
  return typeof v === 'object' && v !== null && typeof (v as JSError).clientCode === 'string';
}

export type EventHandler = (...data: unknown[]) => void;
export type ConnectionState = 'connecting' | 'open' | 'closed';
export type StateHandler = (state: ConnectionState, info: { reconnected: boolean }) => void;

export interface BridgeOptions {
  token: string;
  /** Base address of the bridge; the page's own origin by default. */
  base?: string;
  fetch?: typeof fetch;
  WebSocket?: typeof WebSocket;
  /** First reconnect delay in ms; doubles up to `maxReconnectDelay`. */
  reconnectDelay?: number;
  maxReconnectDelay?: number;
}

const TOKEN_HEADER = 'X-Corvida-Token';

export class Bridge {
  private readonly token: string;
  private readonly base: string;
  private readonly fetchFn: typeof fetch;
  private readonly WS: typeof WebSocket;
  private readonly minDelay: number;
  private readonly maxDelay: number;

  private readonly handlers = new Map<string, Set<EventHandler>>();
  private readonly stateHandlers = new Set<StateHandler>();
  private socket: WebSocket | null = null;
  private state: ConnectionState = 'closed';
  private wanted = false;
  private everOpened = false;
  private attempt = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(opts: BridgeOptions) {
    this.token = opts.token;
    this.base = (opts.base ?? window.location.origin).replace(/\/$/, '');
    this.fetchFn = opts.fetch ?? window.fetch.bind(window);
    this.WS = opts.WebSocket ?? window.WebSocket;
    this.minDelay = opts.reconnectDelay ?? 300;
    this.maxDelay = opts.maxReconnectDelay ?? 5000;
  }

  /** Calls `service.method(...args)` in Corvida and resolves with its result. */
  async call<T = unknown>(service: string, method: string, ...args: unknown[]): Promise<T> {
    let res: Response;
    try {
      res = await this.fetchFn(`${this.base}/bridge/call`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: this.token },
        body: JSON.stringify({ service, method, args }),
        cache: 'no-store',
      });
    } catch (e) {
      throw new BridgeError('network', `${service}.${method}: Corvida is not reachable`, { cause: e });
    }
    if (res.status === 401 || res.status === 403) {
      throw new BridgeError('unauthorized', `${service}.${method}: access refused`, { status: res.status });
    }
    let body: unknown;
    try {
      body = await res.json();
    } catch (e) {
      throw new BridgeError('protocol', `${service}.${method}: unreadable answer (HTTP ${res.status})`, { status: res.status, cause: e });
    }
    if (typeof body !== 'object' || body === null) {
      throw new BridgeError('protocol', `${service}.${method}: unexpected answer (HTTP ${res.status})`, { status: res.status });
    }
    const reply = body as { result?: unknown; error?: unknown };
    if ('error' in reply && reply.error !== undefined && reply.error !== null) {
      const err = reply.error;
      if (isJSError(err)) {
        throw new BridgeError('call', err.message || err.clientCode || err.serverCode || 'error', { jsError: err, status: res.status });
      }
      throw new BridgeError('call', typeof err === 'string' ? err : JSON.stringify(err), { status: res.status });
    }
    if (!res.ok) {
      throw new BridgeError('protocol', `${service}.${method}: HTTP ${res.status}`, { status: res.status });
    }
    return reply.result as T;
  }

  /** The named constant sets ("NetworkRule", "ConverterType", …). */
  async constants(): Promise<Constants> {
    let res: Response;
    try {
      res = await this.fetchFn(`${this.base}/bridge/constants`, { headers: { [TOKEN_HEADER]: this.token }, cache: 'no-store' });
    } catch (e) {
      throw new BridgeError('network', 'constants: Corvida is not reachable', { cause: e });
    }
    if (res.status === 401 || res.status === 403) throw new BridgeError('unauthorized', 'constants: access refused', { status: res.status });
    if (!res.ok) throw new BridgeError('protocol', `constants: HTTP ${res.status}`, { status: res.status });
    return (await res.json()) as Constants;
  }

  /** Subscribes to an event from Corvida; returns the unsubscribe function. */
  on(event: string, handler: EventHandler): () => void {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  /** Follows the event stream's state; `reconnected` is set on every open after the first. */
  onState(handler: StateHandler): () => void {
    this.stateHandlers.add(handler);
    return () => {
      this.stateHandlers.delete(handler);
    };
  }

  get connectionState(): ConnectionState {
    return this.state;
  }

  /** Sends an event to Corvida. False when the stream is not open (the event is dropped). */
  emit(event: string, ...data: unknown[]): boolean {
    const s = this.socket;
    if (!s || s.readyState !== this.WS.OPEN) return false;
    s.send(JSON.stringify({ event, data }));
    return true;
  }

  /** Opens the event stream and keeps it open until `disconnect`. */
  connect(): void {
    this.wanted = true;
    if (!this.socket && !this.timer) this.open();
  }

  disconnect(): void {
    this.wanted = false;
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    const s = this.socket;
    this.socket = null;
    if (s) s.close(1000);
    this.setState('closed', false);
  }

  private open(): void {
    this.timer = null;
    const url = new URL(`${this.base}/bridge/events`);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    url.searchParams.set('token', this.token);
    this.setState('connecting', false);
    let s: WebSocket;
    try {
      s = new this.WS(url.toString());
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = s;
    s.onopen = () => {
      if (this.socket !== s) return;
      const reconnected = this.everOpened;
      this.everOpened = true;
      this.attempt = 0;
      this.setState('open', reconnected);
    };
    s.onmessage = (ev: MessageEvent) => {
      if (this.socket === s) this.dispatch(ev.data);
    };
    s.onclose = () => {
      if (this.socket !== s) return;
      this.socket = null;
      this.setState('closed', false);
      if (this.wanted) this.scheduleReconnect();
    };
    // An error is always followed by a close, which does the bookkeeping.
    s.onerror = () => {};
  }

  private scheduleReconnect(): void {
    if (!this.wanted || this.timer) return;
    const base = Math.min(this.maxDelay, this.minDelay * 2 ** this.attempt);
    this.attempt++;
    const delay = base / 2 + Math.random() * (base / 2);
    this.timer = setTimeout(() => this.open(), delay);
  }

  private dispatch(raw: unknown): void {
    if (typeof raw !== 'string') return;
    let frame: { event?: unknown; data?: unknown };
    try {
      frame = JSON.parse(raw);
    } catch {
      return;
    }
    if (typeof frame !== 'object' || frame === null || typeof frame.event !== 'string') return;
    const data = Array.isArray(frame.data) ? frame.data : frame.data === undefined || frame.data === null ? [] : [frame.data];
    const set = this.handlers.get(frame.event);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h(...data);
      } catch (e) {
        console.error(`handler of "${frame.event}" failed`, e);
      }
    }
  }

  private setState(state: ConnectionState, reconnected: boolean): void {
    if (this.state === state) return;
    this.state = state;
    for (const h of [...this.stateHandlers]) h(state, { reconnected });
  }
}

let current: Bridge | null = null;

/** Installs the bridge the module-level helpers use. */
export function initBridge(opts: BridgeOptions): Bridge {
  current?.disconnect();
  current = new Bridge(opts);
  return current;
}

export function bridge(): Bridge {
  if (!current) throw new Error('the bridge is not initialised');
  return current;
}

/** `call("PreferencesService", "GetPreferences")` through the installed bridge. */
export function call<T = unknown>(service: string, method: string, ...args: unknown[]): Promise<T> {
  return bridge().call<T>(service, method, ...args);
}

export function on(event: string, handler: EventHandler): () => void {
  return bridge().on(event, handler);
}

export function emit(event: string, ...data: unknown[]): boolean {
  return bridge().emit(event, ...data);
}
