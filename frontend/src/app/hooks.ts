import { useEffect, useRef } from 'preact/hooks';
import { bridge, type EventHandler } from '../bridge/client';

/** Runs `handler` for every `event` from Corvida while the component is mounted. */
export function useBridgeEvent(event: string, handler: EventHandler): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => bridge().on(event, (...data) => latest.current(...data)), [event]);
}
